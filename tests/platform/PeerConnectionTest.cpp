/*
 * Private peer connections over an inherited socket (HostSocketTransport::connectPeer):
 * this test process is the host, binder_peer_worker children (fork + exec, each with one
 * end of a socketpair) are its workers. Every test runs with the host on the in-process
 * transport and again with the host serving the service manager.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/HostSocketTransport.h>
#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "PeerConnectionProtocol.h"
#include "PeerProcess.h"
#include "SocketTransport.h"
#include "TestSupport.h"
#include "ThreadPool.h"

namespace android {
namespace test {
namespace {

/* A call in flight to a peer that dies must fail within this (a hang is caught, no speed
 * is measured). */
constexpr std::chrono::seconds kDeathCeiling(5);

size_t connectionThreads() {
    return threadsNamed("binder:reader") + threadsNamed("binder:writer");
}

/* Runs `work` on a detached thread of its own: a call that never returns fails the test
 * that waits for it, rather than hanging it (as a future of std::async would in its
 * destructor). What the work holds is let go before its result is set. */
template <typename T>
std::shared_future<T> aside(std::function<T()> work) {
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> result = promise->get_future().share();
    std::thread([work = std::move(work), promise]() mutable {
        T value = work();
        work = nullptr;
        promise->set_value(value);
    }).detach();
    return result;
}

/* The host's root: records the threads its nested calls ran on. Guarded by mLock. */
class HostRoot : public BBinder {
public:
    std::mutex mLock;
    std::vector<pid_t> mHostTids;    // threads that served HOST_NESTED
    std::vector<pid_t> mCallers;     // the calling pid each HOST_NESTED saw
    std::vector<pid_t> mWorkerTids;  // threads the worker served the inner calls on
    sp<IBinder> mWorker;             // the worker HOST_NESTED calls back
    sp<IBinder> mOther;              // the worker HOST_OTHER asks

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case HOST_NESTED: return nested(data, reply);
            case HOST_WHO: return reply->writeInt32(IPCThreadState::self()->getCallingPid());
            case HOST_OTHER: {
                sp<IBinder> other;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    other = mOther;
                }
                Parcel request;
                Parcel answer;
                request.writeInt32(100);
                const status_t status = other->transact(WORKER_ECHO, request, &answer);
                if (status != NO_ERROR) return status;
                return reply->writeInt32(answer.readInt32());
            }
            default: return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    status_t nested(const Parcel& data, Parcel* reply) {
        const int32_t depth = data.readInt32();
        sp<IBinder> worker;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mHostTids.push_back(gettid());
            mCallers.push_back(IPCThreadState::self()->getCallingPid());
            worker = mWorker;
        }
        if (depth == 0) return reply->writeInt32(0);
        Parcel request;
        Parcel answer;
        request.writeInt32(depth - 1);
        const status_t status = worker->transact(WORKER_NESTED, request, &answer);
        if (status != NO_ERROR) return status;
        const int32_t value = answer.readInt32();
        {
            std::lock_guard<std::mutex> lock(mLock);
            mWorkerTids.push_back(answer.readInt32());
        }
        return reply->writeInt32(value + 1);
    }
};

class Recorder : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mDeaths;
    }
    int deaths() {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeaths;
    }

private:
    std::mutex mLock;
    int mDeaths = 0;
};

/* A worker child and the host's proxy of its root. */
struct Worker {
    std::unique_ptr<Peer> process;
    sp<IBinder> root;
    status_t status = UNKNOWN_ERROR;
};

enum class HostMode { IN_PROCESS, SERVING };

class PeerConnectionTest : public ::testing::TestWithParam<HostMode> {
protected:
    void SetUp() override {
        if (GetParam() == HostMode::SERVING) {
            char folder[] = "/tmp/imageeffect-peer-test.XXXXXX";
            ASSERT_NE(mkdtemp(folder), nullptr);
            mFolder = folder;
            mPath = mFolder + "/servicemanager";
            ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, "/dev/null"), NO_ERROR);
        }
        mManager = defaultServiceManager();
        mHost = new HostRoot();
    }

    void TearDown() override {
        HostSocketTransport::shutdown();
        if (!mFolder.empty()) rmdir(mFolder.c_str());
    }

    /* Starts a worker with one end of a socketpair and connects the other end to it. */
    Worker startWorker(const std::vector<std::string>& args) {
        Worker worker;
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return worker;
        // Only the child's end crosses the exec, and only into this child.
        fcntl(ends[1], F_SETFD, 0);
        std::vector<std::string> all = args;
        worker.process = std::make_unique<Peer>(std::to_string(ends[1]), all);
        close(ends[1]);
        worker.status = HostSocketTransport::connectPeer(ends[0], mHost, &worker.root);
        return worker;
    }

    Worker startWorker() {
        if (GetParam() == HostMode::SERVING) return startWorker({"client", mPath});
        return startWorker({"pool"});
    }

    static status_t echo(const sp<IBinder>& root, int32_t n, Parcel* reply) {
        Parcel data;
        data.writeInt32(n);
        return root->transact(WORKER_ECHO, data, reply);
    }

    std::string mFolder;
    std::string mPath;
    sp<IServiceManager> mManager;
    sp<HostRoot> mHost;
};

