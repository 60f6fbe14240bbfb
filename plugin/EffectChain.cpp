// The walks' lines have always been the service's.
#define LOG_TAG "ImageEffectService"

#include "EffectChain.h"

#include <string.h>

#include <thread>
#include <vector>

#include "EffectChainWalk.h"
#include "EffectTrace.h"
#include "ImageEffectLog.h"
#include "InProcessBackend.h"

namespace android {

namespace {

void logJpegWalkSkip(const String8& name, JpegWalkOutcome outcome, ModuleCall holderCall) {
    switch (outcome) {
        case JpegWalkOutcome::Processed:
        case JpegWalkOutcome::Leaving:
            return;
        case JpegWalkOutcome::HeldByOtherWalk:
            IE_ERROR("doOtherEffect: skipping %s, its lock is held by another JPEG request "
                     "that may be waiting for this one",
                     name.c_str());
            return;
        case JpegWalkOutcome::TimedOut:
            IE_ERROR("doOtherEffect: skipping %s, its lock was still held after %d ms by a "
                     "thread inside %s",
                     name.c_str(), static_cast<int>(EffectChain::kJpegWalkLockWaitNs / 1000000),
                     holderCall == ModuleCall::None ? "no module call"
                                                    : moduleCallName(holderCall));
            return;
    }
}

/* The trace's mark for a plug-in a JPEG walk passed by. */
void traceJpegWalkSkip(EffectTraceName plugin, JpegWalkOutcome outcome) {
    switch (outcome) {
        case JpegWalkOutcome::Processed:
            return;
        case JpegWalkOutcome::Leaving:
            effectTraceMark("JPEG walk passes by", plugin, "unloading");
            return;
        case JpegWalkOutcome::HeldByOtherWalk:
            effectTraceMark("JPEG walk passes by", plugin, "held by another JPEG walk");
            return;
        case JpegWalkOutcome::TimedOut:
            effectTraceMark("JPEG walk passes by", plugin, "lock wait timed out");
            return;
    }
}

}  // namespace

/*
 * One JPEG walk, raised on behalf of a requester. While it lasts, a requester whose module
 * lock the walking thread holds is marked as held by a walk, so that another walk that holds
 * a module lock itself and wants this one passes it by at once: the two could be waiting for
 * each other.
 */
class EffectChain::JpegWalk {
public:
    explicit JpegWalk(ImageEffectClient* requester)
        : mMarked(requester != nullptr && requester->module().markHolderInJpegWalk()
                          ? &requester->module()
                          : nullptr) {}
    ~JpegWalk() {
        if (mMarked != nullptr) mMarked->clearHolderInJpegWalk();
    }
    JpegWalk(const JpegWalk&) = delete;
    JpegWalk& operator=(const JpegWalk&) = delete;

