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

#include "ChainOwner.h"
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

struct WorkerDeadlines;

class EffectChain;
class ImageEffectClient;

/* Which plug-ins an app's death unloads. */
enum class DeathScope {
    /* Every plug-in, whoever loaded it; one death registration per load. */
    EveryPlugin,
    /* Only those the app loaded; one death registration per app, withdrawn once its last
     * plug-in is gone. */
    OwnPlugins,
};

/*
 * The plug-ins themselves, their registry and the walks are the chain's (EffectChain.h, which
 * has the lock order); the service takes the chain's service lock for its load and unload.
 */
class ImageEffectService : public BnImageEffectService,
                           public IBinder::DeathRecipient,
                           public ChainOwner {
public:
    /* Reads IMAGEEFFECT_DEATH_SCOPE once: "app" is OwnPlugins, anything else EveryPlugin. */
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

    /* A new build of a loaded plug-in, under the binder object its app holds: the object,
     * the app's IImageEffect and its event relay stay; the old module is closed through its
     * backend (its worker ends, when isolated), the plug-in's file is loaded again (a new
     * worker), initialised and given every parameter the app has set, at its latest value
     * (one set: a module keeps what earlier sets told it). Packet walks, JPEG walks and
     * unloads wait for it or pass the plug-in by meanwhile. NO_ERROR;
     * NAME_NOT_FOUND when no plug-in of that name is loaded; UNKNOWN_ERROR with the
     * loader's or the module's reason in *error, also kept in the failed-load list: the
     * plug-in then stays loaded without a module, taking no packet, until a later reload
     * loads it. Nothing calls it but a program that watches its plug-ins' files. */
    status_t reloadPlugin(const String8& name, String8* error);
    void unloadAllPlugin();
    sp<ImageEffectClient> getRemotePlugin(const wp<IBinder>& who);

    /* The plug-ins, their registry and the walks. */
    const sp<EffectChain>& chain() const { return mChain; }

    /* Which plug-ins run isolated, each in a worker process of its own, for the loads after
     * it: "all", a comma list of names, or "" for none. The first setting is
     * IMAGEEFFECT_ISOLATE's, read when the service is made (unset: none). A call into an
     * isolated module past its deadline ends its worker; the deadlines are WorkerDeadlines'
     * (plugin/isolation/IsolationSettings.h) unless given. Host builds only. */
    void setIsolation(const String8& names);
    void setIsolation(const String8& names, const WorkerDeadlines& deadlines);

    /* For the loads after it (a registration made before stays as it was made). */
    void setDeathScope(DeathScope scope);
    DeathScope deathScope() const { return mDeathScope.load(std::memory_order_relaxed); }
    /* Death notices received, and app binders registered now under OwnPlugins (for the
     * scope's tests and the daemon's checks). */
    size_t deathNoticesReceived() const {
        return mDeathNotices.load(std::memory_order_relaxed);
    }
    size_t appDeathLinks() const EXCLUDES(mDeathLinksLock);

    /* Off by default. On: the app of a plug-in is told (IEPLUGIN_MSG_PLUGIN_UNLOADED, on the
     * client it loaded the plug-in with) when another process's unload of its name or load
     * that replaces it, or another app's death under DeathScope::EveryPlugin, takes it out of
     * the service (the app is the process whose call loaded it). The
     * hosting process's own unloadAllPlugin tells nobody: it is the service going away. */
    void setUnloadNotices(bool on) { mUnloadNotices.store(on, std::memory_order_relaxed); }

    /* A failed load, as "--stats" lists it. */
    struct LoadFailure {
        int64_t realtimeNs = 0;
        String8 name;
        String8 reason;
    };
    /* The last failed loads the dump's "--stats" lists, oldest first; *total: how many
     * there were in all. */
    Vector<LoadFailure> recentLoadFailures(size_t* total) EXCLUDES(mFailuresLock);

    // ChainOwner
    bool hasJpegEncoder() override;
    void encodeJpeg(QZ_Media_Plugin_Packet* packet) override;
    void playSound() override { doPlaySound(); }
    void pluginLost(const String8& name, const String8& why) override;

private:
    // Death registrations under OwnPlugins; each needs the chain's service lock held, so the
    // registry it looks at stays still.
    /* Registers app's binder once, for its first plug-in: NO_ERROR when it is registered,
     * else linkToDeath's status (DEAD_OBJECT: the app is gone). */
    status_t linkAppDeath(const sp<IBinder>& app) EXCLUDES(mDeathLinksLock);
    /* Withdraws the registration of every app that no longer has a plug-in in the registry. */
    void withdrawUnusedDeathLinks() EXCLUDES(mDeathLinksLock);
    /* An app died: only the plug-ins it loaded go. */
    void unloadPluginsOf(const wp<IBinder>& app);

    /* Unloads the named plug-in; NAME_NOT_FOUND when none is loaded under it. */
    status_t unloadByName(const String8& name);
    /* The unload transaction, answered with unloadByName's status in the reply (an int32
     * after what the interface's reply holds, which is nothing: its proxy reads none). */
    status_t onUnloadTransact(const Parcel& data, Parcel* reply);
    /* Unloads every plug-in; each app is told `why` when it is not empty. */
    void unloadEvery(const char* why);
    /* The unload notice to client's app, when the notices are on. Called with the service
     * lock held: the notice is a one-way call. */
    void tellUnloaded_l(const sp<ImageEffectClient>& client, int32_t reason, pid_t byPid,
                        const String8& text);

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

    // Tries the service lock as the dump does; fills clients either way. False when it never
    // got it.
    bool probeServiceLock(Vector<sp<ImageEffectClient>>* clients);
    void dumpArguments(int fd, const Vector<String16>& args,
                       const Vector<sp<ImageEffectClient>>& clients);
    void dumpUnreachableMemory(int fd);

    /*
     * Locks: the order is EffectChain.h's table. The service lock is the chain's
     * (mChain->serviceLock()); mFailuresLock and mDeathLinksLock are leaves.
     *
     * The camera-client slots and the callback pair are single words written by the
     * camera client's attach with release ordering and read with acquire ordering on module
     * threads that then call through them; gImageEffectService likewise. gLogLevel is read
     * relaxed at every log site.
     */
    const sp<EffectChain> mChain;

    static constexpr int kCameraClientSlots = 8;
    std::atomic<void*> mCameraClients[kCameraClientSlots];

    struct CameraCallback {
        std::atomic<void (*)(QZ_Media_Plugin_Packet*, void*)> jpegEncoder{nullptr};
        std::atomic<void (*)(void*)> playSound{nullptr};
    };
    CameraCallback mCameraCallback;

    /* A bounded ring of the latest failed loads. mFailuresLock is a leaf lock that guards it
     * alone; it is never held across any other lock or call. */
    static constexpr size_t kLoadFailuresKept = 8;
    mutable EffectMutex mFailuresLock;
    LoadFailure mLoadFailures[kLoadFailuresKept] GUARDED_BY(mFailuresLock);
    // Ever recorded; the ring holds the last kLoadFailuresKept.
    size_t mLoadFailureCount GUARDED_BY(mFailuresLock) = 0;

    std::atomic<DeathScope> mDeathScope{DeathScope::EveryPlugin};
    std::atomic<size_t> mDeathNotices{0};
    std::atomic<bool> mUnloadNotices{false};
    /* The app binders registered for death under OwnPlugins, one each. A leaf lock, taken
     * with the chain's service lock held (or by a death notice alone); linkToDeath and
     * unlinkToDeath run under it, and call nothing of this library. */
    mutable EffectMutex mDeathLinksLock;
    Vector<sp<IBinder>> mDeathLinks GUARDED_BY(mDeathLinksLock);
};

}  // namespace android

#endif  // IMAGEEFFECT_IMAGEEFFECTSERVICE_H
