/*
 * The image-effect service: apps load and unload effect plug-ins by name through it.
 */
#ifndef IMAGEEFFECT_IIMAGEEFFECTSERVICE_H
#define IMAGEEFFECT_IIMAGEEFFECTSERVICE_H

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

#include "IImageEffect.h"
#include "IImageEffectClient.h"

namespace android {

class IImageEffectService : public IInterface {
public:
    DECLARE_META_INTERFACE(ImageEffectService);

    /* Transaction codes, in slot order. */
    enum {
        LOAD_IMAGEEFFECT_PLUGIN = IBinder::FIRST_CALL_TRANSACTION,
        UNLOAD_IMAGEEFFECT_PLUGIN,
        SET_IMAGEEFFECT_MODE,
    };

    /* Loads "libplugin_<name>.so" and returns its plug-in object; null on failure. The
     * client receives the plug-in's events; its death unloads every plug-in. */
    virtual sp<IImageEffect> load_ImageEffect_Plugin(const sp<IImageEffectClient>& remoteClient,
                                                     String8 name) = 0;
    virtual void unload_ImageEffect_Plugin(String8 name) = 0;
    virtual void set_ImageEffect_Mode(String8 name) = 0;
};

class BnImageEffectService : public BnInterface<IImageEffectService> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

}  // namespace android

#endif  // IMAGEEFFECT_IIMAGEEFFECTSERVICE_H
