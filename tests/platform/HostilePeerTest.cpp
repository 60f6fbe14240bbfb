/*
 * The socket transport against a hostile peer: one that blocks in calls to hold the pool,
 * floods calls of the largest payload or of sixteen descriptors over several connections,
 * dies with calls queued, or races another sender's one-way calls. The test process serves
 * a guard service; binder_peer children (fork + exec, some dropped to uid 65534) attack it
 * and play the other callers, who must be served within a bound meanwhile.
 */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/HostSocketTransport.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "OneWayLanes.h"
#include "PeerAccounts.h"
#include "PeerProcess.h"
#include "PeerProtocol.h"
#include "SocketTransport.h"
#include "TestSupport.h"
#include "ThreadPool.h"
#include "WireFormat.h"

namespace android {
namespace test {
namespace {

constexpr uid_t kNobody = 65534;
/* How long another caller may wait for its answer while a peer attacks. */
constexpr std::chrono::seconds kServedWithin(5);

/* The process's resident memory, in bytes (VmRSS). */
size_t residentBytes() {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    }
    fclose(status);
    return kib * 1024;
}

/* What this process's descriptors are (for a failure's message). */
std::string openFdNames() {
    std::string names;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[256];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length < 0) continue;
        target[length] = '\0';
        names += " " + std::to_string(fd) + "=" + target;
    }
    return names;
}

/* The test process's service: who is inside its calls. Everything is guarded by mLock. */
class Guard : public BBinder {
public:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;  // GUARD_WAIT calls return
    std::map<pid_t, int> mInsideOf;
    std::map<pid_t, int> mMostOf;
    std::map<pid_t, int> mEnteredBy;
    std::map<uid_t, int> mInsideOfUid;
    std::map<uid_t, int> mMostOfUid;
    int mInside = 0;
    // GUARD_ORDERED
    int mOrderedInside = 0;
    int mOverlaps = 0;
    std::map<pid_t, std::vector<int32_t>> mOrdered;

    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    /* Waits until `done` holds under the lock; false past kPatience. */
    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kPatience, done);
    }
    size_t orderedCount() {
        std::lock_guard<std::mutex> lock(mLock);
        size_t count = 0;
        for (const auto& entry : mOrdered) count += entry.second.size();
        return count;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case GUARD_WAIT: return wait();
            case GUARD_PING: return reply->writeInt32(IPCThreadState::self()->getCallingPid());
            case GUARD_ORDERED: return ordered(data);
            case GUARD_PENDING:
                return reply->writeInt64(static_cast<int64_t>(
                        PeerAccounts::instance().ofPid(IPCThreadState::self()->getCallingPid()).bytes));
            default: return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    status_t wait() {
        const pid_t pid = IPCThreadState::self()->getCallingPid();
        const uid_t uid = IPCThreadState::self()->getCallingUid();
        std::unique_lock<std::mutex> lock(mLock);
        ++mInside;
        ++mEnteredBy[pid];
        mMostOf[pid] = std::max(mMostOf[pid], ++mInsideOf[pid]);
        mMostOfUid[uid] = std::max(mMostOfUid[uid], ++mInsideOfUid[uid]);
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mOpen; });
        --mInside;
        --mInsideOf[pid];
        --mInsideOfUid[uid];
        mChanged.notify_all();
        return NO_ERROR;
    }

    status_t ordered(const Parcel& data) {
        const pid_t pid = IPCThreadState::self()->getCallingPid();
        const int32_t sequence = data.readInt32();
        const int32_t micros = data.readInt32();
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mOrderedInside++ > 0) ++mOverlaps;
        }
        usleep(static_cast<useconds_t>(micros));
        std::lock_guard<std::mutex> lock(mLock);
        --mOrderedInside;
        mOrdered[pid].push_back(sequence);
        mChanged.notify_all();
        return NO_ERROR;
    }
};

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/imageeffect-hostile-test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mFolder = folder;
        // Other users must reach the socket (the hostile peers drop to uid 65534).
        ASSERT_EQ(chmod(mFolder.c_str(), 0755), 0);
        mPath = mFolder + "/servicemanager";
        ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, "/nonexistent"), NO_ERROR);
        mGuard = new Guard();
        ASSERT_EQ(defaultServiceManager()->addService(String16(kGuardName), mGuard), NO_ERROR);
    }

    void TearDown() override {
        mGuard->open();  // nothing stays inside for the shutdown to wait on
        HostSocketTransport::shutdown();
        rmdir(mFolder.c_str());
    }

    /* Whether another caller (a process of root) is served, and within kServedWithin. */
    bool otherCallerServedInTime() {
        const auto start = std::chrono::steady_clock::now();
        Peer other(mPath, {"ping", "-"});
        const int status = other.wait();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, kServedWithin);
        return status == 0 && took < kServedWithin;
    }

    int runPing() {
        Peer peer(mPath, {"ping", "-"});
        return peer.wait();
    }

    /* The number a peer printed after `word` ("refused 12"), or -1. */
    static int printedNumber(Peer& peer, const std::string& word) {
        std::string line;
        if (!peer.nextLine(&line) || line.rfind(word + " ", 0) != 0) return -1;
        return atoi(line.c_str() + word.size() + 1);
    }

    std::string mFolder;
    std::string mPath;
    sp<Guard> mGuard;
};

