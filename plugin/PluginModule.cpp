#define LOG_TAG "ImageEffectClient"

#include "PluginModule.h"

#include <stddef.h>

#include "ImageEffectLog.h"
#include "PlugInParameters.h"

namespace android {

std::atomic<bool> PluginModule::mStatisticsEnabled{true};

void PluginModule::setStatisticsEnabled(bool enabled) {
    mStatisticsEnabled.store(enabled, std::memory_order_relaxed);
}

namespace {

/* How often a JPEG walk waiting for a lock looks whether the module has begun to leave. */
constexpr int64_t kJpegWalkLeavingCheckNs = 1000 * 1000;

/* Closing's bit over Ready's: the one a Ready word gains when an unload begins. */
constexpr uint32_t kClosingBit = 1u << 30;
/* Ready's bit: the one a Closing word loses when the library goes. */
constexpr uint32_t kReadyBit = 1u << 31;

}  // namespace

PluginModule::PluginModule(std::unique_ptr<ModuleBackend> backend)
    : mBackend(std::move(backend)) {
    static_assert(word(State::Ready) == kReadyBit, "Ready is the top bit alone");
    static_assert((word(State::Ready) | kClosingBit) == word(State::Closing),
                  "an unload begins by one bit");
    static_assert((word(State::Closing) & ~kReadyBit) == word(State::Closed),
                  "and ends by another");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // The packet walk's line (the header): the statistics' per-packet words, their first two,
    // end within the object's first 64 bytes.
    static_assert(offsetof(PluginModule, mStatistics) + 2 * sizeof(uint64_t) <= 64,
                  "the walk's fields share the object's first cache line");
#pragma GCC diagnostic pop
}

PluginModule::~PluginModule() {
    unload();
    mBackend->setLossListener(nullptr);
}

// ---------------------------------------------------------------------------------------
// The gate.

void PluginModule::publishReady_l() {
    // No call is inside: the gate was closed and drained, or never open.
    mGate.store(word(State::Ready), std::memory_order_release);
}

void PluginModule::beginClosing() {
    uint32_t gate = mGate.load(std::memory_order_relaxed);
    while (stateOf(gate) == State::Ready) {
        if (mGate.compare_exchange_weak(gate, gate | kClosingBit, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
            break;
        }
    }
    IE_SCHEDULE_POINT();
}

void PluginModule::drainGate_l() {
    EffectMutex::Autolock guard(mDrainLock);
    while ((mGate.load(std::memory_order_acquire) & kCallsMask) != 0) mDrained.wait(mDrainLock);
}

void PluginModule::leaveGateWhileClosing() {
    EffectMutex::Autolock guard(mDrainLock);
    const uint32_t before = mGate.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kCallsMask) == 1) mDrained.broadcast();
}

void PluginModule::closeLibrary_l() {
    // Closed and drained (or never Ready): a JPEG walk still holding this module passes it
    // by without a word, as if it had already left.
    mGate.fetch_and(~kReadyBit, std::memory_order_acq_rel);
    mBackend->closeLibrary();
}

// ---------------------------------------------------------------------------------------
// Who holds mLock, for JPEG walks and the dump (the rules: EffectChain.h).

void PluginModule::enterModule_l(ModuleCall call, int64_t sinceNs) {
    ModuleCallWatch::enter(watchWord(call), sinceNs);
    mStatistics.setCallSince(sinceNs, mLock);
    const uint32_t callWordNow = mLockCall.load(std::memory_order_relaxed);
    mLockCall.store((callWordNow & ~kCallBits) | callWord(call), std::memory_order_release);
    IE_SCHEDULE_POINT();
}

void PluginModule::leaveModule_l() {
    IE_SCHEDULE_POINT();
    // An untimed ProcessFrame after this call has no start of its own to show.
    mStatistics.setCallSince(0, mLock);
    const uint32_t callWordNow = mLockCall.load(std::memory_order_relaxed);
    mLockCall.store(callWordNow & ~kCallBits, std::memory_order_relaxed);
    ModuleCallWatch::leave();
}

ModuleCall PluginModule::currentModuleCall() const {
    if (mLockOwner.load(std::memory_order_acquire) == 0) return ModuleCall::None;
    return static_cast<ModuleCall>(mLockCall.load(std::memory_order_acquire) & kCallBits);
}

int64_t PluginModule::currentCallSince() const {
    const ModuleCall call = currentModuleCall();
    if (call == ModuleCall::None) return 0;
    // A timed ProcessFrame stores its start and clears it as it ends; an untimed one has 0.
    return mStatistics.callSince();
}

