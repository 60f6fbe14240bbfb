/*
 * The plug-in client object: one per loaded plug-in. It owns one plug-in module, serialises
 * the calls into it, keeps the parameters the app last set, and is the app's IImageEffect.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTCLIENT_H
#define IMAGEEFFECT_IMAGEEFFECTCLIENT_H

#include <stdint.h>

#include <atomic>

#include <binder/IMemory.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "ModuleGate.h"
#include "PlugInParameters.h"
#include "PluginStatistics.h"

namespace android {

class ImageEffectService;

/*
 * In this class a "_l" suffix means: the caller holds this object's mLock.
 */
class ImageEffectClient : public BnImageEffect {
public:
    ImageEffectClient(const sp<ImageEffectService>& service,
                      const sp<IImageEffectClient>& remoteClient, String8 plugName);
    ~ImageEffectClient() override;

    // IImageEffect
    void setParameters(const String8& params) override EXCLUDES(mLock);
    String8 getParameters() override EXCLUDES(mLock);
    String8 getType() override;
    void postData(int32_t what, const sp<IMemory>& data, int32_t arg1, int32_t arg2) override;

    virtual int processData(QZ_Media_Plugin_Packet* packet) EXCLUDES(mLock);
    virtual int getCapability();
    virtual int loadPlugin(String8 path) EXCLUDES(mLock);
    /* An object in the service's registry is unloaded only with the service's mServiceLock
     * held (the registry's callers do so): the packet walk relies on it. */
    virtual void unloadPlugin() EXCLUDES(mLock);

    sp<IImageEffectClient> remote();
    status_t dumpClient(int fd, const Vector<String16>& args);

    /* The host callback table every module receives from IEPlugIn_Open. */
    static PlugInCallback mPlugInCallback;
    static void notifyCallback(unsigned int msgType, void* data, unsigned int ext1,
                               unsigned int ext2, void* cookie);
    static void dataCallback(unsigned int msgType, const sp<IMemory>& memory,
                             unsigned int ext1, unsigned int ext2, void* cookie);

    /* For the packet walk, which holds the service's mServiceLock: no unload of a registered
     * object can begin meanwhile (see unloadPlugin), so the capability is read without
     * passing the gate, which would cost two atomic read-modify-writes per plug-in. */
    int getCapabilityUnderServiceLock() {
        if (!mModule.isOpen()) return skipCapability();
        return callCapability();
    }

    /*
     * For the JPEG walk (ImageEffectService::doOtherEffect). The walk passes by an object
     * whose unload has begun without a word, as if it had already left, and waits for no
     * other object's mLock without a bound.
     */
    class JpegWalk;
    /* False when this object is leaving; otherwise *capability is getCapability()'s value. */
    bool capabilityForJpegWalk(int* capability);
    enum class WalkOutcome {
        Processed,
        Leaving,         // an unload began: passed by without a word
        HeldByOtherWalk, // held by a walk that may be waiting for the caller's own lock
        TimedOut,        // held for longer than kJpegWalkLockWaitNs
    };
    /* processData for a JPEG walk. On TimedOut, *holderCall is the call the lock's holder
     * was inside when the walk gave up. */
    WalkOutcome processDataForJpegWalk(QZ_Media_Plugin_Packet* packet, const JpegWalk& walk,
                                       ModuleCall* holderCall) EXCLUDES(mLock);
    /* True when the calling thread raised a request from inside this object's
     * ProcessFrame, called by a JPEG walk. */
    bool isInsideJpegWalkCall() const;
    /* How long a JPEG walk waits for an object's mLock before it passes the object by. */
    static constexpr int64_t kJpegWalkLockWaitNs = 200 * 1000 * 1000;

