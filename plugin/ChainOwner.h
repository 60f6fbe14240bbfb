/*
 * What the chain of plug-ins (EffectChain.h) needs of the one that owns it, the service: the
 * camera client's hand-off, and the record of a plug-in unloaded because its module was lost.
 */
#ifndef IMAGEEFFECT_CHAINOWNER_H
#define IMAGEEFFECT_CHAINOWNER_H

#include <utils/RefBase.h>
#include <utils/String8.h>

#include "IEPlugIn.h"

namespace android {

/* Called without any of the chain's locks. */
class ChainOwner : public virtual RefBase {
public:
    /* False while no camera client has attached an encoder: a JPEG request is then dropped
     * before the walk. */
    virtual bool hasJpegEncoder() = 0;
    virtual void encodeJpeg(QZ_Media_Plugin_Packet* packet) = 0;
    virtual void playSound() = 0;
    virtual void pluginLost(const String8& name, const String8& why) = 0;

protected:
    ~ChainOwner() override = default;
};

}  // namespace android

#endif  // IMAGEEFFECT_CHAINOWNER_H
