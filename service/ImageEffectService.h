/*
 * The image-effect service: binder server of IImageEffectService, death recipient of the apps'
 * binders, and the in-process hub the camera client attaches to and pushes packets through.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTSERVICE_H
#define IMAGEEFFECT_IMAGEEFFECTSERVICE_H

#include <atomic>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/KeyedVector.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "IImageEffectService.h"
#include "ImageEffectCameraClient.h"
#include "ModuleCallWatch.h"

/* Process-wide trace level: lines at priority 5 are written only while it is above 0. Set by
 * the dump argument "-v". A plain int for other modules to see; this library reads and writes
 * it with the compiler's atomic built-ins. */
extern int gLogLevel;

namespace android {

class ImageEffectClient;

/*
 * In this class a "_l" suffix means: the caller holds mServiceLock.
 */
class ImageEffectService : public BnImageEffectService, public IBinder::DeathRecipient {
public:
    ImageEffectService();
    ~ImageEffectService() override;

    // IImageEffectService
    sp<IImageEffect> load_ImageEffect_Plugin(const sp<IImageEffectClient>& remoteClient,
                                             String8 name) override EXCLUDES(mServiceLock);
    void unload_ImageEffect_Plugin(String8 name) override EXCLUDES(mServiceLock);
    void set_ImageEffect_Mode(String8 name) override;

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
    void onFirstRef() override;
    status_t dump(int fd, const Vector<String16>& args) override;

    // IBinder::DeathRecipient
    void binderDied(const wp<IBinder>& who) override;

    /* The camera client's attach: stores its handle in slot index (0 to 7) and its callback
     * pair, and returns the instance (no reference taken), or null before the instance's
     * first strong reference. Any other index only looks the instance up. */
    static ImageEffectService* getGlobalImageEffectService(void* cameraClient,
                                                           QZ_CameraClient_Callback callback,
                                                           int index);

    /* Offers the packet to every matching plug-in in name order, stopping after one that set
     * a negative result, and returns the packet's result. */
    int processDataFromCameraClient(QZ_Media_Plugin_Packet* packet) EXCLUDES(mServiceLock);
    /* A plug-in's JPEG request: the other matching plug-ins process the packet, then the
     * camera client's jpegEncoder receives it. */
    void doJpegEncoder(QZ_Media_Plugin_Packet* packet, void* requester);
    void doOtherEffect(QZ_Media_Plugin_Packet* packet, void* requester) EXCLUDES(mEffectLock);
    void doPlaySound();

    void unloadAllPlugin() EXCLUDES(mServiceLock);
    sp<ImageEffectClient> getRemotePlugin(const wp<IBinder>& who) EXCLUDES(mServiceLock);

private:
    // Registry changes: each takes mEffectLock around the vector change and hands back the
    // reference that left, to be dropped by the caller after mEffectLock is released.
    sp<ImageEffectClient> addClient_l(const String8& name, const sp<ImageEffectClient>& client)
            REQUIRES(mServiceLock) EXCLUDES(mEffectLock);
    sp<ImageEffectClient> removeClient_l(const String8& name)
            REQUIRES(mServiceLock) EXCLUDES(mEffectLock);
    KeyedVector<String8, sp<ImageEffectClient>> takeAllClients_l()
            REQUIRES(mServiceLock) EXCLUDES(mEffectLock);
    /* The packet walk, with or without the per-plug-in statistics. */
    template <bool kCounting>
    inline __attribute__((always_inline)) int walkPacket_l(QZ_Media_Plugin_Packet* packet)
            REQUIRES(mServiceLock);
    /* The registry, for a reader that holds mServiceLock only. */
    const KeyedVector<String8, sp<ImageEffectClient>>& clients_l() const REQUIRES(mServiceLock);
    // Strong references to the registered objects in name order, but for exceptName.
    static Vector<sp<ImageEffectClient>> snapshotOf(
            const KeyedVector<String8, sp<ImageEffectClient>>& clients, const char* exceptName);
    Vector<sp<ImageEffectClient>> snapshotClients(const char* exceptName) const
            EXCLUDES(mEffectLock);

    // The last few failed loads, for "--stats".
    void recordLoadFailure(const String8& name, const String8& reason) EXCLUDES(mFailuresLock);
    void dumpStatistics(int fd, const Vector<sp<ImageEffectClient>>& clients);
    void dumpLoadFailures(int fd) EXCLUDES(mFailuresLock);
    /* The dump for a caller that holds the dump permission. */
    void dumpPermitted(int fd, const Vector<String16>& args);
    // After a failed probe: the plug-ins a thread is inside a module call of, and for how long:
    // those holding a registered object's lock, then the rest of the call records.
    void dumpStuckCalls(int fd, const Vector<sp<ImageEffectClient>>& clients,
                        const Vector<uint64_t>& framesAtProbeStart, int64_t probeStartNs,
                        const std::vector<ModuleCallWatch::CallInProgress>& callsAtProbeStart);

