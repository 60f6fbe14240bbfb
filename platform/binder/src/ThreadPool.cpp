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
    std::lock_guard<std::mutex> lock(mLock);
    mWork.push_back(std::move(work));
    if (mWork.size() > mIdle && mSpawned < limitLocked()) spawnLocked();
    mChanged.notify_one();
}

void ThreadPool::setMaxThreads(size_t maxThreads) {
    std::lock_guard<std::mutex> lock(mLock);
    mMaxThreads = maxThreads;
    mChanged.notify_all();  // threads past a lowered maximum leave once idle
}

void ThreadPool::start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSpawned == 0) spawnLocked();
}

void ThreadPool::join() {
    std::unique_lock<std::mutex> lock(mLock);
    serve(lock, true);
}

void ThreadPool::leaveJoined() {
    std::lock_guard<std::mutex> lock(mLock);
    ++mJoinGeneration;
    mChanged.notify_all();
}

void ThreadPool::quiesce() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (!mWork.empty() && tRunningHere > 0) {
            runFront(lock);
            continue;
        }
        if (mWork.empty() && mRunning == tRunningHere) return;
        // Queued work needs a thread: one that is idle takes it, or a new one.
        if (mWork.size() > mIdle && mSpawned < limitLocked()) spawnLocked();
        mQuiet.wait(lock);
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
            std::unique_lock<std::mutex> lock(mLock);
            serve(lock, false);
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

void ThreadPool::serve(std::unique_lock<std::mutex>& lock, bool joined) {
    const uint64_t generation = mJoinGeneration;
    for (;;) {
        ++mIdle;
        mChanged.wait(lock, [&] {
            return !mWork.empty() || (joined && mJoinGeneration != generation) ||
                   (!joined && mSpawned > limitLocked());
        });
        --mIdle;
        if (!joined && mSpawned > limitLocked()) {
            --mSpawned;
            mChanged.notify_all();  // the work it leaves may need another thread
            return;
        }
        if (mWork.empty()) return;  // a joined thread let go
        runFront(lock);
    }
}

void ThreadPool::runFront(std::unique_lock<std::mutex>& lock) {
    std::function<void()> work = std::move(mWork.front());
    mWork.pop_front();
    ++mRunning;
    ++tRunningHere;
    lock.unlock();
    work();
    work = nullptr;  // whatever it holds is released outside the lock
    lock.lock();
    --tRunningHere;
    --mRunning;
    mQuiet.notify_all();
}

}  // namespace android
