/*
 * The process's binder thread pool for the socket transport (private to the library): the
 * threads that serve calls from peers, one-way calls and death notices.
 *
 * Threads are started on demand, as work arrives and no thread is idle, up to the maximum
 * (setThreadPoolMaxThreadCount; 15 by default, as on a device), besides the threads that
 * joined it (joinThreadPool) and the one startThreadPool starts, which serves as a joined
 * thread does (the device's main pool thread). A process that never calls startThreadPool
 * is served all the same: the first piece of work starts the first thread. A maximum of 0
 * starts none: work waits for a joined thread, as on a device. Lowering the maximum makes
 * started threads past it leave once idle.
 *
 * Shares: work posted with a Key is a peer's (its pid, and its uid). No pid has more than
 * pidShare() pieces of its work running at once, and no capped uid more than uidShare(), so
 * that one peer whose calls block cannot hold every thread: its further work waits its turn
 * while the other peers' work runs, taken from the peers in turn (round robin between the
 * pids with work waiting). Work without a key (death notices, releases) is never held back
 * and goes first: it must not wait behind a peer that is at its share.
 *
 * Lock: mLock guards everything below it; it is a leaf (no work runs and nothing else is
 * locked under it).
 */
#ifndef HOST_BINDER_THREAD_POOL_H
#define HOST_BINDER_THREAD_POOL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>

#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

class ThreadPool {
public:
    static constexpr size_t kDefaultMaxThreads = 15;

    /* The peer a piece of work serves. */
    struct Key {
        pid_t pid = 0;
        uid_t uid = 0;
        bool capUid = false;  // the uid's share applies (not to the process's own uid, root)
    };

    /* The process's pool; never destroyed (its threads may outlive main). */
    static ThreadPool& instance();

    /* Work of nobody in particular: never held back by a share. */
    void post(std::function<void()> work);
    /* A peer's work: runs when its pid (and its uid) is below its share. */
    void post(const Key& key, std::function<void()> work);
    /* Work that the calling thread (not one of the pool's) runs at once in place of a pool
     * thread, as the driver hands a call straight to the thread that waits for it: admitted
     * when nothing queued is waiting to go first, the peer is within its shares and the pool
     * has room for one more running piece (never with a maximum of 0, where only joined
     * threads serve). It counts as running work of `key` (the shares, quiesce()) until
     * endHere(). False: post it instead. */
    bool beginHere(const Key& key);
    void endHere(const Key& key);
    /* The same for work of nobody in particular (a release), which no share holds back. */
    bool beginHere();
    void endHere();
    void setMaxThreads(size_t maxThreads);
    /* Starts the main pool thread now, once (startThreadPool); it serves as a joined thread,
     * outside the maximum. */
    void start();
    /* The calling thread serves the pool until leaveJoined() (joinThreadPool). */
    void join();
    /* Makes every joined thread return from join() once idle; later joins wait again. */
    void leaveJoined();
    /* Returns once no work is queued and no thread but the caller runs any: work that
     * comes in meanwhile is waited for too. A pool thread that calls it from inside its
     * work runs queued work itself while it waits, so that a pool of one cannot stall on
     * it (shares do not hold that back: it is the way out). Work that no thread may ever
     * take (a maximum of 0 and no joined thread) is run by the caller: shutting down must
     * not leave it for a thread that joins later. The caller makes sure nothing posts any
     * more, or this may wait long. */
    void quiesce();

    /* The most pieces of one pid's work that run at once: a quarter of the threads the pool
     * may have (at least one). */
    size_t pidShare() const;
    /* The same for a capped uid, across its processes: half of them (at least one). */
    size_t uidShare() const;

private:
    struct Job {
        std::function<void()> work;
        Key key;
        bool keyed = false;
    };
    /* The queued work of one pid, in the order it came. */
    struct PidQueue {
        std::deque<Job> jobs;
        size_t running = 0;
    };

    ThreadPool() = default;
    void enqueueLocked(Job job) REQUIRES(mLock);
    /* Starts a thread: one that counts against the maximum, or the main one. */
    void spawnLocked(bool main) REQUIRES(mLock);
    /* Whether queued work needs a thread started: more runnable work than idle threads, and
     * room. */
    bool needsThreadLocked() const REQUIRES(mLock);
    /* Queued pieces of work that a thread may take now (within their shares). */
    size_t runnableLocked() const REQUIRES(mLock);
    size_t pidShareLocked() const REQUIRES(mLock);
    size_t uidShareLocked() const REQUIRES(mLock);
    bool withinShareLocked(const Key& key, size_t pidRunning) const REQUIRES(mLock);
    /* Serves work; a joined thread returns when its generation is left. */
    void serveLocked(bool joined) REQUIRES(mLock);
    /* Takes the next piece of work in turn: keyless work first, then the next pid in turn
     * that is within its share (any, with `ignoreShares`). False when there is none. */
    bool takeNextLocked(bool ignoreShares, Job* out) REQUIRES(mLock);
    /* Takes the next piece of work and runs it on this thread, without the lock meanwhile. */
    void runNextLocked(bool ignoreShares) REQUIRES(mLock);
    /* Counts a piece of `key`'s work as begun, or as ended. */
    void countBeganLocked(const Key& key) REQUIRES(mLock);
    void countEndedLocked(const Key& key) REQUIRES(mLock);
    /* Whether work may run in place now (beginHere), and counting it. */
    bool roomHereLocked() const REQUIRES(mLock);
    void beganHereLocked() REQUIRES(mLock);
    void endedHereLocked() REQUIRES(mLock);

    mutable Mutex mLock;
    Condition mChanged;
    Condition mQuiet;  // quiesce() waits here: a piece of work ended
    // Work without a key, in order.
    std::deque<Job> mFree GUARDED_BY(mLock);
    // Each peer's work, by pid; a pid stays while it has work queued or running.
    std::map<pid_t, PidQueue> mPeers GUARDED_BY(mLock);
    // Pids with work queued, in the order they take their turns (each once).
    std::deque<pid_t> mTurns GUARDED_BY(mLock);
    // Work running now for each capped uid.
    std::map<uid_t, size_t> mUidRunning GUARDED_BY(mLock);
    size_t mQueued GUARDED_BY(mLock) = 0;  // in mFree and mPeers
    size_t mMaxThreads GUARDED_BY(mLock) = kDefaultMaxThreads;
    // Started threads that count against the maximum.
    size_t mSpawned GUARDED_BY(mLock) = 0;
    // Threads inside join(), the main one included.
    size_t mJoined GUARDED_BY(mLock) = 0;
    bool mMainStarted GUARDED_BY(mLock) = false;
    size_t mThreadsNamed GUARDED_BY(mLock) = 0;
    size_t mIdle GUARDED_BY(mLock) = 0;
    // Pieces of work running now, nested ones counted each.
    size_t mRunning GUARDED_BY(mLock) = 0;
    // Started threads inside a piece of work, and pieces run in place (beginHere) by
    // threads not the pool's: together at most the maximum.
    size_t mStartedBusy GUARDED_BY(mLock) = 0;
    size_t mHere GUARDED_BY(mLock) = 0;
    uint64_t mJoinGeneration GUARDED_BY(mLock) = 0;
};

}  // namespace android

#endif  // HOST_BINDER_THREAD_POOL_H
