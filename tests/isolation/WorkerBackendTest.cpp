/*
 * WorkerBackend against real worker processes (imageeffect-worker) and real modules: the
 * sample mirror, and this folder's fixture built as isoecho, isoother, isocrash and isohang.
 */
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <gtest/gtest.h>

#include "IsolationTestSupport.h"
#include "TestSupport.h"

namespace android {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// True only once the process has been reaped: signal 0 merely asks whether the pid exists, and a
// zombie still does, so ESRCH proves both the exit and the wait. The pid > 0 test keeps 0 and -1
// out of kill, where they address a process group or every process, so a backend without a worker
// (workerPid() of -1) reads as false here.
bool processGone(pid_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// A copy of the packet's 72 bytes with both 8-byte plane words zeroed. Two frames compared byte
// for byte live at different addresses, so their plane words differ even when a module treated
// both alike.
std::vector<uint8_t> withoutPlaneWords(const QZ_Media_Plugin_Packet* packet) {
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(packet),
                               reinterpret_cast<const uint8_t*>(packet) + 72);
    memset(bytes.data() + IEPLUGIN_FRAME_OFFSET_PLANE0, 0, 16);
    return bytes;
}

// The plane words as they stand in the packet now, to be held against Nv21Frame::planeWords(),
// which derives them from the frame's own memory. A worker's address left behind in the packet
// would show up as a difference.
std::vector<uint64_t> planeWordsOf(const QZ_Media_Plugin_Packet* packet) {
    return {IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0),
            IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1)};
}

// The name becomes the test's suffix through the generator below, so it has to stay unique and
// keep to letters and digits.
struct FrameCase {
    const char* name;
    bool inArena;
};

class MirrorTest : public ::testing::TestWithParam<FrameCase> {};

// The module opened by dlopen is the reference: both sides get frames of equal size and seed, so
// any difference in the pixels comes from the trip through the worker.
TEST_P(MirrorTest, IsolatedMirrorWritesTheSameBytesAsInProcess) {
    InProcessModule local("mirror");
    ASSERT_TRUE(local.open());
    IsolatedModule isolated("mirror");
    String8 reason;
    ASSERT_TRUE(isolated.load(&reason)) << reason.c_str();

    // Two rounds through the same worker, so the second frame also meets whatever state the first
    // one left. The copy count at the end relies on there being exactly two.
    for (uint32_t seed : {3u, 11u}) {
        Nv21Frame here(640, 480, GetParam().inArena, seed);
        Nv21Frame there(640, 480, GetParam().inArena, seed);
        ASSERT_TRUE(here.valid() && there.valid());
        local.processFrame(here.packet());
        isolated.walkProcessFrame(there.packet());
        EXPECT_EQ(here.pixels(), there.pixels()) << "seed " << seed;
        // The 72 bytes come back as the module left them, the plane words as this process
        // had them.
        EXPECT_EQ(withoutPlaneWords(here.packet()), withoutPlaneWords(there.packet()));
        EXPECT_EQ(there.planeWords(), planeWordsOf(there.packet()));
    }
    EXPECT_EQ(IEPLUGIN_DATA_FRAME, isolated.walkCapability());
    // Planes outside the arena cost a copy there and back; planes inside it none.
    const uint64_t frameBytes = 640 * 480 * 3 / 2;
    // One 640x480 NV21 frame is 460800 bytes. Two frames, each copied there and back, make 4 *
    // 460800 = 1843200 on the heap; in the arena the count has to stay 0. Another seed in the loop
    // changes the first factor.
    EXPECT_EQ(GetParam().inArena ? 0u : 2 * 2 * frameBytes, isolated.backend().copiedBytes());
}

