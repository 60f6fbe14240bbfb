/*
 * What one plug-in did, for the dump's "--stats": counters and a coarse ProcessFrame time
 * histogram, plus the module call a thread is inside right now, for naming the plug-in that
 * holds up a stuck service.
 *
 * Cost: the packet walk pays for this on every packet and every plug-in, so nothing here
 * allocates or locks. A word that only one thread at a time may write (the holder of the
 * chain's mServiceLock, or of the module's mLock) is bumped with a relaxed load and
 * store, no dearer than a plain increment; words any thread may bump use fetch_add. The
 * single-writer operations take the writer's lock as an argument, so the compiler checks
 * that it is held. Counters are read one by one, so a snapshot may catch one bumped and a
 * related one not yet: differences of counters are taken so that they never go below 0. A clock
 * read costs about as much as the whole per-plug-in walk, so ProcessFrame is timed only on each
 * plug-in's first frame after a load and in about one packet walk in kSampleEvery (WalkSampler):
 * the walk decides once a packet, and the untimed walk's plug-ins pay for one count each.
 * Everything is read without a lock.
 */
#ifndef IMAGEEFFECT_PLUGINSTATISTICS_H
#define IMAGEEFFECT_PLUGINSTATISTICS_H

#include <stdint.h>

#include <atomic>

#include "EffectMutex.h"
#include "ThreadSanitizer.h"

namespace android {

/* The module calls, as the stuck-call report and the crash and hang lines name them; the
 * last two are made without the plug-in object's mLock. */
enum class ModuleCall : uint32_t {
    None = 0,
    Open,
    Init,
    SetParameters,
    GetParameters,
    ProcessFrame,
    UnInit,
    Close,
    GetCapability,
    PostData,
};
const char* moduleCallName(ModuleCall call);

/* What a packet walk records of each plug-in it hands the packet to. */
enum class WalkStatistics {
    Off,      // the statistics are switched off
    Counted,  // the frame is counted
    Timed,    // counted and timed
};

class PluginStatistics {
public:
    /* The mean gap, in packet walks, between timed walks. */
    static constexpr uint32_t kSampleEvery = 128;  // a power of two
    static_assert((kSampleEvery & (kSampleEvery - 1)) == 0, "gaps are drawn by a mask");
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
        /* The same fraction as a time, in µs: placed within its bucket in proportion to the
         * frames before it there (times spread evenly across a bucket), and no longer than
         * the longest time seen. */
        double percentileEstimateUs(double fraction) const;

    private:
        /* Where the given fraction (0 to 1) of timed frames falls: its bucket, the frames in
         * the buckets below it, and the number of frames that fraction is. False when no
         * frame was timed. */
        bool percentileBucket(double fraction, int* bucket, uint64_t* framesBelow,
                              double* wanted) const;
    };

    // Under the module's mLock, on every packet.
    void frameHanded([[maybe_unused]] const EffectWordMutex& objectLock) REQUIRES(objectLock) {
        bumpInPacketWalk(mFramesHanded);
    }
    // When the timed module call under mLock began (ns, monotonic); 0 while none is.
    void setCallSince(int64_t ns, [[maybe_unused]] const EffectWordMutex& objectLock) REQUIRES(objectLock) {
        mCallSince.store(ns, std::memory_order_relaxed);
    }
    void uninitialisedFrame([[maybe_unused]] const EffectWordMutex& objectLock) REQUIRES(objectLock) {
        bump(mUninitialisedFrames);
    }
    void frameTimed(uint64_t ns, [[maybe_unused]] const EffectWordMutex& objectLock) REQUIRES(objectLock);

    // Under the chain's mServiceLock (the packet walk). Offers the walk passes to
    // processData are known from the frames handed, so only the misses are counted here.
    void capabilityMiss([[maybe_unused]] const EffectMutex& serviceLock) REQUIRES(serviceLock) {
        bump(mCapabilityMisses);
    }
    void walkStopped([[maybe_unused]] const EffectMutex& serviceLock) REQUIRES(serviceLock) { bump(mStopped); }

