/*
 * The plug-in client object: one per loaded plug-in. It owns one plug-in module, serialises
 * the calls into it, keeps the parameters the app last set, and is the app's IImageEffect.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTCLIENT_H
#define IMAGEEFFECT_IMAGEEFFECTCLIENT_H

#include <pthread.h>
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
#include "ModuleCallWatch.h"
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

    /* getCapability, for the packet walk, which holds the service's mServiceLock: no unload
     * of a registered object can begin meanwhile (see unloadPlugin), so the capability is
     * asked without passing the gate. */
    int getCapabilityUnderServiceLock() NO_THREAD_SAFETY_ANALYSIS {
        // The walk's calls are written under mLock by load and unload, which for a
        // registered object hold mServiceLock too: the caller's lock keeps them still.
        return mWalkCapability(mWalkHandle);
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
    /* The per-plug-in statistics, on unless switched off for the whole process (to see what
     * the walk costs without them). */
    static void setStatisticsEnabled(bool enabled);
    static bool statisticsEnabled() { return mStatisticsEnabled.load(std::memory_order_relaxed); }

    /* processData, for the packet walk: the same, inline in the walk, with the statistics
     * switch the walk read once for the packet and the walk's call record. */
    inline int processDataInPacketWalk(QZ_Media_Plugin_Packet* packet, bool counting,
                                       ModuleCallWatch::Walk& walk) EXCLUDES(mLock);
    /* The call records' word for this plug-in's call (ModuleCallWatch.h); names no plug-in
     * until a library was opened. */
    uint64_t watchWord(ModuleCall call) const {
        return ModuleCallWatch::callWord(mWatchPlugin.load(std::memory_order_relaxed), call);
    }
    /* The two the packet walk names, kept whole so that naming a call is one load and one
     * store. */
    uint64_t watchCapabilityWord() const { return mWatchCapability.load(std::memory_order_relaxed); }
    uint64_t watchFrameWord() const { return mWatchFrame.load(std::memory_order_relaxed); }

private:
    class ModuleLock;

    static constexpr uint32_t kCallBits = 0xff;
    /* The holder raised a JPEG walk from inside its call and is in it now. */
    static constexpr uint32_t kHolderInJpegWalk = 1u << 8;
    /* The holder is a JPEG walk, inside the ProcessFrame it makes for the walk. */
    static constexpr uint32_t kTakenByJpegWalk = 1u << 9;
    static uint32_t callWord(ModuleCall call) { return static_cast<uint32_t>(call); }
    /* Names the calling thread, for the holder word: the thread pointer where the compiler
     * gives it (one register read), else pthread_self(). Never 0 for a live thread. */
    static uintptr_t currentThread() {
#if defined(__has_builtin) && __has_builtin(__builtin_thread_pointer)
        return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
        return static_cast<uintptr_t>(pthread_self());
#endif
    }

    inline int processData_l(QZ_Media_Plugin_Packet* packet, bool counting) REQUIRES(mLock);
    /* Points the walk's calls at the module (initialised) or at the skip paths (not). */
    void setWalkCalls_l() REQUIRES(mLock);
    // The skip paths and missing entry points, as the walk's calls see them; the handle is
    // then the object itself.
    static int capabilityWhileUninitialised(void* self);
    static int noCapability(void* handle);
    static int frameWhileUninitialised(void* self, QZ_Media_Plugin_Packet* packet);
    static int noProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet);
    int callModule_l(ModuleCall call, int (*fn)(void*)) REQUIRES(mLock);
    // Around a module call under mLock: which one, and since when (0: not timed).
    void enterModule_l(ModuleCall call, int64_t sinceNs) REQUIRES(mLock);
    void leaveModule_l() REQUIRES(mLock);
    /* The module's capability through the gate; false, with nothing called, when the gate
     * is shut (not initialised, or an unload has begun). */
    bool capabilityThroughGate(int* capability);
    int skipCapability();
    int processTimedFrame_l(QZ_Media_Plugin_Packet* packet) REQUIRES(mLock);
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
     * flags below (meaningful only while an owner is named); written by the holder only,
     * read without a lock by JPEG walks, which must not wait for a walk that may be waiting
     * for them, and by the dump. */
    std::atomic<uintptr_t> mLockOwner{0};
    std::atomic<uint32_t> mLockCall{0};
    PluginStatistics mStatistics;
    bool mInitialized GUARDED_BY(mLock) = false;
    /* The two calls the packet walk makes for every plug-in, resolved by load and unload so
     * that a packet meets no state test: the module's getCapability and ProcessFrame with its
     * handle while it is initialised, else the skip paths with this object as the handle. */
    IEPlugIn_getCapability_t mWalkCapability GUARDED_BY(mLock) = capabilityWhileUninitialised;
    IEPlugIn_ProcessFrame_t mWalkProcessFrame GUARDED_BY(mLock) = frameWhileUninitialised;
    void* mWalkHandle GUARDED_BY(mLock) = this;
    ModuleGate mModule;
    mutable EffectMutex mParametersLock;
    PlugInParameters mParameters GUARDED_BY(mParametersLock);
    String8 mLastLoadError GUARDED_BY(mLock);
    /* This plug-in in the call records; set once, by the load, before any module call. */
    std::atomic<uint64_t> mWatchPlugin{0};
    std::atomic<uint64_t> mWatchCapability{0};
    std::atomic<uint64_t> mWatchFrame{0};
    static std::atomic<bool> mStatisticsEnabled;
};

/* Holds mLock and publishes the holder, for waiting JPEG walks and the dump. */
class SCOPED_CAPABILITY ImageEffectClient::ModuleLock {
public:
    /* call: the module call the lock is taken for, when it is taken for one only. Publishing
     * it with the holder costs nothing more; the packet walk relies on that. */
    explicit ModuleLock(ImageEffectClient* client, uint32_t call = 0) ACQUIRE(client->mLock)
        : mClient(client) {
        client->mLock.lock();
        markHeld(call);
    }
    /* Adopts a lock the caller already took. */
    ModuleLock(ImageEffectClient* client, bool /*adopt*/, uint32_t call)
            REQUIRES(client->mLock)
        : mClient(client) {
        markHeld(call);
    }
    ~ModuleLock() RELEASE() {
        // The call word is left as it is: it means something only while an owner is named,
        // and the next holder writes its own.
        mClient->mLockOwner.store(0, std::memory_order_relaxed);
        mClient->mLock.unlock();
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    void markHeld(uint32_t call) {
        mClient->mLockOwner.store(currentThread(), std::memory_order_relaxed);
        mClient->mLockCall.store(call, std::memory_order_relaxed);
    }
    ImageEffectClient* const mClient;
};

// Inline in the packet walk: this and the lock around it are the whole of the walk's work
// for a plug-in that takes the packet.
inline __attribute__((always_inline)) int ImageEffectClient::processData_l(
        QZ_Media_Plugin_Packet* packet, bool counting) {
    // Statistics are on in every ordinary run: lay their path out as the straight one.
    if (__builtin_expect(counting, true) && mStatistics.frameHanded(mLock)) {
        return processTimedFrame_l(packet);
    }
    IE_SCHEDULE_POINT();
    const int result = mWalkProcessFrame(mWalkHandle, packet);
    IE_SCHEDULE_POINT();
    return result;
}

inline __attribute__((always_inline)) int ImageEffectClient::processDataInPacketWalk(
        QZ_Media_Plugin_Packet* packet, bool counting, ModuleCallWatch::Walk& walk) {
    ModuleLock lock(this, callWord(ModuleCall::ProcessFrame));
    walk.at(watchFrameWord());
    return processData_l(packet, counting);
}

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
