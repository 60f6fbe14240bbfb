/*
 * JPEG requests raised from every place a module can raise them, at the same time as
 * registry changes and other requests: none may deadlock. Each test runs under a watchdog.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

int gCameraHandle;

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        CameraRecorder::reset();
        setLogLevel(0);
        service = new ImageEffectService();
    }
    void TearDown() override {
        fixture::releaseBlocked();
        service->unloadAllPlugin();
    }
    sp<IImageEffect> load(const char* name, const fixture::Behaviour& behaviour) {
        fixture::setBehaviour(name, behaviour);
        sp<IImageEffect> effect =
                service->load_ImageEffect_Plugin(app.clientInService, String8(name));
        attach();
        return effect;
    }
    void attach() {
        ImageEffectService::getGlobalImageEffectService(&gCameraHandle,
                                                        CameraRecorder::callbacks(), 0);
    }
    void dispatch(uint32_t dataType) {
        QZ_Media_Plugin_Packet packet = makePacket(dataType);
        service->processDataFromCameraClient(&packet);
    }
    /* Runs body on a thread of its own until stop is set. */
    std::thread loop(std::atomic<bool>& stop, std::function<void()> body) {
        return std::thread([&stop, body] {
            while (!stop.load()) body();
        });
    }
    static void runFor(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }
    /* Raises a JPEG request for a packet of type 1 as the opened module would, on this
     * thread, and returns what was logged meanwhile. */
    static std::vector<LogLine> raiseJpegAs(const char* module) {
        fixture::OpenedModule opened = fixture::opened(module);
        QZ_Media_Plugin_Packet packet = makePacket(1);
        LogCapture log;
        opened.callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, &packet, 0, 0, opened.cookie);
        return log.stop();
    }

    App app;
    sp<ImageEffectService> service;
};

fixture::Behaviour behaviour(void (*edit)(fixture::Behaviour&)) {
    fixture::Behaviour b;
    edit(b);
    return b;
}

// a. Dispatch into C, whose ProcessFrame raises a JPEG request, while A raises one from its
//    own thread.
TEST_F(LockTest, DispatchRequestMeetsARequestFromAModulesOwnThread) {
    Watchdog watchdog(60);
    load("A", behaviour([](fixture::Behaviour& b) { b.jpegFromOwnThread = true; }));
    load("C", behaviour([](fixture::Behaviour& b) { b.jpegInProcessFrame = true; }));
    // Dispatch until A's thread has had its requests run C a few times meanwhile, however
    // the threads are scheduled (the watchdog bounds it).
    int dispatched = 0;
    do {
        for (int i = 0; i < 500; ++i) dispatch(1);
        dispatched += 500;
    } while (fixture::count("C", "ProcessFrame") < dispatched + 5);
    EXPECT_GE(fixture::count("A", "ProcessFrame"), 2 * dispatched)
            << "the dispatch and C's requests reach A";
}

// b. Unload C by name while C raises a JPEG request from inside SetParameters.
TEST_F(LockTest, UnloadWhileTheModuleRaisesFromSetParameters) {
    Watchdog watchdog(60);
    const fixture::Behaviour raising =
            behaviour([](fixture::Behaviour& b) { b.jpegInSetParameters = true; });
    load("A", fixture::Behaviour());
    int requestsServed = 0;
    for (int round = 0; round < 200; ++round) {
        sp<IImageEffect> c = load("C", raising);
        fixture::clearEvents();
        std::atomic<bool> stop{false};
        std::thread binderThread = loop(stop, [&] { c->setParameters(String8("k=v")); });
        // Unload while the binder thread is at work, whenever it gets to run.
        while (fixture::count("C", "SetParameters") == 0) std::this_thread::yield();
        service->unload_ImageEffect_Plugin(String8("C"));
        stop.store(true);
        binderThread.join();
        requestsServed += fixture::count("A", "ProcessFrame");
    }
    EXPECT_GE(requestsServed, 200) << "each round's first request reached A";
}

