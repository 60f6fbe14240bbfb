/*
 * The host of an isolated plug-in, as its worker process sees it: the module's callbacks
 * (PlugInCallback in IEPlugIn.h), each a two-way call, so that a JPEG request made from
 * inside ProcessFrame runs the host's walk before the module goes on, exactly as in-process.
 * One object per worker, given to it as the root of its connection.
 *
 * Host only; plugin/isolation's WorkerBackend serves it, the worker program calls it.
 */
#ifndef IMAGEEFFECT_IPLUGINHOST_H
#define IMAGEEFFECT_IPLUGINHOST_H

#include <stdint.h>

#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

#include "IPluginWorker.h"

namespace android {

class IPluginHost : public IInterface {
public:
    DECLARE_META_INTERFACE(PluginHost);

    enum {
        NOTIFY = IBinder::FIRST_CALL_TRANSACTION,
        JPEG_REQUEST,
        DATA,
    };

    /* notifyCallback with any code but IEPLUGIN_MSG_JPEG_ENCODE: the text (empty for
     * IEPLUGIN_MSG_PLAY_SOUND, whose data the host never reads) and both values unchanged. */
    virtual status_t notify(int32_t msgType, const String8& text, int32_t ext1,
                            int32_t ext2) = 0;
    /* notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE): in and out, the packet comes back as the
     * other plug-ins and the camera client's encoder left it. */
    virtual status_t requestJpeg(CarriedPacket* packet) = 0;
    /* dataCallback: the memory and both values unchanged. */
    virtual status_t data(int32_t msgType, const sp<IMemory>& memory, int32_t ext1,
                          int32_t ext2) = 0;
};

class BnPluginHost : public BnInterface<IPluginHost> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

}  // namespace android

#endif  // IMAGEEFFECT_IPLUGINHOST_H