TEST_P(PeerConnectionTest, CallsGoBothWaysWithTheKernelsIdentityAndLeaveTheModeAsItWas) {
    const bool activeBefore = SocketTransport::active();
    Worker worker = startWorker();
    ASSERT_EQ(worker.status, NO_ERROR);
    ASSERT_NE(worker.root, nullptr);
    EXPECT_EQ(defaultServiceManager(), mManager);
    EXPECT_EQ(SocketTransport::active(), activeBefore);

    Parcel reply;
    ASSERT_EQ(echo(worker.root, 41, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 42);
    EXPECT_EQ(reply.readInt32(), worker.process->pid());
    EXPECT_EQ(reply.readInt32(), getpid());  // who the worker saw calling
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(geteuid()));

    // The worker calls the host (inside a call of the host's, here): the host sees the
    // worker's pid, not the socketpair maker's.
    Parcel request;
    Parcel answer;
    request.writeInt32(0);
    ASSERT_EQ(worker.root->transact(WORKER_NESTED, request, &answer), NO_ERROR);
    EXPECT_EQ(answer.readInt32(), 1);
    {
        std::lock_guard<std::mutex> lock(mHost->mLock);
        ASSERT_EQ(mHost->mCallers.size(), 1u);
        EXPECT_EQ(mHost->mCallers[0], worker.process->pid());
    }
    // A call of the worker's own, in no call chain: this process never joined its pool,
    // which serves it all the same.
    Parcel none;
    Parcel who;
    ASSERT_EQ(worker.root->transact(WORKER_ASK_FROM_OWN_THREAD, none, &who), NO_ERROR);
    EXPECT_EQ(who.readInt32(), worker.process->pid());
}

TEST_P(PeerConnectionTest, NestedCallsThreeDeepRunOnTheWaitingThreadsOfBothSides) {
    Worker worker = startWorker();
    ASSERT_EQ(worker.status, NO_ERROR);
    {
        std::lock_guard<std::mutex> lock(mHost->mLock);
        mHost->mWorker = worker.root;
    }
    // host -> worker(2) -> host(2) -> worker(1) -> host(1) -> worker(0) -> host(0).
    Parcel request;
    Parcel answer;
    request.writeInt32(2);
    ASSERT_EQ(worker.root->transact(WORKER_NESTED, request, &answer), NO_ERROR);
    EXPECT_EQ(answer.readInt32(), 5);
    const pid_t outerWorkerTid = answer.readInt32();
    std::lock_guard<std::mutex> lock(mHost->mLock);
    ASSERT_EQ(mHost->mHostTids.size(), 3u);
    for (pid_t tid : mHost->mHostTids) EXPECT_EQ(tid, gettid());
    ASSERT_EQ(mHost->mWorkerTids.size(), 2u);
    for (pid_t tid : mHost->mWorkerTids) EXPECT_EQ(tid, outerWorkerTid);
    mHost->mWorker.clear();
}

