#define LOG_TAG "HostBinder"

#include "ThreadPool.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <log/log.h>

namespace android {

namespace {

/* How many pieces of pool work this thread is inside (more than one when work quiesces the
 * pool and runs queued work itself). */
thread_local size_t tRunningHere = 0;

}  // namespace

ThreadPool& ThreadPool::instance() {
    static ThreadPool* const sPool = new ThreadPool();
    return *sPool;
}

void ThreadPool::post(std::function<void()> work) {
    Mutex::Autolock lock(mLock);
    enqueueLocked(Job{std::move(work), Key(), false});
}

void ThreadPool::post(const Key& key, std::function<void()> work) {
    Mutex::Autolock lock(mLock);
    enqueueLocked(Job{std::move(work), key, true});
}

void ThreadPool::enqueueLocked(Job job) {
    if (!job.keyed) {
        mFree.push_back(std::move(job));
    } else {
        PidQueue& queue = mPeers[job.key.pid];
        if (queue.jobs.empty()) mTurns.push_back(job.key.pid);
        queue.jobs.push_back(std::move(job));
    }
    ++mQueued;
    if (needsThreadLocked()) spawnLocked(false);
    mChanged.signal();
}

bool ThreadPool::beginHere(const Key& key) {
    Mutex::Autolock lock(mLock);
    if (!roomHereLocked()) return false;
    const auto queue = mPeers.find(key.pid);
    if (!withinShareLocked(key, queue != mPeers.end() ? queue->second.running : 0)) return false;
    countBeganLocked(key);
    beganHereLocked();
    return true;
}

bool ThreadPool::beginHere() {
    Mutex::Autolock lock(mLock);
    if (!roomHereLocked()) return false;
    beganHereLocked();
    return true;
}

void ThreadPool::endHere() {
    Mutex::Autolock lock(mLock);
    endedHereLocked();
}

void ThreadPool::endHere(const Key& key) {
    Mutex::Autolock lock(mLock);
    endedHereLocked();
    countEndedLocked(key);
}

bool ThreadPool::roomHereLocked() const {
    // In the place of a started thread: the joined ones are not lent, and the started ones
    // busy and the work in place together stay within the maximum.
    return mMaxThreads > 0 && mStartedBusy + mHere < mMaxThreads && runnableLocked() == 0;
}

void ThreadPool::beganHereLocked() {
    ++mHere;
    ++mRunning;
    ++tRunningHere;
}

void ThreadPool::endedHereLocked() {
    --mHere;
    --mRunning;
    --tRunningHere;
    // A started thread may wait for the room this leaves, when work is waiting for it.
    if (runnableLocked() > 0) mChanged.signal();
    mQuiet.broadcast();
}

void ThreadPool::setMaxThreads(size_t maxThreads) {
    Mutex::Autolock lock(mLock);
    mMaxThreads = maxThreads;
    mChanged.broadcast();  // threads past a lowered maximum leave once idle
}

void ThreadPool::start() {
    Mutex::Autolock lock(mLock);
    if (!mMainStarted) spawnLocked(true);
}

void ThreadPool::join() {
    Mutex::Autolock lock(mLock);
    ++mJoined;
    serveLocked(true);
    --mJoined;
    mQuiet.broadcast();  // quiesce() may have to run what this thread leaves
}

void ThreadPool::leaveJoined() {
    Mutex::Autolock lock(mLock);
    ++mJoinGeneration;
    mChanged.broadcast();
}

void ThreadPool::quiesce() {
    Mutex::Autolock lock(mLock);
    for (;;) {
        const bool noThreadMayTake = mMaxThreads == 0 && mJoined == 0;
        if (mQueued > 0 && (tRunningHere > 0 || noThreadMayTake)) {
            runNextLocked(true);
            continue;
        }
        if (mQueued == 0 && mRunning == tRunningHere) return;
        // Queued work needs a thread: one that is idle takes it, or a new one.
        if (needsThreadLocked()) spawnLocked(false);
        mQuiet.wait(mLock);
    }
}

void ThreadPool::spawnLocked(bool main) {
    const size_t number = ++mThreadsNamed;
    try {
        // Detached: pool threads serve until the process ends, as on a device.
        std::thread([this, number, main] {
            char name[16];
            snprintf(name, sizeof(name), "binder:%d_%zu", static_cast<int>(getpid()), number);
            pthread_setname_np(pthread_self(), name);
            Mutex::Autolock lock(mLock);
            if (!main) {
                serveLocked(false);
                return;
            }
            ++mJoined;
            serveLocked(true);
            --mJoined;
            mMainStarted = false;  // let go with the joined threads: a later start() makes another
            mQuiet.broadcast();
        }).detach();
    } catch (const std::system_error& error) {
        // The work waits for a thread that is running or started later.
        ALOGE("cannot start binder thread %zu: %s", number, error.what());
        return;
    }
    if (main) {
        mMainStarted = true;
    } else {
        ++mSpawned;
    }
}

size_t ThreadPool::pidShare() const {
    Mutex::Autolock lock(mLock);
    return pidShareLocked();
}

size_t ThreadPool::uidShare() const {
    Mutex::Autolock lock(mLock);
    return uidShareLocked();
}

size_t ThreadPool::pidShareLocked() const {
    return std::max<size_t>(1, (mMaxThreads + mJoined) / 4);
}

size_t ThreadPool::uidShareLocked() const {
    return std::max<size_t>(1, (mMaxThreads + mJoined) / 2);
}

bool ThreadPool::withinShareLocked(const Key& key, size_t pidRunning) const {
    if (pidRunning >= pidShareLocked()) return false;
    if (!key.capUid) return true;
    const auto uid = mUidRunning.find(key.uid);
    return uid == mUidRunning.end() || uid->second < uidShareLocked();
}

size_t ThreadPool::runnableLocked() const {
    size_t runnable = mFree.size();
    if (mTurns.empty()) return runnable;
    const size_t pidShare = pidShareLocked();
    const size_t uidShare = uidShareLocked();
    std::map<uid_t, size_t> uidTaken;  // what the pids counted so far would run of their uid
    for (pid_t pid : mTurns) {
        const PidQueue& queue = mPeers.at(pid);
        size_t room = pidShare > queue.running ? pidShare - queue.running : 0;
        room = std::min(room, queue.jobs.size());
        const Key& key = queue.jobs.front().key;
        if (key.capUid && room > 0) {
            const auto running = mUidRunning.find(key.uid);
            size_t& taken = uidTaken[key.uid];
            const size_t used = taken + (running != mUidRunning.end() ? running->second : 0);
            room = std::min(room, uidShare > used ? uidShare - used : 0);
            taken += room;
        }
        runnable += room;
    }
    return runnable;
}

bool ThreadPool::needsThreadLocked() const {
    // A maximum of 0 starts none: the work waits for a joined thread, as on a device.
    return mSpawned < mMaxThreads && runnableLocked() > mIdle;
}

void ThreadPool::serveLocked(bool joined) {
    const uint64_t generation = mJoinGeneration;
    for (;;) {
        ++mIdle;
        // A started thread also waits while work served in place holds its room.
        while ((runnableLocked() == 0 || (!joined && mStartedBusy + mHere >= mMaxThreads)) &&
               !(joined && mJoinGeneration != generation) &&
               !(!joined && mSpawned > mMaxThreads)) {
            mChanged.wait(mLock);
        }
        --mIdle;
        if (!joined && mSpawned > mMaxThreads) {
            --mSpawned;
            mChanged.broadcast();  // the work it leaves may need another thread
            return;
        }
        if (runnableLocked() == 0) return;  // a joined thread let go
        if (!joined) ++mStartedBusy;
        runNextLocked(false);
        if (!joined) --mStartedBusy;
    }
}

bool ThreadPool::takeNextLocked(bool ignoreShares, Job* out) {
    if (!mFree.empty()) {
        *out = std::move(mFree.front());
        mFree.pop_front();
        --mQueued;
        return true;
    }
    for (auto turn = mTurns.begin(); turn != mTurns.end(); ++turn) {
        PidQueue& queue = mPeers.at(*turn);
        if (!ignoreShares && !withinShareLocked(queue.jobs.front().key, queue.running)) continue;
        const pid_t pid = *turn;
        mTurns.erase(turn);
        *out = std::move(queue.jobs.front());
        queue.jobs.pop_front();
        --mQueued;
        // Its next piece waits for the other pids' turns.
        if (!queue.jobs.empty()) mTurns.push_back(pid);
        countBeganLocked(out->key);
        return true;
    }
    return false;
}

void ThreadPool::runNextLocked(bool ignoreShares) {
    Job job;
    if (!takeNextLocked(ignoreShares, &job)) return;
    ++mRunning;
    ++tRunningHere;
    mLock.unlock();
    job.work();
    job.work = nullptr;  // whatever it holds is released outside the lock
    mLock.lock();
    --tRunningHere;
    --mRunning;
    if (job.keyed) countEndedLocked(job.key);
    mQuiet.broadcast();
}

void ThreadPool::countBeganLocked(const Key& key) {
    ++mPeers[key.pid].running;
    if (key.capUid) ++mUidRunning[key.uid];
}

void ThreadPool::countEndedLocked(const Key& key) {
    auto queue = mPeers.find(key.pid);
    if (--queue->second.running == 0 && queue->second.jobs.empty()) mPeers.erase(queue);
    if (key.capUid) {
        auto uid = mUidRunning.find(key.uid);
        if (--uid->second == 0) mUidRunning.erase(uid);
    }
    // Its share has room again: work of its pid or uid may be waiting for that.
    if (runnableLocked() > 0) mChanged.signal();
}

}  // namespace android