// c. Requests from inside UnInit and Close during an unload by name.
TEST_F(LockTest, RequestsFromUnInitAndCloseDuringUnload) {
    Watchdog watchdog(30);
    load("A", fixture::Behaviour());
    load("C", behaviour([](fixture::Behaviour& b) {
             b.jpegInUnInit = true;
             b.jpegInClose = true;
         }));
    fixture::clearEvents();
    service->unload_ImageEffect_Plugin(String8("C"));
    EXPECT_EQ((std::vector<std::string>{"A", "A"}), fixture::eventsOf("ProcessFrame"));
    EXPECT_EQ(2u, CameraRecorder::jpegHandles().size());
}

// c. A request raised from inside a ProcessFrame that a JPEG walk is making is encoded without
//    another walk.
TEST_F(LockTest, NestedRequestIsEncodedWithoutAnotherWalk) {
    Watchdog watchdog(30);
    load("A", behaviour([](fixture::Behaviour& b) { b.jpegInProcessFrame = true; }));
    load("B", behaviour([](fixture::Behaviour& b) { b.jpegInProcessFrame = true; }));
    attach();
    fixture::clearEvents();
    std::vector<LogLine> lines = raiseJpegAs("A");
    // The walk for A runs B; B's nested request runs nobody and is encoded; then A's is.
    EXPECT_EQ((std::vector<std::string>{"B"}), fixture::eventsOf("ProcessFrame"));
    EXPECT_EQ(2u, CameraRecorder::jpegHandles().size());
    EXPECT_EQ(1, LogCapture::countLines(lines, "ImageEffectService", 'E',
                                        "nested JPEG request from B inside another JPEG request: "
                                        "encoding without another pass through the plugins"));
}

// d. Requests from a module's own thread while loads and unload-all change the registry.
// f. ... and while its own object is unloaded and released: the walk on its thread must never
//    hold the last reference to it (Close joins that thread).
TEST_F(LockTest, OwnThreadRequestsWhileTheRegistryChanges) {
    Watchdog watchdog(90);
    const fixture::Behaviour ownThread =
            behaviour([](fixture::Behaviour& b) { b.jpegFromOwnThread = true; });
    for (int round = 0; round < 150; ++round) {
        load("A", ownThread);
        load("b", fixture::Behaviour());
        load("c", ownThread);
        runFor(std::chrono::microseconds(300));
        if (round % 2 == 0) {
            service->unloadAllPlugin();
        } else {
            service->unload_ImageEffect_Plugin(String8("A"));
            service->unload_ImageEffect_Plugin(String8("c"));
        }
    }
    service->unloadAllPlugin();
    EXPECT_EQ(fixture::count("A", "Open"), fixture::count("A", "Close"));
    EXPECT_EQ(fixture::count("c", "Open"), fixture::count("c", "Close"));
}

// e. A load that replaces C destroys the old object, whose UnInit raises a request.
TEST_F(LockTest, ReplacingLoadWhoseOldModuleRaisesFromUnInit) {
    Watchdog watchdog(30);
    load("A", fixture::Behaviour());
    const fixture::Behaviour raising = behaviour([](fixture::Behaviour& b) {
        b.jpegInUnInit = true;
        b.jpegInClose = true;
    });
    load("C", raising);
    fixture::clearEvents();
    load("C", raising);  // the old C goes inside this load
    EXPECT_EQ((std::vector<std::string>{"C:Open", "C:Init", "C:UnInit", "A:getCapability",
                                        "A:ProcessFrame", "C:Close", "A:getCapability",
                                        "A:ProcessFrame"}),
              fixture::events());
}

