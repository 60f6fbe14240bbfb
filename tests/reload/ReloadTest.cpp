/*
 * A plug-in's new build under its existing binder object (ImageEffectService::reloadPlugin):
 * the app's IImageEffect and its events stay, the parameters it set reach the new build, a
 * build that does not load leaves the plug-in taking no packet until the next one loads; in
 * this process and in a worker; and the swap under packet walks, JPEG walks, loads and
 * unloads running at once.
 *
 * The builds are files of their own (RELOADEE_BUILD_DIR) that the test renames into its
 * plug-in folder, the first entry of LD_LIBRARY_PATH, as a linker writes a new file.
 */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EffectChain.h"
#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ImageEffectService.h"
#include "IsolationSettings.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

int gCameraHandle;

/* The folder the loader finds the plug-in in: the first entry of LD_LIBRARY_PATH. */
std::string pluginFolder() {
    const char* path = getenv("LD_LIBRARY_PATH");
    const std::string all = path != nullptr ? path : "";
    return all.substr(0, all.find(':'));
}

/* Puts a build in place as a linker does: a new file, renamed over the old one. */
void stage(const char* build) {
    const std::string folder = pluginFolder();
    std::filesystem::create_directories(folder);
    const std::string staged = folder + "/.libplugin_reloadee.so.new";
    std::filesystem::copy_file(std::string(RELOADEE_BUILD_DIR) + "/" + build + ".so", staged,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, folder + "/libplugin_reloadee.so");
}

/* The result the build's stamp leaves in a packet walked now (0: no plug-in took it). */
int32_t walkResult(const sp<ImageEffectService>& service) {
    QZ_Media_Plugin_Packet packet = makePacket(1);
    service->processDataFromCameraClient(&packet);
    return packet.result;
}

/* A folder of the test's own, removed with what is in it. */
class ScratchFolder {
public:
    ScratchFolder() {
        char name[] = "/tmp/imageeffect-reloadtest-XXXXXX";
        if (mkdtemp(name) != nullptr) mPath = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

bool anyNotifyWith(const std::vector<RecordingClient::Notify>& notifies, const std::string& text) {
    for (const RecordingClient::Notify& notify : notifies) {
        if (notify.text.find(text) != std::string::npos) return true;
    }
    return false;
}

bool waitForNotify(RecordingClient& client, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        if (anyNotifyWith(client.notifies(), text)) return true;
        usleep(10000);
    }
    return false;
}

struct Isolation {
    const char* label;
    bool isolated;
};

/* A service with the first build staged, its plug-ins in this process or isolated. */
class ReloadWorld {
protected:
    void start(bool isolated) {
        fixture::reset();
        setLogLevel(0);
        stage("build1");
        service = new ImageEffectService();
        if (isolated) {
            ASSERT_FALSE(shared.path().empty());
            fixture::shareWithWorkers(shared.path());
            service->setIsolation(String8("all"));
        }
    }
    void stop() {
        service->unloadAllPlugin();
        fixture::stopSharing();
    }

    static std::vector<pid_t> workers() {
        return android::test::childrenNamed(getpid(), "imageeffect-worker");
    }

