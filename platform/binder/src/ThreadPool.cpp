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
    mWork.push_back(std::move(work));
    if (mWork.size() > mIdle && mSpawned < limitLocked()) spawnLocked();
    mChanged.signal();
}

void ThreadPool::setMaxThreads(size_t maxThreads) {
    Mutex::Autolock lock(mLock);
    mMaxThreads = maxThreads;
    mChanged.broadcast();  // threads past a lowered maximum leave once idle
}

void ThreadPool::start() {
    Mutex::Autolock lock(mLock);
    if (mSpawned == 0) spawnLocked();
}

void ThreadPool::join() {
    Mutex::Autolock lock(mLock);
    serveLocked(true);
}

void ThreadPool::leaveJoined() {
    Mutex::Autolock lock(mLock);
    ++mJoinGeneration;
    mChanged.broadcast();
}

void ThreadPool::quiesce() {
    Mutex::Autolock lock(mLock);
    for (;;) {
        if (!mWork.empty() && tRunningHere > 0) {
            runFrontLocked();
            continue;
        }
        if (mWork.empty() && mRunning == tRunningHere) return;
        // Queued work needs a thread: one that is idle takes it, or a new one.
        if (mWork.size() > mIdle && mSpawned < limitLocked()) spawnLocked();
        mQuiet.wait(mLock);
    }
}

void ThreadPool::spawnLocked() {
    const size_t number = mSpawned + 1;
    try {
        // Detached: pool threads serve until the process ends, as on a device.
        std::thread([this, number] {
            char name[16];
            snprintf(name, sizeof(name), "binder:%d_%zu", static_cast<int>(getpid()), number);
            pthread_setname_np(pthread_self(), name);
            Mutex::Autolock lock(mLock);
            serveLocked(false);
        }).detach();
    } catch (const std::system_error& error) {
        // The work waits for a thread that is running or started later.
        ALOGE("cannot start binder thread %zu: %s", number, error.what());
        return;
    }
    mSpawned = number;
}

size_t ThreadPool::limitLocked() const {
    // At least one: a process that never joined a thread is served all the same.
    return std::max<size_t>(mMaxThreads, 1);
}

void ThreadPool::serveLocked(bool joined) {
    const uint64_t generation = mJoinGeneration;
    for (;;) {
        ++mIdle;
        while (mWork.empty() && !(joined && mJoinGeneration != generation) &&
               !(!joined && mSpawned > limitLocked())) {
            mChanged.wait(mLock);
        }
        --mIdle;
        if (!joined && mSpawned > limitLocked()) {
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