// g. Two requests at once, each from inside a call that holds its own object's lock, each
//    walk wanting the other's lock. The walk that would wait for a lock held by another walk
//    skips that object.
TEST_F(LockTest, TwoWalksHoldingEachOthersLockDoNotWaitForever) {
    Watchdog watchdog(30);
    // Registry order: B, C, a. The request from a's SetParameters (type 1) walks B, which
    // blocks, then C. The dispatch (type 2) reaches C, whose request walks a.
    load("B", behaviour([](fixture::Behaviour& b) {
             b.capability = 1;
             b.blockInProcessFrame = true;
         }));
    load("C", behaviour([](fixture::Behaviour& b) {
             b.capability = 3;
             b.jpegInProcessFrame = true;
         }));
    sp<IImageEffect> a = load("a", behaviour([](fixture::Behaviour& b) {
                                  b.capability = 3;
                                  b.jpegInSetParameters = true;
                              }));
    std::thread binderThread([&] { a->setParameters(String8("k=v")); });
    fixture::waitUntilBlocked("B");
    LogCapture log;
    std::thread cameraThread([&] { dispatch(2); });
    // The dispatch's walk for C finds a held by a walk and skips it, and C's packet goes to
    // the encoder; then the dispatch waits for a's lock in the ordinary way until B is
    // released. a's own request cannot reach the encoder before that.
    while (CameraRecorder::jpegHandles().empty()) std::this_thread::yield();
    fixture::releaseBlocked();
    cameraThread.join();
    binderThread.join();
    std::vector<LogLine> lines = log.stop();
    EXPECT_EQ(1, LogCapture::countLines(lines, "ImageEffectService", 'E',
                                        "doOtherEffect: skipping a, its lock is held by another "
                                        "JPEG request that may be waiting for this one"));
}

// ---------------------------------------------------------------------------------------
// Lifetimes: no call enters a module after its Close began, and Close waits for the calls
// made without the object's lock.

/* Polls until done() holds; the test's watchdog bounds the wait. */
void waitFor(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
}

sp<ImageEffectClient> asClient(const sp<IImageEffect>& effect) {
    return static_cast<ImageEffectClient*>(effect.get());
}

// PostData and getCapability race unloads; Close frees the module's state, so any of them
// entering after Close would use freed state.
TEST_F(LockTest, NoLockFreeCallEntersAModuleAfterItsClose) {
    Watchdog watchdog(120);
    for (int round = 0; round < 300; ++round) {
        sp<ImageEffectClient> a = asClient(load("a", fixture::Behaviour()));
        ASSERT_NE(nullptr, a.get());
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread poster = loop(stop, [&] {
            a->postData(1, nullptr, 2, 3);
            calls.fetch_add(1);
        });
        std::thread asker = loop(stop, [&] {
            a->getCapability();
            calls.fetch_add(1);
        });
        // Unload once both are at it, wherever they happen to be.
        waitFor([&] { return calls.load() >= 2 + round % 7; });
        service->unload_ImageEffect_Plugin(String8("a"));
        for (int i = 0; i < 20; ++i) {
            a->postData(1, nullptr, 2, 3);
            a->getCapability();
        }
        stop.store(true);
        poster.join();
        asker.join();
    }
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
    EXPECT_EQ(300, fixture::count("a", "Close"));
}

// A PostData inside the module when the unload begins: UnInit may overlap it, Close waits for
// it, and no new lock-free call gets in meanwhile.
TEST_F(LockTest, CloseWaitsForAPostDataAlreadyInside) {
    Watchdog watchdog(30);
    sp<ImageEffectClient> a = asClient(load("a", behaviour([](fixture::Behaviour& b) {
                                                b.blockInPostData = true;
                                            })));
    std::thread poster([&] { a->postData(1, nullptr, 2, 3); });
    fixture::waitUntilBlocked("a");
    std::thread unloader([&] { service->unload_ImageEffect_Plugin(String8("a")); });
    waitFor([] { return fixture::count("a", "UnInit") == 1; });

    LogCapture log;
    a->postData(4, nullptr, 5, 6);
    EXPECT_EQ(-1, a->getCapability());
    std::vector<LogLine> lines = log.stop();
    EXPECT_EQ(1, LogCapture::countLines(lines, "ImageEffectClient", 'E',
                                        ">>>>>>>skip postData while uninitialed"));
    EXPECT_EQ(1, LogCapture::countLines(lines, "ImageEffectClient", 'E',
                                        ">>>>>>>skip getCapability while uninitialed"));
    // Whatever the unloader does meanwhile, it must not close the module under the PostData.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, fixture::count("a", "Close"));

    fixture::releaseBlocked();
    poster.join();
    unloader.join();
    EXPECT_EQ((std::vector<std::string>{"a:Open", "a:Init", "a:PostData:1,0,2,3", "a:UnInit",
                                        "a:PostDataReturn", "a:Close"}),
              fixture::events());
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
}

