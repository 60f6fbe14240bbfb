/*
 * The one-word lock of the plug-in objects: mutual exclusion under contention (where waiters
 * sleep in the kernel), hand-over to a sleeping waiter, and the bounded waits the JPEG walk
 * relies on. Every wait here has a generous ceiling, so a lost wake-up fails instead of
 * hanging the suite.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "EffectMutex.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

constexpr auto kCeiling = std::chrono::seconds(20);
constexpr int64_t kMs = 1000 * 1000;

/* Holds the lock on a thread of its own until release() is called. */
class Holder {
public:
    explicit Holder(EffectWordMutex& mutex)
        : mThread([this, &mutex]() NO_THREAD_SAFETY_ANALYSIS {
              mutex.lock();
              mHeld.set_value();
              mRelease.get_future().wait();
              mutex.unlock();
          }) {
        mHeld.get_future().wait();
    }
    ~Holder() {
        release();
        mThread.join();
    }
    void release() {
        if (!mReleased.exchange(true)) mRelease.set_value();
    }

private:
    std::promise<void> mHeld;
    std::promise<void> mRelease;
    std::atomic<bool> mReleased{false};
    std::thread mThread;
};

// Four threads take turns on a plain counter; with waiters sleeping in the kernel the lock
// must still let one in at a time, and publish each holder's writes to the next (the thread
// sanitizer builds check the latter).
TEST(EffectWordMutexTest, OneHolderAtATimeUnderContention) {
    Watchdog watchdog(60);
    EffectWordMutex mutex;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&]() NO_THREAD_SAFETY_ANALYSIS {
            for (int i = 0; i < kRounds; ++i) {
                mutex.lock();
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++counter;
                // Now and then a holder stays long enough for the others to go to sleep.
                if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                inside.fetch_sub(1);
                mutex.unlock();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

// A waiter asleep in lock() gets the lock when the holder lets go.
TEST(EffectWordMutexTest, UnlockWakesASleepingWaiter) {
    Watchdog watchdog(60);
    EffectWordMutex mutex;
    auto holder = std::make_unique<Holder>(mutex);
    std::atomic<bool> got{false};
    auto waiter = std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
        mutex.lock();
        got.store(true);
        mutex.unlock();
    });
    // Long enough for the waiter to reach the kernel on any machine that is not stalled;
    // the outcome must be the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    holder->release();
    ASSERT_EQ(waiter.wait_for(kCeiling), std::future_status::ready);
    EXPECT_TRUE(got.load());
    holder.reset();
}

TEST(EffectWordMutexTest, TryLockFailsWhileHeldAndSucceedsWhenFree) NO_THREAD_SAFETY_ANALYSIS {
    Watchdog watchdog(60);
    EffectWordMutex mutex;
    {
        Holder holder(mutex);
        auto attempt = std::async(std::launch::async,
                                  [&]() NO_THREAD_SAFETY_ANALYSIS { return mutex.tryLock(); });
        ASSERT_EQ(attempt.wait_for(kCeiling), std::future_status::ready);
        EXPECT_FALSE(attempt.get());
    }
    ASSERT_TRUE(mutex.tryLock());
    mutex.unlock();
}

// The JPEG walk's bounded wait: it gives up after its time while the lock stays held, and
// not before.
TEST(EffectWordMutexTest, TimedLockGivesUpAfterItsTimeWhileHeld) {
    Watchdog watchdog(60);
    EffectWordMutex mutex;
    Holder holder(mutex);
    auto attempt = std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
        const auto start = std::chrono::steady_clock::now();
        const bool taken = mutex.tryLockFor(30 * kMs);
        if (taken) mutex.unlock();
        return std::make_pair(taken, std::chrono::steady_clock::now() - start);
    });
    ASSERT_EQ(attempt.wait_for(kCeiling), std::future_status::ready);
    const auto [taken, waited] = attempt.get();
    EXPECT_FALSE(taken);
    EXPECT_GE(waited, std::chrono::milliseconds(30));
}

// ... and takes the lock when it is let go of during the wait.
TEST(EffectWordMutexTest, TimedLockTakesTheLockReleasedDuringItsWait) {
    Watchdog watchdog(60);
    EffectWordMutex mutex;
    auto holder = std::make_unique<Holder>(mutex);
    auto attempt = std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
        const bool taken = mutex.tryLockFor(10 * 1000 * kMs);
        if (taken) mutex.unlock();
        return taken;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder->release();
    ASSERT_EQ(attempt.wait_for(kCeiling), std::future_status::ready);
    EXPECT_TRUE(attempt.get());
    holder.reset();
}

}  // namespace