    /* The walking thread holds the requester's module lock. */
    bool holdsAPluginLock() const { return mMarked != nullptr; }

private:
    PluginModule* const mMarked;
};

EffectChain::EffectChain(const wp<ChainOwner>& owner)
    : mOwner(owner), mWalkTable(ModuleCallWatch::WalkTable::take()) {}

EffectChain::~EffectChain() {
    // The last reference goes after the last walk: none of this chain runs now.
    ModuleCallWatch::WalkTable::giveBack(mWalkTable);
}

void EffectChain::setBackendFactory(BackendFactory factory) {
    EffectMutex::Autolock lock(mServiceLock);
    mBackendFactory = std::move(factory);
}

// ---------------------------------------------------------------------------------------
// Registry. Writers hold mServiceLock and change the vector under mEffectLock; references that
// leave the registry are dropped only after mEffectLock is released (see the header).

sp<ImageEffectClient> EffectChain::load_l(const sp<IImageEffectClient>& remoteClient,
                                          const String8& name, const String8& fileName,
                                          String8* error) {
    // The one place a load chooses where its module runs.
    std::unique_ptr<ModuleBackend> backend =
            mBackendFactory ? mBackendFactory(name) : std::make_unique<InProcessBackend>();
    sp<ImageEffectClient> client = new ImageEffectClient(this, remoteClient, name,
                                                         std::move(backend));
    if (client->loadPlugin(fileName) != 0) {
        *error = client->lastLoadError();
        return nullptr;
    }
    return client;
}

sp<ImageEffectClient> EffectChain::add_l(const String8& name,
                                         const sp<ImageEffectClient>& client) {
    EffectMutex::Autolock effect(mEffectLock);
    sp<ImageEffectClient> replaced;
    const ssize_t index = mClients.indexOfKey(name);
    if (index >= 0) replaced = mClients.valueAt(index);
    mClients.add(name, client);
    publishWalkSteps_l();
    return replaced;
}

sp<ImageEffectClient> EffectChain::remove_l(const String8& name) {
    EffectMutex::Autolock effect(mEffectLock);
    const ssize_t index = mClients.indexOfKey(name);
    if (index < 0) return nullptr;
    sp<ImageEffectClient> removed = mClients.valueAt(index);
    mClients.removeItemsAt(index);
    publishWalkSteps_l();
    return removed;
}

status_t EffectChain::reload_l(const String8& name, const String8& fileName, String8* error) {
    const ssize_t index = clients_l().indexOfKey(name);
    if (index < 0) return NAME_NOT_FOUND;
    // The registry's reference holds the object: nothing can remove it while mServiceLock
    // is held, and JPEG walks that hold it meanwhile see a module that is leaving.
    ImageEffectClient* const client = clients_l().valueAt(index).get();
    return client->reloadPlugin(fileName, error) == 0 ? NO_ERROR : UNKNOWN_ERROR;
}

EffectChain::Registry EffectChain::unloadAll_l() {
    const Registry& clients = clients_l();
    for (size_t i = 0; i < clients.size(); ++i) {
        sp<ImageEffectClient> client = clients.valueAt(i);
        if (client != nullptr) client->unloadPlugin();
    }
    return takeAll_l();
}

EffectChain::Registry EffectChain::takeAll_l() {
    Registry taken;
    EffectMutex::Autolock effect(mEffectLock);
    taken = mClients;
    mClients.clear();
    publishWalkSteps_l();
    return taken;
}

void EffectChain::publishWalkSteps_l() {
    // A registered object was loaded before it was added, so its word is final; the module
    // is what the walk names a ProcessFrame by.
    std::vector<ModuleCallWatch::WalkTable::Step> steps(mClients.size());
    mWalkModules.assign(mClients.size() + 1, nullptr);
    for (size_t i = 0; i < steps.size(); ++i) {
        PluginModule* module = &mClients.valueAt(i)->module();
        steps[i] = {module->watchPluginWord(), module};
        mWalkModules[i] = module;
    }
    mWalkTable->publish(steps.data(), steps.size());
}

const EffectChain::Registry& EffectChain::clients_l() const NO_THREAD_SAFETY_ANALYSIS {
    // An escape from the analysis: mClients is guarded by "mEffectLock, or mServiceLock for
    // reading", which it cannot express. Every writer holds both (the _l writers above),
    // so a holder of mServiceLock reads a registry that nobody changes.
    return mClients;
}

Vector<sp<ImageEffectClient>> EffectChain::snapshotOf(const Registry& clients,
                                                      const char* exceptName) {
    Vector<sp<ImageEffectClient>> snapshot;
    snapshot.setCapacity(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        if (exceptName != nullptr && strcmp(clients.keyAt(i).c_str(), exceptName) == 0) continue;
        snapshot.push(clients.valueAt(i));
    }
    return snapshot;
}

Vector<sp<ImageEffectClient>> EffectChain::snapshotClients(const char* exceptName) const {
    EffectMutex::Autolock effect(mEffectLock);
    return snapshotOf(mClients, exceptName);
}

// ---------------------------------------------------------------------------------------
// A lost module.

void EffectChain::moduleLost(ImageEffectClient* client, const String8& why) {
    // Not on the caller's thread: it may be inside the walk, or inside a call into the very
    // module that was lost, and the unload needs mServiceLock and that module's lock.
    sp<EffectChain> self = this;
    wp<ImageEffectClient> lost = client;
    const String8 name = client->getType();
    const uint32_t lostLoad = client->module().loads();
    std::thread([self, lost, name, lostLoad, why] {
        self->unloadLost(lost, name, lostLoad, why);
    }).detach();
}

void EffectChain::unloadLost(const wp<ImageEffectClient>& lost, const String8& name,
                             uint32_t lostLoad, const String8& why) {
    sp<ImageEffectClient> removed;
    {
        EffectMutex::Autolock lock(mServiceLock);
        // Promoted, not compared by address: an object loaded after the lost one went may
        // sit where it was.
        sp<ImageEffectClient> client = lost.promote();
        const ssize_t index = clients_l().indexOfKey(name);
        // Unloaded, replaced or destroyed meanwhile: nothing of it is left to unload.
        if (client == nullptr || index < 0 || clients_l().valueAt(index) != client) return;
        // Reloaded meanwhile: the module that was lost is gone already, and the new build's
        // runs elsewhere (a new worker).
        if (client->module().loads() != lostLoad) return;
        // Registered without a module: lost while a reload loaded it, which failed and said
        // so; the plug-in waits for its next build, as after any build that does not load.
        if (client->module().state() == PluginModule::State::Closed) return;
        client->unloadPlugin();
        removed = remove_l(name);
    }
    removed.clear();
    sp<ChainOwner> owner = mOwner.promote();
    if (owner != nullptr) owner->pluginLost(name, why);
}

// ---------------------------------------------------------------------------------------
// Packets and plug-in requests.

int EffectChain::processDataFromCameraClient(QZ_Media_Plugin_Packet* packet) {
    // The switches are read once a packet; each walk then carries only its own kind of work.
    // Both ways are calls in tail position (jumps): the walk without the trace keeps the
    // registers of a function of its own, as it had before the trace's switch came. The log
    // level's step lines come from the walk with the trace's points too (its spans record
    // nothing while the trace is off), so the plain walk reads no switch per plug-in.
    if (__builtin_expect(EffectTrace::on() || imageEffectTraceOn(), false)) {
        return processTracedPacket(packet);
    }
    return processUntracedPacket(packet);
}

int EffectChain::processUntracedPacket(QZ_Media_Plugin_Packet* packet) {
    EffectMutex::Autolock lock(mServiceLock);
    return walkRecording_l<false>(packet);
}

void EffectChain::doOtherEffect(QZ_Media_Plugin_Packet* packet, ImageEffectClient* requester) {
    Vector<sp<ImageEffectClient>> others;
    {
        EffectMutex::Autolock effect(mEffectLock);
        IE_TRACE(">>>>>>>do the doOtherEffect begin");
        if (requester == nullptr) return;
        IE_TRACE(">>>>>>>do the doOtherEffect getsize begin");
        const size_t count = mClients.size();
        IE_TRACE(">>>>>>>do the doOtherEffect getsize end");
        IE_TRACE(">>>>>>>do the doOtherEffect with total %d", static_cast<int>(count));
        // Only other names: the requester's own object is never referenced here, so this
        // walk can never drop its last reference on the requester's own thread.
        const String8 requesterName = requester->getType();
        others = snapshotOf(mClients, requesterName.c_str());
    }

    EffectTraceSpan span("JPEG walk", requester->module().traceName());
    JpegWalk walk(requester);
    for (size_t i = 0; i < others.size(); ++i) {
        PluginModule& module = others[i]->module();
        module.statistics().offeredByJpegWalk();
        int capability = 0;
        if (!module.capabilityForJpegWalk(&capability)) {
            traceJpegWalkSkip(module.traceName(), JpegWalkOutcome::Leaving);
            continue;
        }
        if ((capability & packet->dataType) == 0) continue;
        ModuleCall holderCall = ModuleCall::None;
        const JpegWalkOutcome outcome = module.processDataForJpegWalk(
                packet, walk.holdsAPluginLock(), kJpegWalkLockWaitNs, &holderCall);
        logJpegWalkSkip(others[i]->getType(), outcome, holderCall);
        traceJpegWalkSkip(module.traceName(), outcome);
    }
}

void EffectChain::jpegRequested(QZ_Media_Plugin_Packet* packet, ImageEffectClient* requester) {
    sp<ChainOwner> owner = mOwner.promote();
    if (owner == nullptr || !owner->hasJpegEncoder()) return;

    EffectTraceSpan span("JPEG request",
                         requester != nullptr ? requester->module().traceName()
                                              : EffectTraceName());
    if (requester != nullptr && requester->module().isInsideJpegWalkCall()) {
        // Raised by a plug-in that is itself processing for another JPEG request: the other
        // plug-ins are already at work on a packet, so another pass could only deadlock or
        // recurse. The packet goes to the encoder as it is.
        IE_ERROR("nested JPEG request from %s inside another JPEG request: encoding without "
                 "another pass through the plugins",
                 requester->getType().c_str());
    } else {
        doOtherEffect(packet, requester);
    }
    owner->encodeJpeg(packet);
}

void EffectChain::soundRequested() {
    effectTraceMark("shutter sound", EffectTraceName(), "a plug-in asked for it");
    sp<ChainOwner> owner = mOwner.promote();
    if (owner != nullptr) owner->playSound();
}

}  // namespace android