// The drain itself: a PostData that raises a JPEG request while the unload waits for it. The
// request runs the other plug-ins and reaches the encoder; then the module is closed.
TEST_F(LockTest, PostDataRaisingAJpegRequestWhileTheUnloadWaitsForIt) {
    Watchdog watchdog(30);
    load("b", fixture::Behaviour());
    sp<ImageEffectClient> a = asClient(load("a", behaviour([](fixture::Behaviour& b) {
                                                b.blockInPostData = true;
                                                b.jpegInPostData = true;
                                            })));
    std::thread poster([&] { a->postData(1, nullptr, 2, 3); });
    fixture::waitUntilBlocked("a");
    std::thread unloader([&] { service->unload_ImageEffect_Plugin(String8("a")); });
    waitFor([] { return fixture::count("a", "UnInit") == 1; });
    fixture::clearEvents();
    fixture::releaseBlocked();
    poster.join();
    unloader.join();
    EXPECT_EQ((std::vector<std::string>{"b:getCapability", "b:ProcessFrame", "a:PostDataReturn",
                                        "a:Close"}),
              fixture::events());
    EXPECT_EQ(1u, CameraRecorder::jpegHandles().size());
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
}

// ---------------------------------------------------------------------------------------
// No wait in a JPEG walk lasts forever.

// Three threads: the unloader holds a's lock and waits in a's UnInit for a's own thread; that
// thread's walk wants b's lock; b's holder, a binder thread in SetParameters, raised a walk
// that wants a's lock. The last walk must pass a by: a is leaving.
TEST_F(LockTest, UnloadWhoseUnInitJoinsAThreadThatWaitsForAWalkThatWantsTheUnloadedPlugin) {
    Watchdog watchdog(120);
    sp<IImageEffect> b = load("b", behaviour([](fixture::Behaviour& b) {
                                  b.jpegInSetParameters = true;
                              }));
    std::atomic<bool> stop{false};
    std::thread binderThread = loop(stop, [&] { b->setParameters(String8("k=v")); });
    int closes = 0;
    for (int round = 0; round < 50; ++round) {
        fixture::clearEvents();
        load("a", behaviour([](fixture::Behaviour& b) {
            b.jpegFromOwnThread = true;
            b.threadPeriodUs = 50;
        }));
        // Unload once a's thread is in its walks (only they ask b for its capability),
        // whenever it gets to run.
        waitFor([&] { return fixture::count("b", "getCapability") > 0; });
        LogCapture log;
        service->unload_ImageEffect_Plugin(String8("a"));
        std::vector<LogLine> lines = log.stop();
        // Passed by as if it had already left: no line for it.
        for (const std::string& text : LogCapture::texts(lines, "ImageEffectService")) {
            EXPECT_EQ(std::string::npos, text.find("skipping a")) << text;
        }
        closes += fixture::count("a", "Close");
    }
    stop.store(true);
    binderThread.join();
    EXPECT_EQ(50, closes);
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
}

// A walk meets an object whose unload has begun: it does not wait for it and says nothing.
TEST_F(LockTest, WalkPassesByAnObjectWhoseUnloadHasBegunWithoutALine) {
    Watchdog watchdog(30);
    load("a", behaviour([](fixture::Behaviour& b) { b.blockInUnInit = true; }));
    load("b", fixture::Behaviour());
    std::thread unloader([&] { service->unload_ImageEffect_Plugin(String8("a")); });
    fixture::waitUntilBlocked("a");
    fixture::clearEvents();
    std::vector<LogLine> lines = raiseJpegAs("b");
    EXPECT_EQ(std::vector<std::string>(), fixture::events()) << "a is not entered";
    EXPECT_EQ(1u, CameraRecorder::jpegHandles().size());
    EXPECT_EQ(0u, lines.size()) << "the first line: " << (lines.empty() ? "" : lines[0].text);
    fixture::releaseBlocked();
    unloader.join();
}

/* The thread is asleep in a futex wait with a timeout, as a timed lock wait is (an untimed
 * lock passes no timeout): /proc names its system call and arguments. */
bool inTimedFutexWait(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address, operation, value, timeout;
    file >> number >> address >> operation >> value >> timeout;
    return file && number == SYS_futex && timeout != "0x0";
}

