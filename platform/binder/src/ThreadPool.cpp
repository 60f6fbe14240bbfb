#define LOG_TAG "HostBinder"

#include "ThreadPool.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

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
    mWork.push_back(std::move(work));
    if (needsThreadLocked()) spawnLocked(false);
    mChanged.signal();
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
        if (!mWork.empty() && (tRunningHere > 0 || noThreadMayTake)) {
            runFrontLocked();
            continue;
        }
        if (mWork.empty() && mRunning == tRunningHere) return;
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

bool ThreadPool::needsThreadLocked() const {
    // A maximum of 0 starts none: the work waits for a joined thread, as on a device.
    return mWork.size() > mIdle && mSpawned < mMaxThreads;
}

void ThreadPool::serveLocked(bool joined) {
    const uint64_t generation = mJoinGeneration;
    for (;;) {
        ++mIdle;
        while (mWork.empty() && !(joined && mJoinGeneration != generation) &&
               !(!joined && mSpawned > mMaxThreads)) {
            mChanged.wait(mLock);
        }
        --mIdle;
        if (!joined && mSpawned > mMaxThreads) {
            --mSpawned;
            mChanged.broadcast();  // the work it leaves may need another thread
            return;
        }
        if (mWork.empty()) return;  // a joined thread let go
        runFrontLocked();
    }
}

void ThreadPool::runFrontLocked() {
    std::function<void()> work = std::move(mWork.front());
    mWork.pop_front();
    ++mRunning;
    ++tRunningHere;
    mLock.unlock();
    work();
    work = nullptr;  // whatever it holds is released outside the lock
    mLock.lock();
    --tRunningHere;
    --mRunning;
    mQuiet.broadcast();
}

}  // namespace android
