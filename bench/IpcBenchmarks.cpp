/*
 * Binder between real processes: imageeffectd in a process of its own, this process its
 * app. A binary of its own, because connecting to a daemon makes defaultServiceManager() the
 * daemon's for the rest of the process, which the in-process cases of imageeffect_bench must
 * not see.
 *
 *   BM_SocketPingPong      the floor: a message to a forked process over a Unix socket pair
 *                          and the same number of bytes back, nothing else
 *   BM_SocketPingPongHandedOff  the same with each message handed from the thread that reads
 *                          it to another thread on both sides, as a transport with a reader
 *                          thread and a pool does: where a round trip's time goes
 *   BM_GetTypeAcrossProcesses  IImageEffect::getType of a plug-in loaded in the daemon: the
 *                          proxy, the transport both ways, the stub, the module's GetType
 *   BM_DbusPeerToPeer      the yardstick of getType: a D-Bus method call with a reply of the
 *                          same size over a private peer-to-peer connection (DbusPeer.h)
 *   BM_LoadUnloadAcrossProcesses  one plug-in loaded and unloaded by this process in the
 *                          daemon, against BM_LoadUnload in one process (imageeffect_bench)
 *   BM_OnNotifyOneWay      a burst of kBurst one-way onNotify calls from a plug-in in the
 *                          daemon to this process, timed from the postData that asks for them
 *                          until the last one arrived
 *
 * The cases across processes count where the wake-ups go: each side's threads' voluntary
 * context switches (each one a sleep, so a wake-up later), per call or event.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <deque>
#include <thread>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <binder/HostSocketTransport.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include "BenchIo.h"
#include "DbusPeer.h"
#include "EffectMutex.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "IImageEffectService.h"
#include "ServiceName.h"

extern char** environ;

namespace {

using namespace android;
using bench::readFully;
using bench::writeFully;

constexpr int kBurst = 64;
constexpr int kStartSeconds = 60;

/* Set by a case that could not measure what it claims: the run then exits non-zero. */
bool gFailed = false;

void fail(benchmark::State& state, const char* why) {
    gFailed = true;
    state.SkipWithError(why);
}

int64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* The voluntary context switches of every thread of `pid` so far (those of threads that
 * have ended are not counted: the cases' threads live through them). */
int64_t sleepsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    int64_t sleeps = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                sleeps += strtoll(line.c_str() + strlen("voluntary_ctxt_switches:"), nullptr, 10);
            }
        }
    }
    closedir(dir);
    return sleeps;
}

/* Puts each side's sleeps per unit of work (a call, an event) into the case's counters. */
class WakeCount {
public:
    WakeCount(pid_t self, pid_t peer)
        : mSelf(self), mPeer(peer), mSelfStart(sleepsOf(self)), mPeerStart(sleepsOf(peer)) {}
    void report(benchmark::State& state, int64_t units) const {
        if (units <= 0) return;
        state.counters["wakes_here"] = double(sleepsOf(mSelf) - mSelfStart) / double(units);
        state.counters["wakes_there"] = double(sleepsOf(mPeer) - mPeerStart) / double(units);
    }

private:
    const pid_t mSelf, mPeer;
    const int64_t mSelfStart, mPeerStart;
};

/* Counts the events that arrive and lets the benchmark wait for a number of them. */
class CountingClient : public BnImageEffectClient {
public:
    void onNotify(int32_t, String8, int32_t, int32_t) override {
        EffectMutex::Autolock lock(mLock);
        // Only the event that completes what is waited for wakes the waiter: a wake-up per
        // event would be this case's own cost, not the transport's.
        if (++mNotified == mAwaited) mArrived.broadcast();
    }
    void onData(int32_t, const sp<IMemory>&, int32_t, int32_t) override {}

    /* False when they did not come within the bound. */
    bool waitFor(uint64_t count) {
        const int64_t deadline = nowNs() + int64_t(kStartSeconds) * 1000000000;
        EffectMutex::Autolock lock(mLock);
        mAwaited = count;
        while (mNotified < count && mArrived.waitFor(mLock, deadline - nowNs())) {
        }
        return mNotified >= count;
    }

private:
    /* Guards mNotified; taken alone, by the binder threads and the benchmark's thread. */
    EffectMutex mLock;
    EffectCondition mArrived;
    uint64_t mNotified GUARDED_BY(mLock) = 0;
    uint64_t mAwaited GUARDED_BY(mLock) = 0;
};

