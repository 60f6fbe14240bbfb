/*
 * imageeffect-camera --trace FILE end to end: the built program runs the README's plug-ins on
 * the test pattern in a folder of its own, and the test reads the file it wrote as JSON.
 */
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ScratchShell.h"
#include "TraceEvents.h"

namespace {

using android::test::TraceEvent;
using android::test::TraceFileContent;
using scratchshell::readFile;
using scratchshell::shellQuoted;

// Each test gets a scratch folder of its own: SetUp makes it, camera() runs the program there
// through the shell, and the checks then read mShell.lastOutput() for what was printed and path()
// for the files left behind. A relative name such as run.json in args is therefore the file
// path("run.json") reads back. TearDown ends the folder's use, so files have to be read within the
// test body.
class CameraTrace : public ::testing::Test {
protected:
    // The fatal assertion keeps the test body from running when the folder could not be made.
    void SetUp() override { ASSERT_TRUE(mShell.make("imageeffect-camera-trace")); }
    void TearDown() override { mShell.finish(); }

    /* Runs the camera in the folder with args; its exit status. */
    int camera(const std::string& args) {
        // The program carries no sanitizer settings of its own.
        const std::string prelude =
                "export TSAN_OPTIONS=\"${TSAN_OPTIONS:-halt_on_error=1 suppressions=" +
                std::string(IMAGEEFFECT_TSAN_SUPPRESSIONS) +
                "}\" LSAN_OPTIONS=\"${LSAN_OPTIONS:-suppressions=" +
                std::string(IMAGEEFFECT_LSAN_SUPPRESSIONS) +
                "}\"; unset IMAGEEFFECT_CAMERA_PLUGIN_PATH";
        // Only the program's path is quoted. args goes to the shell as it stands, so a test can
        // append "; echo status $?", and the status returned is then that of echo. In the prelude,
        // ${NAME:-...} keeps sanitizer options the caller has already set, and the unset keeps the
        // caller's plug-in path from reaching the program.
        return mShell.run(shellQuoted(IMAGEEFFECT_CAMERA_PROGRAM) + " " + args, "camera",
                          prelude);
    }
    std::string path(const std::string& name) const { return mShell.dir() + "/" + name; }

    /* Every file below the folder whose name ends in suffix. */
    std::vector<std::string> filesEndingIn(const std::string& suffix) const {
        std::vector<std::string> found;
        // Looks in these two folders only, without descending further. The output folder need not
        // exist: opendir then gives null and it is skipped.
        for (const std::string& folder : {mShell.dir(), path("imageeffect-camera-out")}) {
            DIR* dir = opendir(folder.c_str());
            if (dir == nullptr) continue;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                // The length test has to come first: for the name "a" and the suffix ".part", 1 -
                // 5 would wrap round to a huge position and compare would throw.
                if (name.size() >= suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    found.push_back(folder + "/" + name);
                }
            }
            closedir(dir);
        }
        return found;
    }

    scratchshell::ScratchShell mShell;
};

TEST_F(CameraTrace, TheReadmeRunsFramesHoldTheirWalksPluginsJpegWalkAndStill) {
    ASSERT_EQ(0, camera("mirror blur capture --set blur:radius=4 --size 96x64 --trace run.json"));
    EXPECT_NE(std::string::npos,
              mShell.lastOutput().find("camera: trace written to run.json (open it in "
                                       "https://ui.perfetto.dev or chrome://tracing)"))
            << mShell.lastOutput();
    TraceFileContent trace;
    ASSERT_TRUE(android::test::parseTrace(scratchshell::readFile(path("run.json")), &trace));
    EXPECT_EQ("imageeffect-camera", trace.processName);

    const std::vector<TraceEvent> frames = trace.ofCategory("frame");
    // No -n is given, so 30 is the camera's default count. The assertion also covers the use of
    // frames[29] further down.
    ASSERT_EQ(30u, frames.size());
    for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const TraceEvent& frame = frames[n];
        // The fallback of -1 matches no index, so a frame without the argument fails, even frame
        // 0.
        EXPECT_EQ(static_cast<int64_t>(n), frame.args.value("frame", int64_t(-1)));
        // The camera pushes from its main thread, whose id is the process's.
        EXPECT_EQ(frame.pid, frame.tid);
        EXPECT_FALSE(trace.threadNames[frame.tid].empty());
        const std::vector<TraceEvent> walks = trace.within(frame, "packet walk");
        ASSERT_EQ(1u, walks.size());
        const std::vector<std::string> inWalk =
                TraceFileContent::plugins(trace.within(walks[0], "ProcessFrame"));
        // capture asks for the still of the 30th frame from inside its ProcessFrame: the
        // JPEG walk's blur and mirror come within it.
        const std::vector<std::string> expected =
                n == 29 ? std::vector<std::string>{"blur", "capture", "blur", "mirror", "mirror"}
                        : std::vector<std::string>{"blur", "capture", "mirror"};
        // On frame 29 the outer walk runs blur and enters capture, the nested JPEG walk adds blur
        // and mirror, and the outer mirror comes last because it waits for capture to return.
        EXPECT_EQ(expected, inWalk);
    }

    const std::vector<TraceEvent> requests = trace.within(frames[29], "JPEG request");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("capture", requests[0].plugin);
    const std::vector<TraceEvent> jpegWalks = trace.within(requests[0], "JPEG walk");
    ASSERT_EQ(1u, jpegWalks.size());
    EXPECT_EQ((std::vector<std::string>{"blur", "mirror"}),
              TraceFileContent::plugins(trace.within(jpegWalks[0], "ProcessFrame")));
    // The camera's still: its encoder runs within the request, after the JPEG walk.
    const std::vector<TraceEvent> stills = trace.within(requests[0], "still");
    ASSERT_EQ(1u, stills.size());
    EXPECT_EQ(29, stills[0].args.value("frame", -1));
    // The start may lie up to 0.002 before the walk's end and still count as after it: an end of
    // 10.001 accepts a start of 10.000.
    EXPECT_GE(stills[0].ts, jpegWalks[0].end - 0.002);
    // Counted over the whole trace, so no other frame took a still.
    EXPECT_EQ(1u, trace.ofCategory("still").size());
    EXPECT_TRUE(filesEndingIn(".part").empty());
}

