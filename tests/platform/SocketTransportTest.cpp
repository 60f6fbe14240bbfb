/*
 * The socket transport between real processes: this test process serves the service
 * manager and a hub service; binder_peer children (fork + exec) connect and talk to it. Every
 * child has a watchdog alarm and is waited for with a deadline.
 */
#include <pwd.h>
#include <string.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <binder/HostSocketTransport.h>
#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "EpisodeLog.h"
#include "PeerAccounts.h"
#include "PeerProcess.h"
#include "PeerProtocol.h"
#include "RawSocket.h"
#include "SocketConnection.h"
#include "SocketTransport.h"
#include "ThreadPool.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace android {
namespace test {
namespace {

/* Counts its own destruction. */
class Tracked : public BBinder {
public:
    explicit Tracked(std::function<void()> onGone) : mOnGone(std::move(onGone)) {}
    ~Tracked() override { mOnGone(); }

private:
    const std::function<void()> mOnGone;
};

class DeathCounter : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& /*who*/) override {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lock(mLock);
        ++mDeaths;
        mThreadName = name;
    }
    int deaths() {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeaths;
    }
    /* The name of the thread that heard the last death. */
    std::string threadName() {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreadName;
    }

private:
    std::mutex mLock;
    int mDeaths = 0;
    std::string mThreadName;
};

/* What HUB_LINGER calls saw of a shutdown, across the hub and the lane. Guarded by mLock. */
struct Lingering {
    std::mutex mLock;
    std::condition_variable mChanged;
    int mInside = 0;              // calls inside HUB_LINGER now
    bool mReturned = false;       // shutdown() returned
    int mInsideAtReturn = -1;     // calls inside when it did
    int mLate = 0;                // calls that began or ended after it did

    void enter() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mInside;
        if (mReturned) ++mLate;
        mChanged.notify_all();
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mLock);
        --mInside;
        if (mReturned) ++mLate;
    }
    /* Waits until calls linger in both lanes. */
    bool bothLanesInside() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kPatience, [&] { return mInside >= 2; });
    }
    void shutdownReturned() {
        std::lock_guard<std::mutex> lock(mLock);
        mReturned = true;
        mInsideAtReturn = mInside;
        mChanged.notify_all();
    }
    bool returned() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kPatience, [&] { return mReturned; });
    }
};

/* The test process's service. Everything it records is guarded by mLock. */
class Hub : public BBinder {
public:
    struct Call {
        pid_t pid;
        uid_t uid;
        bool granted;
    };

    std::mutex mLock;
    std::vector<Call> mCalls;
    std::map<int32_t, std::vector<int32_t>> mRecorded;
    sp<IBinder> mKept;
    sp<DeathCounter> mDeaths = new DeathCounter();
    int mObjectsMade = 0;
    int mObjectsGone = 0;
    wp<IBinder> mLastMade;
    sp<IBinder> mHeldObject;
    int mBlocked = 0;
    int mMostBlocked = 0;
    int mReleases = 0;  // HUB_BLOCK calls the test lets go
    std::condition_variable mChanged;
    bool mFdMatched = false;
    sp<IBinder> mSame = new BBinder();
    sp<MemoryHeapBase> mHeap;
    std::shared_ptr<Lingering> mLinger = std::make_shared<Lingering>();

    std::vector<int32_t> recorded(int32_t lane) {
        std::lock_guard<std::mutex> lock(mLock);
        return mRecorded[lane];
    }
    size_t recordedCount() {
        std::lock_guard<std::mutex> lock(mLock);
        return mRecorded[0].size() + mRecorded[1].size();
    }
    sp<IBinder> kept() {
        std::lock_guard<std::mutex> lock(mLock);
        return mKept;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case HUB_ECHO: return echo(data, reply);
            case HUB_WHO: return who(reply);
            case HUB_KEEP: return keep(data);
            case HUB_CALL_BACK: return callBack(data, reply);
            case HUB_NESTED: return reply->writeInt32(data.readInt32() * 10);
            case HUB_RECORD: return record(data);
            case HUB_MAKE_OBJECT: return makeObject(data, reply);
            case HUB_FORGET: {
                std::unique_lock<std::mutex> lock(mLock);
                sp<IBinder> forgotten = std::move(mHeldObject);
                mHeldObject.clear();
                lock.unlock();
                return NO_ERROR;  // the last reference may go here, outside the lock
            }
            case HUB_SAME_TWICE:
                reply->writeStrongBinder(mSame);
                return reply->writeStrongBinder(mSame);
            case HUB_MEMORY: return memory(reply);
            case HUB_TAKE_FD: return takeFd(data, reply);
            case HUB_GIVE_BACK: return reply->writeStrongBinder(kept());
            case HUB_OBJECT_AGAIN: {
                std::unique_lock<std::mutex> lock(mLock);
                sp<IBinder> again = mLastMade.promote();
                lock.unlock();
                return reply->writeStrongBinder(again);
            }
            case HUB_BLOCK: return block();
            case HUB_LINGER: return linger(data);
            case HUB_SHUTDOWN: return shutdownFromCall();
            default: return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    status_t echo(const Parcel& data, Parcel* reply) {
        const int32_t n = data.readInt32();
        String16 text;
        String8 other;
        sp<IBinder> binder;
        if (data.readString16(&text) != NO_ERROR || data.readString8(&other) != NO_ERROR ||
            data.readStrongBinder(&binder) != NO_ERROR) {
            return BAD_VALUE;
        }
        std::string reversed(other.c_str());
        std::reverse(reversed.begin(), reversed.end());
        text.append(String16("!"));
        reply->writeInt32(n + 1);
        reply->writeString16(text);
        reply->writeString8(String8(reversed.c_str()));
        reply->writeStrongBinder(binder);
        return reply->writeInt32(getpid());
    }

    status_t who(Parcel* reply) {
        int32_t pid = 0;
        int32_t uid = 0;
        const bool granted = checkCallingPermission(String16(kCameraPermission), &pid, &uid);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mCalls.push_back({pid, static_cast<uid_t>(uid), granted});
        }
        reply->writeInt32(pid);
        return reply->writeInt32(uid);
    }

    status_t keep(const Parcel& data) {
        sp<IBinder> binder;
        status_t status = data.readStrongBinder(&binder);
        if (status != NO_ERROR) return status;
        status = binder->linkToDeath(mDeaths);
        std::lock_guard<std::mutex> lock(mLock);
        mKept = binder;
        return status;
    }

