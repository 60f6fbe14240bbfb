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
inline __attribute__((noinline, cold)) void traceWalkStep(ImageEffectClient* client,
                                                          const QZ_Media_Plugin_Packet* packet) {
    __android_log_print(ANDROID_LOG_WARN, LOG_TAG,
                        ">>>>>>> with client %s and capability %d  data type %d",
                        client->getType().c_str(),
                        client->module().getCapabilityUnderServiceLock(),
                        static_cast<int>(packet->dataType));
}

template <bool kCounting, bool kTracing>
inline int EffectChain::walkPacket_l(QZ_Media_Plugin_Packet* packet) {
    const Registry& clients = clients_l();
    if (clients.isEmpty()) return packet->result;
    // The walk table's order is the registry's: both change together, under mServiceLock.
    ModuleCallWatch::Walk walk(mWalkTable);
    // The size is read anew each step (one compare with memory, as with a register), which
    // leaves a register for the walk's frame.
    for (size_t i = 0; i < clients.size(); ++i) {
        // The registry's own strong reference holds the object for the step: every registry
        // change waits for mServiceLock, and a module cannot change the registry from inside
        // this walk (it would need mServiceLock too).
        ImageEffectClient* const client = clients.valueAt(i).get();
        PluginModule& module = client->module();
        // The walk's record names the calls by values this loop holds in registers: the
        // step, and for ProcessFrame the step's object (the walk table has both).
        walk.atCapability(i);
        if (imageEffectTraceOn()) traceWalkStep(client, packet);
        if ((module.getCapabilityUnderServiceLock() & packet->dataType) == 0) {
            if (kCounting) module.statistics().capabilityMiss(mServiceLock);
            continue;
        }
        if (kTracing) {
            EffectTraceSpan call("ProcessFrame", module.traceName());
            module.processDataInPacketWalk<true>(packet, kCounting, walk, client);
            call.setArg("result", packet->result);
        } else {
            module.processDataInPacketWalk(packet, kCounting, walk, client);
        }
        if (packet->result < 0) {
            if (kCounting) module.statistics().walkStopped(mServiceLock);
            break;
        }
    }
    return packet->result;
}

}  // namespace android

#endif  // IMAGEEFFECT_EFFECTCHAINWALK_H