// A run stopped by Ctrl-C ends as any run does: its trace is written whole, with the frames
// it sent.
TEST_F(CameraTrace, ARunStoppedBySigintLeavesItsTraceWhole) {
    // The frame count is far too high for the run to end by itself. The script waits for the
    // "sending" line so that the signal arrives once frames are under way. Its last command is the
    // test for status 4, so the script returns 0 only when the camera exited with 4.
    const std::string script =
            shellQuoted(IMAGEEFFECT_CAMERA_PROGRAM) +
            " mirror --size 64x48 -n 1000000 --trace stop.json > cam.out 2>&1 & pid=$!\n"
            "until grep -q 'camera: sending' cam.out; do sleep 0.1; done\n"
            "sleep 0.5\n"
            "kill -INT $pid\n"
            "wait $pid; status=$?\n"
            "echo \"exit status $status\"; test $status -eq 4\n";
    // The same settings as in camera(), repeated because this script goes to mShell.run directly.
    const std::string prelude =
            "export TSAN_OPTIONS=\"${TSAN_OPTIONS:-halt_on_error=1 suppressions=" +
            std::string(IMAGEEFFECT_TSAN_SUPPRESSIONS) +
            "}\" LSAN_OPTIONS=\"${LSAN_OPTIONS:-suppressions=" +
            std::string(IMAGEEFFECT_LSAN_SUPPRESSIONS) +
            "}\"; unset IMAGEEFFECT_CAMERA_PLUGIN_PATH";
    // A stopped run's status.
    EXPECT_EQ(0, mShell.run(script, "camera stopped by SIGINT", prelude))
            << readFile(path("cam.out"));
    EXPECT_NE(std::string::npos, readFile(path("cam.out")).find("camera: stopped by SIGINT"))
            << readFile(path("cam.out"));
    TraceFileContent trace;
    ASSERT_TRUE(android::test::parseTrace(readFile(path("stop.json")), &trace))
            << readFile(path("cam.out"));
    const std::vector<TraceEvent> frames = trace.ofCategory("frame");
    // With no frames the loop below would pass without checking anything.
    ASSERT_FALSE(frames.empty());
    for (const TraceEvent& frame : frames) {
        // Holds for the last frame too: the stop must not leave a frame without its walk.
        EXPECT_EQ(1u, trace.within(frame, "packet walk").size());
    }
    EXPECT_TRUE(filesEndingIn(".part").empty());
}

TEST_F(CameraTrace, WithoutTheOptionNothingIsWritten) {
    ASSERT_EQ(0, camera("mirror capture --size 96x64"));
    EXPECT_EQ(std::string::npos, mShell.lastOutput().find("trace written")) << mShell.lastOutput();
    EXPECT_TRUE(filesEndingIn(".json").empty());
    EXPECT_TRUE(filesEndingIn(".part").empty());
}

TEST_F(CameraTrace, AnUnwritableTraceFailsBeforeTheFirstFrame) {
    // The echo makes the shell's status 0 whatever the camera returned, so the camera's own status
    // is read from the output below.
    ASSERT_EQ(0, camera("mirror --size 96x64 --trace no-such-folder/run.json; echo status $?"));
    const std::string& out = mShell.lastOutput();
    EXPECT_NE(std::string::npos,
              out.find("imageeffect-camera: --trace no-such-folder/run.json: cannot create: No "
                       "such file or directory"))
            << out;
    // The newline ends the number, so a status such as 12 or 127 does not match.
    EXPECT_NE(std::string::npos, out.find("status 1\n")) << out;
    // The camera prints "sending" when it starts on the frames, so its absence shows the run ended
    // before that.
    EXPECT_EQ(std::string::npos, out.find("sending")) << out;
}

TEST_F(CameraTrace, AnExistingFileIsReplacedOnlyWithOverwrite) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // camera starts.
    std::ofstream(path("notes.json")) << "the user's own\n";
    for (const char* refusing : {"", "--no-overwrite"}) {
        SCOPED_TRACE(refusing);
        ASSERT_EQ(0, camera(std::string("mirror --size 96x64 --trace notes.json ") + refusing +
                            "; echo status $?"));
        const std::string& out = mShell.lastOutput();
        EXPECT_NE(std::string::npos,
                  out.find("imageeffect-camera: --trace notes.json: exists"))
                << out;
        EXPECT_NE(std::string::npos, out.find("status 1\n")) << out;
        EXPECT_EQ(std::string::npos, out.find("sending")) << out;
        // Compared in each round, so the second refusal also starts from an untouched file.
        EXPECT_EQ("the user's own\n", readFile(path("notes.json")));
    }
    // No echo follows here, so this 0 is the camera's own status.
    ASSERT_EQ(0, camera("mirror --size 96x64 --trace notes.json -y"));
    EXPECT_NE(std::string::npos, readFile(path("notes.json")).find("\"traceEvents\""));
}

}  // namespace