    status_t callBack(const Parcel& data, Parcel* reply) {
        sp<IBinder> callback;
        status_t status = data.readStrongBinder(&callback);
        if (status != NO_ERROR) return status;
        Parcel request;
        Parcel answer;
        request.writeInt32(data.readInt32());
        status = callback->transact(PEER_PING_BACK, request, &answer);
        if (status != NO_ERROR) return status;
        return reply->writeInt32(answer.readInt32());
    }

    status_t record(const Parcel& data) {
        const int32_t lane = data.readInt32();
        const int32_t sequence = data.readInt32();
        std::lock_guard<std::mutex> lock(mLock);
        mRecorded[lane].push_back(sequence);
        return NO_ERROR;
    }

    status_t makeObject(const Parcel& data, Parcel* reply) {
        const bool keep = data.readInt32() != 0;
        {
            std::lock_guard<std::mutex> lock(mLock);
            ++mObjectsMade;
        }
        sp<IBinder> object = new Tracked([this] {
            std::lock_guard<std::mutex> lock(mLock);
            ++mObjectsGone;
        });
        {
            std::lock_guard<std::mutex> lock(mLock);
            mLastMade = object;
            if (keep) mHeldObject = object;
        }
        return reply->writeStrongBinder(object);
    }

    status_t block() {
        std::unique_lock<std::mutex> lock(mLock);
        ++mBlocked;
        mMostBlocked = std::max(mMostBlocked, mBlocked);
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mReleases > 0; });
        --mReleases;
        --mBlocked;
        mChanged.notify_all();
        return NO_ERROR;
    }

    std::shared_ptr<Lingering> lingering() {
        std::lock_guard<std::mutex> lock(mLock);
        return mLinger;
    }

    status_t linger(const Parcel& data) {
        const int32_t micros = data.readInt32();
        const std::shared_ptr<Lingering> linger = lingering();
        linger->enter();
        // Inside while the shutdown begins, so that it finds this call being served.
        eventually([] { return !SocketTransport::active(); });
        usleep(static_cast<useconds_t>(micros));
        linger->leave();
        return NO_ERROR;
    }

    status_t shutdownFromCall() {
        const std::shared_ptr<Lingering> linger = lingering();
        if (!linger->bothLanesInside()) return TIMED_OUT;
        HostSocketTransport::shutdown();
        linger->shutdownReturned();
        return NO_ERROR;
    }

    status_t memory(Parcel* reply) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(kMemorySize, 0, "hub");
        uint8_t* bytes = static_cast<uint8_t*>(heap->getBase());
        for (size_t i = 0; i < kMemorySize; ++i) bytes[i] = memoryByte(i);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mHeap = heap;
        }
        sp<IMemory> region = new MemoryBase(heap, 0, kMemorySize);
        return reply->writeStrongBinder(IInterface::asBinder(region));
    }

    status_t takeFd(const Parcel& data, Parcel* reply) {
        const int fd = data.readFileDescriptor();
        if (fd < 0) return fd;
        std::vector<uint8_t> bytes(kMemorySize);
        const bool matched = pread(fd, bytes.data(), bytes.size(), 0) ==
                                     static_cast<ssize_t>(bytes.size()) &&
                             [&] {
                                 for (size_t i = 0; i < kMemorySize; ++i) {
                                     if (bytes[i] != memoryByte(i)) return false;
                                 }
                                 return true;
                             }();
        {
            std::lock_guard<std::mutex> lock(mLock);
            mFdMatched = matched;
        }
        return reply->writeInt32(matched ? 1 : 0);
    }
};

/* Waits until the transport has done the death work of every peer that went: their sockets
 * are closed then. */
bool everyConnectionGone() {
    return eventually([] { return SocketTransport::connectionCount() == 0; });
}

/* Waits until nothing a gone peer left can still happen: every death work has finished and
 * the pool is quiet, so no work they posted is still to run. */
bool settled() {
    if (!everyConnectionGone()) return false;
    ThreadPool::instance().quiesce();
    return true;
}

class SocketTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Episodes of earlier tests in this process (raw peers have its pid) are not ours.
        EpisodeLog::instance().clear();
        char folder[] = "/tmp/imageeffect-socket-test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mFolder = folder;
        // Other users must reach the socket (a child drops to uid 65534).
        ASSERT_EQ(chmod(mFolder.c_str(), 0755), 0);
        mPath = mFolder + "/servicemanager";
        mPermissions = mFolder + "/permissions";
        writeFile(mPermissions, "# the sample app may use the camera\n10061 " +
                                        std::string(kCameraPermission) + "\n");
        ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, mPermissions), NO_ERROR);
        mHub = new Hub();
        mLane = new Hub();
        ASSERT_EQ(defaultServiceManager()->addService(String16(kHubName), mHub), NO_ERROR);
        ASSERT_EQ(defaultServiceManager()->addService(String16(kLaneName), mLane), NO_ERROR);
    }

    void TearDown() override {
        HostSocketTransport::shutdown();
        unlink(mPermissions.c_str());
        rmdir(mFolder.c_str());
    }

    static void writeFile(const std::string& path, const std::string& text) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    int runPeer(const std::vector<std::string>& args) {
        Peer peer(mPath, args);
        return peer.wait();
    }

    std::string mFolder;
    std::string mPath;
    std::string mPermissions;
    sp<Hub> mHub;
    sp<Hub> mLane;
};

TEST_F(SocketTransportTest, TwoWayCallCarriesStringsIntsAndBinders) {
    EXPECT_EQ(runPeer({"echo"}), 0);
}

TEST_F(SocketTransportTest, SameObjectArrivesAsTheSameProxy) {
    EXPECT_EQ(runPeer({"same"}), 0);
}

TEST_F(SocketTransportTest, CallbackDuringACallCompletesWithPoolsOfOne) {
    ProcessState::self()->setThreadPoolMaxThreadCount(1);
    EXPECT_EQ(runPeer({"callback"}), 0);
    ProcessState::self()->setThreadPoolMaxThreadCount(15);
}

