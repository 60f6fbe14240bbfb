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
 * Lock: mLock guards everything below it; it is a leaf (no work runs and nothing else is
 * locked under it).
 */
#ifndef HOST_BINDER_THREAD_POOL_H
#define HOST_BINDER_THREAD_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>

#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

class ThreadPool {
public:
    static constexpr size_t kDefaultMaxThreads = 15;

    /* The process's pool; never destroyed (its threads may outlive main). */
    static ThreadPool& instance();

    void post(std::function<void()> work);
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
     * it. Work that no thread may ever take (a maximum of 0 and no joined thread) is run by
     * the caller: shutting down must not leave it for a thread that joins later. The caller
     * makes sure nothing posts any more, or this may wait long. */
    void quiesce();

private:
    ThreadPool() = default;
    /* Starts a thread: one that counts against the maximum, or the main one. */
    void spawnLocked(bool main) REQUIRES(mLock);
    /* Whether queued work needs a thread started: more work than idle threads, and room. */
    bool needsThreadLocked() const REQUIRES(mLock);
    /* Serves work; a joined thread returns when its generation is left. */
    void serveLocked(bool joined) REQUIRES(mLock);
    /* Runs the front of the queue on this thread, without the lock meanwhile. */
    void runFrontLocked() REQUIRES(mLock);

    mutable Mutex mLock;
    Condition mChanged;
    Condition mQuiet;  // quiesce() waits here: a piece of work ended
    std::deque<std::function<void()>> mWork GUARDED_BY(mLock);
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
    uint64_t mJoinGeneration GUARDED_BY(mLock) = 0;
};

}  // namespace android

#endif  // HOST_BINDER_THREAD_POOL_H
