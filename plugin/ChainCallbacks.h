/*
 * What a plug-in's binder object (ImageEffectClient) asks of the chain it is registered in:
 * the module's JPEG and sound requests, and the news that its module can no longer be called.
 * The object knows the chain only through this, never the service.
 */
#ifndef IMAGEEFFECT_CHAINCALLBACKS_H
#define IMAGEEFFECT_CHAINCALLBACKS_H

#include <utils/RefBase.h>
#include <utils/String8.h>

#include "IEPlugIn.h"

namespace android {

class ImageEffectClient;

class ChainCallbacks : public virtual RefBase {
public:
    /* IEPLUGIN_MSG_JPEG_ENCODE from requester's module, on the module's thread, possibly
     * from inside a call under the requester's module lock (EffectChain.h). */
    virtual void jpegRequested(QZ_Media_Plugin_Packet* packet, ImageEffectClient* requester) = 0;
    /* IEPLUGIN_MSG_PLAY_SOUND. */
    virtual void soundRequested() = 0;
    /* client's module was lost (its worker died): unload it, on a thread of the chain's own,
     * never on the caller's. why is the text the failed-load list shows. */
    virtual void moduleLost(ImageEffectClient* client, const String8& why) = 0;

protected:
    ~ChainCallbacks() override = default;
};

}  // namespace android

#endif  // IMAGEEFFECT_CHAINCALLBACKS_H