TEST_F(SocketTransportTest, ConcurrentCallersGetTheirOwnRepliesWhoeverReadsThem) {
    // Six threads of a peer call at once, half of the calls called back into, with seeded
    // pauses: the read turn passes between the waiting threads and the reader thread in
    // ever different orders. A reply routed to the wrong thread is a wrong answer; a turn
    // nobody takes is a hang (the peer's wait runs out).
    for (const char* seed : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(seed);
        EXPECT_EQ(runPeer({"crowd", seed}), 0);
    }
}

TEST_F(SocketTransportTest, OneWayCallsToOneObjectArriveInOrder) {
    constexpr int kCount = 500;
    EXPECT_EQ(runPeer({"oneway", std::to_string(kCount)}), 0);
    ASSERT_TRUE(eventually([&] {
        return mHub->recorded(0).size() == kCount && mLane->recorded(1).size() == kCount;
    }));
    for (const auto& lane : {mHub->recorded(0), mLane->recorded(1)}) {
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(lane[i], i);
    }
}

TEST_F(SocketTransportTest, CallerIdentityIsTheKernelsAndGatesPermission) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uid_t uid;
        bool granted;
    };
    const std::vector<Case> cases = {
            {"root", {"who"}, 0, true},
            {"granted app", {"who", "10061"}, 10061, true},
            {"nobody", {"who", "65534"}, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(mPath, c.args);
        const pid_t pid = peer.pid();
        ASSERT_EQ(peer.wait(), 0);
        std::lock_guard<std::mutex> lock(mHub->mLock);
        ASSERT_FALSE(mHub->mCalls.empty());
        EXPECT_EQ(mHub->mCalls.back().pid, pid);
        EXPECT_EQ(mHub->mCalls.back().uid, c.uid);
        EXPECT_EQ(mHub->mCalls.back().granted, c.granted);
    }
}

TEST_F(SocketTransportTest, PeerKilledSendsObituaryOnceThenDeadObjectAndReleasesObjects) {
    Peer peer(mPath, {"hold"});
    ASSERT_TRUE(peer.waitForLine("ready"));
    const sp<IBinder> kept = mHub->kept();
    ASSERT_NE(kept, nullptr);
    {
        Parcel data;
        Parcel reply;
        EXPECT_EQ(kept->transact(IBinder::PING_TRANSACTION, data, &reply), NO_ERROR);
    }
    EXPECT_EQ(mHub->mDeaths->deaths(), 0);
    peer.signal(SIGKILL);
    EXPECT_EQ(peer.wait(), -1);
    // "Once" is counted when nothing can deliver another notice.
    ASSERT_TRUE(settled());
    EXPECT_EQ(mHub->mDeaths->deaths(), 1);
    {
        std::lock_guard<std::mutex> lock(mHub->mLock);
        EXPECT_EQ(mHub->mObjectsGone, 1);
    }
    Parcel data;
    Parcel reply;
    EXPECT_EQ(kept->transact(IBinder::PING_TRANSACTION, data, &reply), DEAD_OBJECT);
    EXPECT_FALSE(kept->isBinderAlive());
    EXPECT_EQ(kept->linkToDeath(new DeathCounter()), DEAD_OBJECT);
    EXPECT_EQ(mHub->mDeaths->deaths(), 1);
    // Heard on a pool thread ("binder:<pid>_<n>"), not on the connection's reader.
    const std::string pool = "binder:" + std::to_string(getpid()) + "_";
    EXPECT_EQ(mHub->mDeaths->threadName().rfind(pool, 0), 0u) << mHub->mDeaths->threadName();
}

TEST_F(SocketTransportTest, DroppedProxyGivesBackEveryReferenceItReceived) {
    Peer peer(mPath, {"drop"});
    ASSERT_TRUE(peer.waitForLine("dropped"));
    // Received twice, released once with both references: the object goes while the peer
    // is still connected.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mHub->mLock);
        return mHub->mObjectsGone == 1;
    }));
    EXPECT_EQ(mHub->mDeaths->deaths(), 0);
}

TEST_F(SocketTransportTest, ReferenceCountsStayExactWhileProxiesDieAsTheHandleArrives) {
    // Threads of the peer receive one object and drop its proxy over and over, with seeded
    // pauses, so that proxies are destroyed while the same handle arrives again. A count
    // too high keeps the object forever; one too low releases it early (the peer then gets
    // null) or releases more than was sent (its connection is closed).
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(seed);
        int goneBefore;
        {
            std::lock_guard<std::mutex> lock(mHub->mLock);
            goneBefore = mHub->mObjectsGone;
        }
        Peer peer(mPath, {"churn", seed});
        ASSERT_TRUE(peer.waitForLine("dropped"));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mHub->mLock);
            return mHub->mObjectsGone == goneBefore + 1;
        }));
        peer.signal(SIGKILL);
        EXPECT_EQ(peer.wait(), -1);  // killed while waiting, as it should be
    }
}

TEST_F(SocketTransportTest, ProxyOfOnePeerIsNotPassedToAnotherButGoesBackToItsOwner) {
    Peer owner(mPath, {"join"});
    ASSERT_TRUE(owner.waitForLine("ready"));
    StderrCapture capture;
    EXPECT_EQ(runPeer({"fetch-kept"}), 0);
    EXPECT_EQ(countOf(capture.stop(), "cannot pass a proxy"), 1u);
}

TEST_F(SocketTransportTest, JoinedMainThreadServesTheCallsOfAPoolOfNone) {
    // The peer's pool has a maximum of 0 and its main thread joins it at a seeded moment
    // after saying it is ready: calls that come before must wait for that thread, not start
    // one of their own.
    std::mt19937 random(13);
    std::uniform_int_distribution<int> delayUs(1000, 30000);
    std::vector<int> delays = {0};
    for (int i = 0; i < 5; ++i) delays.push_back(delayUs(random));
    for (int delay : delays) {
        SCOPED_TRACE("join " + std::to_string(delay) + " us after ready");
        Peer peer(mPath, {"join", std::to_string(delay)});
        ASSERT_TRUE(peer.waitForLine("ready"));
        const sp<IBinder> callback = mHub->kept();
        ASSERT_NE(callback, nullptr);
        for (int i = 0; i < 3; ++i) {
            Parcel data;
            Parcel reply;
            ASSERT_EQ(callback->transact(PEER_WHERE, data, &reply), NO_ERROR);
            EXPECT_EQ(reply.readInt32(), 1) << "call " << i << " served by another thread";
        }
    }
}