TEST_P(PeerConnectionTest, SharedMemoryAndDescriptorsCrossWithTheSameBytes) {
    Worker worker = startWorker();
    ASSERT_EQ(worker.status, NO_ERROR);
    const size_t fdsBefore = openFdCount();
    {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(kPeerMemorySize, 0, "peer-test");
        uint8_t* bytes = static_cast<uint8_t*>(heap->getBase());
        ASSERT_NE(bytes, nullptr);
        for (size_t i = 0; i < kPeerMemorySize; ++i) bytes[i] = peerByte(i);
        Parcel data;
        Parcel reply;
        data.writeStrongBinder(IInterface::asBinder(sp<IMemory>(new MemoryBase(heap, 0, kPeerMemorySize))));
        ASSERT_EQ(worker.root->transact(WORKER_MEMORY, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 1);
        const int fd = reply.readFileDescriptor();
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> back(kPeerMemorySize);
        ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
        for (size_t i = 0; i < kPeerMemorySize; ++i) {
            ASSERT_EQ(back[i], static_cast<uint8_t>(peerByte(i) + 1)) << i;
        }
    }
    // The reply's descriptor went with it, the heap with its last proxy in the worker.
    EXPECT_TRUE(eventually([&] { return openFdCount() <= fdsBefore; }))
            << openFdCount() << " open, " << fdsBefore << " before";
}

TEST_P(PeerConnectionTest, PeerKilledMidCallFailsTheCallSendsObituaryAndLeavesNothing) {
    // A first connection warms the pool up; what is counted after is the connection's own.
    {
        Worker warm = startWorker();
        ASSERT_EQ(warm.status, NO_ERROR);
        Parcel reply;
        ASSERT_EQ(echo(warm.root, 1, &reply), NO_ERROR);
    }
    // Its connection to the service manager too, when this process serves one.
    ASSERT_TRUE(eventually([] {
        return SocketTransport::peerConnectionCount() == 0 &&
               SocketTransport::connectionCount() == 0;
    }));
    ThreadPool::instance().quiesce();
    const size_t fdsBefore = openFdCount();
    const size_t threadsBefore = connectionThreads();

    Worker worker = startWorker();
    ASSERT_EQ(worker.status, NO_ERROR);
    // Its reader and writer (each names itself as it starts); a client worker's connection
    // to the service manager has two more.
    EXPECT_TRUE(eventually([&] { return connectionThreads() >= threadsBefore + 2; }));
    sp<Recorder> recorder = new Recorder();
    ASSERT_EQ(worker.root->linkToDeath(recorder), NO_ERROR);

    std::shared_future<status_t> inFlight = aside<status_t>([root = worker.root] {
        Parcel data;
        Parcel reply;
        return root->transact(WORKER_BLOCK, data, &reply);
    });
    ASSERT_TRUE(worker.process->waitForLine("inside"));
    worker.process->signal(SIGKILL);
    ASSERT_EQ(inFlight.wait_for(kDeathCeiling), std::future_status::ready);
    EXPECT_EQ(inFlight.get(), DEAD_OBJECT);
    EXPECT_TRUE(eventually([&] { return recorder->deaths() == 1; }));
    EXPECT_FALSE(worker.root->isBinderAlive());
    Parcel reply;
    EXPECT_EQ(echo(worker.root, 1, &reply), DEAD_OBJECT);

    // The proxy lives on; the connection's socket and threads do not. At most as many as
    // before: a thread of the warm-up's connection may still have been ending when they were
    // counted.
    EXPECT_TRUE(eventually([] { return SocketTransport::peerConnectionCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return connectionThreads() <= threadsBefore; }))
            << connectionThreads() << " connection threads, " << threadsBefore << " before";
    worker.process.reset();  // and the pipe its output came through
    EXPECT_TRUE(eventually([&] { return openFdCount() <= fdsBefore; }))
            << openFdCount() << " open, " << fdsBefore << " before";
    EXPECT_EQ(recorder->deaths(), 1);
}

TEST_P(PeerConnectionTest, PeerKilledAtAnyPointOfNestedAndConcurrentCallsFailsThemAll) {
    // The kill lands at a different point of the chains for each seed: before, between or
    // inside their nested calls, while the reply is being read or the obituary sent.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Worker worker = startWorker();
        ASSERT_EQ(worker.status, NO_ERROR);
        {
            std::lock_guard<std::mutex> lock(mHost->mLock);
            mHost->mWorker = worker.root;
        }
        sp<Recorder> recorder = new Recorder();
        ASSERT_EQ(worker.root->linkToDeath(recorder), NO_ERROR);
        std::vector<std::shared_future<status_t>> calls;
        for (int i = 0; i < 4; ++i) {
            calls.push_back(aside<status_t>([root = worker.root, i] {
                Parcel request;
                Parcel answer;
                request.writeInt32(i % 2 == 0 ? 3 : 0);
                for (;;) {
                    const status_t status = root->transact(WORKER_NESTED, request, &answer);
                    if (status != NO_ERROR) return status;
                }
            }));
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
        worker.process->signal(SIGKILL);
        for (auto& call : calls) {
            ASSERT_EQ(call.wait_for(kDeathCeiling), std::future_status::ready);
            EXPECT_EQ(call.get(), DEAD_OBJECT);
        }
        EXPECT_TRUE(eventually([&] { return recorder->deaths() == 1; }));
        {
            std::lock_guard<std::mutex> lock(mHost->mLock);
            mHost->mWorker.clear();
        }
        EXPECT_TRUE(eventually([] { return SocketTransport::peerConnectionCount() == 0; }));
        EXPECT_EQ(recorder->deaths(), 1);
    }
}

TEST_P(PeerConnectionTest, PeerClosingItsEndIsADeathToo) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The other end speaks nothing and closes: the handshake fails, the end is closed.
    close(ends[1]);
    sp<IBinder> remote;
    const size_t fdsBefore = openFdCount();
    EXPECT_EQ(HostSocketTransport::connectPeer(ends[0], mHost, &remote), DEAD_OBJECT);
    EXPECT_EQ(remote, nullptr);
    EXPECT_EQ(openFdCount(), fdsBefore - 1);
}