bool PluginModule::heldByCallingThread() const {
    // Only the holder stores its own name here, so a match cannot be stale.
    return mLockOwner.load(std::memory_order_relaxed) == currentThread();
}

bool PluginModule::isInsideJpegWalkCall() const {
    return heldByCallingThread() &&
           (mLockCall.load(std::memory_order_relaxed) & kTakenByJpegWalk) != 0;
}

bool PluginModule::markHolderInJpegWalk() {
    if (!heldByCallingThread()) return false;
    // This thread holds the lock, so it alone writes the word.
    const uint32_t callWordNow = mLockCall.load(std::memory_order_relaxed);
    mLockCall.store(callWordNow | kHolderInJpegWalk, std::memory_order_release);
    return true;
}

void PluginModule::clearHolderInJpegWalk() {
    const uint32_t callWordNow = mLockCall.load(std::memory_order_relaxed);
    mLockCall.store(callWordNow & ~kHolderInJpegWalk, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Load and unload.

int PluginModule::failLoad_l(const char* logFormat, const String8& fileName, String8 error) {
    IE_ERROR(logFormat, fileName.c_str());
    mLastLoadError = error;
    closeLibrary_l();
    return -1;
}

int PluginModule::load(const String8& fileName, const PlugInCallback& callbacks, void* cookie) {
    EffectTraceSpan span("load", mTraceName);
    ModuleLock lock(this);
    return load_l(fileName, callbacks, cookie, nullptr);
}

int PluginModule::load_l(const String8& fileName, const PlugInCallback& callbacks, void* cookie,
                         PlugInParameters* firstParameters) {
    // Closing under the lock: an unload has begun but waits for the lock, and it closes this
    // same module, still open and initialised, once it has it.
    const State now = state();
    if (now == State::Ready || now == State::Closing) return 0;

    String8 reason;
    if (!mBackend->openLibrary(fileName.c_str(), &reason)) {
        IE_ERROR(">>>>>>>>>>>load plugin lib %s failed reason=%s", fileName.c_str(),
                 reason.c_str());
        mLastLoadError = String8::format("dlopen: %s", reason.c_str());
        return -1;
    }
    IE_TRACE(">>>>>>>>>>>load plugin lib %s", fileName.c_str());
    if (mWatchPlugin.load(std::memory_order_relaxed) == 0) {
        mWatchPlugin.store(ModuleCallWatch::moduleLoaded(mName.c_str()),
                           std::memory_order_relaxed);
    }

    // Without an open function the module is never called, and the library stays open for
    // the life of the process.
    if (!exports(kEntryOpen)) return 0;

    enterModule_l(ModuleCall::Open, monotonicNowNs());
    const int opened = mBackend->open(callbacks, cookie);
    leaveModule_l();
    if (opened != 0) {
        return failLoad_l("there is something wrong while load the lib %s", fileName,
                          String8::format("IEPlugIn_Open returned %d", opened));
    }
    if (exports(kEntryInit)) {
        enterModule_l(ModuleCall::Init, monotonicNowNs());
        const int initialised = mBackend->init();
        leaveModule_l();
        if (initialised != 0) {
            return failLoad_l("there is something wrong while init the lib %s", fileName,
                              String8::format("IEPlugIn_Init returned %d", initialised));
        }
    }

    // Before the gate opens and before the walk can reach it: no call of the module's sees
    // it without the parameters it is to have.
    if (firstParameters != nullptr) setParameters_l(firstParameters);
    setWalkCalls_l(true);
    mLoads.fetch_add(1, std::memory_order_release);
    publishReady_l();
    return 0;
}

String8 PluginModule::lastLoadError() {
    ModuleLock lock(this);
    return mLastLoadError;
}

void PluginModule::unload() {
    // Before taking mLock: a JPEG walk that waits for the lock learns at once that this
    // module is leaving, and stops waiting for it.
    beginClosing();
    ModuleLock lock(this);
    // A load that held the lock when this unload began has made the module Ready since.
    beginClosing();
    // Only the unload that began closing a Ready module, or one that came after it but
    // before it got the lock, finds Closing; every later one finds Closed.
    if (state() != State::Closing) return;
    EffectTraceSpan span("unload", mTraceName);
    setWalkCalls_l(false);
    if (exports(kEntryUnInit)) {
        enterModule_l(ModuleCall::UnInit, monotonicNowNs());
        mBackend->unInit();
        leaveModule_l();
    }
    // Lock-free calls that entered before the unload began may overlap UnInit, never Close.
    drainGate_l();
    if (exports(kEntryClose)) {
        enterModule_l(ModuleCall::Close, monotonicNowNs());
        mBackend->close();
        leaveModule_l();
    }
    closeLibrary_l();
}

int PluginModule::reload(const String8& fileName, const PlugInCallback& callbacks,
                         void* cookie, PlugInParameters* parameters) {
    unload();
    ModuleLock lock(this);
    const int loaded = load_l(fileName, callbacks, cookie, parameters);
    if (loaded == 0 && state() == State::Ready) return 0;
    if (loaded == 0) {
        // Opened, but without IEPlugIn_Open nothing of it can ever be called; closed, so
        // that the next build is a fresh image and not this one.
        mLastLoadError = String8("the module exports no IEPlugIn_Open");
        closeLibrary_l();
    }
    // The old build's module is gone and the new one never came: until the next build, the
    // walk passes this plug-in by as one that takes no packet, rather than a line a frame.
    setAbsentWalkCalls_l();
    return -1;
}

// ---------------------------------------------------------------------------------------
// Calls for the binder object.

void PluginModule::setParameters_l(PlugInParameters* params) {
    if (!exports(kEntrySetParameters)) return;
    IE_TRACE("setParameters");
    enterModule_l(ModuleCall::SetParameters, monotonicNowNs());
    mBackend->setParameters(params);
    leaveModule_l();
}

String8 PluginModule::getParameters_l() {
    String8 result;
    if (!exports(kEntryGetParameters)) return result;
    enterModule_l(ModuleCall::GetParameters, monotonicNowNs());
    PlugInParameters* own = mBackend->getParameters();
    leaveModule_l();
    if (own != nullptr) result = own->flatten();
    return result;
}

bool PluginModule::postData(int what, const sp<IMemory>& memory, int arg1, int arg2) {
    if (!enterGate()) return false;
    IE_ERROR("postData");
    if (exports(kEntryPostData)) {
        IE_ERROR("mPluginInterface.postData");
        ModuleCallWatch::Scoped watched(watchWord(ModuleCall::PostData), monotonicNowNs());
        mBackend->postData(what, memory, arg1, arg2);
    }
    leaveGate();
    return true;
}

bool PluginModule::capabilityThroughGate(int* capability) {
    if (!enterGate()) return false;
    if (exports(kEntryGetCapability)) {
        ModuleCallWatch::Scoped watched(watchWord(ModuleCall::GetCapability), monotonicNowNs());
        *capability = mBackend->getCapability();
    } else {
        *capability = 0;
    }
    leaveGate();
    return true;
}

int PluginModule::getCapability() {
    int capability = 0;
    return capabilityThroughGate(&capability) ? capability : skipCapability();
}

int PluginModule::skipCapability() {
    IE_ERROR(">>>>>>>skip getCapability while uninitialed");
    return -1;
}

bool PluginModule::capabilityForJpegWalk(int* capability) {
    if (capabilityThroughGate(capability)) return true;
    if (isLeaving()) return false;
    *capability = skipCapability();
    return true;
}

// ---------------------------------------------------------------------------------------
// The packet walk's calls.

int PluginModule::processTimedFrame_l(QZ_Media_Plugin_Packet* packet) {
    mStatistics.frameHanded(mLock);
    // Timed here: the first frame's stand-in would time it again.
    endFirstFrameTiming_l();
    return timeFrame_l(packet);
}

int PluginModule::timeFrame_l(QZ_Media_Plugin_Packet* packet) {
    IE_SCHEDULE_POINT();
    // Only the module's own work is timed.
    if (state() != State::Ready) return mWalkProcessFrame(mWalkFrameHandle, packet);
    const int64_t start = monotonicNowNs();
    mStatistics.setCallSince(start, mLock);
    const int result = mWalkProcessFrame(mWalkFrameHandle, packet);
    mStatistics.frameTimed(static_cast<uint64_t>(monotonicNowNs() - start), mLock);
    mStatistics.setCallSince(0, mLock);
    IE_SCHEDULE_POINT();
    return result;
}

int PluginModule::timeFirstFrame(void* self, QZ_Media_Plugin_Packet* packet)
        NO_THREAD_SAFETY_ANALYSIS {
    // Called as the walk's ProcessFrame, under the module's mLock.
    PluginModule* module = static_cast<PluginModule*>(self);
    module->endFirstFrameTiming_l();
    if (!statisticsEnabled()) return module->mWalkProcessFrame(module->mWalkFrameHandle, packet);
    return module->timeFrame_l(packet);
}

void PluginModule::endFirstFrameTiming_l() {
    if (mWalkProcessFrame != timeFirstFrame) return;
    mWalkProcessFrame = mReadyProcessFrame;
    // The capability's handle is the module's while the stand-in stands: both are set
    // together, and every other setting of them removes the stand-in.
    mWalkFrameHandle = mWalkHandle;
}

void PluginModule::setWalkCalls_l(bool ready) {
    if (!ready) {
        mWalkCapability = capabilityWhileUninitialised;
        mWalkProcessFrame = frameWhileUninitialised;
        mWalkHandle = this;
        mWalkFrameHandle = this;
        return;
    }
    const WalkCalls calls = mBackend->walkCalls();
    mWalkCapability = calls.capability != nullptr ? calls.capability : noCapability;
    mWalkHandle = calls.handle;
    mReadyProcessFrame = calls.processFrame != nullptr ? calls.processFrame : noProcessFrame;
    // Each load's first frame is timed (a reload's too: it is a new build's).
    mWalkProcessFrame = timeFirstFrame;
    mWalkFrameHandle = this;
}

void PluginModule::setAbsentWalkCalls_l() {
    mWalkCapability = noCapability;
    mWalkProcessFrame = noProcessFrame;
    mWalkHandle = this;
    mWalkFrameHandle = this;
}

int PluginModule::capabilityWhileUninitialised(void* self) {
    return static_cast<PluginModule*>(self)->skipCapability();
}

int PluginModule::noCapability(void*) { return 0; }

int PluginModule::frameWhileUninitialised(void* self, QZ_Media_Plugin_Packet*)
        NO_THREAD_SAFETY_ANALYSIS {
    // Called as the walk's ProcessFrame, under the module's mLock.
    PluginModule* module = static_cast<PluginModule*>(self);
    if (statisticsEnabled()) module->mStatistics.uninitialisedFrame(module->mLock);
    IE_ERROR(">>>>>>>skip processData while uninitialed");
    return -1;
}

int PluginModule::noProcessFrame(void*, QZ_Media_Plugin_Packet*) { return 0; }

// ---------------------------------------------------------------------------------------
// The JPEG walk's calls (the rules: EffectChain.h).

bool PluginModule::lockForJpegWalk(bool walkerHoldsAPluginLock, int64_t waitNs,
                                   JpegWalkOutcome* outcome, ModuleCall* holderCall) {
    if (mLock.tryLock()) return true;
    EffectTraceSpan span("lock wait", mTraceName);
    const int64_t deadline = monotonicNowNs() + waitNs;
    for (;;) {
        if (isLeaving()) {
            *outcome = JpegWalkOutcome::Leaving;
            return false;
        }
        const uint32_t call = mLockCall.load(std::memory_order_acquire);
        // Looked at on every round: the holder may have raised its walk after this one began
        // to wait.
        if (heldByCallingThread() ||
            (walkerHoldsAPluginLock && (call & kHolderInJpegWalk) != 0)) {
            *outcome = JpegWalkOutcome::HeldByOtherWalk;
            return false;
        }
        const int64_t left = deadline - monotonicNowNs();
        if (left <= 0) {
            *outcome = JpegWalkOutcome::TimedOut;
            *holderCall = static_cast<ModuleCall>(call & kCallBits);
            return false;
        }
        if (mLock.tryLockFor(left < kJpegWalkLeavingCheckNs ? left : kJpegWalkLeavingCheckNs)) {
            return true;
        }
    }
}

JpegWalkOutcome PluginModule::processDataForJpegWalk(QZ_Media_Plugin_Packet* packet,
                                                     bool walkerHoldsAPluginLock,
                                                     int64_t waitNs, ModuleCall* holderCall) {
    if (isLeaving()) return JpegWalkOutcome::Leaving;
    JpegWalkOutcome outcome = JpegWalkOutcome::Processed;
    if (!lockForJpegWalk(walkerHoldsAPluginLock, waitNs, &outcome, holderCall)) return outcome;
    ModuleLock lock(this, true, callWord(ModuleCall::ProcessFrame) | kTakenByJpegWalk);
    // An unload may have begun while this walk waited: the module is leaving.
    if (isLeaving()) return JpegWalkOutcome::Leaving;
    {
        EffectTraceSpan span("ProcessFrame", mTraceName);
        ModuleCallWatch::Scoped watched(watchWord(ModuleCall::ProcessFrame));
        processData_l(packet, counted());
        span.setArg("result", packet->result);
    }
    mStatistics.handedByJpegWalk();
    return JpegWalkOutcome::Processed;
}

}  // namespace android