TEST_F(SocketTransportTest, JoinThreadPoolReturnsAfterShutdown) {
    std::promise<void> left;
    std::future<void> done = left.get_future();
    std::thread joined([&] {
        IPCThreadState::self()->joinThreadPool();
        left.set_value();
    });
    EXPECT_EQ(runPeer({"echo"}), 0);
    HostSocketTransport::shutdown();
    const bool returned = done.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(returned);
    if (returned) {
        joined.join();
    } else {
        joined.detach();  // the failure is reported; do not hang the run
    }
}

TEST_F(SocketTransportTest, PoolServesAtMostItsMaximumAtOnce) {
    constexpr int kMax = 2;
    constexpr int kCalls = 5;
    ProcessState::self()->setThreadPoolMaxThreadCount(kMax);
    // One call from each of several peers: one peer alone gets only its share of the pool.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kCalls; ++i) {
        peers.push_back(std::make_unique<Peer>(mPath, std::vector<std::string>{"parallel", "1"}));
    }
    {
        std::unique_lock<std::mutex> lock(mHub->mLock);
        // Each time the pool is as busy as it may be, one call is let go: the next waiting
        // call takes the freed thread.
        for (int released = 0; released < kCalls; ++released) {
            const int busy = std::min(kMax, kCalls - released);
            ASSERT_TRUE(mHub->mChanged.wait_for(lock, kPatience, [&] {
                return mHub->mBlocked == busy && mHub->mReleases == 0;
            })) << "released " << released << ", blocked " << mHub->mBlocked;
            ++mHub->mReleases;
            mHub->mChanged.notify_all();
        }
        EXPECT_EQ(mHub->mMostBlocked, kMax);
    }
    for (const auto& peer : peers) EXPECT_EQ(peer->wait(), 0);
    ProcessState::self()->setThreadPoolMaxThreadCount(15);
}

TEST_F(SocketTransportTest, OnePeersCallsRunAtOnceUpToItsShareWhereverTheyAreServed) {
    // The threads of one peer call at once, on one connection, and each call blocks until
    // the test lets it go. A reader that serves a call itself must leave the socket to the
    // other reader: the next call is read meanwhile (served by that reader or the pool),
    // so all of them block at once, up to the peer's share. Readers that both served would
    // leave the third call unread, and the wait below would run out.
    const size_t share = ThreadPool::instance().pidShare();
    ASSERT_GE(share, 3u);
    Peer peer(mPath, {"parallel", std::to_string(share)});
    {
        std::unique_lock<std::mutex> lock(mHub->mLock);
        ASSERT_TRUE(mHub->mChanged.wait_for(lock, kPatience, [&] {
            return mHub->mBlocked == static_cast<int>(share);
        })) << "blocked " << mHub->mBlocked;
        // Two readers at most, however the calls were served.
        EXPECT_LE(threadsNamed("binder:reader"), 2u);
        mHub->mReleases += static_cast<int>(share);
        mHub->mChanged.notify_all();
    }
    EXPECT_EQ(peer.wait(), 0);
}

TEST_F(SocketTransportTest, ShutdownReturnsOnceNoPoolThreadServesACallAndNoneBeginsOne) {
    // One-way calls linger in two lanes (with seeded lengths) when the shutdown begins, more
    // wait behind them. When shutdown() returns, none may be inside, and none may begin
    // later: a program destroys what they use once it returns. Shut down from the test's
    // own thread, and from a pool thread inside a call it serves.
    struct Case {
        const char* mode;
        bool fromCall;
    };
    for (const Case& c : {Case{"linger", false}, Case{"linger-shutdown", true}}) {
        for (const char* seed : {"1", "2", "3", "4"}) {
            SCOPED_TRACE(std::string(c.mode) + " seed " + seed);
            HostSocketTransport::shutdown();
            ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, mPermissions), NO_ERROR);
            ASSERT_EQ(defaultServiceManager()->addService(String16(kHubName), mHub), NO_ERROR);
            ASSERT_EQ(defaultServiceManager()->addService(String16(kLaneName), mLane), NO_ERROR);
            const auto linger = std::make_shared<Lingering>();
            for (const sp<Hub>& hub : {mHub, mLane}) {
                std::lock_guard<std::mutex> lock(hub->mLock);
                hub->mLinger = linger;
            }
            Peer peer(mPath, {c.mode, seed});
            if (c.fromCall) {
                ASSERT_TRUE(linger->returned());
            } else {
                ASSERT_TRUE(linger->bothLanesInside());
                HostSocketTransport::shutdown();
                linger->shutdownReturned();
            }
            // A call that still ran would begin or end in this time.
            usleep(50000);
            const auto expectNoneLate = [&](const char* when) {
                SCOPED_TRACE(when);
                std::lock_guard<std::mutex> lock(linger->mLock);
                EXPECT_EQ(linger->mInsideAtReturn, 0);
                EXPECT_EQ(linger->mLate, 0);
                EXPECT_EQ(linger->mInside, 0);
            };
            expectNoneLate("50 ms after shutdown returned");
            // And again once the peer has finished and all it left is settled: no call of
            // its can begin after that.
            EXPECT_EQ(peer.wait(), 0);
            EXPECT_TRUE(settled());
            expectNoneLate("once the peer has finished");
        }
    }
}

TEST_F(SocketTransportTest, SharedMemoryAndDescriptorsCrossWithTheSameBytes) {
    EXPECT_EQ(runPeer({"memory"}), 0);
    std::lock_guard<std::mutex> lock(mHub->mLock);
    EXPECT_TRUE(mHub->mFdMatched);
}

TEST_F(SocketTransportTest, ManyConnectsAndDisconnectsLeakNoDescriptor) {
    // One connection first, so that every lazily made thread and descriptor exists; the
    // count is taken once its death work is done (the peer's exit alone does not say so).
    ASSERT_EQ(runPeer({"cycle", "1"}), 0);
    ASSERT_TRUE(everyConnectionGone());
    const size_t before = openFdCount();
    ASSERT_EQ(runPeer({"cycle", "40"}), 0);
    ASSERT_TRUE(everyConnectionGone());
    EXPECT_EQ(openFdCount(), before);
}