    // From any thread.
    void offeredByJpegWalk() { mOfferedByJpegWalk.fetch_add(1, std::memory_order_relaxed); }
    // After the frame was handed (frameHanded), so that a snapshot, which reads this first,
    // sees at most as many as were handed.
    void handedByJpegWalk() { mHandedByJpegWalk.fetch_add(1, std::memory_order_release); }
    void jpegRequested() { mJpegRequests.fetch_add(1, std::memory_order_relaxed); }
    void soundRequested() { mSoundRequests.fetch_add(1, std::memory_order_relaxed); }
    void eventRelayed() { mEventsRelayed.fetch_add(1, std::memory_order_relaxed); }

    // Read by the dump without a lock.
    Snapshot snapshot() const;
    uint64_t framesHanded() const { return mFramesHanded.load(std::memory_order_relaxed); }
    int64_t callSince() const { return mCallSince.load(std::memory_order_relaxed); }

private:
    static void bump(std::atomic<uint64_t>& word) {
        word.store(word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    /* bump, as the packet walk makes it for every plug-in. GCC does not fold a relaxed load
     * and store of one word into one add to memory, as clang does: on x86-64 the add is
     * written out, the same single-writer bump (an aligned 8-byte store there is atomic, so
     * a reader sees the count before or after it). The race detector sees the portable form. */
    static void bumpInPacketWalk(std::atomic<uint64_t>& word) {
#if defined(__x86_64__) && !defined(IMAGEEFFECT_TSAN)
        static_assert(sizeof(word) == sizeof(uint64_t) && alignof(std::atomic<uint64_t>) == 8,
                      "the add writes the word in place");
        asm("addq $1, %0" : "+m"(*reinterpret_cast<uint64_t*>(&word)));
#else
        bump(word);
#endif
    }

    // Written on every packet: first, so that they share the cache line of the object's
    // mLock, which the walk writes anyway (PluginModule.h).
    std::atomic<uint64_t> mFramesHanded{0};
    std::atomic<int64_t> mCallSince{0};

    std::atomic<uint64_t> mUninitialisedFrames{0};
    std::atomic<uint64_t> mCapabilityMisses{0};
    std::atomic<uint64_t> mOfferedByJpegWalk{0};
    std::atomic<uint64_t> mHandedByJpegWalk{0};
    std::atomic<uint64_t> mStopped{0};
    std::atomic<uint64_t> mJpegRequests{0};
    std::atomic<uint64_t> mSoundRequests{0};
    std::atomic<uint64_t> mEventsRelayed{0};
    std::atomic<uint64_t> mTimedFrames{0};
    std::atomic<uint64_t> mTotalNs{0};
    std::atomic<uint64_t> mMaxNs{0};
    std::atomic<uint64_t> mHistogram[kBuckets] = {};
};

/* Monotonic time in ns. */
int64_t monotonicNowNs();

/* Which packet walks are timed: one after a gap of kSampleEvery / 2 to 3 * kSampleEvery / 2 - 1
 * walks (about one in kSampleEvery), drawn afresh after each, so that a repeating pattern of
 * packet types (preview and video frames in turn) cannot keep the plug-ins of one type out of
 * every timed walk, as a fixed period would. Guarded by its owner's lock (the chain's service
 * lock); a countdown and a branch a packet. */
class WalkSampler {
public:
    bool nextWalkTimed() {
        if (--mWalksLeft != 0) return false;
        mWalksLeft = nextGap();
        return true;
    }

private:
    uint32_t nextGap() {
        // xorshift32: any fixed-seed generator that no packet pattern follows will do.
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        constexpr uint32_t kMean = PluginStatistics::kSampleEvery;
        return kMean / 2 + (mState & (kMean - 1));
    }
    uint32_t mState = 0x9e3779b9u;
    uint32_t mWalksLeft = nextGap();
};

}  // namespace android

#endif  // IMAGEEFFECT_PLUGINSTATISTICS_H
