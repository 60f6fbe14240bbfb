/*
 * The image-effect service: binder server of IImageEffectService, death recipient of the apps'
 * binders, and the in-process hub the camera client attaches to and pushes packets through.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTSERVICE_H
#define IMAGEEFFECT_IMAGEEFFECTSERVICE_H

#include <pthread.h>

#include <atomic>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/KeyedVector.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "IEPlugIn.h"
#include "IImageEffectService.h"
#include "ImageEffectCameraClient.h"

/* Process-wide trace level: lines at priority 5 are written only while it is above 0. Set by
 * the dump argument "-v". A plain int for other modules to see; this library reads and writes
 * it with the compiler's atomic built-ins. */
extern int gLogLevel;

namespace android {

class ImageEffectClient;

class ImageEffectService : public BnImageEffectService, public IBinder::DeathRecipient {
public:
    ImageEffectService();
    ~ImageEffectService() override;

    // IImageEffectService
    sp<IImageEffect> load_ImageEffect_Plugin(const sp<IImageEffectClient>& remoteClient,
                                             String8 name) override;
    void unload_ImageEffect_Plugin(String8 name) override;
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
    int processDataFromCameraClient(QZ_Media_Plugin_Packet* packet);
    /* A plug-in's JPEG request: the other matching plug-ins process the packet, then the
     * camera client's jpegEncoder receives it. */
    void doJpegEncoder(QZ_Media_Plugin_Packet* packet, void* requester);
    void doOtherEffect(QZ_Media_Plugin_Packet* packet, void* requester);
    void doPlaySound();

    void unloadAllPlugin();
    sp<ImageEffectClient> getRemotePlugin(const wp<IBinder>& who);

private:
    // Registry changes: the caller holds mServiceLock; each takes mEffectLock around the
    // vector change and hands back the reference that left, to be dropped by the caller.
    sp<ImageEffectClient> addClient_l(const String8& name, const sp<ImageEffectClient>& client);
    sp<ImageEffectClient> removeClient_l(const String8& name);
    KeyedVector<String8, sp<ImageEffectClient>> takeAllClients_l();
    // Strong references to the registered objects in name order, but for exceptName. The _l
    // form needs mServiceLock or mEffectLock held; the other takes mEffectLock.
    Vector<sp<ImageEffectClient>> snapshotClients_l(const char* exceptName) const;
    Vector<sp<ImageEffectClient>> snapshotClients(const char* exceptName) const;

    // The last few failed loads, for "--stats".
    void recordLoadFailure(const String8& name, const String8& reason);
    void dumpStatistics(int fd, const Vector<sp<ImageEffectClient>>& clients);
    void dumpLoadFailures(int fd);
    // After a failed probe: the plug-ins a thread is inside a module call of, and for how long.
    void dumpStuckCalls(int fd, const Vector<sp<ImageEffectClient>>& clients,
                        const Vector<uint64_t>& framesAtProbeStart, int64_t probeStartNs);

    // Tries mServiceLock as the dump does; fills clients either way. False when it never got it.
    bool probeServiceLock(Vector<sp<ImageEffectClient>>* clients);
    void dumpArguments(int fd, const Vector<String16>& args,
                       const Vector<sp<ImageEffectClient>>& clients);
    void dumpUnreachableMemory(int fd);

    /*
     * Locks. Taken only in this order: mServiceLock, then plug-in objects' mLock, then the
     * leaf locks: mEffectLock, mFailuresLock and a plug-in object's own leaves
     * (ImageEffectClient.h). A leaf is never held while another lock is taken. A JPEG walk
     * raised under one object's mLock takes other objects' mLock; those have no order among
     * themselves, which the last paragraph deals with.
     *
     * mServiceLock serialises registry changes (load, unload by name, unload-all) with each
     * other and with the packet walk of processDataFromCameraClient, which holds it across its
     * calls into modules. Whoever holds it may read mClients without mEffectLock. The dump
     * only tries it.
     *
     * mEffectLock is a leaf lock that guards the structure of mClients for readers that do not
     * hold mServiceLock: the JPEG walk (doOtherEffect), which may run on any module's thread
     * or from inside a module call, and the dump when its probe failed. Writers hold it,
     * inside mServiceLock, around the change of the vector itself only. It is never held
     * across a call into a module, an object's mLock or the destruction of a plug-in object:
     * a writer moves a replaced or removed object's reference out first and drops it after
     * unlocking, and the JPEG walk copies strong references to the entries it will visit,
     * then unlocks and calls them. That is what keeps a JPEG request raised from a module's
     * own thread, from inside a call under another object's mLock, or from inside UnInit and
     * Close during an unload, free of lock cycles.
     *
     * Under mServiceLock modules run (load's Open and Init, the packet walk's ProcessFrame,
     * unload's UnInit and Close) and may raise JPEG and sound requests; those take mEffectLock
     * and other objects' mLock but never mServiceLock. Two JPEG walks that each hold an
     * object's mLock and want the other's cannot be ordered: a walk that itself holds a
     * plug-in lock skips an object whose lock is held by a thread inside another JPEG walk
     * (ImageEffectClient::processDataForJpegWalk).
     *
     * The camera-client slots, the callback pair, gImageEffectService and gLogLevel are
     * single words read and written without a lock, atomically (relaxed).
     */
    mutable pthread_mutex_t mServiceLock;
    mutable pthread_mutex_t mEffectLock;

    /* Plug-in name to plug-in object, in byte-wise name order. */
    KeyedVector<String8, sp<ImageEffectClient>> mClients;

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
    mutable pthread_mutex_t mFailuresLock;
    LoadFailure mLoadFailures[kLoadFailuresKept];
    size_t mLoadFailureCount = 0;  // ever recorded; the ring holds the last kLoadFailuresKept
};

}  // namespace android

#endif  // IMAGEEFFECT_IMAGEEFFECTSERVICE_H