TEST_F(SocketTransportTest, DeadPeersGiveBackTheirSocketsWhateverTheyLeaveBehind) {
    // Rounds of peers that end in different ways at seeded moments, several at once: once
    // the transport has no connection left, the descriptors are exactly where they were,
    // even while the hub still keeps a proxy of a dead peer (HUB_KEEP).
    struct Ending {
        std::vector<std::string> args;
        bool killed;  // the test kills it after "ready"; the others end by themselves
    };
    const std::vector<Ending> endings = {
            {{"hold"}, true},       // killed while the hub keeps its callback
            {{"echo"}, false},      // exits after one call
            {{"callback"}, false},  // exits after a nested call back
            {{"cycle", "3"}, false},
            {{"memory"}, false},  // shared memory and a descriptor crossed both ways
    };
    // The hub keeps the last shared memory it made (one descriptor): made once before.
    ASSERT_EQ(runPeer({"memory"}), 0);
    ASSERT_TRUE(everyConnectionGone());
    const size_t before = openFdCount();
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        unsigned state = seed;
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<bool> killed;
        for (int i = 0; i < 3; ++i) {
            const Ending& ending = endings[rand_r(&state) % endings.size()];
            peers.push_back(std::make_unique<Peer>(mPath, ending.args));
            killed.push_back(ending.killed);
        }
        for (size_t i = 0; i < peers.size(); ++i) {
            if (!killed[i]) {
                EXPECT_EQ(peers[i]->wait(), 0);
                continue;
            }
            ASSERT_TRUE(peers[i]->waitForLine("ready"));
            usleep(rand_r(&state) % 20000);
            peers[i]->signal(SIGKILL);
            EXPECT_EQ(peers[i]->wait(), -1);
        }
        peers.clear();  // their output pipes
        ASSERT_TRUE(everyConnectionGone());
        EXPECT_EQ(openFdCount(), before);
    }
    EXPECT_NE(mHub->kept(), nullptr);  // a dead peer's proxy was held all along
}

/* A raw connection to the service manager's socket: a peer that speaks bytes, not binder. */
class RawPeer {
public:
    explicit RawPeer(const std::string& path) : mFd(connectUnix(path)) {
        if (mFd < 0) return;
        // The handshake first, as every client speaks it.
        uint8_t answer[wire::kHeaderSize];
        if (!send(wire::encodeHello(wire::HELLO_ACCEPTED, "")) ||
            !readAll(mFd, answer, sizeof(answer))) {
            hangUp();
        }
    }
    ~RawPeer() { hangUp(); }

    bool connected() const { return mFd >= 0; }

    /* Sends the bytes, with the descriptors attached to the first one. */
    bool send(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
        return sendAll(mFd, bytes.data(), bytes.size(), fds);
    }

    /* Whether the other side closed the connection (within kPatience); what it sent before
     * is skipped. */
    bool closedByPeer() { return test::closedByPeer(mFd, kPatience); }

    void hangUp() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }

    /* Reads one frame (header and body); false at the end of the stream. */
    bool receive(wire::Header* header, std::vector<uint8_t>* body) {
        return receiveFrame(mFd, header, body);
    }

private:
    int mFd = -1;
};

wire::Header call(uint32_t target, uint32_t code) {
    wire::Header header;
    header.command = wire::TRANSACT;
    header.target = target;
    header.code = code;
    header.transactionId = 1;
    return header;
}

TEST_F(SocketTransportTest, BadPeersCostOnlyTheirConnectionWithOneLogLine) {
    const size_t fdsBefore = openFdCount();
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> misbehave;
        bool peerHangsUp;  // it leaves by itself instead of being thrown out
        size_t logLines;
    };
    const std::vector<Case> cases = {
            {"garbage", [](RawPeer& p) { p.send(std::vector<uint8_t>(64, 0xee)); }, false, 1},
            {"oversized payload",
             [](RawPeer& p) {
                 wire::Header h = call(0, IBinder::PING_TRANSACTION);
                 h.payloadSize = 2 * wire::kMaxPayload;
                 p.send(frameBytes(h));
             },
             false, 1},
            {"unknown command",
             [](RawPeer& p) {
                 wire::Header h = call(0, 0);
                 h.command = 42;
                 p.send(frameBytes(h));
             },
             false, 1},
            {"call to an unknown handle",
             [](RawPeer& p) { p.send(frameBytes(call(999, IBinder::PING_TRANSACTION))); }, false,
             1},
            {"reply nobody waits for",
             [](RawPeer& p) {
                 wire::Header h;
                 h.command = wire::REPLY;
                 h.transactionId = 77;
                 p.send(frameBytes(h));
             },
             false, 1},
            {"release of references it does not hold",
             [](RawPeer& p) {
                 wire::Header h;
                 h.command = wire::RELEASE;
                 h.target = 5;
                 h.code = 1;
                 p.send(frameBytes(h));
             },
             false, 1},
            {"names an object of ours that it was never sent",
             [](RawPeer& p) {
                 wire::Header h = call(0, IBinder::PING_TRANSACTION);
                 h.payloadSize = 16;
                 h.objectCount = 1;
                 p.send(frameBytes(h, std::vector<uint8_t>(16),
                                   {{0, wire::RECEIVER_BINDER, 1234, 0}}));
             },
             false, 1},
            {"descriptor announced, none sent",
             [](RawPeer& p) {
                 wire::Header h = call(0, IBinder::PING_TRANSACTION);
                 h.payloadSize = 16;
                 h.objectCount = 1;
                 h.fdCount = 1;
                 p.send(frameBytes(h, std::vector<uint8_t>(16), {{0, wire::FD, 0, 0}}));
             },
             false, 1},
            {"more descriptors than a frame carries",
             [](RawPeer& p) {
                 std::vector<int> fds;
                 for (uint32_t i = 0; i < wire::kMaxFds + 4; ++i) fds.push_back(STDIN_FILENO);
                 p.send(frameBytes(call(0, IBinder::PING_TRANSACTION)), fds);
             },
             false, 1},
            {"descriptors on a frame that carries none",
             [](RawPeer& p) {
                 wire::Header h;
                 h.command = wire::ONEWAY_DONE;
                 p.send(frameBytes(h), {STDIN_FILENO, STDIN_FILENO});
             },
             false, 1},
            {"closes in the middle of a frame",
             [](RawPeer& p) {
                 wire::Header h = call(0, IBinder::PING_TRANSACTION);
                 h.payloadSize = 100;
                 std::vector<uint8_t> bytes = frameBytes(h, std::vector<uint8_t>(10));
                 p.send(bytes);
                 p.hangUp();
             },
             true, 1},
            {"closes in the middle of a call (not a fault)",
             [](RawPeer& p) {
                 p.send(frameBytes(call(0, IBinder::PING_TRANSACTION)));
                 p.hangUp();
             },
             true, 0},
    };
    const std::string kLine = "closing its connection";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EpisodeLog::instance().clear();  // the raw peers are all this process
        StderrCapture capture;
        {
            RawPeer peer(mPath);
            ASSERT_TRUE(peer.connected());
            c.misbehave(peer);
            if (!c.peerHangsUp) {
                EXPECT_TRUE(peer.closedByPeer());
            }
        }
        if (c.logLines > 0) {
            EXPECT_TRUE(eventually([&] { return countOf(capture.text(), kLine) >= 1; }));
        }
        // Everyone else is still served, by the same process.
        EXPECT_EQ(runPeer({"echo"}), 0);
        // Read once nothing of the bad connection can log any more.
        EXPECT_TRUE(settled());
        EXPECT_EQ(countOf(capture.stop(), kLine), c.logLines);
    }
    EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; }))
            << "before " << fdsBefore << ", now " << openFdCount();
}

