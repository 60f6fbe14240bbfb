#include "PluginStatistics.h"

#include <time.h>

#include <algorithm>

namespace android {

const char* moduleCallName(ModuleCall call) {
    switch (call) {
        case ModuleCall::Open: return "IEPlugIn_Open";
        case ModuleCall::Init: return "IEPlugIn_Init";
        case ModuleCall::SetParameters: return "IEPlugIn_SetParameters";
        case ModuleCall::GetParameters: return "IEPlugIn_GetParameters";
        case ModuleCall::ProcessFrame: return "IEPlugIn_ProcessFrame";
        case ModuleCall::UnInit: return "IEPlugIn_UnInit";
        case ModuleCall::Close: return "IEPlugIn_Close";
        case ModuleCall::GetCapability: return "IEPlugIn_getCapability";
        case ModuleCall::PostData: return "IEPlugIn_PostData";
        case ModuleCall::None: break;
    }
    return "none";
}

int64_t monotonicNowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void PluginStatistics::frameTimed(uint64_t ns, const EffectWordMutex&) {
    bump(mTimedFrames);
    mTotalNs.store(mTotalNs.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
    if (ns > mMaxNs.load(std::memory_order_relaxed)) {
        mMaxNs.store(ns, std::memory_order_relaxed);
    }
    int bucket = 0;
    for (uint64_t us = ns / 1000; us > 0 && bucket < kBuckets - 1; us >>= 1) ++bucket;
    bump(mHistogram[bucket]);
}

namespace {

/* a - b, or 0 where a snapshot caught b bumped and a not yet. */
uint64_t difference(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

PluginStatistics::Snapshot PluginStatistics::snapshot() const {
    Snapshot s;
    // The counts that are added first, the counts subtracted from them last. While a walk
    // runs, a count read earlier is behind, a subtrahend read later ahead: the difference can
    // fall short of what happened (down to 0, never wrapping), but not run past it, as it
    // did when the walk's progress between the reads was counted on both sides of the sum.
    const uint64_t offeredByJpegWalk = mOfferedByJpegWalk.load(std::memory_order_acquire);
    const uint64_t misses = mCapabilityMisses.load(std::memory_order_acquire);
    const uint64_t handed = mFramesHanded.load(std::memory_order_acquire);
    const uint64_t handedByJpegWalk = mHandedByJpegWalk.load(std::memory_order_acquire);
    const uint64_t uninitialised = mUninitialisedFrames.load(std::memory_order_acquire);
    // Every packet the packet walk offered was either a capability miss or handed over.
    s.offered = misses + difference(handed, handedByJpegWalk) + offeredByJpegWalk;
    s.processed = difference(handed, uninitialised);
    s.stopped = mStopped.load(std::memory_order_relaxed);
    s.jpegRequests = mJpegRequests.load(std::memory_order_relaxed);
    s.soundRequests = mSoundRequests.load(std::memory_order_relaxed);
    s.eventsRelayed = mEventsRelayed.load(std::memory_order_relaxed);
    s.timedFrames = mTimedFrames.load(std::memory_order_relaxed);
    s.totalNs = mTotalNs.load(std::memory_order_relaxed);
    s.maxNs = mMaxNs.load(std::memory_order_relaxed);
    for (int i = 0; i < kBuckets; ++i) s.histogram[i] = mHistogram[i].load(std::memory_order_relaxed);
    return s;
}

bool PluginStatistics::Snapshot::percentileBucket(double fraction, int* bucket,
                                                  uint64_t* framesBelow, double* wanted) const {
    uint64_t total = 0;
    for (uint64_t n : histogram) total += n;
    if (total == 0) return false;
    *wanted = fraction * static_cast<double>(total);
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        if (histogram[i] == 0) continue;
        *bucket = i;
        *framesBelow = seen;
        seen += histogram[i];
        if (static_cast<double>(seen) >= *wanted) break;
    }
    return true;
}

uint64_t PluginStatistics::Snapshot::percentileUs(double fraction) const {
    int bucket = 0;
    uint64_t framesBelow = 0;
    double wanted = 0;
    if (!percentileBucket(fraction, &bucket, &framesBelow, &wanted)) return 0;
    return uint64_t(1) << bucket;
}

double PluginStatistics::Snapshot::percentileEstimateUs(double fraction) const {
    int bucket = 0;
    uint64_t framesBelow = 0;
    double wanted = 0;
    if (!percentileBucket(fraction, &bucket, &framesBelow, &wanted)) return 0;
    const double low = bucket == 0 ? 0.0 : static_cast<double>(uint64_t(1) << (bucket - 1));
    const double high = static_cast<double>(uint64_t(1) << bucket);
    const double share =
            (wanted - static_cast<double>(framesBelow)) / static_cast<double>(histogram[bucket]);
    const double estimate = low + (high - low) * std::min(std::max(share, 0.0), 1.0);
    const double longest = static_cast<double>(maxNs) / 1000.0;
    return maxNs != 0 && estimate > longest ? longest : estimate;
}

}  // namespace android