// ---- the pool's shares, in process ------------------------------------------------------

/* A gate that work of the pool waits at, counting who is inside. */
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::map<pid_t, int> inside;
    std::map<pid_t, int> most;
    std::vector<std::string> order;  // names of the work, as it began

    std::function<void()> work(pid_t pid, const std::string& name) {
        return [this, pid, name] {
            std::unique_lock<std::mutex> held(lock);
            order.push_back(name);
            most[pid] = std::max(most[pid], ++inside[pid]);
            changed.notify_all();
            changed.wait(held, [&] { return open; });
            --inside[pid];
            changed.notify_all();
        };
    }
    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, done);
    }
    void letGo() {
        std::lock_guard<std::mutex> held(lock);
        open = true;
        changed.notify_all();
    }
};

ThreadPool::Key keyOf(pid_t pid, uid_t uid) {
    ThreadPool::Key key;
    key.pid = pid;
    key.uid = uid;
    key.capUid = PeerAccounts::capsUid(uid);
    return key;
}

TEST(ThreadPoolShareTest, APeerAtItsShareWaitsWhileOtherPeersAndKeylessWorkRun) {
    ThreadPool& pool = ThreadPool::instance();
    const size_t share = pool.pidShare();
    Gate gate;
    constexpr pid_t kGreedy = 900001;
    for (int i = 0; i < 16; ++i) pool.post(keyOf(kGreedy, 0), gate.work(kGreedy, "greedy"));
    EXPECT_TRUE(gate.waitUntil([&] { return gate.inside[kGreedy] == static_cast<int>(share); }));
    // Another peer's work, and work of nobody (a death notice), run while it waits.
    std::atomic<int> ran{0};
    pool.post(keyOf(900002, 0), [&] { ++ran; });
    pool.post([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
    {
        std::lock_guard<std::mutex> held(gate.lock);
        EXPECT_EQ(gate.most[kGreedy], static_cast<int>(share));
    }
    gate.letGo();
    pool.quiesce();
    std::lock_guard<std::mutex> held(gate.lock);
    EXPECT_EQ(gate.order.size(), 16u);
    EXPECT_EQ(gate.most[kGreedy], static_cast<int>(share));
}

TEST(ThreadPoolShareTest, ACappedUidHoldsItsShareAcrossItsProcessesRootAndOwnUidDoNot) {
    ThreadPool& pool = ThreadPool::instance();
    struct Case {
        const char* name;
        uid_t uid;
        size_t expected;  // most of the uid's work at once
    };
    const std::vector<Case> cases = {
            {"another user", kNobody, pool.uidShare()},
            {"root", 0, std::min(4 * pool.pidShare(), ThreadPool::kDefaultMaxThreads)},
            {"the process's own uid", geteuid(),
             std::min(4 * pool.pidShare(), ThreadPool::kDefaultMaxThreads)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        for (pid_t pid = 910001; pid <= 910004; ++pid) {
            for (int i = 0; i < 8; ++i) {
                pool.post(keyOf(pid, c.uid), [&, inner = gate.work(pid, "w")] {
                    int now = ++inside;
                    int seen = most;
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    inner();
                    --inside;
                });
            }
        }
        EXPECT_TRUE(eventually([&] { return most == static_cast<int>(c.expected); }));
        // Each peer still takes turns: others are served meanwhile.
        std::atomic<bool> served{false};
        pool.post(keyOf(920000, 1234), [&] { served = true; });
        EXPECT_TRUE(eventually([&] { return served.load(); }));
        EXPECT_EQ(most, static_cast<int>(c.expected));
        gate.letGo();
        pool.quiesce();
        EXPECT_EQ(gate.order.size(), 32u);
    }
}

TEST(ThreadPoolShareTest, PeersWithWorkWaitingTakeTurns) {
    ThreadPool& pool = ThreadPool::instance();
    pool.setMaxThreads(1);
    Gate first;
    // The one thread is held by keyless work while three peers queue theirs.
    pool.post(first.work(0, "hold"));
    EXPECT_TRUE(first.waitUntil([&] { return first.order.size() == 1; }));
    std::mutex lock;
    std::vector<std::string> order;
    for (const char* peer : {"a", "b", "c"}) {
        const pid_t pid = 930000 + peer[0];
        for (int i = 1; i <= 3; ++i) {
            const std::string name = peer + std::to_string(i);
            pool.post(keyOf(pid, 0), [&, name] {
                std::lock_guard<std::mutex> held(lock);
                order.push_back(name);
            });
        }
    }
    first.letGo();
    pool.quiesce();
    pool.setMaxThreads(ThreadPool::kDefaultMaxThreads);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3",
                                               "c3"}));
}