/* Asks the service manager for the hub, as binder_peer would, in raw frames: the hub's
 * handle on the peer's connection, or 0 when the answer is not one. */
uint32_t askForHub(RawPeer& peer) {
    Parcel request;
    request.writeInterfaceToken(IServiceManager::descriptor);
    request.writeString16(String16(kHubName));
    wire::Header ask = call(0, IServiceManager::CHECK_SERVICE_TRANSACTION);
    ask.payloadSize = static_cast<uint32_t>(request.dataSize());
    if (!peer.send(frameBytes(
                ask, std::vector<uint8_t>(request.data(), request.data() + request.dataSize())))) {
        return 0;
    }
    wire::Header answer;
    std::vector<uint8_t> body;
    if (!peer.receive(&answer, &body) || answer.command != wire::REPLY ||
        answer.objectCount != 1) {
        return 0;
    }
    wire::ObjectEntry hub;
    memcpy(&hub, body.data() + answer.payloadSize, sizeof(hub));
    return hub.kind == wire::SENDER_BINDER ? hub.value : 0;
}

TEST_F(SocketTransportTest, PeerFloodingCallsIsThrownOutOnceTooManyWait) {
    RawPeer flood(mPath);
    ASSERT_TRUE(flood.connected());
    const uint32_t hub = askForHub(flood);
    ASSERT_NE(hub, 0u);

    // Calls that all wait in the hub, more than any process has threads to make.
    StderrCapture capture;
    bool sent = true;
    for (uint64_t id = 2; sent && id < 2 + 2 * SocketConnection::kMaxPendingCalls; ++id) {
        wire::Header block = call(hub, HUB_BLOCK);
        block.transactionId = id;
        sent = flood.send(frameBytes(block));
    }
    EXPECT_TRUE(flood.closedByPeer());
    {
        std::lock_guard<std::mutex> lock(mHub->mLock);
        mHub->mReleases = 1 << 20;  // lets every waiting call go
        mHub->mChanged.notify_all();
    }
    EXPECT_EQ(runPeer({"echo"}), 0);
    EXPECT_EQ(countOf(capture.stop(), "more calls waiting"), 1u);
}

/* Sends one-way calls to `callback` until not even one of 4 bytes fits: 64 KiB ones, then
 * ever smaller. The status of the last (FAILED_TRANSACTION once the one-way budget of a peer
 * that does not read is spent). */
status_t fillOneWayBudget(const sp<IBinder>& callback) {
    status_t status = NO_ERROR;
    for (size_t size = 64 * 1024; size >= 4; size /= 2) {
        const std::vector<uint8_t> chunk(size, 0x5a);
        status = NO_ERROR;
        // The one-way budget (a few MiB) runs out long before this bound.
        for (int sent = 0; sent < 1000 && status == NO_ERROR; ++sent) {
            Parcel data;
            data.write(chunk.data(), chunk.size());
            status = callback->transact(PEER_NOTIFY, data, nullptr, IBinder::FLAG_ONEWAY);
        }
        if (status != FAILED_TRANSACTION) return status;
    }
    return status;
}

TEST_F(SocketTransportTest, PeerThatNeverReadsFailsOneWayCallsAndCostsOnlyItself) {
    Peer stuck(mPath, {"hold"});
    ASSERT_TRUE(stuck.waitForLine("ready"));
    const sp<IBinder> callback = mHub->kept();
    ASSERT_NE(callback, nullptr);
    stuck.signal(SIGSTOP);  // a stopped process reads nothing

    StderrCapture capture;
    EXPECT_EQ(fillOneWayBudget(callback), FAILED_TRANSACTION);
    const std::vector<uint8_t> chunk(64 * 1024, 0x5a);
    Parcel data;
    data.write(chunk.data(), chunk.size());
    EXPECT_EQ(callback->transact(PEER_NOTIFY, data, nullptr, IBinder::FLAG_ONEWAY),
              FAILED_TRANSACTION);
    EXPECT_EQ(runPeer({"echo"}), 0);
    EXPECT_EQ(countOf(capture.stop(), "is not taking one-way calls"), 1u);

    stuck.signal(SIGKILL);
    EXPECT_EQ(stuck.wait(), -1);
    EXPECT_TRUE(eventually([&] { return mHub->mDeaths->deaths() == 1; }));
}

