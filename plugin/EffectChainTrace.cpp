// The walks' lines have always been the service's.
#define LOG_TAG "ImageEffectService"

// The packet walk while the trace records, in a unit of its own (EffectChainWalk.h says why).
#include "EffectChainWalk.h"

namespace android {

int EffectChain::processTracedPacket(QZ_Media_Plugin_Packet* packet) {
    EffectTraceSpan span("packet walk");
    lockNotingWait(mServiceLock, "service lock wait");
    const int result = walkRecording_l<true>(packet);
    mServiceLock.unlock();
    span.setArg("result", result);
    return result;
}

}  // namespace android
