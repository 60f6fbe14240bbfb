/*
 * What imageeffectd prints is its own: the camera parts it shares with imageeffect-camera
 * print their errors under the daemon's name, and FFmpeg's lines go to the daemon's log
 * (liblog) under their own tag, as the camera's go to its log, not onto standard error bare.
 */
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"

namespace daemontest {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A PNG whose first chunk claims more bytes than the file has, then garbage: FFmpeg's PNG
// reader says what is wrong with it in lines of its own.
const char kDamagedPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0"
                           "garbage where the header's check and the picture should be";

TEST(DaemonLabels, FfmpegLinesOfADamagedInputAreLogLinesUnderTheirTag) {
    DaemonWorld world;
    ASSERT_FALSE(world.dir().empty());
    writeFile(world.path("damaged.png"), std::string(kDamagedPng, sizeof(kDamagedPng) - 1));
    Child daemon;
    ASSERT_TRUE(daemon.start({IMAGEEFFECT_DAEMON_PROGRAM, "--socket", world.socketPath(), "-i",
                              world.path("damaged.png")},
                             world.path("daemon.out"), world.path("daemon.err"), {}));
    EXPECT_EQ(1, daemon.wait()) << daemon.all();
    const std::string err = daemon.err();
    EXPECT_NE(std::string::npos, err.find("damaged.png: damaged")) << err;
    // liblog's line on the host: tag, priority, then the text.
    static const std::regex kFfmpegLogLine("ffmpeg [EW] .*\\[png @ 0x[0-9a-f]+\\] .*");
    size_t logged = 0;
    for (const std::string& line : linesOf(err)) {
        EXPECT_NE('[', line.empty() ? ' ' : line[0]) << "a bare FFmpeg line: " << line;
        if (std::regex_match(line, kFfmpegLogLine)) ++logged;
    }
    EXPECT_GT(logged, 0u) << err;
}

/* A still that cannot be written is told by the camera client the daemon shares with the
 * host camera: under the daemon's name. */
TEST(DaemonLabels, AStillThatCannotBeWrittenIsToldUnderTheDaemonsName) {
    DaemonWorld world;
    ASSERT_TRUE(world.startDaemon());
    SpawnOptions options;
    options.pipeStdin = true;
    Child app = world.startApp(
            {"load", "capture", "--set", "capture:interval=1", "--set", "capture:sound=0"},
            options);
    ASSERT_TRUE(waitFor([&] {
        return world.daemon().out().find("camera: JPEG request for frame") != std::string::npos;
    })) << world.daemon().all() << app.all();
    // The stills' folder becomes a file: every later still fails to be written.
    std::error_code ignored;
    std::filesystem::remove_all(world.path("stills"), ignored);
    writeFile(world.path("stills"), "not a folder");
    const std::string still = world.path("stills") + "/still-";
    ASSERT_TRUE(waitFor([&] { return world.daemon().err().find(still) != std::string::npos; }))
            << world.daemon().all();
    EXPECT_NE(std::string::npos, world.daemon().err().find("imageeffectd: " + still))
            << world.daemon().all();
    ASSERT_TRUE(app.send("quit\n"));
    EXPECT_EQ(0, app.wait()) << app.all();
    world.daemon().signal(SIGTERM);
    EXPECT_EQ(0, world.daemon().wait()) << world.daemon().all();
    EXPECT_EQ(std::string::npos, world.daemon().all().find("imageeffect-camera"))
            << world.daemon().all();
}

}  // namespace
}  // namespace daemontest
