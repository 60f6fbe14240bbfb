/*
 * The packet walk (EffectChain::walkPacket_l), for the two translation units that run it:
 * EffectChain.cpp the walk without the trace's points, EffectChainTrace.cpp the one with
 * them. Apart, because compiled into one unit the traced walk's presence changed how the
 * compiler allocated the other's registers: one instruction more a plug-in, on a walk held to
 * a floor. Included after LOG_TAG is defined (the service's).
 */
#ifndef IMAGEEFFECT_EFFECTCHAINWALK_H
#define IMAGEEFFECT_EFFECTCHAINWALK_H

#include "EffectChain.h"
#include "EffectTrace.h"
#include "ImageEffectLog.h"

namespace android {

/* The packet walk's trace line, apart from the walk so that the walk carries no string of
 * its own while the trace is off; its capability call comes on top of the walk's. */
inline __attribute__((noinline, cold)) void traceWalkStep(PluginModule& module,
                                                          const QZ_Media_Plugin_Packet* packet) {
    __android_log_print(ANDROID_LOG_WARN, LOG_TAG,
                        ">>>>>>> with client %s and capability %d  data type %d",
                        module.name().c_str(), module.getCapabilityUnderServiceLock(),
                        static_cast<int>(packet->dataType));
}

template <WalkStatistics kRecorded, bool kTracing>
inline int EffectChain::walkPacket_l(QZ_Media_Plugin_Packet* packet) {
    constexpr bool kCounting = kRecorded != WalkStatistics::Off;
    // The registry's modules in its order (mWalkModules), as the walk table has them: all
    // three change together, under mServiceLock.
    // Ends at the null after the last module: the step's own load is the loop's test.
    PluginModule* const* const modules = mWalkModules.data();
    if (modules[0] == nullptr) return packet->result;
    ModuleCallWatch::Walk walk(mWalkTable);
    for (size_t i = 0; modules[i] != nullptr; ++i) {
        // The registry's own strong reference holds the module's object for the step: every
        // registry change waits for mServiceLock, and a module cannot change the registry
        // from inside this walk (it would need mServiceLock too).
        PluginModule& module = *modules[i];
        // The walk's record names the calls by values this loop holds in registers: the
        // step, and for ProcessFrame the step's module (the walk table has both).
        walk.atCapability(i);
        if (kTracing && imageEffectTraceOn()) traceWalkStep(module, packet);
        if ((module.getCapabilityUnderServiceLock() & packet->dataType) == 0) {
            if (kCounting) module.statistics().capabilityMiss(mServiceLock);
            continue;
        }
        if (kTracing) {
            EffectTraceSpan call("ProcessFrame", module.traceName());
            module.processDataInPacketWalk<true>(packet, kRecorded, walk);
            call.setArg("result", packet->result);
        } else {
            module.processDataInPacketWalk(packet, kRecorded, walk);
        }
        if (packet->result < 0) {
            if (kCounting) module.statistics().walkStopped(mServiceLock);
            break;
        }
    }
    return packet->result;
}

template <bool kTracing>
inline int EffectChain::walkRecording_l(QZ_Media_Plugin_Packet* packet) {
    switch (walkStatistics_l()) {
        case WalkStatistics::Counted:
            return walkPacket_l<WalkStatistics::Counted, kTracing>(packet);
        case WalkStatistics::Timed:
            return walkPacket_l<WalkStatistics::Timed, kTracing>(packet);
        case WalkStatistics::Off:
            break;
    }
    return walkPacket_l<WalkStatistics::Off, kTracing>(packet);
}

}  // namespace android

#endif  // IMAGEEFFECT_EFFECTCHAINWALK_H
