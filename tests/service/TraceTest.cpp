/*
 * The trace of the packet walks, as the service records it with real fixture modules: each
 * plug-in's ProcessFrame within its packet's walk, in the walk's order, on the dispatching
 * thread; a JPEG request's walk within the ProcessFrame that raised it; a lock wait and the
 * pass it ends in; a module whose name is no clean text; and nothing at all while off.
 */
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EffectTrace.h"
#include "EffectTraceJson.h"
#include "FixtureControl.h"
#include "ServiceTestSupport.h"
#include "TraceEvents.h"

using namespace android;
using namespace imageeffect_test;
using android::test::TraceEvent;
using android::test::TraceFileContent;

namespace {

int gCameraHandle;

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        CameraRecorder::reset();
        setLogLevel(0);
        service = new ImageEffectService();
        EffectTrace::collect();  // what an earlier test left
    }
    void TearDown() override {
        EffectTrace::stop();
        fixture::releaseBlocked();
        service->unloadAllPlugin();
        EffectTrace::collect();
    }
    sp<IImageEffect> load(const char* name, const fixture::Behaviour& behaviour) {
        fixture::setBehaviour(name, behaviour);
        sp<IImageEffect> effect =
                service->load_ImageEffect_Plugin(app.clientInService, String8(name));
        ImageEffectService::getGlobalImageEffectService(&gCameraHandle,
                                                        CameraRecorder::callbacks(), 0);
        return effect;
    }
    void dispatch(uint32_t dataType) {
        QZ_Media_Plugin_Packet packet = makePacket(dataType);
        service->processDataFromCameraClient(&packet);
    }
    /* Stops the trace and reads what it recorded, as the file has it. */
    static bool recorded(TraceFileContent* content, std::string* text = nullptr) {
        EffectTrace::stop();
        std::ostringstream out;
        writeEffectTraceJson(out, EffectTrace::collect(), static_cast<int>(getpid()),
                             "trace-test");
        if (text != nullptr) *text = out.str();
        return android::test::parseTrace(out.str(), content);
    }

    App app;
    sp<ImageEffectService> service;
};

fixture::Behaviour behaviour(void (*edit)(fixture::Behaviour&)) {
    fixture::Behaviour b;
    edit(b);
    return b;
}

TEST_F(TraceTest, EachPacketWalkHoldsItsPluginsProcessFramesInOrderOnTheDispatchingThread) {
    Watchdog watchdog(60);
    // Loaded out of name order: the walk, and so the trace, goes by name.
    load("c", fixture::Behaviour());
    load("a", fixture::Behaviour());
    load("b", behaviour([](fixture::Behaviour& b) { b.capability = 2; }));
    EffectTrace::start();
    int dispatchingTid = 0;
    std::thread camera([&] {
        dispatchingTid = static_cast<int>(gettid());
        for (int i = 0; i < 3; ++i) dispatch(1);
        dispatch(2);
    });
    camera.join();

    TraceFileContent trace;
    ASSERT_TRUE(recorded(&trace));
    const std::vector<TraceEvent> walks = trace.ofCategory("packet walk");
    ASSERT_EQ(4u, walks.size());
    for (size_t i = 0; i < walks.size(); ++i) {
        SCOPED_TRACE("walk " + std::to_string(i));
        EXPECT_EQ(dispatchingTid, walks[i].tid);
        EXPECT_EQ(static_cast<int>(getpid()), walks[i].pid);
        const std::vector<std::string> expected =
                i < 3 ? std::vector<std::string>{"a", "c"} : std::vector<std::string>{"b"};
        EXPECT_EQ(expected, TraceFileContent::plugins(trace.within(walks[i], "ProcessFrame")));
    }
    // Every ProcessFrame is within a walk: none is outside one, none counted twice.
    EXPECT_EQ(7u, trace.ofCategory("ProcessFrame").size());
    EXPECT_EQ(3, fixture::count("a", "ProcessFrame"));
    // The dispatching thread is named in the file.
    EXPECT_EQ(1u, trace.threadNames.count(dispatchingTid));
    EXPECT_EQ("trace-test", trace.processName);
}

TEST_F(TraceTest, AJpegRequestsWalkIsWithinTheProcessFrameThatRaisedIt) {
    Watchdog watchdog(60);
    load("a", fixture::Behaviour());
    load("b", behaviour([](fixture::Behaviour& b) { b.jpegInProcessFrame = true; }));
    load("c", fixture::Behaviour());
    EffectTrace::start();
    dispatch(1);

    TraceFileContent trace;
    ASSERT_TRUE(recorded(&trace));
    const std::vector<TraceEvent> walks = trace.ofCategory("packet walk");
    ASSERT_EQ(1u, walks.size());
    const std::vector<TraceEvent> frames = trace.within(walks[0], "ProcessFrame");
    // b's ProcessFrame holds the JPEG walk, which holds a's and c's for the request.
    ASSERT_EQ((std::vector<std::string>{"a", "b", "a", "c", "c"}),
              TraceFileContent::plugins(frames));
    const TraceEvent& raising = frames[1];
    const std::vector<TraceEvent> requests = trace.within(raising, "JPEG request");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("b", requests[0].plugin);
    const std::vector<TraceEvent> jpegWalks = trace.within(requests[0], "JPEG walk");
    ASSERT_EQ(1u, jpegWalks.size());
    EXPECT_EQ((std::vector<std::string>{"a", "c"}),
              TraceFileContent::plugins(trace.within(jpegWalks[0], "ProcessFrame")));
    EXPECT_EQ(1u, CameraRecorder::jpegHandles().size());
}