INSTANTIATE_TEST_SUITE_P(Frames, MirrorTest,
                         ::testing::Values(FrameCase{"InArena", true},
                                           FrameCase{"OnTheHeap", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The events are read without waiting, so this also requires every callback to have been relayed
// by the time the call that raised it returns.
TEST(WorkerBackendTest, ParametersEventsSoundAndDataReachTheHostAsInProcess) {
    IsolatedModule module("isoecho");
    ASSERT_TRUE(module.load());
    module.setParameters("level=3;event=1;sound=1");
    PlugInParameters* params = module.backend().getParameters();
    ASSERT_NE(nullptr, params);
    EXPECT_EQ(3, params->getInt("level", -1));

    Nv21Frame frame(64, 48, true);
    const std::vector<uint8_t> before = frame.pixels();
    // The fixture returns its running frame count, hence 1 for the first frame. Byte 0 of the
    // pattern is 0 * 31 + 7 = 7, so level 3 has to make it 10.
    EXPECT_EQ(1, module.walkProcessFrame(frame.packet()));
    EXPECT_EQ(static_cast<uint8_t>(before[0] + 3), frame.pixels()[0]);
    EXPECT_EQ(before[64 * 48], frame.pixels()[64 * 48]);  // VU untouched

    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    static_cast<uint8_t*>(heap->getBase())[0] = 42;
    sp<IMemory> memory = new MemoryBase(heap, 0, 4096);
    // The 9 is the fixture's "what", which it sends back as ext1 of callback 201, while the first
    // byte of the memory comes back as ext2.
    module.backend().postData(9, memory, 0, 0);

    const std::vector<RelayedEvent> events = module.events();
    // The order is that of the fixture's code: event 103, then the sound from the same
    // ProcessFrame, then the data callback from the later PostData.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(103u, events[0].msgType);
    EXPECT_EQ("frame 1", events[0].text);
    EXPECT_EQ(1u, events[0].ext1);
    EXPECT_EQ(3u, events[0].ext2);
    EXPECT_EQ(unsigned(IEPLUGIN_MSG_PLAY_SOUND), events[1].msgType);
    EXPECT_EQ(201u, events[2].msgType);
    EXPECT_TRUE(events[2].memory);
    EXPECT_EQ(9u, events[2].ext1);
    EXPECT_EQ(42u, events[2].ext2);  // the worker read the host's memory
    EXPECT_EQ(1, module.backend().getParameters()->getInt("frames", -1));
}

// The request is nested: the handler runs while the requester's ProcessFrame is still in progress.
// The heap frame makes it harder, as the other plug-ins' changes must reach the requester's worker
// before it adds its level a second time, and the sum must then come back here.
TEST(WorkerBackendTest, JpegRequestRunsAnInProcessAndAnotherIsolatedPluginBeforeTheEncoder) {
    IsolatedModule requester("isoecho");
    IsolatedModule other("isoother");
    InProcessModule mirror("mirror");
    ASSERT_TRUE(requester.load());
    ASSERT_TRUE(other.load());
    ASSERT_TRUE(mirror.open());
    requester.setParameters("level=1;jpeg=1");
    other.setParameters("level=10");

    Nv21Frame frame(64, 48, false);
    Nv21Frame expected(64, 48, false);
    std::vector<uint8_t> encoded;
    // The host's JPEG walk, as the chain runs it: the other plug-ins, then the encoder.
    requester.onJpeg = [&](QZ_Media_Plugin_Packet* packet) {
        mirror.processFrame(packet);
        other.walkProcessFrame(packet);
        IEPlugInFrame seen;
        // A failed ASSERT leaves only this lambda, not the test. The encoded bytes then stay empty
        // and the comparison at the end fails as well.
        ASSERT_TRUE(IEPlugInFrame_Read(packet, &seen));
        encoded.assign(seen.plane[0], seen.plane[0] + 64 * 48);
    };
    // The handler must be set before this call, since it runs inside it; once the call returns,
    // the encoded bytes are complete.
    requester.walkProcessFrame(frame.packet());

    // What the same steps do in one process: +1, mirror, +10, (encoder), +1.
    IEPlugInFrame e;
    // The planes of e point into the expected frame's own memory, so add() and
    // mirror.processFrame() work on the same bytes in turn.
    IEPlugInFrame_Read(expected.packet(), &e);
    auto add = [&](int level) {
        for (size_t i = 0; i < 64u * 48u; ++i) e.plane[0][i] = uint8_t(e.plane[0][i] + level);
    };
    add(1);
    mirror.processFrame(expected.packet());
    add(10);
    // A copy, taken before the last add: the encoder sees the Y plane raised by 1 + 10 = 11, while
    // the finished frame is raised by 12, modulo 256 as in the fixture.
    const std::vector<uint8_t> expectedEncoded(e.plane[0], e.plane[0] + 64 * 48);
    add(1);
    EXPECT_EQ(expectedEncoded, encoded);
    EXPECT_EQ(expected.pixels(), frame.pixels());
}

TEST(WorkerBackendTest, ACrashInProcessFrameIsNamedReportedAndEndsOnlyThatPlugin) {
    IsolatedModule crashing("isocrash");
    IsolatedModule healthy("isoecho");
    String8 why;
    ASSERT_TRUE(crashing.load(&why)) << why.c_str();
    ASSERT_TRUE(healthy.load());
    // Read while the worker lives, because the check after the crash needs the pid of a process
    // that is gone by then.
    const pid_t worker = crashing.backend().workerPid();
    ASSERT_GT(worker, 0);

    Nv21Frame frame(64, 48, true);
    StderrCapture log;
    // A processed frame would have returned at least 1, so 0 is the answer for a call that was
    // lost. All checks below run without waiting: the loss must be reaped, logged and told before
    // this call returns.
    EXPECT_EQ(0, crashing.walkProcessFrame(frame.packet()));
    const std::string lines = log.stop();

    EXPECT_TRUE(crashing.backend().lost());
    EXPECT_TRUE(processGone(worker)) << "the worker was reaped";
    const WorkerLoss loss = crashing.backend().loss();
    EXPECT_EQ(SIGSEGV, loss.signal);
    EXPECT_STREQ("SIGSEGV in ProcessFrame", loss.summary.c_str());
    // The fixture marks this function noinline, which keeps it as a frame of its own in the
    // backtrace. The file name checked next also needs the fixture's line information.
    EXPECT_NE(std::string::npos, std::string(loss.backtrace.c_str()).find("crashInProcessFrame"))
            << loss.backtrace.c_str();
    EXPECT_NE(std::string::npos, std::string(loss.backtrace.c_str()).find("IsolationFixture.cpp:"))
            << loss.backtrace.c_str();
    EXPECT_EQ(1u, countOf(lines, "ImageEffectClient E ")) << lines;
    EXPECT_EQ(1u, countOf(lines, "plug-in isocrash lost: SIGSEGV in ProcessFrame\n")) << lines;
    EXPECT_EQ(1u, countOf(lines, "plug-in isocrash backtrace #0 (anonymous namespace)::crashInProcessFrame"))
            << lines;

    const std::vector<RelayedEvent> events = crashing.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(unsigned(IEPLUGIN_MSG_PLUGIN_LOST), events[0].msgType);
    EXPECT_EQ("plug-in isocrash lost: SIGSEGV in ProcessFrame", events[0].text);
    EXPECT_EQ(unsigned(SIGSEGV), events[0].ext1);
    // The loss goes out on two paths, as a callback to the module's client and as a call to the
    // loss listener, and each must carry it once.
    ASSERT_EQ(1u, crashing.losses().size());
    // The listener's text is what the failed-load ring keeps: the summary, then the frames.
    EXPECT_EQ(0u, crashing.losses()[0].find("lost: SIGSEGV in ProcessFrame\n#0 ")) << crashing.losses()[0];

    // A dead backend answers at once and does nothing; the other plug-in goes on.
    const std::vector<uint8_t> before = frame.pixels();
    EXPECT_EQ(0, crashing.walkProcessFrame(frame.packet()));
    EXPECT_EQ(0, crashing.walkCapability());
    EXPECT_EQ(before, frame.pixels());
    // The healthy fixture runs with its default level of 1, so the same frame that the dead
    // backend left alone changes here, and this is its first counted frame.
    EXPECT_EQ(1, healthy.walkProcessFrame(frame.packet()));
    EXPECT_NE(before, frame.pixels());
    EXPECT_EQ(1u, crashing.losses().size()) << "told once";
}

TEST(WorkerBackendTest, AProcessFrameThatNeverReturnsIsKilledAtItsDeadlineAndNamed) {
    WorkerDeadlines deadlines;
    // 300 ms in nanoseconds. Only ProcessFrame gets the short deadline; the fixture hangs nowhere
    // else, so load() runs under the defaults.
    deadlines.processFrameNs = 300ll * 1000 * 1000;
    IsolatedModule hanging("isohang", deadlines);
    ASSERT_TRUE(hanging.load());
    const pid_t worker = hanging.backend().workerPid();

    Nv21Frame frame(64, 48, true);
    StderrCapture log;
    const auto start = steady_clock::now();
    EXPECT_EQ(0, hanging.walkProcessFrame(frame.packet()));
    const auto took = steady_clock::now() - start;
    const std::string lines = log.stop();

    // The lower bound catches a worker killed too early, the upper one a deadline that does not
    // fire.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10)) << "a generous ceiling";
    EXPECT_TRUE(processGone(worker));
    const WorkerLoss loss = hanging.backend().loss();
    EXPECT_TRUE(loss.overrun);
    EXPECT_STREQ("ProcessFrame past its deadline of 300 ms (worker killed)", loss.summary.c_str());
    EXPECT_EQ(1u, countOf(lines, "plug-in isohang lost: ProcessFrame past its deadline of 300 ms"))
            << lines;
    ASSERT_EQ(1u, hanging.events().size());
    EXPECT_EQ(unsigned(IEPLUGIN_MSG_PLUGIN_LOST), hanging.events()[0].msgType);
    // For an overrun ext2 is 1; the crash test finds the signal in ext1 instead.
    EXPECT_EQ(1u, hanging.events()[0].ext2);
}

// The library is opened in the worker, so the dlopen error text has to cross back to this process.
// The failed open must also leave no worker, which workerPid() shows as -1.
TEST(WorkerBackendTest, TheLoadersTextComesBackAndNoWorkerStays) {
    WorkerBackend backend(String8("missing"), WorkerDeadlines());
    String8 reason;
    EXPECT_FALSE(backend.openLibrary("libplugin_nosuchmodule.so", &reason));
    EXPECT_NE(std::string::npos,
              std::string(reason.c_str()).find("libplugin_nosuchmodule.so: cannot open shared object file"))
            << reason.c_str();
    EXPECT_EQ(-1, backend.workerPid());
}

TEST(WorkerBackendTest, TheWorkerInheritsNoDescriptorButItsSocketAndReportPipe) {
    char path[] = "/tmp/isolation-inherited-XXXXXX";
    // Opened before load(), so that the descriptor exists when the worker is started and would be
    // passed on if nothing closed it.
    const int inheritable = mkstemp(path);  // without close-on-exec
    ASSERT_GE(inheritable, 0);
    IsolatedModule module("isoecho");
    ASSERT_TRUE(module.load());
    const pid_t worker = module.backend().workerPid();
    ASSERT_GT(worker, 0);
    const std::string fds = "/proc/" + std::to_string(worker) + "/fd";
    std::vector<std::string> targets;
    DIR* folder = opendir(fds.c_str());
    ASSERT_NE(nullptr, folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        // readlink writes no terminator; the zeroed buffer and the size less one supply it.
        char target[512] = {};
        const std::string link = fds + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0) targets.push_back(target);
    }
    closedir(folder);
    // Closed and unlinked only after the links were read: once the file is unlinked, Linux adds "
    // (deleted)" to the link's text, and an inherited descriptor would no longer match the path.
    close(inheritable);
    unlink(path);
    for (const std::string& target : targets) EXPECT_NE(path, target);
    char socket3[64] = {}, pipe4[64] = {};
    ASSERT_GT(readlink((fds + "/3").c_str(), socket3, sizeof(socket3) - 1), 0);
    ASSERT_GT(readlink((fds + "/4").c_str(), pipe4, sizeof(pipe4) - 1), 0);
    EXPECT_EQ(0, strncmp(socket3, "socket:", 7)) << socket3;
    EXPECT_EQ(0, strncmp(pipe4, "pipe:", 5)) << pipe4;
}

TEST(WorkerBackendTest, UnloadEndsAndReapsTheWorker) {
    IsolatedModule module("isoecho");
    ASSERT_TRUE(module.load());
    const pid_t worker = module.backend().workerPid();
    ASSERT_GT(worker, 0);
    // The fixture's destructor unloads again, so closeLibrary() has to bear a second call.
    module.unload();
    EXPECT_TRUE(processGone(worker));
    EXPECT_FALSE(module.backend().lost()) << "an unload is no loss";
    EXPECT_TRUE(module.events().empty());
}

/* A worker crashes at a seeded moment while threads call into it (ProcessFrame and the
 * lock-free getCapability, which the module contract lets overlap), or right before the
 * module lets it go (closeLibrary racing the connection's death notice): every call returns,
 * the loss is told at most once (exactly once while calls were made), and the worker is
 * reaped. */
class LossRaceTest : public ::testing::TestWithParam<unsigned> {};

// The seed fixes the mode and the sleeps, not the thread scheduling, so a failing seed may need
// several runs to fail again.
TEST_P(LossRaceTest, CallsRacingACrashAllReturnAndTheLossIsToldOnce) {
    std::mt19937 random(GetParam());
    const bool closeAtOnce = random() % 2 == 0;
    IsolatedModule module("isoecho");
    ASSERT_TRUE(module.load());
    const pid_t worker = module.backend().workerPid();
    ASSERT_GT(worker, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    if (!closeAtOnce) {
        for (int t = 0; t < 2; ++t) {
            // t is captured by value because the loop changes it while the threads run. Thread 0
            // sends frames from the arena, and thread 1 only asks for the capability.
            callers.emplace_back([&, t] {
                Nv21Frame frame(64, 48, t == 0);
                while (!stop.load()) {
                    if (t == 0) module.walkProcessFrame(frame.packet());
                    if (t == 1) module.backend().getCapability();
                    // Counted after the call has returned, so the count stands for finished calls.
                    ++calls;
                }
            });
        }
        usleep(useconds_t(random() % 20000));
    }
    StderrCapture log;
    // Sent from outside, the signal can hit the worker at any point, inside a module call or
    // between two.
    kill(worker, SIGSEGV);
    if (closeAtOnce) {
        usleep(useconds_t(random() % 2000));
        // Up to 2 ms after the signal, the close may come before or after the death is noticed, so
        // both no loss and one loss are right here. The backend is closed directly, so the
        // destructor still calls unInit() and close() on it afterwards.
        module.backend().closeLibrary();
    } else {
        usleep(useconds_t(random() % 20000));
        stop = true;
        // A call that never returned would hang the test here.
        for (std::thread& caller : callers) caller.join();
        // The loss may be on its way through the death notice still.
        for (int i = 0; i < 1000 && module.losses().empty(); ++i) usleep(2000);
    }
    log.stop();
    EXPECT_TRUE(processGone(worker));
    EXPECT_LE(module.losses().size(), 1u);
    if (!closeAtOnce) {
        EXPECT_GT(calls.load(), 0);
        EXPECT_EQ(1u, module.losses().size());
        EXPECT_TRUE(module.backend().lost());
        EXPECT_EQ(SIGSEGV, module.backend().loss().signal);
    }
}

// Range leaves out its end, so the seeds are 1 to 12.
INSTANTIATE_TEST_SUITE_P(Seeds, LossRaceTest, ::testing::Range(1u, 13u));

class HostileWorkerTest : public ::testing::TestWithParam<int32_t> {
protected:
    // Set before the test body loads its module, so that the hostile program is started as the
    // worker. TearDown removes it again, or later tests in this process would get the hostile
    // worker too.
    void SetUp() override { setenv("IMAGEEFFECT_WORKER", HOSTILE_WORKER_PATH, 1); }
    void TearDown() override { unsetenv("IMAGEEFFECT_WORKER"); }
};

// With 64x48 frames the Y plane needs 3072 bytes. Case 0 places it 16 bytes before the arena's
// end, so 3056 of them lie outside; case 1 declares 3071, one too few. The hostile worker has
// these sizes fixed, so the frame here must keep its dimensions.
TEST_P(HostileWorkerTest, AJpegRequestWithPlanesTheArenaDoesNotHoldIsRefused) {
    IsolatedModule hostile("isoecho");
    ASSERT_TRUE(hostile.load());
    bool encoded = false;
    hostile.onJpeg = [&](QZ_Media_Plugin_Packet*) { encoded = true; };
    Nv21Frame frame(64, 48, true);
    // The case travels to the worker inside the packet itself.
    frame.packet()->clientIndex = GetParam();
    StderrCapture log;
    // The worker returns the status of its request as the module's result, so BAD_VALUE here is
    // the host's refusal as the worker saw it.
    EXPECT_EQ(BAD_VALUE, hostile.walkProcessFrame(frame.packet()));
    const std::string lines = log.stop();
    EXPECT_FALSE(encoded) << "nothing ran over the refused packet";
    EXPECT_EQ(1u, countOf(lines, "plug-in isoecho: JPEG request refused: ")) << lines;
    // A refused request is answered, not punished: the worker stays and the module remains usable.
    EXPECT_FALSE(hostile.backend().lost());
}

// 0: a plane past the arena's end; 1: a plane smaller than its header says.
INSTANTIATE_TEST_SUITE_P(Replies, HostileWorkerTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace test
}  // namespace android