/* imageeffectd on a socket of its own, and this process connected to it as its app. Started
 * by the first case that needs it, stopped at the end of the run. */
class Daemon {
public:
    static Daemon& get() {
        static Daemon daemon;
        return daemon;
    }

    const std::string& error() const { return mError; }
    pid_t pid() const { return mPid; }
    void unload(const char* name) { mService->unload_ImageEffect_Plugin(String8(name)); }
    sp<IImageEffect> load(const char* name, const sp<CountingClient>& client) {
        sp<IImageEffect> effect = mService->load_ImageEffect_Plugin(client, String8(name));
        // Why is in the daemon's log, which goes with its folder at the end of the run.
        if (effect == nullptr) fprintf(stderr, "%s did not load:\n%s\n", name, log().c_str());
        return effect;
    }

    void stop() {
        if (mPid <= 0) return;
        HostSocketTransport::shutdown();
        kill(mPid, SIGTERM);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        const std::string command = "rm -rf '" + mDir + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", mDir.c_str());
    }

private:
    Daemon() {
        char pattern[] = "/tmp/imageeffect-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            mError = "no temporary folder";
            return;
        }
        mDir = pattern;
        if (!spawn() || !waitUntilServing()) return;
        if (HostSocketTransport::connectToServiceManager(mDir + "/servicemanager") != NO_ERROR) {
            mError = "cannot connect to the daemon at " + mDir + "/servicemanager";
            return;
        }
        ProcessState::self()->startThreadPool();
        mService = interface_cast<IImageEffectService>(
                defaultServiceManager()->getService(String16(kImageEffectServiceName)));
        if (mService == nullptr) mError = "the daemon publishes no service";
    }

    bool spawn() {
        const std::string socket = mDir + "/servicemanager", log = mDir + "/daemon.log";
        const std::string output = mDir + "/stills";
        const char* argv[] = {IMAGEEFFECT_DAEMON_PROGRAM, "--socket", socket.c_str(),
                              "--permissions", "/dev/null", "--plugin-dir",
                              IMAGEEFFECT_BENCH_PLUGIN_DIR, "--fps", "1", "--size", "16x16",
                              "--output", output.c_str(), "--no-isolate", nullptr};
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        mPid = fd >= 0 ? fork() : -1;
        if (mPid == 0) {
            if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
            execve(argv[0], const_cast<char* const*>(argv), environ);
            _exit(127);
        }
        if (fd >= 0) close(fd);
        if (mPid < 0) mError = "cannot start " IMAGEEFFECT_DAEMON_PROGRAM;
        return mPid > 0;
    }

    std::string log() const {
        std::ifstream in(mDir + "/daemon.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    bool waitUntilServing() {
        for (int tenth = 0; tenth < kStartSeconds * 10; ++tenth) {
            const std::string log = this->log();
            if (log.find("serving 'imageeffect' at") != std::string::npos) return true;
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                mError = "imageeffectd stopped: " + log;
                return false;
            }
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        mError = "imageeffectd did not start serving";
        return false;
    }

    std::string mDir;
    pid_t mPid = -1;
    std::string mError;
    sp<IImageEffectService> mService;
};

void BM_SocketPingPong(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        fail(state, "no socket pair");
        return;
    }
    const pid_t echo = fork();
    if (echo == 0) {
        // Only read, write and _exit: this process may have threads.
        close(pair[0]);
        char buffer[4096];
        while (readFully(pair[1], buffer, size) && writeFully(pair[1], buffer, size)) {
        }
        _exit(0);
    }
    close(pair[1]);
    char buffer[4096] = {};
    bool ok = echo > 0;
    const WakeCount wakes(getpid(), echo);
    for (auto _ : state) {
        if (!ok || !writeFully(pair[0], buffer, size) || !readFully(pair[0], buffer, size)) {
            ok = false;
            break;
        }
    }
    if (ok) wakes.report(state, int64_t(state.iterations()));
    close(pair[0]);
    if (echo > 0) waitpid(echo, nullptr, 0);
    if (!ok) fail(state, "the echo process stopped answering");
}
BENCHMARK(BM_SocketPingPong)->Arg(64)->Arg(256)->UseRealTime();

