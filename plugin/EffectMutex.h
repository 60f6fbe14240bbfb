/*
 * The service's mutex: a POSIX mutex with default attributes (not recursive), as the
 * platform's code keeps them, and the plug-in objects' one-word lock of the same kind
 * (EffectWordMutex), both annotated for clang's thread-safety analysis so the compiler checks
 * what each lock guards and who must hold it. The
 * annotation macros are the platform's own (<utils/Mutex.h>), which expand to nothing on
 * compilers without the analysis, so the same sources build with g++ and on a device.
 */
#ifndef IMAGEEFFECT_EFFECTMUTEX_H
#define IMAGEEFFECT_EFFECTMUTEX_H

#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <utils/Mutex.h>

#include "SchedulePoint.h"

namespace android {

class CAPABILITY("mutex") EffectMutex {
public:
    EffectMutex() { pthread_mutex_init(&mMutex, nullptr); }
    ~EffectMutex() { pthread_mutex_destroy(&mMutex); }
    EffectMutex(const EffectMutex&) = delete;
    EffectMutex& operator=(const EffectMutex&) = delete;

    void lock() ACQUIRE() {
        IE_SCHEDULE_POINT();
        pthread_mutex_lock(&mMutex);
        IE_SCHEDULE_POINT();
    }
    void unlock() RELEASE() {
        pthread_mutex_unlock(&mMutex);
        IE_SCHEDULE_POINT();
    }
    bool tryLock() TRY_ACQUIRE(true) {
        IE_SCHEDULE_POINT();
        return pthread_mutex_trylock(&mMutex) == 0;
    }
    /* Waits at most timeoutNs for the lock. */
    bool tryLockFor(int64_t timeoutNs) TRY_ACQUIRE(true) {
        IE_SCHEDULE_POINT();
        // The realtime clock, as pthread_mutex_timedlock wants on every libc; a clock step
        // can only stretch or shorten this one wait.
        const timespec deadline = deadlineAfter(CLOCK_REALTIME, timeoutNs);
        return pthread_mutex_timedlock(&mMutex, &deadline) == 0;
    }

    /* Holds the mutex for a scope. */
    class SCOPED_CAPABILITY Autolock {
    public:
        explicit Autolock(EffectMutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
        ~Autolock() RELEASE() { mMutex.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

    private:
        EffectMutex& mMutex;
    };

private:
    friend class EffectCondition;

    /* The time timeoutNs (not negative) from now on the given clock. */
    static timespec deadlineAfter(clockid_t clock, int64_t timeoutNs) {
        timespec deadline;
        clock_gettime(clock, &deadline);
        const int64_t ns = deadline.tv_nsec + timeoutNs;
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
        return deadline;
    }

    pthread_mutex_t mMutex;
};

/*
 * The same kind of lock in one 32-bit word: what a default POSIX mutex does on its fast path
 * (one atomic exchange to take it, one to release it, the kernel's futex only when a thread
 * must wait), without the other 36 bytes of a pthread_mutex_t, so that a lock can share one
 * cache line with what it guards. No recursion, no condition variable waits on it, no owner
 * check: a thread that unlocks it must hold it, as the analysis checks.
 *
 * The word: 0 free, 1 held, 2 held and some thread may be waiting (it then wakes one on
 * unlock).
 */
class CAPABILITY("mutex") EffectWordMutex {
public:
    EffectWordMutex() = default;
    EffectWordMutex(const EffectWordMutex&) = delete;
    EffectWordMutex& operator=(const EffectWordMutex&) = delete;

    void lock() ACQUIRE() {
        IE_SCHEDULE_POINT();
        uint32_t expected = kFree;
        if (!mWord.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            lockContended(-1);
        }
        IE_SCHEDULE_POINT();
    }
    void unlock() RELEASE() {
        if (mWord.exchange(kFree, std::memory_order_release) == kWaited) wakeOne();
        IE_SCHEDULE_POINT();
    }
    bool tryLock() TRY_ACQUIRE(true) {
        IE_SCHEDULE_POINT();
        uint32_t expected = kFree;
        return mWord.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    /* Waits at most timeoutNs (not negative) for the lock. */
    bool tryLockFor(int64_t timeoutNs) TRY_ACQUIRE(true) {
        IE_SCHEDULE_POINT();
        uint32_t expected = kFree;
        if (mWord.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
        return lockContended(timeoutNs);
    }

    /* Holds the lock for a scope. */
    class SCOPED_CAPABILITY Autolock {
    public:
        explicit Autolock(EffectWordMutex& mutex) ACQUIRE(mutex) : mMutex(mutex) {
            mMutex.lock();
        }
        ~Autolock() RELEASE() { mMutex.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

    private:
        EffectWordMutex& mMutex;
    };

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kWaited = 2;

    /* Takes the lock after the fast path failed, waiting at most timeoutNs (negative: without
     * a bound); false when the time ran out. A waiter marks the word waited before it sleeps,
     * and keeps it so when it takes the lock: it cannot know whether others still sleep. */
    __attribute__((noinline)) bool lockContended(int64_t timeoutNs) {
        const int64_t deadline = timeoutNs < 0 ? 0 : monotonicNs() + timeoutNs;
        while (mWord.exchange(kWaited, std::memory_order_acquire) != kFree) {
            timespec left{};
            if (timeoutNs >= 0) {
                const int64_t leftNs = deadline - monotonicNs();
                if (leftNs <= 0) return false;
                left.tv_sec = static_cast<time_t>(leftNs / 1000000000);
                left.tv_nsec = static_cast<long>(leftNs % 1000000000);
            }
            // Sleeps only while the word is still waited; a wake-up, an interruption or a
            // timeout all lead back to the exchange.
            syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, kWaited,
                    timeoutNs < 0 ? nullptr : &left, nullptr, 0);
        }
        return true;
    }
    __attribute__((noinline)) void wakeOne() {
        syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    uint32_t* futexWord() { return reinterpret_cast<uint32_t*>(&mWord); }
    static int64_t monotonicNs() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    std::atomic<uint32_t> mWord{kFree};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                          std::atomic<uint32_t>::is_always_lock_free,
                  "the futex is the atomic's own word");
};

/* A condition variable waited on with an EffectMutex held. */
class EffectCondition {
public:
    EffectCondition() {
        // Timed waits count on the monotonic clock, so a step of the wall clock neither cuts
        // a bound short nor stretches it.
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&mCondition, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~EffectCondition() { pthread_cond_destroy(&mCondition); }
    EffectCondition(const EffectCondition&) = delete;
    EffectCondition& operator=(const EffectCondition&) = delete;

    void wait(EffectMutex& mutex) REQUIRES(mutex) {
        pthread_cond_wait(&mCondition, &mutex.mMutex);
    }
    /* Waits at most timeoutNs; false when the time ran out. A wait may also end with nothing
     * signalled, so a caller waiting for a state looks at it again, with the time it has
     * left. */
    bool waitFor(EffectMutex& mutex, int64_t timeoutNs) REQUIRES(mutex) {
        if (timeoutNs <= 0) return false;
        const timespec deadline = EffectMutex::deadlineAfter(CLOCK_MONOTONIC, timeoutNs);
        return pthread_cond_timedwait(&mCondition, &mutex.mMutex, &deadline) == 0;
    }
    /* Wakes one waiter, for a condition that only one thread ever waits on. */
    void signal() { pthread_cond_signal(&mCondition); }
    void broadcast() { pthread_cond_broadcast(&mCondition); }

private:
    pthread_cond_t mCondition;
};

}  // namespace android

#endif  // IMAGEEFFECT_EFFECTMUTEX_H