    // After a successful probe: the calls that have lasted past the hang bound.
    void dumpCallsPastHangBound(int fd);

    // Tries mServiceLock as the dump does; fills clients either way. False when it never got it.
    bool probeServiceLock(Vector<sp<ImageEffectClient>>* clients) EXCLUDES(mServiceLock);
    void dumpArguments(int fd, const Vector<String16>& args,
                       const Vector<sp<ImageEffectClient>>& clients);
    void dumpUnreachableMemory(int fd);

    /*
     * Locks. Taken only in this order: mServiceLock, then plug-in objects' mLock, then the
     * leaf locks: mEffectLock, mFailuresLock and a plug-in object's own leaves
     * (ImageEffectClient.h, ModuleGate.h). A leaf is never held while another lock is taken
     * or a module is called, and no lock is held across a write to a dump's fd. A JPEG walk
     * raised under one object's mLock takes other objects' mLock; those have no order among
     * themselves, which the last paragraph deals with.
     *
     * mServiceLock serialises registry changes (load, unload by name, unload-all) with each
     * other and with the packet walk of processDataFromCameraClient, which holds it across its
     * calls into modules. Whoever holds it may read mClients without mEffectLock (clients_l).
     * The dump only tries it.
     *
     * mEffectLock guards the structure of mClients: writers hold it, inside mServiceLock,
     * around the change of the vector itself only; readers that do not hold mServiceLock (the
     * JPEG walk, which may run on any module's thread or from inside a module call, and the
     * dump) copy strong references under it, then unlock and call them. A writer moves a
     * replaced or removed object's reference out first and drops it after unlocking, so no
     * plug-in object is ever destroyed, and no module called, under mEffectLock. That is what
     * keeps a JPEG request raised from a module's own thread, from inside a call under
     * another object's mLock, or from inside UnInit and Close during an unload, free of lock
     * cycles through mEffectLock.
     *
     * Under mServiceLock modules run (load's Open and Init, the packet walk's ProcessFrame,
     * unload's UnInit and Close) and may raise JPEG and sound requests; those take mEffectLock
     * and other objects' mLock but never mServiceLock. Other objects' mLock cannot be
     * ordered: two walks may each hold one and want the other's, and a module's own thread
     * in a walk may be what its own UnInit, under its mLock, waits for. So a JPEG walk waits
     * for no object's mLock without a bound (ImageEffectClient::kJpegWalkLockWaitNs), passes
     * at once by an object whose unload has begun, and by one held by another walk while it
     * holds a plug-in lock itself (ImageEffectClient::processDataForJpegWalk).
     *
     * The camera-client slots and the callback pair are single words written by the
     * camera client's attach with release ordering and read with acquire ordering on module
     * threads that then call through them; gImageEffectService likewise. gLogLevel is read
     * relaxed at every log site.
     */
    mutable EffectMutex mServiceLock ACQUIRED_BEFORE(mEffectLock, mFailuresLock);
    mutable EffectMutex mEffectLock;

    /* Plug-in name to plug-in object, in byte-wise name order. */
    KeyedVector<String8, sp<ImageEffectClient>> mClients GUARDED_BY(mEffectLock);

    static constexpr int kCameraClientSlots = 8;
    std::atomic<void*> mCameraClients[kCameraClientSlots];

    struct CameraCallback {
        std::atomic<void (*)(QZ_Media_Plugin_Packet*, void*)> jpegEncoder{nullptr};
        std::atomic<void (*)(void*)> playSound{nullptr};
    };
    CameraCallback mCameraCallback;

    /* A bounded ring of the latest failed loads. mFailuresLock is a leaf lock that guards it
     * alone; it is never held across any other lock or call. */
    struct LoadFailure {
        int64_t realtimeNs = 0;
        String8 name;
        String8 reason;
    };
    static constexpr size_t kLoadFailuresKept = 8;
    mutable EffectMutex mFailuresLock;
    LoadFailure mLoadFailures[kLoadFailuresKept] GUARDED_BY(mFailuresLock);
    // Ever recorded; the ring holds the last kLoadFailuresKept.
    size_t mLoadFailureCount GUARDED_BY(mFailuresLock) = 0;
};

}  // namespace android

#endif  // IMAGEEFFECT_IMAGEEFFECTSERVICE_H
