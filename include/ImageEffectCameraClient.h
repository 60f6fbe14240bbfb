/*
 * What the in-process camera client hands the service when it attaches (see
 * ImageEffectService::getGlobalImageEffectService). Passed by value; either member may be
 * null, and the service then skips that kind of request.
 */
#ifndef IMAGEEFFECT_CAMERACLIENT_H
#define IMAGEEFFECT_CAMERACLIENT_H

#include "IEPlugIn.h"

struct QZ_CameraClient_Callback {
    /* A plug-in asked for this packet to be encoded. The handle is the one attached in slot
     * packet->clientIndex. Called on the requesting module's thread, with no service lock
     * held; the packet is valid until the call returns. */
    void (*jpegEncoder)(QZ_Media_Plugin_Packet* packet, void* cameraClient);
    /* A plug-in asked for the shutter sound: the handle of slot 0, or slot 1 when slot 0 is
     * empty (null when both are). */
    void (*playSound)(void* cameraClient);
};

#endif  // IMAGEEFFECT_CAMERACLIENT_H