    ScratchFolder shared;
    App app;
    sp<ImageEffectService> service;
};

class ReloadTest : public ::testing::TestWithParam<Isolation>, protected ReloadWorld {
protected:
    void SetUp() override { start(GetParam().isolated); }
    void TearDown() override { stop(); }
};

/* Isolated: the worker is what is lost. */
class ReloadLossTest : public ::testing::Test, protected ReloadWorld {
protected:
    void SetUp() override { start(true); }
    void TearDown() override { stop(); }
};

// The whole of an author's loop on one object: a new build takes over with the parameters
// set before it, a broken one is refused with the loader's reason and costs nothing but its
// own packets, and the next good build comes back on the same object.
TEST_P(ReloadTest, NewBuildTakesOverTheSameObjectWithItsParameters) {
    Watchdog watchdog(120, "reload test");
    sp<IImageEffect> effect =
            service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee"));
    ASSERT_NE(nullptr, effect.get());
    // Two sets: the module keeps what each told it, and so must its next build.
    effect->setParameters(String8("level=7"));
    effect->setParameters(String8("stamp=1;every=1"));
    EXPECT_EQ(1007, walkResult(service));
    EXPECT_TRUE(waitForNotify(*app.client, "reloadee build 1: level 7"));

    const std::vector<pid_t> workersBefore = workers();
    stage("build2");
    String8 error;
    ASSERT_EQ(NO_ERROR, service->reloadPlugin(String8("reloadee"), &error)) << error.c_str();
    EXPECT_EQ(2007, walkResult(service));
    if (GetParam().isolated) {
        // The old build's worker is gone and a new one runs the new build.
        ASSERT_EQ(1u, workersBefore.size());
        const std::vector<pid_t> workersAfter = workers();
        ASSERT_EQ(1u, workersAfter.size());
        EXPECT_NE(workersBefore[0], workersAfter[0]);
    }
    // The app's own object, and its event relay, reach the new build.
    EXPECT_NE(std::string::npos,
              std::string(effect->getParameters().c_str()).find("build=2"))
            << effect->getParameters().c_str();
    EXPECT_TRUE(waitForNotify(*app.client, "reloadee build 2: level 7"));

    stage("broken");
    LogCapture log;
    EXPECT_EQ(UNKNOWN_ERROR, service->reloadPlugin(String8("reloadee"), &error));
    EXPECT_NE(std::string::npos,
              std::string(error.c_str()).find("undefined symbol: reloadee_function_no_library_defines"))
            << error.c_str();
    // Without a module the plug-in takes no packet, and says so no more than once.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0, walkResult(service));
    const std::vector<LogLine> lines = log.stop();
    for (const LogLine& line : lines) {
        EXPECT_EQ(std::string::npos, line.text.find("skip")) << line.text;
    }
    EXPECT_EQ(1u, service->chain()->snapshotClients(nullptr).size()) << "still loaded";

    stage("build1");
    ASSERT_EQ(NO_ERROR, service->reloadPlugin(String8("reloadee"), &error)) << error.c_str();
    EXPECT_EQ(1007, walkResult(service));

    service->unload_ImageEffect_Plugin(String8("reloadee"));
    EXPECT_EQ(NAME_NOT_FOUND, service->reloadPlugin(String8("reloadee"), &error));
    EXPECT_EQ(0, walkResult(service));
    // Three builds were opened (the broken one never was) and each was closed.
    EXPECT_EQ(3, fixture::count("reloadee", "Open"));
    EXPECT_EQ(3, fixture::count("reloadee", "Close"));
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
    if (GetParam().isolated) {
        EXPECT_EQ(std::vector<pid_t>(), workers());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReloadTest,
                         ::testing::Values(Isolation{"InProcess", false},
                                           Isolation{"Isolated", true}),
                         [](const ::testing::TestParamInfo<Isolation>& info) {
                             return std::string(info.param.label);
                         });

// A worker lost just before a reload: the loss's unload, which waits for the service lock
// the reload holds, must not unload the new build that the reload has started meanwhile.
TEST_F(ReloadLossTest, ReloadAfterALossIsNotUndoneByTheLossUnload) {
    Watchdog watchdog(120, "reload loss test");
    sp<IImageEffect> effect =
            service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee"));
    ASSERT_NE(nullptr, effect.get());
    effect->setParameters(String8("level=4;stamp=1"));
    const std::vector<pid_t> before = workers();
    ASSERT_EQ(1u, before.size());

    stage("build2");
    {
        EffectMutex::Autolock lock(service->chain()->serviceLock());
        kill(before[0], SIGKILL);
        // The loss is told (the app's event) while the lock is held; its unload waits.
        ASSERT_TRUE(waitForNotify(*app.client, "reloadee lost"));
        String8 error;
        ASSERT_EQ(NO_ERROR, service->chain()->reload_l(String8("reloadee"),
                                                       String8("libplugin_reloadee.so"), &error))
                << error.c_str();
    }
    // The loss's unload has had the lock by the time a walk gets it after this one, or will
    // find the lock free soon: give it its turn, then look.
    for (int i = 0; i < 50; ++i) {
        walkResult(service);
        usleep(10000);
    }
    EXPECT_EQ(2004, walkResult(service)) << "the new build still runs";
    EXPECT_EQ(1u, service->chain()->snapshotClients(nullptr).size());
}

// A new build whose worker dies in Init fails as a build that does not load: the plug-in
// stays, without a module, and the next build loads again (the loss's unload finds nothing to
// unload).
TEST_F(ReloadLossTest, BuildLostInItsInitWaitsForTheNextBuild) {
    Watchdog watchdog(120, "reload loss test");
    sp<IImageEffect> effect =
            service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee"));
    ASSERT_NE(nullptr, effect.get());
    effect->setParameters(String8("level=6;stamp=1"));

    stage("crashinit");
    String8 error;
    EXPECT_EQ(UNKNOWN_ERROR, service->reloadPlugin(String8("reloadee"), &error));
    EXPECT_NE(std::string::npos, std::string(error.c_str()).find("IEPlugIn_Init")) << error.c_str();
    // The signal and the call are the loss's to tell, in its line and the app's event.
    ASSERT_TRUE(waitForNotify(*app.client, "reloadee lost: SIGSEGV"));
    // The loss's unload runs on a thread of its own once it has the service lock.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(0, walkResult(service));
        usleep(10000);
    }
    ASSERT_EQ(1u, service->chain()->snapshotClients(nullptr).size()) << "still loaded";

    stage("build2");
    ASSERT_EQ(NO_ERROR, service->reloadPlugin(String8("reloadee"), &error)) << error.c_str();
    EXPECT_EQ(2006, walkResult(service));
}

// The loader knows an image by its name: while anything keeps the old build mapped, a dlopen
// of the name hands that image back whatever the file holds now. The reload must say so
// instead of running the old build as if it were the new one.
TEST(ReloadCacheTest, OldBuildStillMappedIsRefusedNotReturned) {
    fixture::reset();
    stage("build1");
    App app;
    sp<ImageEffectService> service = new ImageEffectService();
    sp<IImageEffect> effect =
            service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee"));
    ASSERT_NE(nullptr, effect.get());
    effect->setParameters(String8("level=3;stamp=1"));
    EXPECT_EQ(1003, walkResult(service));

    // A second handle, as a module with unique symbols or RTLD_NODELETE would leave.
    void* pinned = dlopen("libplugin_reloadee.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, pinned);
    stage("build2");
    String8 error;
    EXPECT_EQ(UNKNOWN_ERROR, service->reloadPlugin(String8("reloadee"), &error));
    EXPECT_NE(std::string::npos, std::string(error.c_str()).find("still mapped")) << error.c_str();
    EXPECT_EQ(0, walkResult(service)) << "the old image must not run as the new build";

    dlclose(pinned);
    ASSERT_EQ(NO_ERROR, service->reloadPlugin(String8("reloadee"), &error)) << error.c_str();
    EXPECT_EQ(2003, walkResult(service));
    service->unloadAllPlugin();
}

/* How long the stress runs (IMAGEEFFECT_STRESS_MS, default 1500 ms) and the schedule seed of
 * a build with schedule points (IMAGEEFFECT_SCHEDULE_SEED, default 1). */
int stressMilliseconds() {
    const char* text = getenv("IMAGEEFFECT_STRESS_MS");
    return text != nullptr ? atoi(text) : 1500;
}
std::string scheduleSeed() {
    const char* text = getenv("IMAGEEFFECT_SCHEDULE_SEED");
    return text != nullptr ? text : "1";
}

// Reloads while packet walks run, while another plug-in's own thread raises JPEG requests
// whose walks reach the one being reloaded, while the app sets parameters and while the
// plug-in is unloaded and loaded again by name. Every reload either swaps the build or finds
// the plug-in gone; no call reaches a module after its Close; every Open has its Close.
TEST(ReloadStressTest, ReloadDuringWalksJpegWalksAndUnloads) {
    SCOPED_TRACE("IMAGEEFFECT_SCHEDULE_SEED=" + scheduleSeed());
    printf("stress for %d ms; IMAGEEFFECT_SCHEDULE_SEED=%s reproduces its schedule in a build "
           "with schedule points\n",
           stressMilliseconds(), scheduleSeed().c_str());
    fflush(stdout);
    Watchdog watchdog(240, "reload stress test");
    fixture::reset();
    CameraRecorder::reset();
    stage("build1");
    App app;
    sp<ImageEffectService> service = new ImageEffectService();
    fixture::Behaviour raising;
    raising.jpegFromOwnThread = true;
    raising.threadPeriodUs = 300;
    fixture::setBehaviour("a", raising);
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(app.clientInService, String8("a")).get());
    ASSERT_NE(nullptr,
              service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee")).get());
    ImageEffectService::getGlobalImageEffectService(&gCameraHandle, CameraRecorder::callbacks(),
                                                    0);

    std::atomic<bool> stop{false};
    std::atomic<int> swapped{0}, gone{0}, failed{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop.load()) walkResult(service);
    });
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            stage(n % 2 == 0 ? "build2" : "build1");
            String8 error;
            const status_t status = service->reloadPlugin(String8("reloadee"), &error);
            if (status == NO_ERROR) {
                ++swapped;
            } else if (status == NAME_NOT_FOUND) {
                ++gone;
            } else {
                ++failed;
                ADD_FAILURE() << "reload: " << error.c_str();
            }
        }
    });
    threads.emplace_back([&] {
        // Unloaded before each load, never replaced: a replaced object that a JPEG walk still
        // holds keeps its build mapped until the walk lets it go, and a reload meanwhile
        // rightly refuses to run that image as the new build.
        for (int n = 0; !stop.load(); ++n) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            service->unload_ImageEffect_Plugin(String8("reloadee"));
            sp<IImageEffect> effect =
                    service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee"));
            if (effect != nullptr) {
                effect->setParameters(String8::format("level=%d;stamp=1", n % 10));
                effect->getParameters();
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(stressMilliseconds()));
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    service->unloadAllPlugin();

    printf("%d reloads swapped the build, %d found it unloaded; %d opens of reloadee\n",
           swapped.load(), gone.load(), fixture::count("reloadee", "Open"));
    EXPECT_GT(swapped.load(), 0);
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
    EXPECT_EQ(fixture::count("reloadee", "Open"), fixture::count("reloadee", "Close"));
    EXPECT_EQ(fixture::count("a", "Open"), fixture::count("a", "Close"));
}

}  // namespace