TEST_P(PeerConnectionTest, TwoPeersAtOnceAndAHostCallbackThatAsksTheOther) {
    Worker first = startWorker();
    Worker second = startWorker();
    ASSERT_EQ(first.status, NO_ERROR);
    ASSERT_EQ(second.status, NO_ERROR);
    {
        std::lock_guard<std::mutex> lock(mHost->mLock);
        mHost->mOther = second.root;
    }
    // first -> host -> second, from inside the host's call to first.
    Parcel data;
    Parcel reply;
    ASSERT_EQ(first.root->transact(WORKER_VIA_HOST, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 101);

    std::vector<std::future<bool>> calls;
    for (int round = 0; round < 8; ++round) {
        for (const Worker* worker : {&first, &second}) {
            calls.push_back(std::async(std::launch::async, [worker, round] {
                Parcel answer;
                return echo(worker->root, round, &answer) == NO_ERROR &&
                       answer.readInt32() == round + 1 &&
                       answer.readInt32() == worker->process->pid();
            }));
        }
    }
    for (auto& call : calls) EXPECT_TRUE(call.get());
    // Killing one leaves the other alone.
    first.process->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !first.root->isBinderAlive(); }));
    ASSERT_EQ(echo(second.root, 7, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 8);
    {
        std::lock_guard<std::mutex> lock(mHost->mLock);
        mHost->mOther.clear();
    }
}

TEST_P(PeerConnectionTest, ShutdownEndsPeerConnectionsAndTheWorkersLeave) {
    Worker worker = startWorker();
    ASSERT_EQ(worker.status, NO_ERROR);
    sp<Recorder> recorder = new Recorder();
    ASSERT_EQ(worker.root->linkToDeath(recorder), NO_ERROR);
    HostSocketTransport::shutdown();
    EXPECT_EQ(SocketTransport::peerConnectionCount(), 0u);
    EXPECT_FALSE(SocketTransport::active());
    EXPECT_EQ(recorder->deaths(), 1);  // its death work ran before shutdown returned
    Parcel reply;
    EXPECT_EQ(echo(worker.root, 1, &reply), DEAD_OBJECT);
    // The worker saw the host go and left on its own.
    EXPECT_EQ(worker.process->wait(), WORKER_HOST_GONE);
}

TEST_P(PeerConnectionTest, WorkerWhoseOnlyPoolThreadJoinedServesOnIt) {
    Worker worker = startWorker({"join"});
    ASSERT_EQ(worker.status, NO_ERROR);
    // Asked from another thread: a worker that serves nothing must fail the test, not hang
    // it (the worker's death ends the call).
    std::shared_future<int32_t> answer = aside<int32_t>([root = worker.root] {
        Parcel reply;
        return echo(root, 9, &reply) == NO_ERROR ? reply.readInt32() : -1;
    });
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), 10);
}

TEST_P(PeerConnectionTest, RefusesWhatIsNotAConnectedStreamSocket) {
    sp<IBinder> remote;
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    close(pipeEnds[1]);
    EXPECT_EQ(HostSocketTransport::connectPeer(pipeEnds[0], mHost, &remote), BAD_VALUE);
    const int datagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(HostSocketTransport::connectPeer(datagram, mHost, &remote), BAD_VALUE);
    const int unconnected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(HostSocketTransport::connectPeer(unconnected, mHost, &remote), BAD_VALUE);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_EQ(HostSocketTransport::connectPeer(ends[0], nullptr, &remote), BAD_VALUE);
    close(ends[1]);
    EXPECT_EQ(remote, nullptr);
    // Each was the transport's to close.
    for (int fd : {pipeEnds[0], datagram, unconnected, ends[0]}) EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

INSTANTIATE_TEST_SUITE_P(HostModes, PeerConnectionTest,
                         ::testing::Values(HostMode::IN_PROCESS, HostMode::SERVING),
                         [](const ::testing::TestParamInfo<HostMode>& info) {
                             return info.param == HostMode::IN_PROCESS ? "InProcessHost"
                                                                       : "ServingHost";
                         });

}  // namespace
}  // namespace test
}  // namespace android