/* One message at a time from the thread that read it to another one. */
class Handoff {
public:
    void put() {
        EffectMutex::Autolock lock(mLock);
        ++mReady;
        mChanged.signal();
    }
    /* False once closed with nothing left. */
    bool take() {
        EffectMutex::Autolock lock(mLock);
        while (mReady == 0 && !mClosed) mChanged.wait(mLock);
        if (mReady == 0) return false;
        --mReady;
        return true;
    }
    void close() {
        EffectMutex::Autolock lock(mLock);
        mClosed = true;
        mChanged.broadcast();
    }

private:
    /* Guards mReady and mClosed; taken alone, by the thread that reads and the one that
     * takes. */
    EffectMutex mLock;
    EffectCondition mChanged;
    size_t mReady GUARDED_BY(mLock) = 0;
    bool mClosed GUARDED_BY(mLock) = false;
};

/* The echo process of BM_SocketPingPongHandedOff, run as this program again so that it may
 * start threads: a reader hands each message to a worker, which sends it back. */
int runHandedOffEcho(int fd, size_t size) {
    Handoff handoff;
    std::thread worker([&] {
        char reply[4096] = {};
        while (handoff.take() && writeFully(fd, reply, size)) {
        }
    });
    char buffer[4096];
    while (readFully(fd, buffer, size)) handoff.put();
    handoff.close();
    worker.join();
    return 0;
}

void BM_SocketPingPongHandedOff(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        fail(state, "no socket pair");
        return;
    }
    // Only the echo's end goes through exec.
    fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    const std::string fdText = std::to_string(pair[1]), sizeText = std::to_string(size);
    const char* argv[] = {"/proc/self/exe", "--handed-off-echo", fdText.c_str(),
                          sizeText.c_str(), nullptr};
    const pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    close(pair[1]);
    // This side's reader hands each reply to the benchmark's thread, which waits for it.
    Handoff replies;
    std::thread reader([&] {
        char buffer[4096];
        while (readFully(pair[0], buffer, size)) replies.put();
        replies.close();
    });
    char request[4096] = {};
    bool ok = echo > 0;
    for (auto _ : state) {
        if (!ok || !writeFully(pair[0], request, size) || !replies.take()) {
            ok = false;
            break;
        }
    }
    shutdown(pair[0], SHUT_RDWR);
    reader.join();
    close(pair[0]);
    if (echo > 0) waitpid(echo, nullptr, 0);
    if (!ok) fail(state, "the echo process stopped answering");
}
BENCHMARK(BM_SocketPingPongHandedOff)->Arg(64)->UseRealTime();

void BM_GetTypeAcrossProcesses(benchmark::State& state) {
    Daemon& daemon = Daemon::get();
    if (!daemon.error().empty()) {
        fail(state, daemon.error().c_str());
        return;
    }
    sp<CountingClient> client = new CountingClient;
    sp<IImageEffect> effect = daemon.load("bench_noop00", client);
    if (effect == nullptr || effect->getType() != String8("bench_noop00")) {
        fail(state, "bench_noop00 did not load in the daemon, or answers another type");
        return;
    }
    const WakeCount wakes(getpid(), daemon.pid());
    for (auto _ : state) {
        String8 type = effect->getType();
        benchmark::DoNotOptimize(type);
    }
    wakes.report(state, int64_t(state.iterations()));
    if (effect->getType() != String8("bench_noop00")) fail(state, "getType went wrong");
}
BENCHMARK(BM_GetTypeAcrossProcesses)->UseRealTime();

