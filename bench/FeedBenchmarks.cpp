/*
 * The daemon's camera at 1080p through the four sample plug-ins.
 *
 *  BM_DaemonFeed     one frame of imageeffectd's feed: the test pattern's frame made (a copy of
 *                    the pattern converted once, the moving bar drawn) and pushed through the
 *                    plug-ins by the camera client, as the daemon does at every beat.
 *  BM_DaemonPlugins  the same plug-ins and camera client on a frame made once: what the
 *                    plug-ins themselves cost per frame, which the feed is held to.
 *
 * capture takes no still here (interval 100000): a still's encode is the camera client's
 * cost, timed in StillBenchmarks.cpp.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include "CameraClient.h"
#include "Console.h"
#include "DaemonOptions.h"
#include "FrameFeed.h"
#include "IEPlugInFrame.h"

namespace bench {
namespace {

const std::vector<std::string> kSamples = {"grayscale", "mirror", "blur", "capture"};

/* The four samples loaded, capture without stills, and a 1080p feed with its camera client. */
class FeedCase {
public:
    explicit FeedCase(benchmark::State& state) : mConsole("imageeffect_bench") {
        Environment& environment = Environment::get();
        const std::string problem = environment.useRegistry(kSamples);
        if (!problem.empty()) {
            fail(state, problem);
            return;
        }
        environment.plugin("capture")->setParameters(android::String8("interval=100000"));
        mOptions.width = 1920;
        mOptions.height = 1080;
        mFeed.reset(new android::daemon::FrameFeed(mOptions));
        std::string error;
        if (!mFeed->open(&error)) {
            fail(state, error);
            return;
        }
        char folder[] = "/tmp/imageeffect-bench-feed-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            fail(state, "no folder for the stills");
            return;
        }
        mFolder = folder;
        mCamera.reset(new android::camera::CameraClient(mConsole, mFolder, 90));
        if (!mCamera->attach()) {
            fail(state, "the camera client did not attach");
            return;
        }
        mReady = true;
    }

    ~FeedCase() {
        if (!mFolder.empty()) rmdir(mFolder.c_str());
    }

    bool ready() const { return mReady; }
    android::daemon::FrameFeed& feed() { return *mFeed; }
    android::camera::CameraClient& camera() { return *mCamera; }

private:
    android::camera::Console mConsole;
    android::daemon::DaemonOptions mOptions;
    std::unique_ptr<android::daemon::FrameFeed> mFeed;
    std::string mFolder;
    std::unique_ptr<android::camera::CameraClient> mCamera;
    bool mReady = false;
};

void BM_DaemonFeed(benchmark::State& state) {
    FeedCase feed(state);
    if (!feed.ready()) return;
    uint64_t frameNumber = 0;
    for (auto _ : state) feed.feed().push(feed.camera(), frameNumber++);
}
BENCHMARK(BM_DaemonFeed)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DaemonPlugins(benchmark::State& state) {
    FeedCase feed(state);
    if (!feed.ready()) return;
    IEPlugInFrame header = feed.feed().frame(0);
    for (auto _ : state) {
        QZ_Media_Plugin_Packet packet;
        memset(&packet, 0, sizeof(packet));
        packet.dataType = IEPLUGIN_DATA_FRAME;
        packet.clientIndex = android::camera::CameraClient::kSlot;
        IEPlugInFrame_Write(&packet, &header);
        benchmark::DoNotOptimize(feed.camera().push(&packet));
    }
}
BENCHMARK(BM_DaemonPlugins)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
