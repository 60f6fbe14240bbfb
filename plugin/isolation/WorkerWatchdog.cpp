#define LOG_TAG "ImageEffectClient"

#include "WorkerWatchdog.h"

#include <signal.h>
#include <time.h>

namespace android {

namespace {

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr int64_t kIdleWaitNs = 1000ll * 1000 * 1000;

}  // namespace

WorkerWatchdog& WorkerWatchdog::instance() {
    // Never destroyed: its thread may be waiting when the process exits.
    static WorkerWatchdog* const watchdog = new WorkerWatchdog();
    return *watchdog;
}

uint64_t WorkerWatchdog::arm(Subject* subject, const char* call, int64_t budgetNs) {
    EffectMutex::Autolock guard(mLock);
    if (!mRunning) {
        mRunning = true;
        std::thread([this] { run(); }).detach();
    }
    const uint64_t id = mNextId++;
    const int64_t deadlineNs = monotonicNs() + budgetNs;
    mArmed[id] = Armed{subject, call, budgetNs, deadlineNs};
    // The thread is woken only for a deadline before the one it sleeps until: a call per
    // packet then costs it no wake-up (and the caller no futex call).
    if (deadlineNs < mWakeAtNs) mChanged.broadcast();
    return id;
}

void WorkerWatchdog::disarm(uint64_t id) {
    EffectMutex::Autolock guard(mLock);
    mArmed.erase(id);
}

void WorkerWatchdog::pause(Subject* subject) {
    EffectMutex::Autolock guard(mLock);
    Paused& paused = mPaused[subject];
    if (paused.depth++ == 0) paused.sinceNs = monotonicNs();
}

void WorkerWatchdog::resume(Subject* subject) {
    EffectMutex::Autolock guard(mLock);
    auto it = mPaused.find(subject);
    if (it == mPaused.end()) return;
    if (--it->second.depth > 0) return;
    const int64_t pausedFor = monotonicNs() - it->second.sinceNs;
    mPaused.erase(it);
    for (auto& entry : mArmed) {
        if (entry.second.subject == subject) entry.second.deadlineNs += pausedFor;
    }
    // Deadlines that count again may be due before the thread's wake-up.
    mChanged.broadcast();
}

size_t WorkerWatchdog::armedCount() {
    EffectMutex::Autolock guard(mLock);
    return mArmed.size();
}

int64_t WorkerWatchdog::nextDeadline_l() const {
    int64_t next = monotonicNs() + kIdleWaitNs;
    for (const auto& entry : mArmed) {
        if (mPaused.count(entry.second.subject) != 0) continue;
        if (entry.second.deadlineNs < next) next = entry.second.deadlineNs;
    }
    return next;
}

void WorkerWatchdog::killOverdue_l(int64_t now) {
    for (auto it = mArmed.begin(); it != mArmed.end();) {
        const Armed& armed = it->second;
        if (armed.deadlineNs > now || mPaused.count(armed.subject) != 0) {
            ++it;
            continue;
        }
        // Written before the kill: the call that comes back DEAD_OBJECT reads it after.
        armed.subject->overrunDeadlineNs.store(armed.budgetNs, std::memory_order_relaxed);
        armed.subject->overrunCall.store(armed.call, std::memory_order_release);
        const pid_t pid = armed.subject->pid.load(std::memory_order_acquire);
        if (pid > 0) kill(pid, SIGKILL);
        it = mArmed.erase(it);
    }
}

void WorkerWatchdog::run() {
    EffectMutex::Autolock guard(mLock);
    for (;;) {
        const int64_t now = monotonicNs();
        killOverdue_l(now);
        mWakeAtNs = nextDeadline_l();
        mChanged.waitFor(mLock, mWakeAtNs - now);
    }
}

}  // namespace android
