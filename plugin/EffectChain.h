/*
 * The chain of loaded plug-ins: the registry (name to binder object), the packet walk the
 * camera client pushes every frame through, and the JPEG walk a plug-in's request starts.
 * The service (binder entry, camera-client slots, dump) owns one and is its ChainOwner: the
 * chain reaches the camera client's encoder and sound through it.
 *
 * Lock order, one table for the plug-in host and the service (a lock is only ever taken
 * while holding locks of the rows above it, never below):
 *
 *   1  service lock   EffectChain::mServiceLock: registry changes, the packet walk
 *   2  module locks   PluginModule::mLock, one per plug-in; no order among themselves,
 *                     which the JPEG walk's rules below deal with
 *   3  leaf locks     EffectChain::mEffectLock, ImageEffectService::mFailuresLock and
 *                     mDeathLinksLock, ImageEffectClient::mParametersLock,
 *                     PluginModule::mDrainLock (and PeerLog's), the trace's (EffectTrace.cpp,
 *                     taken by a trace point under any of the above): never held while
 *                     another lock is taken or a module is called
 *
 * No lock is held across a write to a dump's fd.
 *
 * mServiceLock serialises registry changes (load, unload by name, unload-all, a lost
 * module's unload, a reload's swap of a registered object's module) with each other and
 * with the packet walk, which holds it across its calls into modules. Whoever holds it may
 * read mClients without mEffectLock (clients_l). The service's dump only tries it.
 *
 * mEffectLock guards the structure of mClients: writers hold it, inside mServiceLock, around
 * the change of the vector itself only; readers that do not hold mServiceLock (the JPEG walk,
 * which may run on any module's thread or from inside a module call, and the dump) copy
 * strong references under it, then unlock and call them. A writer moves a replaced or
 * removed object's reference out first and drops it after unlocking, so no plug-in object is
 * ever destroyed, and no module called, under mEffectLock. That keeps a JPEG request raised
 * from a module's own thread, from inside a call under another object's module lock, or from
 * inside UnInit and Close during an unload, free of lock cycles through mEffectLock.
 *
 * The JPEG walk's rules (doOtherEffect). Under mServiceLock modules run (load's Open and
 * Init, the packet walk's ProcessFrame, unload's UnInit and Close) and may raise JPEG and
 * sound requests; those take mEffectLock and other plug-ins' module locks but never
 * mServiceLock. Module locks cannot be ordered: two walks may each hold one and want the
 * other's (a module raises its request from inside whatever call it is in), and a module's
 * own thread in a walk may be what its own UnInit, under its module lock, waits for. So a
 * JPEG walk
 *   - waits for no module lock without a bound (kJpegWalkLockWaitNs; TimedOut, one line),
 *   - passes at once, without a word, by a plug-in whose unload has begun (Leaving),
 *   - passes at once by one whose lock is held by another walk while it holds a module lock
 *     itself (HeldByOtherWalk, one line): those two may be waiting for each other,
 *   - never references the requester's own object, so it can never drop the requester's
 *     last reference on the requester's own thread,
 *   - and is not started again by a request raised from inside a walk's own ProcessFrame:
 *     that packet goes to the encoder as it is.
 *
 * In this class a "_l" suffix means: the caller holds mServiceLock.
 */
#ifndef IMAGEEFFECT_EFFECTCHAIN_H
#define IMAGEEFFECT_EFFECTCHAIN_H

#include <functional>
#include <memory>
#include <vector>

#include <utils/KeyedVector.h>
#include <utils/RefBase.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "ChainCallbacks.h"
#include "ChainOwner.h"
#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "IImageEffectClient.h"
#include "ImageEffectClient.h"
#include "ModuleBackend.h"

namespace android {

class EffectChain : public ChainCallbacks {
public:
    using Registry = KeyedVector<String8, sp<ImageEffectClient>>;
    /* Where a load's module runs: one backend per load, by plug-in name. */
    using BackendFactory = std::function<std::unique_ptr<ModuleBackend>(const String8& name)>;

    /* How long a JPEG walk waits for a module lock before it passes the plug-in by. */
    static constexpr int64_t kJpegWalkLockWaitNs = 200 * 1000 * 1000;

    explicit EffectChain(const wp<ChainOwner>& owner);
    ~EffectChain() override;

    EffectMutex& serviceLock() RETURN_CAPABILITY(mServiceLock) { return mServiceLock; }

    /* Replaces where modules run, for the loads after it; null: this process. */
    void setBackendFactory(BackendFactory factory) EXCLUDES(mServiceLock);