    PluginStatistics& statistics() { return mStatistics; }
    /* The module call a thread holding mLock is inside now (None when none), and since when
     * (ns on the monotonic clock, 0 when that call was not timed); read without a lock. */
    ModuleCall currentModuleCall() const;
    int64_t currentCallSince() const;
    /* Why the last loadPlugin failed, for the service's list of failed loads. */
    String8 lastLoadError() EXCLUDES(mLock);
    /* Statistics cost a little on every packet; the benchmark turns them off to measure it. */
    static void setStatisticsEnabled(bool enabled);
    static bool statisticsEnabled() { return mStatisticsEnabled.load(std::memory_order_relaxed); }

private:
    class ModuleLock;

    int processData_l(QZ_Media_Plugin_Packet* packet) REQUIRES(mLock);
    int callModule_l(ModuleCall call, int (*fn)(void*)) REQUIRES(mLock);
    // Around a module call under mLock: which one, and since when (0: not timed).
    void enterModule_l(ModuleCall call, int64_t sinceNs) REQUIRES(mLock);
    void leaveModule_l() REQUIRES(mLock);
    int callCapability() {
        const IEPlugIn_getCapability_t fn = mModule.fns().getCapability;
        return fn != nullptr ? fn(mModule.handle()) : 0;
    }
    int skipCapability();
    bool lockForJpegWalk(const JpegWalk& walk, WalkOutcome* outcome, ModuleCall* holderCall)
            TRY_ACQUIRE(true, mLock);
    bool heldByCallingThread() const;

    const sp<ImageEffectService> mService;
    const sp<IImageEffectClient> mRemote;
    const String8 mPlugName;

    /*
     * Locks, taken in this order and never the other way: mLock, then mParametersLock (a
     * leaf: never held across a call into the module or while another lock is taken). The
     * gate's drain lock (ModuleGate.h) is a leaf too.
     *
     * mLock serialises every call into the module except IEPlugIn_getCapability and
     * IEPlugIn_PostData, which pass mModule's gate instead, and guards the module's load and
     * unload. It is taken with the service's mServiceLock held (load, dispatch, unload) or
     * from a JPEG walk, which bounds its wait; a module may raise JPEG requests while it is
     * held (see ImageEffectService.h).
     *
     * mParametersLock guards mParameters, so the dump reads them while setParameters runs.
     */
    // mLock, the holder words and the statistics' per-packet words share one cache line:
    // the packet walk writes it anyway, so counting costs next to nothing.
    alignas(64) mutable EffectMutex mLock;
    /* The thread holding mLock (0 when free) and the ModuleCall it is inside, with the walk
     * flags below; written by the holder only, read without a lock by JPEG walks, which must
     * not wait for a walk that may be waiting for them, and by the dump. */
    std::atomic<uintptr_t> mLockOwner{0};
    std::atomic<uint32_t> mLockCall{0};
    PluginStatistics mStatistics;
    bool mInitialized GUARDED_BY(mLock) = false;
    ModuleGate mModule;
    mutable EffectMutex mParametersLock;
    PlugInParameters mParameters GUARDED_BY(mParametersLock);
    String8 mLastLoadError GUARDED_BY(mLock);
    static std::atomic<bool> mStatisticsEnabled;
};

/*
 * One JPEG walk, raised on behalf of a requester. While it lasts, a requester whose mLock
 * the walking thread holds is marked as held by a walk, so that another walk that holds a
 * plug-in lock itself and wants this one passes it by at once: the two could be waiting for
 * each other.
 */
class ImageEffectClient::JpegWalk {
public:
    explicit JpegWalk(ImageEffectClient* requester);
    ~JpegWalk();
    JpegWalk(const JpegWalk&) = delete;
    JpegWalk& operator=(const JpegWalk&) = delete;

    /* The walking thread holds the requester's mLock. */
    bool holdsAPluginLock() const { return mMarked != nullptr; }

private:
    ImageEffectClient* mMarked;
};

}  // namespace android

#endif  // IMAGEEFFECT_IMAGEEFFECTCLIENT_H
