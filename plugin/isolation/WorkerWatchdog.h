/*
 * The deadlines of calls into worker processes: one thread for every worker of the process.
 *
 * A call is armed with its worker's pid, its name and its budget before it is sent and
 * disarmed when its answer is in. Past the budget the watchdog kills the worker (SIGKILL),
 * so the call comes back DEAD_OBJECT at once and the backend handles the loss as a crash,
 * naming the call and the deadline (Overrun). While the worker is calling back into the host
 * (an event, a JPEG request that runs other plug-ins and the encoder), the host is the one at
 * work: the worker's deadlines are paused for that time.
 */
#ifndef IMAGEEFFECT_WORKERWATCHDOG_H
#define IMAGEEFFECT_WORKERWATCHDOG_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <thread>

#include "EffectMutex.h"

namespace android {

class WorkerWatchdog {
public:
    /* What the watchdog did to a worker, for its backend to report. */
    struct Overrun {
        const char* call = nullptr;
        int64_t deadlineNs = 0;
    };
    /* One per worker: where the watchdog writes an overrun. The owner reads it after the
     * call it armed has come back. */
    struct Subject {
        /* The worker's pid while it runs, -1 once it is reaped (so a reused pid is never
         * killed). */
        std::atomic<pid_t> pid{-1};
        std::atomic<const char*> overrunCall{nullptr};
        std::atomic<int64_t> overrunDeadlineNs{0};
    };

    static WorkerWatchdog& instance();

    /* Arms a call; the id disarms it. */
    uint64_t arm(Subject* subject, const char* call, int64_t budgetNs) EXCLUDES(mLock);
    void disarm(uint64_t id) EXCLUDES(mLock);
    /* The subject's calls stop counting (nested: each pause has its resume) and go on
     * counting with the time paused added to their deadlines. */
    void pause(Subject* subject) EXCLUDES(mLock);
    void resume(Subject* subject) EXCLUDES(mLock);

    /* Armed calls; for tests. */
    size_t armedCount() EXCLUDES(mLock);

private:
    WorkerWatchdog() = default;
    void run() EXCLUDES(mLock);
    void killOverdue_l(int64_t now) REQUIRES(mLock);
    int64_t nextDeadline_l() const REQUIRES(mLock);

    struct Armed {
        Subject* subject;
        const char* call;
        int64_t budgetNs;
        int64_t deadlineNs;
    };
    struct Paused {
        int depth = 0;
        int64_t sinceNs = 0;
    };

    /* mLock guards everything below; a leaf: nothing is called under it but kill(2). */
    EffectMutex mLock;
    EffectCondition mChanged;
    std::map<uint64_t, Armed> mArmed GUARDED_BY(mLock);
    std::map<Subject*, Paused> mPaused GUARDED_BY(mLock);
    uint64_t mNextId GUARDED_BY(mLock) = 1;
    bool mRunning GUARDED_BY(mLock) = false;
    /* When the thread wakes next on its own; 0 before its first wait, when it has yet to look
     * at the armed calls anyway. */
    int64_t mWakeAtNs GUARDED_BY(mLock) = 0;
};

/* Arms a call for a scope. */
class WatchdogTicket {
public:
    WatchdogTicket(WorkerWatchdog::Subject* subject, const char* call, int64_t budgetNs)
        : mId(WorkerWatchdog::instance().arm(subject, call, budgetNs)) {}
    ~WatchdogTicket() { WorkerWatchdog::instance().disarm(mId); }
    WatchdogTicket(const WatchdogTicket&) = delete;
    WatchdogTicket& operator=(const WatchdogTicket&) = delete;

private:
    const uint64_t mId;
};

}  // namespace android

#endif  // IMAGEEFFECT_WORKERWATCHDOG_H