    // Registry changes, under mServiceLock. Each takes mEffectLock around the vector change
    // only and hands back the reference that left, to be dropped by the caller after
    // mEffectLock is released.
    /* A new object for name, loaded from fileName; null, with the reason in *error, when the
     * load failed. Not registered yet. */
    sp<ImageEffectClient> load_l(const sp<IImageEffectClient>& remoteClient, const String8& name,
                                 const String8& fileName, String8* error)
            REQUIRES(mServiceLock);
    sp<ImageEffectClient> add_l(const String8& name, const sp<ImageEffectClient>& client)
            REQUIRES(mServiceLock) EXCLUDES(mEffectLock);
    sp<ImageEffectClient> remove_l(const String8& name) REQUIRES(mServiceLock)
            EXCLUDES(mEffectLock);
    /* A new build of the named plug-in from fileName under its registered object
     * (ImageEffectClient::reloadPlugin): NO_ERROR; NAME_NOT_FOUND when none is registered
     * under name; UNKNOWN_ERROR with the reason in *error, the object then staying
     * registered, passed by by every walk, until a later reload succeeds. The registry does
     * not change, so the walk table stands. */
    status_t reload_l(const String8& name, const String8& fileName, String8* error)
            REQUIRES(mServiceLock);
    /* Unloads every plug-in, then empties the registry. */
    Registry unloadAll_l() REQUIRES(mServiceLock) EXCLUDES(mEffectLock);
    Registry takeAll_l() REQUIRES(mServiceLock) EXCLUDES(mEffectLock);
    /* The registry, for a reader that holds mServiceLock only. */
    const Registry& clients_l() const REQUIRES(mServiceLock);

    // Strong references to the registered objects in name order, but for exceptName.
    static Vector<sp<ImageEffectClient>> snapshotOf(const Registry& clients,
                                                    const char* exceptName);
    Vector<sp<ImageEffectClient>> snapshotClients(const char* exceptName) const
            EXCLUDES(mEffectLock);

    /* Offers the packet to every matching plug-in in name order, stopping after one that set
     * a negative result, and returns the packet's result. */
    int processDataFromCameraClient(QZ_Media_Plugin_Packet* packet) EXCLUDES(mServiceLock);
    /* The other matching plug-ins process the packet for requester's JPEG (the rules above). */
    void doOtherEffect(QZ_Media_Plugin_Packet* packet, ImageEffectClient* requester)
            EXCLUDES(mEffectLock);

    // ChainCallbacks
    /* The JPEG walk, then the camera client's encoder receives the packet. */
    void jpegRequested(QZ_Media_Plugin_Packet* packet, ImageEffectClient* requester) override;
    void soundRequested() override;
    void moduleLost(ImageEffectClient* client, const String8& why) override;

private:
    class JpegWalk;

    /* The packet walk, with what it records of each plug-in (nothing, a count, a count and
     * a time), and with or without the trace's points (EffectTrace.h). */
    template <WalkStatistics kRecorded, bool kTracing>
    inline __attribute__((always_inline)) int walkPacket_l(QZ_Media_Plugin_Packet* packet)
            REQUIRES(mServiceLock);
    /* The walk of the kind this packet's statistics call for (walkStatistics_l). */
    template <bool kTracing>
    inline __attribute__((always_inline)) int walkRecording_l(QZ_Media_Plugin_Packet* packet)
            REQUIRES(mServiceLock);
    /* processDataFromCameraClient while the trace records or the log level asks for the
     * walk's step lines, and while neither does: apart, so that the walk without them
     * carries nothing of them. */
    __attribute__((noinline)) int processTracedPacket(QZ_Media_Plugin_Packet* packet)
            EXCLUDES(mServiceLock);
    __attribute__((noinline)) int processUntracedPacket(QZ_Media_Plugin_Packet* packet)
            EXCLUDES(mServiceLock);
    /* What this packet's walk records: read once a packet, with the service lock held. */
    WalkStatistics walkStatistics_l() REQUIRES(mServiceLock) {
        if (!PluginModule::statisticsEnabled()) return WalkStatistics::Off;
        return mWalkSampler.nextWalkTimed() ? WalkStatistics::Timed : WalkStatistics::Counted;
    }
    /* A lost module's unload, on the thread moduleLost started: only while the registry
     * still holds that same object under its name, with the module of that same load
     * (lostLoad: PluginModule::loads() when the loss was told). */
    void unloadLost(const wp<ImageEffectClient>& lost, const String8& name, uint32_t lostLoad,
                    const String8& why) EXCLUDES(mServiceLock);
    /* The walk table from the registry as it is now, after a change. */
    void publishWalkSteps_l() REQUIRES(mServiceLock, mEffectLock);

    const wp<ChainOwner> mOwner;
    // The locks' rules: the table above.
    mutable EffectMutex mServiceLock ACQUIRED_BEFORE(mEffectLock);
    mutable EffectMutex mEffectLock;
    /* Plug-in name to binder object, in byte-wise name order. */
    Registry mClients GUARDED_BY(mEffectLock);
    BackendFactory mBackendFactory GUARDED_BY(mServiceLock);
    /* Which packet walks time their plug-ins' ProcessFrame. */
    WalkSampler mWalkSampler GUARDED_BY(mServiceLock);
    /* The registry's plug-ins in its order, for the call records of the packet walk, which
     * name each call by its index (ModuleCallWatch.h). Changed with the registry: under both
     * locks, so never while a walk runs. */
    ModuleCallWatch::WalkTable* const mWalkTable;
    /* What the packet walk runs over: the registered objects' modules in the registry's
     * order, one pointer a plug-in to the line that holds all the walk reads and writes of
     * it (PluginModule.h), then a null, always. Changed with the registry, under both locks;
     * the registry's references keep the modules. */
    std::vector<PluginModule*> mWalkModules GUARDED_BY(mServiceLock){nullptr};
};

}  // namespace android

#endif  // IMAGEEFFECT_EFFECTCHAIN_H