TEST_F(SocketTransportTest, RefusedOneWayCallGivesBackTheObjectsItCarried) {
    // A one-way call that the budget refuses never reaches the peer: the references that
    // were counted for its objects are given back at once, so an object the sender drops
    // goes (an event's shared memory, say), not when the connection does.
    Peer stuck(mPath, {"hold"});
    ASSERT_TRUE(stuck.waitForLine("ready"));
    const sp<IBinder> callback = mHub->kept();
    ASSERT_NE(callback, nullptr);
    stuck.signal(SIGSTOP);  // a stopped process reads nothing (nor releases)

    std::mutex lock;
    std::map<std::string, int> gone;  // guarded by lock
    const auto make = [&](const std::string& name) -> sp<IBinder> {
        return new Tracked([&lock, &gone, name] {
            std::lock_guard<std::mutex> guard(lock);
            ++gone[name];
        });
    };
    const auto goneCount = [&](const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        return gone[name];
    };
    const auto sendOneWay = [&](const std::vector<sp<IBinder>>& objects) {
        Parcel data;
        for (const sp<IBinder>& object : objects) data.writeStrongBinder(object);
        return callback->transact(PEER_NOTIFY, data, nullptr, IBinder::FLAG_ONEWAY);
    };

    // Sent while there is room: the peer holds a reference on it from then on.
    sp<IBinder> held = make("held");
    ASSERT_EQ(sendOneWay({held}), NO_ERROR);
    ASSERT_EQ(fillOneWayBudget(callback), FAILED_TRANSACTION);

    struct Case {
        const char* name;
        std::vector<std::string> objects;  // "held" is the one the peer holds already
        std::vector<std::string> goneAfterDrop;
    };
    const std::vector<Case> cases = {
            {"a new object", {"a"}, {"a"}},
            {"one object twice", {"b", "b"}, {"b"}},
            {"two objects", {"c", "d"}, {"c", "d"}},
            {"an object the peer holds stays held", {"held", "e"}, {"e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::map<std::string, sp<IBinder>> made;
            std::vector<sp<IBinder>> objects;
            for (const std::string& name : c.objects) {
                if (name == "held") {
                    objects.push_back(held);
                    continue;
                }
                if (made[name] == nullptr) made[name] = make(name);
                objects.push_back(made[name]);
            }
            EXPECT_EQ(sendOneWay(objects), FAILED_TRANSACTION);
        }
        for (const std::string& name : c.goneAfterDrop) EXPECT_EQ(goneCount(name), 1) << name;
    }
    // The peer's reference keeps the held object; it goes with the peer.
    held.clear();
    EXPECT_EQ(goneCount("held"), 0);
    stuck.signal(SIGKILL);
    EXPECT_EQ(stuck.wait(), -1);
    EXPECT_TRUE(eventually([&] { return goneCount("held") == 1; }));
}

TEST_F(SocketTransportTest, PeerCausingALineOverAndOverLogsItOncePerEpisode) {
    // A peer that makes the same line happen 1000 times within one episode gets one line:
    // on one connection, across its one-way budget given back in between, and across new
    // connections.
    constexpr int kEvents = 1000;
    struct Case {
        const char* name;
        const char* line;
        std::function<void()> cause;
    };
    const std::vector<Case> cases = {
            {"one-way calls the service fails", "one-way call",
             [&] {
                 RawPeer peer(mPath);
                 const uint32_t hub = askForHub(peer);
                 ASSERT_NE(hub, 0u);
                 wire::Header unknown = call(hub, 0x7fffff);
                 unknown.flags = wire::FLAG_ONEWAY;
                 for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(peer.send(frameBytes(unknown)));
                 // One-way calls to one object are served in order: once this one is,
                 // every failed one before it has been.
                 Parcel marker;
                 marker.writeInt32(0);
                 marker.writeInt32(kEvents);
                 wire::Header record = call(hub, HUB_RECORD);
                 record.flags = wire::FLAG_ONEWAY;
                 record.payloadSize = static_cast<uint32_t>(marker.dataSize());
                 ASSERT_TRUE(peer.send(frameBytes(
                         record, std::vector<uint8_t>(marker.data(),
                                                      marker.data() + marker.dataSize()))));
                 EXPECT_TRUE(eventually([&] { return mHub->recordedCount() == 1; }));
             }},
            {"one-way calls refused, the budget given back in between", "not taking one-way",
             [&] {
                 // The raw peer gives the hub an object of its own and never reads: calls to
                 // it fill the budget; each time it acknowledges a little, one more call
                 // fits and the next is refused again.
                 RawPeer peer(mPath);
                 const uint32_t hub = askForHub(peer);
                 ASSERT_NE(hub, 0u);
                 wire::Header keep = call(hub, HUB_KEEP);
                 keep.transactionId = 2;
                 keep.payloadSize = 16;
                 keep.objectCount = 1;
                 ASSERT_TRUE(peer.send(frameBytes(keep, std::vector<uint8_t>(16),
                                                  {{0, wire::SENDER_BINDER, 1, 0}})));
                 wire::Header answer;
                 std::vector<uint8_t> body;
                 ASSERT_TRUE(peer.receive(&answer, &body));
                 ASSERT_EQ(answer.code, static_cast<uint32_t>(NO_ERROR));
                 const sp<IBinder> callback = mHub->kept();
                 ASSERT_NE(callback, nullptr);
                 ASSERT_EQ(fillOneWayBudget(callback), FAILED_TRANSACTION);
                 Parcel small;
                 small.writeInt32(0);
                 wire::Header done;
                 done.command = wire::ONEWAY_DONE;
                 // Acknowledged as the receiver charges a call (its bytes and bookkeeping).
                 done.code = static_cast<uint32_t>(
                         PeerAccounts::chargeOf(wire::kHeaderSize + small.dataSize()));
                 for (int i = 0; i < kEvents; ++i) {
                     ASSERT_TRUE(peer.send(frameBytes(done)));
                     // Refused until the acknowledgement has been read, then one fits.
                     const auto deadline = std::chrono::steady_clock::now() + kPatience;
                     while (callback->transact(PEER_NOTIFY, small, nullptr,
                                               IBinder::FLAG_ONEWAY) != NO_ERROR) {
                         ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                         usleep(100);
                     }
                     ASSERT_EQ(callback->transact(PEER_NOTIFY, small, nullptr,
                                                  IBinder::FLAG_ONEWAY),
                               FAILED_TRANSACTION);
                 }
             }},
            {"a bad frame on each of many connections", "closing its connection",
             [&] {
                 for (int i = 0; i < kEvents; ++i) {
                     RawPeer peer(mPath);
                     ASSERT_TRUE(peer.connected());
                     peer.send(std::vector<uint8_t>(64, 0xee));
                     ASSERT_TRUE(peer.closedByPeer());
                 }
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EpisodeLog::instance().clear();
        StderrCapture capture;
        c.cause();
        // Read once nothing of the case's connections can log any more.
        EXPECT_TRUE(settled());
        EXPECT_EQ(countOf(capture.stop(), c.line), 1u);
    }
}

TEST_F(SocketTransportTest, PermissionFileLinesAreReadAndMalformedOnesSkippedByNumber) {
    HostSocketTransport::shutdown();
    writeFile(mPermissions,
              "# uid permission\n"
              "\n"
              "10061 android.permission.CAMERA   # the sample app\n"
              "10062\n"
              "abc android.permission.CAMERA\n"
              "10063 android.permission.DUMP extra\n"
              "-1 android.permission.CAMERA\n"
              "  10064\tandroid.permission.DUMP\n");
    StderrCapture capture;
    ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, mPermissions), NO_ERROR);
    const std::string log = capture.stop();
    const String16 camera("android.permission.CAMERA");
    const String16 dump("android.permission.DUMP");
    EXPECT_TRUE(checkPermission(camera, 1, 10061));
    EXPECT_FALSE(checkPermission(dump, 1, 10061));
    EXPECT_TRUE(checkPermission(dump, 1, 10064));
    EXPECT_FALSE(checkPermission(dump, 1, 10063));
    EXPECT_FALSE(checkPermission(camera, 1, 65534));
    EXPECT_TRUE(checkPermission(camera, 1, 0));
    EXPECT_TRUE(checkPermission(camera, 1, 1000));
    for (int line : {4, 5, 6, 7}) {
        EXPECT_EQ(countOf(log, " line " + std::to_string(line) + ": "), 1u) << line;
    }
    EXPECT_EQ(countOf(log, "line skipped"), 4u);
}

TEST_F(SocketTransportTest, ExamplePermissionFileGrantsTheSampleAppTheCamera) {
    HostSocketTransport::shutdown();
    StderrCapture capture;
    ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, PERMISSIONS_EXAMPLE_PATH),
              NO_ERROR);
    EXPECT_EQ(countOf(capture.stop(), "line skipped"), 0u);
    EXPECT_TRUE(checkPermission(String16(kCameraPermission), 1, 10061));
    EXPECT_FALSE(checkPermission(String16(kCameraPermission), 1, 10062));
}