// A walk already waiting for a lock that an ordinary call holds, when the object's unload
// begins: it stops waiting at once, well before the bound, and says nothing.
TEST_F(LockTest, WaitingWalkStopsWhenTheUnloadBegins) {
    Watchdog watchdog(30);
    sp<IImageEffect> a = load("a", behaviour([](fixture::Behaviour& b) {
                                  b.blockInSetParameters = true;
                              }));
    load("b", fixture::Behaviour());
    std::thread binderThread([&] { a->setParameters(String8("k=v")); });
    fixture::waitUntilBlocked("a");
    std::atomic<pid_t> walkerTid{0};
    std::vector<LogLine> lines;
    int64_t walkMs = 0;
    std::thread walker([&] {
        walkerTid.store(gettid());
        const auto start = std::chrono::steady_clock::now();
        lines = raiseJpegAs("b");
        walkMs = millisecondsSince(start);
    });
    waitFor([&] { return walkerTid.load() != 0 && inTimedFutexWait(walkerTid.load()); });
    std::thread unloader([&] { service->unload_ImageEffect_Plugin(String8("a")); });
    walker.join();
    EXPECT_LT(walkMs, 200) << "the walk waited out its bound";
    for (const std::string& text : LogCapture::texts(lines, "ImageEffectService")) {
        EXPECT_EQ(std::string::npos, text.find("skipping a")) << text;
    }
    EXPECT_EQ(0, fixture::count("a", "ProcessFrame"));
    EXPECT_EQ(1u, CameraRecorder::jpegHandles().size());
    fixture::releaseBlocked();
    binderThread.join();
    unloader.join();
}

// A walk meets a lock held for long by an ordinary call: it gives up after the bound with one
// line naming the plug-in and the call, and the packet still reaches the encoder.
TEST_F(LockTest, WalkGivesUpOnALockHeldTooLongWithOneLine) {
    Watchdog watchdog(30);
    sp<IImageEffect> a = load("a", behaviour([](fixture::Behaviour& b) {
                                  b.blockInSetParameters = true;
                              }));
    load("b", fixture::Behaviour());
    std::thread binderThread([&] { a->setParameters(String8("k=v")); });
    fixture::waitUntilBlocked("a");
    const auto start = std::chrono::steady_clock::now();
    std::vector<LogLine> lines = raiseJpegAs("b");
    const int64_t waitedMs = millisecondsSince(start);
    // The bound itself, not only the figure the line prints from the same constant.
    EXPECT_GE(waitedMs, 200);
    EXPECT_LT(waitedMs, 10000) << "a generous ceiling";
    EXPECT_EQ((std::vector<std::string>{"doOtherEffect: skipping a, its lock was still held "
                                        "after 200 ms by a thread inside IEPlugIn_SetParameters"}),
              LogCapture::texts(lines, "ImageEffectService"));
    EXPECT_EQ(1, LogCapture::countLines(lines, "ImageEffectService", 'E',
                                        "doOtherEffect: skipping a, its lock was still held "
                                        "after 200 ms by a thread inside IEPlugIn_SetParameters"));
    EXPECT_EQ(0, fixture::count("a", "ProcessFrame"));
    EXPECT_EQ(1u, CameraRecorder::jpegHandles().size());
    fixture::releaseBlocked();
    binderThread.join();
}

/* How long the stress runs (IMAGEEFFECT_STRESS_MS, default 3000 ms) and the schedule seed
 * of a build with schedule points (IMAGEEFFECT_SCHEDULE_SEED, default 1). */
int stressMilliseconds() {
    const char* text = getenv("IMAGEEFFECT_STRESS_MS");
    return text != nullptr ? atoi(text) : 3000;
}
std::string scheduleSeed() {
    const char* text = getenv("IMAGEEFFECT_SCHEDULE_SEED");
    return text != nullptr ? text : "1";
}

/* The latest object loaded under a name, for threads that hammer it while it comes and goes. */
class LatestObject {
public:
    void set(const sp<IImageEffect>& effect) {
        std::lock_guard<std::mutex> guard(mLock);
        mObject = static_cast<ImageEffectClient*>(effect.get());
    }
    sp<ImageEffectClient> get() {
        std::lock_guard<std::mutex> guard(mLock);
        return mObject;
    }

private:
    std::mutex mLock;
    sp<ImageEffectClient> mObject;
};