TEST(ThreadPoolShareTest, ASendersBurstToOneObjectRunsInARowThenGivesOthersTheirTurn) {
    ThreadPool& pool = ThreadPool::instance();
    pool.setMaxThreads(1);
    Gate first;
    pool.post(first.work(0, "hold"));
    EXPECT_TRUE(first.waitUntil([&] { return first.order.size() == 1; }));
    // While the one thread is held, a sender queues a long burst for one object and another
    // peer queues one piece of work.
    constexpr size_t kBurst = 2 * OneWayLanes::kBatch + 8;
    constexpr pid_t kSender = 940001;
    constexpr pid_t kOther = 940002;
    std::mutex lock;
    std::vector<std::string> order;
    const int object = 0;
    for (size_t i = 0; i < kBurst; ++i) {
        OneWayLanes::instance().post(&object, keyOf(kSender, 0), [&] {
            std::lock_guard<std::mutex> held(lock);
            order.push_back("burst");
        });
    }
    pool.post(keyOf(kOther, 0), [&] {
        std::lock_guard<std::mutex> held(lock);
        order.push_back("other");
    });
    first.letGo();
    pool.quiesce();
    pool.setMaxThreads(ThreadPool::kDefaultMaxThreads);
    // The burst's calls follow each other on the thread that holds the sender's place, up
    // to a batch; then the sender takes its turn with the other peer again.
    ASSERT_EQ(order.size(), kBurst + 1);
    const size_t other = std::find(order.begin(), order.end(), "other") - order.begin();
    EXPECT_EQ(other, OneWayLanes::kBatch);
}

// ---- threads ---------------------------------------------------------------------------

TEST_F(HostilePeerTest, APeersBlockedCallsHoldOnlyItsShareOfThePool) {
    // Sixteen calls per process that wait in the guard, as many as the pool has threads:
    // one process gets its share, the processes of an unprivileged uid together the uid's
    // share, root's processes each their own. Another caller is served meanwhile; once the
    // guard lets go, every call completes.
    ThreadPool& pool = ThreadPool::instance();
    struct Case {
        const char* name;
        const char* uid;
        int processes;
        size_t most;  // calls inside at once, in all
    };
    const std::vector<Case> cases = {
            {"one process of uid 65534", "65534", 1, pool.pidShare()},
            {"four processes of uid 65534", "65534", 4, pool.uidShare()},
            {"four processes of root", "-", 4, 4 * pool.pidShare()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mGuard = new Guard();
        ASSERT_EQ(defaultServiceManager()->addService(String16(kGuardName), mGuard), NO_ERROR);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < c.processes; ++i) {
            peers.push_back(std::make_unique<Peer>(
                    mPath, std::vector<std::string>{"wait-calls", c.uid, "16", "0"}));
        }
        ASSERT_TRUE(mGuard->waitUntil(
                [&] { return mGuard->mInside == static_cast<int>(c.most); }));
        EXPECT_TRUE(otherCallerServedInTime());
        {
            std::lock_guard<std::mutex> lock(mGuard->mLock);
            EXPECT_EQ(mGuard->mInside, static_cast<int>(c.most));
            for (const auto& peer : peers) {
                EXPECT_LE(mGuard->mMostOf[peer->pid()], static_cast<int>(pool.pidShare()));
            }
        }
        mGuard->open();
        for (const auto& peer : peers) {
            std::string line;
            EXPECT_TRUE(peer->nextLine(&line));
            EXPECT_EQ(line, "refused 0");
            EXPECT_EQ(peer->wait(), 0);
        }
        std::lock_guard<std::mutex> lock(mGuard->mLock);
        for (const auto& peer : peers) EXPECT_EQ(mGuard->mEnteredBy[peer->pid()], 16);
    }
}