void BM_OnNotifyOneWay(benchmark::State& state) {
    Daemon& daemon = Daemon::get();
    if (!daemon.error().empty()) {
        fail(state, daemon.error().c_str());
        return;
    }
    sp<CountingClient> client = new CountingClient;
    sp<IImageEffect> effect = daemon.load("bench_notify", client);
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096, 0, "bench");
    sp<MemoryBase> memory = new MemoryBase(heap, 0, 4096);
    if (effect == nullptr) {
        fail(state, "bench_notify did not load in the daemon");
        return;
    }
    uint64_t expected = 0;
    const WakeCount wakes(getpid(), daemon.pid());
    for (auto _ : state) {
        expected += kBurst;
        effect->postData(0, memory, kBurst, 0);
        if (!client->waitFor(expected)) {
            fail(state, "the events of a burst did not all arrive");
            return;
        }
    }
    wakes.report(state, int64_t(state.iterations()) * kBurst);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
}
BENCHMARK(BM_OnNotifyOneWay)->UseRealTime();

void BM_LoadUnloadAcrossProcesses(benchmark::State& state) {
    Daemon& daemon = Daemon::get();
    if (!daemon.error().empty()) {
        fail(state, daemon.error().c_str());
        return;
    }
    sp<CountingClient> client = new CountingClient;
    const char* name = "bench_loadunload";
    int failedLoads = 0;
    const WakeCount wakes(getpid(), daemon.pid());
    for (auto _ : state) {
        if (daemon.load(name, client) == nullptr) ++failedLoads;
        daemon.unload(name);
    }
    wakes.report(state, int64_t(state.iterations()));
    if (failedLoads != 0) fail(state, "bench_loadunload did not load in the daemon");
}
BENCHMARK(BM_LoadUnloadAcrossProcesses)->UseRealTime();

/* The D-Bus peer, started once, with a folder of its own for the socket. */
class DbusPeer {
public:
    static DbusPeer& get() {
        if (sPeer == nullptr) sPeer = new DbusPeer;
        return *sPeer;
    }
    /* Ends the peer, if a case started it. */
    static void stop() {
        if (sPeer == nullptr) return;
        sPeer->end();
        delete sPeer;
        sPeer = nullptr;
    }
    const std::string& error() const { return mError; }
    pid_t pid() const { return mPid; }
    bench::DbusCaller& caller() { return mCaller; }

private:
    static DbusPeer* sPeer;

    void end() {
        if (mPid <= 0) return;
        mCaller.close();  // the peer serves one connection: it ends with it
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        rmdir(mDir.c_str());
    }

    DbusPeer() {
        char pattern[] = "/tmp/imageeffect-bench-dbus-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            mError = "no temporary folder";
            return;
        }
        mDir = pattern;
        const std::string address = "unix:path=" + mDir + "/peer";
        const char* argv[] = {"/proc/self/exe", bench::kDbusPeerArgument, address.c_str(),
                              nullptr};
        mPid = fork();
        if (mPid == 0) {
            execve(argv[0], const_cast<char* const*>(argv), environ);
            _exit(127);
        }
        std::string whyNot;
        if (mPid < 0) {
            mError = "cannot start the D-Bus peer";
        } else if (!mCaller.connect(address, kStartSeconds, &whyNot)) {
            mError = "cannot reach the D-Bus peer: " + whyNot;
        }
    }

    std::string mDir;
    pid_t mPid = -1;
    std::string mError;
    bench::DbusCaller mCaller;
};
DbusPeer* DbusPeer::sPeer = nullptr;

void BM_DbusPeerToPeer(benchmark::State& state) {
    DbusPeer& peer = DbusPeer::get();
    if (!peer.error().empty()) {
        fail(state, peer.error().c_str());
        return;
    }
    const WakeCount wakes(getpid(), peer.pid());
    for (auto _ : state) {
        if (!peer.caller().getType(bench::kDbusPeerType)) {
            fail(state, "the D-Bus peer did not answer GetType");
            return;
        }
    }
    wakes.report(state, int64_t(state.iterations()));
}
BENCHMARK(BM_DbusPeerToPeer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A peer that goes must cost a write its EPIPE, not this process its life.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && strcmp(argv[1], "--handed-off-echo") == 0) {
        return runHandedOffEcho(atoi(argv[2]), size_t(atoi(argv[3])));
    }
    if (argc == 3 && strcmp(argv[1], bench::kDbusPeerArgument) == 0) {
        return bench::runDbusPeer(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    Daemon::get().stop();
    DbusPeer::stop();
    benchmark::Shutdown();
    return gFailed ? 1 : 0;
}