// All of it at once, for a bounded time: requests from every place a module raises them,
// lock-free calls during unloads, an unload whose UnInit joins a thread in a walk, deaths and
// dumps. Afterwards no module may have been entered after its Close began, and every Open
// has its Close.
TEST_F(LockTest, Stress) {
    Watchdog watchdog(240, "stress test");
    // A failure names the seed that reproduces its schedule in a build with schedule points.
    SCOPED_TRACE("IMAGEEFFECT_SCHEDULE_SEED=" + scheduleSeed());
    RecordProperty("schedule_seed", scheduleSeed());
    printf("stress for %d ms; IMAGEEFFECT_SCHEDULE_SEED=%s reproduces its schedule in a build "
           "with schedule points\n",
           stressMilliseconds(), scheduleSeed().c_str());
    fflush(stdout);
    const auto duration = std::chrono::milliseconds(stressMilliseconds());
    load("A", behaviour([](fixture::Behaviour& b) { b.jpegFromOwnThread = true; }));
    load("B", behaviour([](fixture::Behaviour& b) {
             b.jpegInProcessFrame = true;
             b.soundInProcessFrame = true;
         }));
    LatestObject latestC;
    const fixture::Behaviour raisingFromSetParameters =
            behaviour([](fixture::Behaviour& b) { b.jpegInSetParameters = true; });
    latestC.set(load("C", raisingFromSetParameters));
    fixture::setBehaviour("a", behaviour([](fixture::Behaviour& b) {
                              b.jpegInUnInit = true;
                              b.jpegInClose = true;
                              b.jpegInProcessFrame = true;
                              b.jpegInPostData = true;
                          }));
    // Its UnInit stops and joins its own thread, which raises requests all the time.
    fixture::setBehaviour("c", behaviour([](fixture::Behaviour& b) {
                              b.jpegFromOwnThread = true;
                              b.threadPeriodUs = 100;
                          }));
    LatestObject latestUnloading;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.push_back(loop(stop, [&] { dispatch(1); }));
    threads.push_back(loop(stop, [&] { dispatch(3); }));
    threads.push_back(loop(stop, [&] {
        for (const char* name : {"a", "c"}) {
            latestUnloading.set(
                    service->load_ImageEffect_Plugin(app.clientInService, String8(name)));
            attach();
            service->unload_ImageEffect_Plugin(String8(name));
        }
    }));
    // Lock-free calls on objects that are being unloaded.
    threads.push_back(loop(stop, [&] {
        sp<ImageEffectClient> object = latestUnloading.get();
        if (object == nullptr) return;
        object->postData(1, nullptr, 2, 3);
        object->getCapability();
    }));
    // SetParameters that raises a request, against C, which deaths unload and reload.
    threads.push_back(loop(stop, [&] {
        sp<ImageEffectClient> c = latestC.get();
        if (c == nullptr) return;
        c->setParameters(String8("mode=stress"));
        c->postData(1, nullptr, 2, 3);
        c->getParameters();
    }));
    threads.push_back(loop(stop, [&] {
        App dying(5000, 10500);
        service->load_ImageEffect_Plugin(dying.clientInService, String8("b"));
        dying.process->kill();  // unloads everything
        service->load_ImageEffect_Plugin(app.clientInService, String8("A"));
        service->load_ImageEffect_Plugin(app.clientInService, String8("B"));
        fixture::setBehaviour("C", raisingFromSetParameters);
        latestC.set(service->load_ImageEffect_Plugin(app.clientInService, String8("C")));
        attach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }));
    threads.push_back(loop(stop, [&] {
        Vector<String16> args;
        args.push(String16("--stats"));
        int fd = open("/dev/null", O_WRONLY);
        service->dump(fd, args);
        close(fd);
    }));
    runFor(duration);
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    service->unloadAllPlugin();
    latestC.set(nullptr);
    latestUnloading.set(nullptr);
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
    for (const char* name : {"A", "B", "C", "a", "b", "c"}) {
        EXPECT_EQ(fixture::count(name, "Open"), fixture::count(name, "Close")) << name;
    }
    EXPECT_GT(CameraRecorder::jpegHandles().size(), 0u);
    EXPECT_GT(fixture::count("c", "Close"), 0) << "the unloads ran";
}

}  // namespace