TEST_F(TraceTest, AJpegWalkThatGivesUpOnALockShowsTheWaitAndThePass) {
    Watchdog watchdog(60);
    sp<IImageEffect> a = load("a", behaviour([](fixture::Behaviour& b) {
                                  b.blockInSetParameters = true;
                              }));
    load("b", fixture::Behaviour());
    std::thread binderThread([&] { a->setParameters(String8("k=v")); });
    fixture::waitUntilBlocked("a");
    EffectTrace::start();
    int walkerTid = 0;
    std::thread walker([&] {
        walkerTid = static_cast<int>(gettid());
        fixture::OpenedModule opened = fixture::opened("b");
        QZ_Media_Plugin_Packet packet = makePacket(1);
        opened.callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, &packet, 0, 0, opened.cookie);
    });
    walker.join();
    fixture::releaseBlocked();
    binderThread.join();

    TraceFileContent trace;
    ASSERT_TRUE(recorded(&trace));
    const std::vector<TraceEvent> jpegWalks = trace.ofCategory("JPEG walk");
    ASSERT_EQ(1u, jpegWalks.size());
    EXPECT_EQ(walkerTid, jpegWalks[0].tid);
    const std::vector<TraceEvent> waits = trace.within(jpegWalks[0], "lock wait");
    ASSERT_EQ(1u, waits.size());
    EXPECT_EQ("a", waits[0].plugin);
    EXPECT_GE(waits[0].end - waits[0].ts, 200 * 1000.0) << "the walk's bound, in microseconds";
    const std::vector<TraceEvent> passes = trace.within(jpegWalks[0], "JPEG walk passes by");
    ASSERT_EQ(1u, passes.size());
    EXPECT_EQ('i', passes[0].phase);
    EXPECT_EQ("a", passes[0].plugin);
    EXPECT_EQ("lock wait timed out", passes[0].args.value("reason", std::string()));
    EXPECT_GE(passes[0].ts, waits[0].end - 0.002) << "the pass comes after the wait";
    EXPECT_TRUE(trace.within(jpegWalks[0], "ProcessFrame").empty());
}

TEST_F(TraceTest, AModuleNamedWithQuotesControlsAndNoUtf8StillGivesValidJson) {
    Watchdog watchdog(60);
    // A real module under a name that is no clean text: the service allows every byte but
    // '/' and NUL.
    const std::string hostile = std::string("q\"uo\\te\x01\n\xff\xc3(") + "}]";
    const std::filesystem::path copy =
            std::filesystem::path(FIXTURE_PLUGIN_DIR) / ("libplugin_" + hostile + ".so");
    std::filesystem::copy_file(std::filesystem::path(FIXTURE_PLUGIN_DIR) / "libplugin_a.so",
                               copy, std::filesystem::copy_options::overwrite_existing);
    EffectTrace::start();
    const bool loaded = service->load_ImageEffect_Plugin(app.clientInService,
                                                         String8(hostile.c_str())) != nullptr;
    dispatch(1);
    service->unloadAllPlugin();
    std::filesystem::remove(copy);
    ASSERT_TRUE(loaded);

    TraceFileContent trace;
    std::string text;
    ASSERT_TRUE(recorded(&trace, &text));
    const std::vector<TraceEvent> frames = trace.ofCategory("ProcessFrame");
    ASSERT_EQ(1u, frames.size());
    // The text's own characters survive; the bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ("q\"uo\\te\x01\n\xEF\xBF\xBD\xEF\xBF\xBD(}]", frames[0].plugin);
}

// Threads record while the events are collected over and over, as a stop's write may meet a
// camera still pushing: no event is lost, none comes twice, each under its own thread.
TEST_F(TraceTest, CollectingWhileThreadsRecordLosesAndRepeatsNothing) {
    Watchdog watchdog(120);
    load("a", fixture::Behaviour());
    load("b", fixture::Behaviour());
    constexpr int kThreads = 4;
    constexpr int kPackets = 300;
    EffectTrace::start();
    std::atomic<int> running{kThreads};
    std::vector<int> tids(kThreads, 0);
    std::vector<std::thread> cameras;
    for (int t = 0; t < kThreads; ++t) {
        cameras.emplace_back([&, t] {
            tids[t] = static_cast<int>(gettid());
            for (int i = 0; i < kPackets; ++i) dispatch(1);
            running.fetch_sub(1);
        });
    }
    std::map<int, size_t> frames;  // tid to ProcessFrame events
    auto take = [&] {
        for (const EffectTraceThread& thread : EffectTrace::collect()) {
            for (const EffectTraceEvent& event : thread.events) {
                if (strcmp(event.label, "ProcessFrame") == 0) ++frames[thread.tid];
            }
        }
    };
    while (running.load() > 0) take();
    for (std::thread& camera : cameras) camera.join();
    take();
    for (int tid : tids) EXPECT_EQ(2u * kPackets, frames[tid]) << "thread " << tid;
    EXPECT_EQ(static_cast<size_t>(kThreads), frames.size());
}

TEST_F(TraceTest, OffRecordsNothing) {
    Watchdog watchdog(60);
    load("a", behaviour([](fixture::Behaviour& b) { b.jpegInProcessFrame = true; }));
    load("b", fixture::Behaviour());
    dispatch(1);
    EXPECT_EQ(2, fixture::count("b", "ProcessFrame")) << "the walk and the request ran";
    EXPECT_TRUE(EffectTrace::collect().empty());
    // Stopped after a recording, it records nothing more either.
    EffectTrace::start();
    EffectTrace::stop();
    dispatch(1);
    EXPECT_TRUE(EffectTrace::collect().empty());
}

}  // namespace
