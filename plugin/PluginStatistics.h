/*
 * What one plug-in did, for the dump's "--stats": counters and a coarse ProcessFrame time
 * histogram, plus the module call a thread is inside right now, for naming the plug-in that
 * holds up a stuck service.
 *
 * Cost: the packet walk pays for this on every packet and every plug-in, so nothing here
 * allocates or locks. A word that only one thread at a time may write (the holder of the
 * service's mServiceLock, or of the plug-in object's mLock) is bumped with a relaxed load and
 * store, no dearer than a plain increment; words any thread may bump use fetch_add. A clock
 * read costs about as much as the whole per-plug-in walk, so ProcessFrame is timed on one call
 * in kSampleEvery only. Everything is read without a lock.
 */
#ifndef IMAGEEFFECT_PLUGINSTATISTICS_H
#define IMAGEEFFECT_PLUGINSTATISTICS_H

#include <stdint.h>

#include <atomic>

namespace android {

/* The module calls made under the plug-in object's mLock, as the stuck-call report names them. */
enum class ModuleCall : uint32_t {
    None = 0,
    Open,
    Init,
    SetParameters,
    GetParameters,
    ProcessFrame,
    UnInit,
    Close,
};
const char* moduleCallName(ModuleCall call);

class PluginStatistics {
public:
    static constexpr uint32_t kSampleEvery = 128;
    /* Bucket 0 holds times below 1 µs, bucket i (i >= 1) times in [2^(i-1), 2^i) µs; the last
     * one everything longer. */
    static constexpr int kBuckets = 24;

    struct Snapshot {
        uint64_t offered = 0;
        uint64_t processed = 0;
        uint64_t stopped = 0;
        uint64_t jpegRequests = 0;
        uint64_t soundRequests = 0;
        uint64_t eventsRelayed = 0;
        uint64_t timedFrames = 0;
        uint64_t totalNs = 0;
        uint64_t maxNs = 0;
        uint64_t histogram[kBuckets] = {};
        /* Upper bound, in µs, of the bucket that holds the given fraction of timed frames. */
        uint64_t percentileUs(double fraction) const;
    };

    // Under mServiceLock (the packet walk).
    void offeredByDispatch_l() { bump(mOfferedByDispatch); }
    void walkStopped_l() { bump(mStopped); }
    // From any thread.
    void offeredByJpegWalk() { mOfferedByJpegWalk.fetch_add(1, std::memory_order_relaxed); }
    void jpegRequested() { mJpegRequests.fetch_add(1, std::memory_order_relaxed); }
    void soundRequested() { mSoundRequests.fetch_add(1, std::memory_order_relaxed); }
    void eventRelayed() { mEventsRelayed.fetch_add(1, std::memory_order_relaxed); }
    // Under the object's mLock: counts the call and tells whether to time it.
    bool frameStarting_l() {
        const uint64_t n = mProcessed.load(std::memory_order_relaxed) + 1;
        mProcessed.store(n, std::memory_order_relaxed);
        return n % kSampleEvery == 1;
    }
    void frameTimed_l(uint64_t ns);

    Snapshot snapshot() const;

    // The module call under mLock that a thread is inside, and since when (ns on the monotonic
    // clock, 0 when that call was not timed). Written by the mLock holder, read by the dump.
    void callStarting_l(ModuleCall call, int64_t sinceNs) {
        mCallSince.store(sinceNs, std::memory_order_relaxed);
        const uint64_t serial = (mCall.load(std::memory_order_relaxed) >> 8) + 1;
        mCall.store(serial << 8 | static_cast<uint64_t>(call), std::memory_order_release);
    }
    void callEnded_l() {
        const uint64_t word = mCall.load(std::memory_order_relaxed);
        mCall.store(word & ~uint64_t(0xff), std::memory_order_release);
    }
    /* The call word: a serial number above, the ModuleCall in the low byte. */
    uint64_t currentCall() const { return mCall.load(std::memory_order_acquire); }
    int64_t currentCallSince() const { return mCallSince.load(std::memory_order_relaxed); }
    static ModuleCall callOf(uint64_t word) { return static_cast<ModuleCall>(word & 0xff); }

private:
    static void bump(std::atomic<uint64_t>& word) {
        word.store(word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> mOfferedByDispatch{0};
    std::atomic<uint64_t> mOfferedByJpegWalk{0};
    std::atomic<uint64_t> mProcessed{0};
    std::atomic<uint64_t> mStopped{0};
    std::atomic<uint64_t> mJpegRequests{0};
    std::atomic<uint64_t> mSoundRequests{0};
    std::atomic<uint64_t> mEventsRelayed{0};
    std::atomic<uint64_t> mTimedFrames{0};
    std::atomic<uint64_t> mTotalNs{0};
    std::atomic<uint64_t> mMaxNs{0};
    std::atomic<uint64_t> mHistogram[kBuckets] = {};
    std::atomic<uint64_t> mCall{0};
    std::atomic<int64_t> mCallSince{0};
};

/* Monotonic time in ns. */
int64_t monotonicNowNs();

}  // namespace android

#endif  // IMAGEEFFECT_PLUGINSTATISTICS_H