// ---- memory and descriptors ------------------------------------------------------------

TEST_F(HostilePeerTest, CallsPastAPeersPendingBytesAreRefusedAndMemoryStaysBounded) {
    // Uid 65534 sends 64 calls of the largest payload on each of four connections (256 MiB
    // in all) to the guard, which holds them: one fits what its process may have pending,
    // every other is answered FAILED_TRANSACTION unread. Resident memory stays within a
    // margin meanwhile, others are served, and once it is dead and the guard lets go nothing
    // is pending for it any more.
    constexpr int kConnections = 4;
    constexpr int kCalls = 64;
    constexpr size_t kMargin = 64u << 20;
    const size_t before = residentBytes();
    StderrCapture capture;
    Peer flood(mPath, {"flood", "65534", "bytes", std::to_string(kConnections),
                       std::to_string(kCalls)});
    EXPECT_EQ(printedNumber(flood, "refused"), kConnections * kCalls - 1);
    const size_t during = residentBytes();
    EXPECT_LT(during, before + kMargin) << "before " << before << ", during " << during;
    EXPECT_TRUE(mGuard->waitUntil([&] { return mGuard->mInside == 1; }));
    EXPECT_LE(PeerAccounts::instance().ofPid(flood.pid()).bytes, PeerAccounts::kBytesPerPid);
    EXPECT_TRUE(otherCallerServedInTime());

    flood.signal(SIGKILL);
    EXPECT_EQ(flood.wait(), -1);
    mGuard->open();
    EXPECT_TRUE(eventually([&] {
        return PeerAccounts::instance().ofPid(flood.pid()).bytes == 0 &&
               PeerAccounts::instance().ofUid(kNobody).bytes == 0;
    }));
    const size_t after = residentBytes();
    EXPECT_LT(after, before + kMargin) << "before " << before << ", after " << after;
    EXPECT_EQ(countOf(capture.stop(), "has the bytes its process may have pending in use"), 1u);
}