TEST_F(SocketTransportTest, AnotherProcessCannotServeAtALiveSocket) {
    EXPECT_EQ(runPeer({"serve"}), PEER_ALREADY_SERVED);
    EXPECT_EQ(runPeer({"echo"}), 0);  // and the live one still serves
}

TEST(SocketTransportPathTest, DefaultPathFollowsTheEnvironment) {
    struct Case {
        const char* socket;   // IMAGEEFFECT_SERVICE_SOCKET, or null
        const char* runtime;  // XDG_RUNTIME_DIR, or null
        std::string expected;
    };
    const std::string user = [] {
        const passwd* entry = getpwuid(geteuid());
        return std::string(entry != nullptr ? entry->pw_name : "");
    }();
    const std::vector<Case> cases = {
            {"/run/x/sm", "/run/user/5", "/run/x/sm"},
            {nullptr, "/run/user/5", "/run/user/5/imageeffect/servicemanager"},
            {"", "/run/user/5", "/run/user/5/imageeffect/servicemanager"},
            {nullptr, nullptr, "/tmp/imageeffect-" + user + "/servicemanager"},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : {std::make_pair("IMAGEEFFECT_SERVICE_SOCKET", c.socket),
                                          std::make_pair("XDG_RUNTIME_DIR", c.runtime)}) {
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        EXPECT_EQ(HostSocketTransport::defaultServiceManagerPath(), c.expected);
    }
    setenv("IMAGEEFFECT_PERMISSIONS", "/x/perms", 1);
    EXPECT_EQ(HostSocketTransport::defaultPermissionsPath(), "/x/perms");
    unsetenv("IMAGEEFFECT_PERMISSIONS");
    EXPECT_EQ(HostSocketTransport::defaultPermissionsPath(), "/etc/imageeffect/permissions");
}

TEST(SocketTransportPathTest, SocketFolderMustBeTheUsersOwnAndSocketsOnlyReplaceStaleOnes) {
    char base[] = "/tmp/imageeffect-path-test.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string root = base;
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // answers the socket path
        status_t expected;
        mode_t folderMode;  // checked when not 0
    };
    const std::vector<Case> cases = {
            {"missing folder is created 0755 despite the umask",
             [&] {
                 umask(077);
                 return root + "/fresh/servicemanager";
             },
             NO_ERROR, 0755},
            {"a symbolic link to a folder is refused",
             [&] {
                 mkdir((root + "/real").c_str(), 0755);
                 symlink((root + "/real").c_str(), (root + "/link").c_str());
                 return root + "/link/servicemanager";
             },
             PERMISSION_DENIED, 0},
            {"another user's folder is refused",
             [&] {
                 mkdir((root + "/theirs").c_str(), 0755);
                 chown((root + "/theirs").c_str(), 65534, 65534);
                 return root + "/theirs/servicemanager";
             },
             PERMISSION_DENIED, 0},
            {"a folder others may write in is refused",
             [&] {
                 mkdir((root + "/open").c_str(), 0755);
                 chmod((root + "/open").c_str(), 0777);
                 return root + "/open/servicemanager";
             },
             PERMISSION_DENIED, 0},
            {"a stale socket is replaced",
             [&] {
                 mkdir((root + "/stale").c_str(), 0755);
                 const std::string path = root + "/stale/servicemanager";
                 const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
                 bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                 close(fd);  // nobody listens there now
                 return path;
             },
             NO_ERROR, 0},
            {"a file that is not a socket is left alone",
             [&] {
                 mkdir((root + "/file").c_str(), 0755);
                 const std::string path = root + "/file/servicemanager";
                 FILE* file = fopen(path.c_str(), "w");
                 if (file != nullptr) fclose(file);
                 return path;
             },
             ALREADY_EXISTS, 0},
    };
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mode_t previous = umask(022);
        umask(previous);
        const std::string path = c.prepare();
        EXPECT_EQ(HostSocketTransport::serveServiceManager(path, "/nonexistent"), c.expected);
        umask(previous);
        struct stat st {};
        if (c.expected == NO_ERROR) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0666u);
        }
        if (c.folderMode != 0) {
            ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.folderMode);
        }
        HostSocketTransport::shutdown();
        if (c.expected == NO_ERROR) {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "not removed";
        }
        if (c.expected == ALREADY_EXISTS) {
            EXPECT_EQ(access(path.c_str(), F_OK), 0);
        }
    }
    EXPECT_EQ(nftw(root.c_str(),
                   [](const char* name, const struct stat*, int, FTW*) { return remove(name); },
                   16, FTW_DEPTH | FTW_PHYS),
              0);
}

}  // namespace
}  // namespace test
}  // namespace android
