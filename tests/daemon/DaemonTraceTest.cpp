/*
 * imageeffectd --trace FILE: the daemon, stopped by SIGTERM as a user stops it, leaves a
 * whole trace file with its camera's frames and their walks through the plug-ins an app
 * loaded over binder (run in worker processes, as the daemon runs them by default).
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "TraceEvents.h"

namespace {

using namespace daemontest;
using android::test::TraceEvent;
using android::test::TraceFileContent;

TEST(DaemonTrace, AStoppedDaemonLeavesEachFramesWalkThroughTheAppsPlugins) {
    DaemonWorld world;
    ASSERT_FALSE(world.dir().empty());
    ASSERT_TRUE(world.startDaemon({"--trace", world.path("daemon.json")}));
    Child app = world.startApp({"load", "recorder1", "recorder0"});
    ASSERT_TRUE(waitFor([&] { return world.opens() == 2; })) << world.daemonLog();
    // Frames come at 100 a second: some pass both plug-ins meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    world.daemon().signal(SIGTERM);
    EXPECT_EQ(0, world.daemon().wait()) << world.daemonLog();
    EXPECT_NE(std::string::npos,
              world.daemonLog().find("trace written to " + world.path("daemon.json")))
            << world.daemonLog();

    TraceFileContent trace;
    ASSERT_TRUE(android::test::parseTrace(readFile(world.path("daemon.json")), &trace));
    EXPECT_EQ("imageeffectd", trace.processName);
    const std::vector<TraceEvent> frames = trace.ofCategory("frame");
    ASSERT_FALSE(frames.empty());
    size_t throughBoth = 0;
    int64_t previous = -1;
    for (const TraceEvent& frame : frames) {
        const int64_t number = frame.args.value("frame", int64_t(-1));
        EXPECT_GT(number, previous) << "frames in order";
        previous = number;
        EXPECT_EQ(frame.pid, frame.tid) << "the camera runs on the daemon's main thread";
        const std::vector<TraceEvent> walks = trace.within(frame, "packet walk");
        ASSERT_EQ(1u, walks.size());
        const std::vector<std::string> plugins =
                TraceFileContent::plugins(trace.within(walks[0], "ProcessFrame"));
        // Before the app's loads none, between them the first it loaded, after them both in
        // name order (and the same backwards as the stop unloads them).
        const std::vector<std::vector<std::string>> possible = {
                {}, {"recorder1"}, {"recorder0"}, {"recorder0", "recorder1"}};
        EXPECT_NE(possible.end(), std::find(possible.begin(), possible.end(), plugins))
                << ::testing::PrintToString(plugins);
        if (plugins.size() == 2) ++throughBoth;
    }
    EXPECT_GT(throughBoth, 0u);
    EXPECT_FALSE(trace.threadNames[frames[0].tid].empty());
    EXPECT_EQ(2u, trace.ofCategory("load").size());
}

}  // namespace