TEST_F(HostilePeerTest, ProcessesOfAnUnprivilegedUidShareTheUidsPendingBytes) {
    // Nine processes each send one call of nearly the largest payload, which the guard
    // holds: each fits its own process's cap, but the processes of uid 65534 together fit
    // eight such calls, so one is refused; root's processes are not counted together.
    constexpr int kProcesses = 9;
    constexpr size_t kPayload = wire::kMaxPayload - 64;
    const size_t charge = PeerAccounts::chargeOf(wire::kHeaderSize + kPayload);
    struct Case {
        const char* name;
        const char* uid;
        int refused;
    };
    for (const Case& c : {Case{"uid 65534", "65534", 1}, Case{"root", "-", 0}}) {
        SCOPED_TRACE(c.name);
        mGuard = new Guard();
        ASSERT_EQ(defaultServiceManager()->addService(String16(kGuardName), mGuard), NO_ERROR);
        StderrCapture capture;
        std::vector<std::unique_ptr<Peer>> peers;
        // All have asked for the guard before any call waits in it: the uid's share of
        // threads would hold back the asking of the late ones.
        for (int i = 0; i < kProcesses; ++i) {
            peers.push_back(std::make_unique<Peer>(
                    mPath, std::vector<std::string>{"wait-calls", c.uid, "1",
                                                    std::to_string(kPayload), "1"}));
        }
        for (const auto& peer : peers) ASSERT_TRUE(peer->waitForLine("ready"));
        for (const auto& peer : peers) peer->signal(SIGUSR1);
        const auto pending = [&] {
            size_t bytes = 0;
            for (const auto& peer : peers) {
                bytes += PeerAccounts::instance().ofPid(peer->pid()).bytes;
            }
            return bytes;
        };
        // Every call is in, or was refused (and the refusal logged).
        const std::string line = "has the bytes its uid may have pending in use";
        ASSERT_TRUE(eventually([&] {
            return pending() == (kProcesses - c.refused) * charge &&
                   countOf(capture.text(), line) == static_cast<size_t>(c.refused);
        })) << "pending " << pending() << " of " << (kProcesses - c.refused) * charge << "\n"
            << capture.text();
        EXPECT_LE(PeerAccounts::instance().ofUid(kNobody).bytes, PeerAccounts::kBytesPerUid);
        mGuard->open();
        int refused = 0;
        for (const auto& peer : peers) {
            refused += printedNumber(*peer, "refused");
            EXPECT_EQ(peer->wait(), 0);
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(countOf(capture.stop(), line), static_cast<size_t>(c.refused));
    }
}

TEST_F(HostilePeerTest, DescriptorsHeldForAPeerStayCappedAndComeBackWhenItLeaves) {
    // Uid 65534 sends 32 calls of sixteen descriptors on each of four connections: four
    // calls' worth are held (three inside the guard, one waiting for a thread), every other
    // call is refused and its descriptors closed. Once it is dead its waiting call is
    // dropped, and once the guard lets go every descriptor is back.
    constexpr int kConnections = 4;
    constexpr int kCalls = 32;
    const size_t held = PeerAccounts::kFdsPerPid / wire::kMaxFds;  // calls
    ASSERT_EQ(runPing(), 0);  // every lazily made descriptor exists
    ASSERT_TRUE(eventually([] { return SocketTransport::connectionCount() == 0; }));
    StderrCapture capture;  // its descriptors are counted in `before`
    const size_t before = openFdCount();
    auto flood = std::make_unique<Peer>(
            mPath, std::vector<std::string>{"flood", "65534", "fds", std::to_string(kConnections),
                                            std::to_string(kCalls)});
    const pid_t pid = flood->pid();
    EXPECT_EQ(printedNumber(*flood, "refused"), kConnections * kCalls - static_cast<int>(held));
    // Its sockets, what it may have pending, and one frame being read on each connection.
    const size_t bound = before + kConnections + PeerAccounts::kFdsPerPid +
                         kConnections * wire::kMaxFds;
    EXPECT_LE(openFdCount(), bound);
    EXPECT_TRUE(otherCallerServedInTime());
    EXPECT_EQ(PeerAccounts::instance().ofPid(pid).fds, PeerAccounts::kFdsPerPid);

    flood->signal(SIGKILL);
    EXPECT_EQ(flood->wait(), -1);
    flood.reset();  // and its output pipe
    // The call that waited for a thread goes with it; those inside the guard hold theirs.
    const size_t inside = ThreadPool::instance().pidShare();
    EXPECT_TRUE(eventually([&] {
        return PeerAccounts::instance().ofPid(pid).fds == inside * wire::kMaxFds;
    }));
    mGuard->open();
    EXPECT_TRUE(eventually([&] {
        return SocketTransport::connectionCount() == 0 && openFdCount() == before &&
               PeerAccounts::instance().ofPid(pid).fds == 0;
    })) << "before " << before << ", now " << openFdCount() << ":" << openFdNames();
    {
        std::lock_guard<std::mutex> lock(mGuard->mLock);
        EXPECT_EQ(mGuard->mEnteredBy[pid], static_cast<int>(inside));
    }
    EXPECT_EQ(countOf(capture.stop(), "has the descriptors its process may have pending in use"),
              1u);
}

TEST_F(HostilePeerTest, ADeadPeersQueuedCallsAreDroppedNotServed) {
    // Ten calls that wait in the guard: the pid's share is inside, the rest wait for a
    // thread. Once the peer is killed the waiting ones are freed at once (what it has
    // pending falls to what is inside) and never served, also after the guard lets go.
    constexpr int kCalls = 10;
    const size_t share = ThreadPool::instance().pidShare();
    const size_t charge = PeerAccounts::chargeOf(wire::kHeaderSize);
    Peer peer(mPath, {"wait-calls", "65534", std::to_string(kCalls), "0"});
    ASSERT_TRUE(mGuard->waitUntil([&] { return mGuard->mInside == static_cast<int>(share); }));
    ASSERT_TRUE(eventually([&] {
        return PeerAccounts::instance().ofPid(peer.pid()).bytes == kCalls * charge;
    }));
    peer.signal(SIGKILL);
    EXPECT_EQ(peer.wait(), -1);
    EXPECT_TRUE(eventually([&] {
        return PeerAccounts::instance().ofPid(peer.pid()).bytes == share * charge;
    })) << PeerAccounts::instance().ofPid(peer.pid()).bytes;
    mGuard->open();
    EXPECT_TRUE(eventually([&] {
        return PeerAccounts::instance().ofPid(peer.pid()).bytes == 0 &&
               SocketTransport::connectionCount() == 0;
    }));
    // The pool has served everything the dead peer left (its death work went through).
    ThreadPool::instance().quiesce();
    std::lock_guard<std::mutex> lock(mGuard->mLock);
    EXPECT_EQ(mGuard->mEnteredBy[peer.pid()], static_cast<int>(share));
}

TEST_F(HostilePeerTest, OneWayCallsPastAPeersPendingBytesAreDroppedWithOneLine) {
    // While the largest call of a peer waits in the guard, its one-way calls do not fit what
    // it may have pending: each is dropped (the sender's budget is given back, so it goes on
    // sending), with one log line for them all. Once the call returns, one-way calls are
    // served again.
    constexpr int kCount = 500;
    StderrCapture capture;
    Peer peer(mPath, {"drop-oneway", "65534", std::to_string(kCount)});
    ASSERT_TRUE(peer.waitForLine("sent"));
    EXPECT_EQ(mGuard->orderedCount(), 0u);
    mGuard->open();
    EXPECT_EQ(peer.wait(), 0);
    {
        std::lock_guard<std::mutex> lock(mGuard->mLock);
        EXPECT_EQ(mGuard->mOrdered[peer.pid()], std::vector<int32_t>{kCount});
    }
    EXPECT_EQ(countOf(capture.stop(), "has the bytes its process may have pending in use"), 1u);
}

TEST_F(HostilePeerTest, OneWayCallsOfASenderThatOutrunsTheObjectWaitRatherThanDrop) {
    // A sender of thousands of small one-way calls to a slow object meets its own one-way
    // budget (FAILED_TRANSACTION, which it waits out) before it meets what it may have
    // pending here: none of its calls is dropped, none is refused with a line.
    constexpr int kCount = 3000;
    StderrCapture capture;
    Peer sender(mPath, {"ordered", "65534", std::to_string(kCount), "7"});
    EXPECT_EQ(sender.wait(), 0);
    ASSERT_TRUE(eventually([&] { return mGuard->orderedCount() == kCount; }))
            << mGuard->orderedCount();
    {
        std::lock_guard<std::mutex> lock(mGuard->mLock);
        const std::vector<int32_t>& got = mGuard->mOrdered[sender.pid()];
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
    }
    EXPECT_EQ(countOf(capture.stop(), "may have pending in use"), 0u);
}

// ---- one-way order ---------------------------------------------------------------------

TEST_F(HostilePeerTest, OneWayCallsToOneObjectRunOneAtATimeInOrderAcrossSenders) {
    // Two processes send one-way calls to the guard at once, each staying inside a seeded
    // while, with seeded pauses between: binder delivers one-way calls to one object one at
    // a time in arrival order, whoever sent them. None may overlap another; each sender's
    // arrive in its own order.
    constexpr int kCount = 200;
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        mGuard = new Guard();
        ASSERT_EQ(defaultServiceManager()->addService(String16(kGuardName), mGuard), NO_ERROR);
        Peer first(mPath, {"ordered", "-", std::to_string(kCount), seed});
        Peer second(mPath, {"ordered", "65534", std::to_string(kCount), seed});
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(second.wait(), 0);
        ASSERT_TRUE(eventually([&] { return mGuard->orderedCount() == 2 * kCount; }));
        std::lock_guard<std::mutex> lock(mGuard->mLock);
        EXPECT_EQ(mGuard->mOverlaps, 0);
        for (pid_t pid : {first.pid(), second.pid()}) {
            const std::vector<int32_t>& got = mGuard->mOrdered[pid];
            ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
            for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i) << "pid " << pid;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace android
