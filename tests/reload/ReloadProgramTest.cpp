/*
 * --watch as an author uses it: imageeffect-camera on a long test pattern, and imageeffectd
 * with an `imageeffect load` session, each running while the test puts new builds of a
 * plug-in into the watched folder the way a linker does (a new file renamed into place). The
 * new build's events come after its reload line, with the parameters set at the start; a
 * broken build (undefined symbol) gives a line naming the loader's reason and the run goes on
 * without the plug-in; the next good build loads again.
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"

using namespace daemontest;

namespace {

constexpr char kBrokenReason[] = "undefined symbol: reloadee_function_no_library_defines";

/* Puts a build into folder as a linker does: a new file, renamed over the old one. */
void stage(const std::string& folder, const char* build) {
    const std::string staged = folder + "/.libplugin_reloadee.so.new";
    std::filesystem::copy_file(std::string(RELOADEE_BUILD_DIR) + "/" + build + ".so", staged,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, folder + "/libplugin_reloadee.so");
}

/* Where text occurs in what read() returns, at or after from; npos until it does. */
size_t waitForText(const std::function<std::string()>& read, const std::string& text,
                   size_t from = 0) {
    size_t at = std::string::npos;
    waitFor([&] {
        at = read().find(text, from);
        return at != std::string::npos;
    });
    return at;
}

/* How the program under test shows its lines: where the reload lines go, where the plug-in's
 * events go, and what an event of a build with the test's parameters looks like. */
struct Watched {
    std::function<std::string()> reloadLines;
    std::function<std::string()> failureLines;
    std::function<std::string()> events;
    pid_t pid;
};

std::string eventOf(int build) {
    return "reloadee build " + std::to_string(build) + ": level 7";
}

/* The author's loop against a running program: build 2, a broken build, build 1 again. */
void runTheLoop(const std::string& folder, const Watched& watched) {
    ASSERT_NE(std::string::npos, waitForText(watched.events, eventOf(1))) << "build 1 runs";

    stage(folder, "build2");
    const size_t firstReload = waitForText(watched.reloadLines, "reloaded reloadee in ");
    ASSERT_NE(std::string::npos, firstReload) << "the first reload line";
    EXPECT_NE(std::string::npos, watched.reloadLines().find(" ms (" + folder, firstReload));
    ASSERT_NE(std::string::npos, waitForText(watched.events, eventOf(2)))
            << "build 2's events, with the parameters set before it";

    stage(folder, "broken");
    const size_t failed = waitForText(watched.failureLines, "the new build of reloadee did not load");
    ASSERT_NE(std::string::npos, failed) << "the broken build's line";
    const std::string failure = watched.failureLines().substr(failed);
    EXPECT_NE(std::string::npos, failure.find(kBrokenReason)) << failure;
    EXPECT_NE(std::string::npos, failure.find("running without reloadee")) << failure;
    // Without a module the plug-in takes no frame: after the events already on their way,
    // no event comes while the frames go on.
    sleep(2);
    const size_t eventsBefore = countOf(watched.events(), "reloadee build");
    sleep(2);
    EXPECT_EQ(eventsBefore, countOf(watched.events(), "reloadee build"));
    ASSERT_TRUE(running(watched.pid)) << "the run goes on";

    const size_t eventsSoFar = watched.events().size();
    stage(folder, "build1");
    ASSERT_NE(std::string::npos,
              waitForText(watched.reloadLines, "reloaded reloadee in ", firstReload + 1))
            << "the next good build loads again";
    EXPECT_NE(std::string::npos, waitForText(watched.events, eventOf(1), eventsSoFar))
            << "build 1 again, with the parameters still";
    EXPECT_TRUE(running(watched.pid));
}

class ReloadProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(world.dir().empty());
        folder = world.path("plugins");
        std::filesystem::create_directories(folder);
        stage(folder, "build1");
    }
    void TearDown() override {
        if (HasFailure()) world.keep();
    }

    DaemonWorld world;
    std::string folder;
};

TEST_F(ReloadProgramTest, CameraReloadsEachNewBuildDuringTheRun) {
    Child camera;
    SpawnOptions options;
    options.workingDir = world.dir();
    ASSERT_TRUE(camera.start({IMAGEEFFECT_CAMERA_PROGRAM, "--watch", "--plugin-dir", folder,
                              "-n", "1000000", "--size", "160x120", "--save-every", "0",
                              "--set", "reloadee:level=7", "--set", "reloadee:every=100",
                              "-o", world.path("out"), "reloadee"},
                             world.path("camera.out"), world.path("camera.err"), options));
    const std::string watching = "watching the plug-in folders for new builds: " + folder;
    ASSERT_NE(std::string::npos, waitForText([&] { return camera.out(); }, watching))
            << camera.all();
    runTheLoop(folder, {[&] { return camera.out(); }, [&] { return camera.err(); },
                        [&] { return camera.out(); }, camera.pid()});
    camera.signal(SIGTERM);
    camera.wait();
    EXPECT_EQ(std::string::npos, camera.err().find("Sanitizer")) << camera.err();
    if (HasFailure()) ADD_FAILURE() << camera.all();
}

TEST_F(ReloadProgramTest, DaemonReloadsUnderARunningSession) {
    // Every plug-in in a worker of its own, the daemon's default: each build gets a new one.
    ASSERT_TRUE(world.startDaemon({"--watch", "--plugin-dir", folder}));
    Child session = world.startApp({"load", "reloadee", "--set", "reloadee:level=7", "--set",
                                    "reloadee:every=20"});
    runTheLoop(folder, {[&] { return world.daemonLog(); }, [&] { return world.daemonLog(); },
                        [&] { return session.out(); }, world.daemon().pid()});
    EXPECT_TRUE(running(session.pid())) << "the session keeps its plug-in object";
    session.signal(SIGINT);
    session.wait();
    world.daemon().signal(SIGTERM);
    EXPECT_EQ(0, world.daemon().wait());
    EXPECT_EQ(std::string::npos, world.daemonLog().find("Sanitizer")) << world.daemonLog();
    if (HasFailure()) ADD_FAILURE() << session.all() << "\ndaemon:\n" << world.daemon().all();
}

}  // namespace
