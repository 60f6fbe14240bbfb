#define LOG_TAG "ImageEffectClient"

#include "ImageEffectClient.h"

#include <pthread.h>

#include "ImageEffectLog.h"
#include "ImageEffectService.h"

namespace android {

std::atomic<bool> ImageEffectClient::mStatisticsEnabled{true};

void ImageEffectClient::setStatisticsEnabled(bool enabled) {
    mStatisticsEnabled.store(enabled, std::memory_order_relaxed);
}

PlugInCallback ImageEffectClient::mPlugInCallback = {
    ImageEffectClient::notifyCallback,
    ImageEffectClient::dataCallback,
};

// ---------------------------------------------------------------------------------------
// Who holds which module lock.
//
// Two JPEG walks can each hold one object's mLock and want the other's; no lock order can
// prevent that, since a module raises its request from inside whatever call it is in. A
// module's own thread in a walk can be waited for by its own module's UnInit, which an
// unload runs under that module's mLock. So a walk waits for no lock without a bound, and
// passes at once by an object whose holder is another walk while it holds a plug-in lock
// itself: those two may be waiting for each other.

namespace {

/* How often a JPEG walk waiting for a lock looks whether the object has begun to leave. */
constexpr int64_t kJpegWalkLeavingCheckNs = 1000 * 1000;

}  // namespace

void ImageEffectClient::enterModule_l(ModuleCall call, int64_t sinceNs) {
    ModuleCallWatch::enter(watchWord(call), sinceNs);
    mStatistics.setCallSince(sinceNs, mLock);
    const uint32_t word = mLockCall.load(std::memory_order_relaxed);
    mLockCall.store((word & ~kCallBits) | callWord(call), std::memory_order_release);
    IE_SCHEDULE_POINT();
}

void ImageEffectClient::leaveModule_l() {
    IE_SCHEDULE_POINT();
    const uint32_t word = mLockCall.load(std::memory_order_relaxed);
    mLockCall.store(word & ~kCallBits, std::memory_order_relaxed);
    ModuleCallWatch::leave();
}

ModuleCall ImageEffectClient::currentModuleCall() const {
    if (mLockOwner.load(std::memory_order_acquire) == 0) return ModuleCall::None;
    return static_cast<ModuleCall>(mLockCall.load(std::memory_order_acquire) & kCallBits);
}

int64_t ImageEffectClient::currentCallSince() const {
    const ModuleCall call = currentModuleCall();
    if (call == ModuleCall::None) return 0;
    // ProcessFrame stores its start only when it is the timed one of its sample.
    if (call == ModuleCall::ProcessFrame &&
        mStatistics.framesHanded() % PluginStatistics::kSampleEvery != 1) {
        return 0;
    }
    return mStatistics.callSince();
}

bool ImageEffectClient::heldByCallingThread() const {
    // Only the holder stores its own name here, so a match cannot be stale.
    return mLockOwner.load(std::memory_order_relaxed) == currentThread();
}

bool ImageEffectClient::isInsideJpegWalkCall() const {
    return heldByCallingThread() &&
           (mLockCall.load(std::memory_order_relaxed) & kTakenByJpegWalk) != 0;
}

ImageEffectClient::JpegWalk::JpegWalk(ImageEffectClient* requester) : mMarked(nullptr) {
    if (requester == nullptr || !requester->heldByCallingThread()) return;
    // This thread holds the lock, so it alone writes the word.
    const uint32_t word = requester->mLockCall.load(std::memory_order_relaxed);
    requester->mLockCall.store(word | kHolderInJpegWalk, std::memory_order_release);
    mMarked = requester;
}

ImageEffectClient::JpegWalk::~JpegWalk() {
    if (mMarked == nullptr) return;
    const uint32_t word = mMarked->mLockCall.load(std::memory_order_relaxed);
    mMarked->mLockCall.store(word & ~kHolderInJpegWalk, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------

ImageEffectClient::ImageEffectClient(const sp<ImageEffectService>& service,
                                     const sp<IImageEffectClient>& remoteClient,
                                     String8 plugName)
    : mService(service), mRemote(remoteClient), mPlugName(plugName) {}

ImageEffectClient::~ImageEffectClient() { unloadPlugin(); }

int ImageEffectClient::loadPlugin(String8 path) {
    ModuleLock lock(this);
    if (mInitialized) return 0;

    const char* reason = nullptr;
    if (!mModule.openLibrary(path.c_str(), &reason, mLock)) {
        IE_ERROR(">>>>>>>>>>>load plugin lib %s failed reason=%s", path.c_str(), reason);
        mLastLoadError = String8::format("dlopen: %s", reason);
        return -1;
    }
    IE_TRACE(">>>>>>>>>>>load plugin lib %s", path.c_str());
    mWatchPlugin.store(ModuleCallWatch::moduleLoaded(mPlugName.c_str()), std::memory_order_relaxed);
    mWatchCapability.store(watchWord(ModuleCall::GetCapability), std::memory_order_relaxed);
    mWatchFrame.store(watchWord(ModuleCall::ProcessFrame), std::memory_order_relaxed);

    // Without an open function the module is never called, and the library stays open for
    // the life of the process.
    const PluginInterface& fns = mModule.fns();
    if (fns.open == nullptr) return 0;

    enterModule_l(ModuleCall::Open, monotonicNowNs());
    const int opened = fns.open(mModule.handleSlot(mLock), mPlugInCallback, this);
    leaveModule_l();
    if (opened != 0) {
        IE_ERROR("there is something wrong while load the lib %s", path.c_str());
        mLastLoadError = String8::format("IEPlugIn_Open returned %d", opened);
        mModule.closeLibrary(mLock);
        return -1;
    }
    if (fns.init != nullptr) {
        const int initialised = callModule_l(ModuleCall::Init, fns.init);
        if (initialised != 0) {
            IE_ERROR("there is something wrong while init the lib %s", path.c_str());
            mLastLoadError = String8::format("IEPlugIn_Init returned %d", initialised);
            mModule.closeLibrary(mLock);
            return -1;
        }
    }

    mInitialized = true;
    setWalkCalls_l();
    mModule.publish(mLock);
    return 0;
}

int ImageEffectClient::callModule_l(ModuleCall call, int (*fn)(void*)) {
    enterModule_l(call, monotonicNowNs());
    const int result = fn(mModule.handle());
    leaveModule_l();
    return result;
}

String8 ImageEffectClient::lastLoadError() {
    ModuleLock lock(this);
    return mLastLoadError;
}

void ImageEffectClient::unloadPlugin() {
    // Before taking mLock: a JPEG walk that waits for the lock learns at once that this
    // object is leaving, and stops waiting for it.
    mModule.beginClosing();
    ModuleLock lock(this);
    if (!mInitialized) return;
    mInitialized = false;
    setWalkCalls_l();
    const PluginInterface& fns = mModule.fns();
    if (fns.unInit != nullptr) callModule_l(ModuleCall::UnInit, fns.unInit);
    // Lock-free calls that entered before the unload began may overlap UnInit, never Close.
    mModule.drain(mLock);
    if (fns.close != nullptr) callModule_l(ModuleCall::Close, fns.close);
    mModule.closeLibrary(mLock);
}

void ImageEffectClient::setParameters(const String8& params) {
    ModuleLock lock(this);
    if (!mInitialized) {
        IE_ERROR(">>>>>>>skip setParameters while uninitialed");
        return;
    }
    {
        PlugInParameters latest(params);
        EffectMutex::Autolock guard(mParametersLock);
        mParameters = latest;
    }
    // The module gets a set of its own that lives for this call only.
    PlugInParameters forModule(params);
    const IEPlugIn_SetParameters_t fn = mModule.fns().setParameters;
    if (fn != nullptr) {
        IE_TRACE("setParameters");
        enterModule_l(ModuleCall::SetParameters, monotonicNowNs());
        fn(mModule.handle(), &forModule);
        leaveModule_l();
    }
}

String8 ImageEffectClient::getParameters() {
    ModuleLock lock(this);
    String8 result;
    if (!mInitialized) {
        IE_ERROR(">>>>>>>skip getParameters while uninitialed");
        return result;
    }
    const IEPlugIn_GetParameters_t fn = mModule.fns().getParameters;
    if (fn != nullptr) {
        enterModule_l(ModuleCall::GetParameters, monotonicNowNs());
        PlugInParameters* own = fn(mModule.handle());
        leaveModule_l();
        if (own != nullptr) result = own->flatten();
    }
    return result;
}

String8 ImageEffectClient::getType() { return mPlugName; }

void ImageEffectClient::postData(int32_t what, const sp<IMemory>& data, int32_t arg1,
                                 int32_t arg2) {
    if (!mModule.enter()) {
        IE_ERROR(">>>>>>>skip postData while uninitialed");
        return;
    }
    IE_ERROR("postData");
    const IEPlugIn_PostData_t fn = mModule.fns().postData;
    if (fn != nullptr) {
        IE_ERROR("mPluginInterface.postData");
        ModuleCallWatch::Scoped watched(watchWord(ModuleCall::PostData), monotonicNowNs());
        fn(mModule.handle(), what, data, arg1, arg2);
    }
    mModule.leave();
}

int ImageEffectClient::processData(QZ_Media_Plugin_Packet* packet) {
    ModuleCallWatch::Walk walk;
    return processDataInPacketWalk(packet, statisticsEnabled(), walk);
}

int ImageEffectClient::processTimedFrame_l(QZ_Media_Plugin_Packet* packet) {
    IE_SCHEDULE_POINT();
    // Only the module's own work is timed.
    if (!mInitialized) return mWalkProcessFrame(mWalkHandle, packet);
    const int64_t start = monotonicNowNs();
    mStatistics.setCallSince(start, mLock);
    const int result = mWalkProcessFrame(mWalkHandle, packet);
    mStatistics.frameTimed(static_cast<uint64_t>(monotonicNowNs() - start), mLock);
    IE_SCHEDULE_POINT();
    return result;
}

void ImageEffectClient::setWalkCalls_l() {
    if (!mInitialized) {
        mWalkCapability = capabilityWhileUninitialised;
        mWalkProcessFrame = frameWhileUninitialised;
        mWalkHandle = this;
        return;
    }
    const PluginInterface& fns = mModule.fns();
    mWalkCapability = fns.getCapability != nullptr ? fns.getCapability : noCapability;
    mWalkProcessFrame = fns.processFrame != nullptr ? fns.processFrame : noProcessFrame;
    mWalkHandle = mModule.handle();
}

int ImageEffectClient::capabilityWhileUninitialised(void* self) {
    return static_cast<ImageEffectClient*>(self)->skipCapability();
}

int ImageEffectClient::noCapability(void*) { return 0; }

int ImageEffectClient::frameWhileUninitialised(void* self, QZ_Media_Plugin_Packet*)
        NO_THREAD_SAFETY_ANALYSIS {
    // Called as the walk's ProcessFrame, under the object's mLock.
    ImageEffectClient* client = static_cast<ImageEffectClient*>(self);
    if (statisticsEnabled()) client->mStatistics.uninitialisedFrame(client->mLock);
    IE_ERROR(">>>>>>>skip processData while uninitialed");
    return -1;
}

int ImageEffectClient::noProcessFrame(void*, QZ_Media_Plugin_Packet*) { return 0; }

bool ImageEffectClient::lockForJpegWalk(const JpegWalk& walk, WalkOutcome* outcome,
                                        ModuleCall* holderCall) {
    if (mLock.tryLock()) return true;
    const int64_t deadline = monotonicNowNs() + kJpegWalkLockWaitNs;
    for (;;) {
        if (mModule.isClosing()) {
            *outcome = WalkOutcome::Leaving;
            return false;
        }
        const uint32_t call = mLockCall.load(std::memory_order_acquire);
        // Looked at on every round: the holder may have raised its walk after this one began
        // to wait.
        if (heldByCallingThread() ||
            (walk.holdsAPluginLock() && (call & kHolderInJpegWalk) != 0)) {
            *outcome = WalkOutcome::HeldByOtherWalk;
            return false;
        }
        const int64_t left = deadline - monotonicNowNs();
        if (left <= 0) {
            *outcome = WalkOutcome::TimedOut;
            *holderCall = static_cast<ModuleCall>(call & kCallBits);
            return false;
        }
        if (mLock.tryLockFor(left < kJpegWalkLeavingCheckNs ? left : kJpegWalkLeavingCheckNs)) {
            return true;
        }
    }
}

ImageEffectClient::WalkOutcome ImageEffectClient::processDataForJpegWalk(
        QZ_Media_Plugin_Packet* packet, const JpegWalk& walk, ModuleCall* holderCall) {
    if (mModule.isClosing()) return WalkOutcome::Leaving;
    WalkOutcome outcome = WalkOutcome::Processed;
    if (!lockForJpegWalk(walk, &outcome, holderCall)) return outcome;
    ModuleLock lock(this, true, callWord(ModuleCall::ProcessFrame) | kTakenByJpegWalk);
    // An unload may have begun while this walk waited: the object is leaving.
    if (mModule.isClosing()) return WalkOutcome::Leaving;
    {
        ModuleCallWatch::Scoped watched(watchWord(ModuleCall::ProcessFrame));
        processData_l(packet, statisticsEnabled());
    }
    mStatistics.handedByJpegWalk();
    return WalkOutcome::Processed;
}

bool ImageEffectClient::capabilityThroughGate(int* capability) {
    if (!mModule.enter()) return false;
    const IEPlugIn_getCapability_t fn = mModule.fns().getCapability;
    if (fn != nullptr) {
        ModuleCallWatch::Scoped watched(watchWord(ModuleCall::GetCapability), monotonicNowNs());
        *capability = fn(mModule.handle());
    } else {
        *capability = 0;
    }
    mModule.leave();
    return true;
}

bool ImageEffectClient::capabilityForJpegWalk(int* capability) {
    if (capabilityThroughGate(capability)) return true;
    if (mModule.isClosing()) return false;
    *capability = skipCapability();
    return true;
}

int ImageEffectClient::getCapability() {
    int capability = 0;
    return capabilityThroughGate(&capability) ? capability : skipCapability();
}

int ImageEffectClient::skipCapability() {
    IE_ERROR(">>>>>>>skip getCapability while uninitialed");
    return -1;
}

sp<IImageEffectClient> ImageEffectClient::remote() { return mRemote; }

status_t ImageEffectClient::dumpClient(int fd, const Vector<String16>& args) {
    writeToDump(fd, String8::format("Client[%s] \n", mPlugName.c_str()));
    writeToDump(fd, String8("Latest set parameters:\n"));
    PlugInParameters latest;
    {
        EffectMutex::Autolock guard(mParametersLock);
        latest = mParameters;
    }
    latest.dump(fd, args);
    writeToDump(fd, String8("\n\n"));
    return 0;
}

}  // namespace android
