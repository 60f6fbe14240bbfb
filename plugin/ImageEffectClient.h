/*
 * The plug-in client object: one per loaded plug-in. It owns one plug-in module, serialises
 * the calls into it, keeps the parameters the app last set, and is the app's IImageEffect.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTCLIENT_H
#define IMAGEEFFECT_IMAGEEFFECTCLIENT_H

#include <pthread.h>

#include <atomic>

#include <binder/IMemory.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "IEPlugIn.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "PlugInParameters.h"
#include "PluginStatistics.h"

namespace android {

class ImageEffectService;

/* The module's entry points, null where the module does not export the name. */
struct PluginInterface {
    IEPlugIn_Open_t open;
    IEPlugIn_Init_t init;
    IEPlugIn_SetParameters_t setParameters;
    IEPlugIn_GetParameters_t getParameters;
    IEPlugIn_ProcessFrame_t processFrame;
    IEPlugIn_GetType_t getType;
    IEPlugIn_UnInit_t unInit;
    IEPlugIn_Close_t close;
    IEPlugIn_getCapability_t getCapability;
    IEPlugIn_PostData_t postData;
};

class ImageEffectClient : public BnImageEffect {
public:
    ImageEffectClient(const sp<ImageEffectService>& service,
                      const sp<IImageEffectClient>& remoteClient, String8 plugName);
    ~ImageEffectClient() override;

    // IImageEffect
    void setParameters(const String8& params) override;
    String8 getParameters() override;
    String8 getType() override;
    void postData(int32_t what, const sp<IMemory>& data, int32_t arg1, int32_t arg2) override;

    virtual int processData(QZ_Media_Plugin_Packet* packet);
    virtual int getCapability();
    virtual int loadPlugin(String8 path);
    virtual void unloadPlugin();

    sp<IImageEffectClient> remote();
    status_t dumpClient(int fd, const Vector<String16>& args);

    /* The host callback table every module receives from IEPlugIn_Open. */
    static PlugInCallback mPlugInCallback;
    static void notifyCallback(unsigned int msgType, void* data, unsigned int ext1,
                               unsigned int ext2, void* cookie);
    static void dataCallback(unsigned int msgType, const sp<IMemory>& memory,
                             unsigned int ext1, unsigned int ext2, void* cookie);

    /* For the packet walk, which holds the service's mServiceLock: no unload can close the
     * module meanwhile, so the capability is read without pinning the library. */
    int getCapabilityUnderServiceLock() {
        if (!mInitialized.load(std::memory_order_acquire)) return skipCapability();
        return callCapability(mPluginInterface, mPluginHandle);
    }

    /* For the JPEG walk: processData, except that it gives up (returns false, nothing
     * processed) when this object's lock is held by a thread that is itself inside a JPEG
     * walk while the caller holds a plug-in lock too; waiting then could wait forever. */
    bool processDataForJpegWalk(QZ_Media_Plugin_Packet* packet);

    PluginStatistics& statistics() { return mStatistics; }
    /* The module call a thread is inside now (None when none), and since when (ns on the
     * monotonic clock, 0 when that call was not timed); read without a lock. */
    ModuleCall currentModuleCall() const;
    int64_t currentCallSince() const;
    /* Why the last loadPlugin failed, for the service's list of failed loads. */
    String8 lastLoadError();
    /* Statistics cost a little on every packet; the benchmark turns them off to measure it. */
    static void setStatisticsEnabled(bool enabled);
    static bool statisticsEnabled() { return mStatisticsEnabled.load(std::memory_order_relaxed); }

    /* True while the calling thread is inside a JPEG walk. */
    static bool inJpegWalk();
    /* Marks the calling thread as inside a JPEG walk for the scope's life. */
    class JpegWalkScope {
    public:
        JpegWalkScope();
        ~JpegWalkScope();
        JpegWalkScope(const JpegWalkScope&) = delete;
        JpegWalkScope& operator=(const JpegWalkScope&) = delete;

    private:
        int mSlot;
    };

private:
    class ModuleLibrary;
    class ModuleLock;

    int processData_l(QZ_Media_Plugin_Packet* packet);
    int callModule_l(ModuleCall call, int (*fn)(void*), void* handle);
    // Around a module call under mLock: which one, and since when (0: not timed).
    void enterModule_l(ModuleCall call, int64_t sinceNs);
    void leaveModule_l();
    static int callCapability(const PluginInterface& fns, void* handle) {
        return fns.getCapability != nullptr ? fns.getCapability(handle) : 0;
    }
    int skipCapability();
    sp<ModuleLibrary> pinLibrary();
    void closeLibrary_l();

    const sp<ImageEffectService> mService;
    const sp<IImageEffectClient> mRemote;
    const String8 mPlugName;

    /*
     * Locks, taken in this order and never the other way: mLock, then mParametersLock or
     * mLibraryLock (both leaves, never held across a call into the module or any other lock).
     *
     * mLock serialises every call into the module except IEPlugIn_getCapability and
     * IEPlugIn_PostData, and guards mPluginInterface, mPluginHandle and mLibHandle. It is taken
     * with the service's mServiceLock held (load, dispatch, unload) or from a JPEG walk; a
     * module may raise JPEG requests while it is held (see ImageEffectService.h).
     *
     * mParametersLock guards mParameters, so the dump reads them while setParameters runs.
     * mLibraryLock guards mLibrary, the reference that keeps the module's code mapped: calls
     * made without mLock (postData, getCapability from a JPEG walk) pin it for their length,
     * and the last holder closes the library, so an unload on another thread never unmaps
     * code that is running.
     */
    std::atomic<bool> mInitialized;
    PlugInParameters mParameters;
    PluginInterface mPluginInterface;
    void* mPluginHandle;
    void* mLibHandle;
    // mLock, the holder word and the statistics' per-packet words share one cache line: the
    // packet walk writes it anyway, so counting costs next to nothing.
    alignas(64) mutable pthread_mutex_t mLock;
    /* The thread holding mLock (a walk identity, above the low byte) and the ModuleCall it is
     * inside (the low byte); 0 when mLock is free. Read without a lock by JPEG walks, which
     * must not wait for a walk that may be waiting for them, and by the dump. */
    std::atomic<uint64_t> mLockHolder;
    PluginStatistics mStatistics;
    mutable pthread_mutex_t mParametersLock;
    mutable pthread_mutex_t mLibraryLock;
    sp<ModuleLibrary> mLibrary;
    String8 mLastLoadError;  // guarded by mLock
    static std::atomic<bool> mStatisticsEnabled;
};

}  // namespace android

#endif  // IMAGEEFFECT_IMAGEEFFECTCLIENT_H
