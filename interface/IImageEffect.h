/*
 * One loaded plug-in, as the app sees it. The service hands one object out per successful
 * load_ImageEffect_Plugin.
 */
#ifndef IMAGEEFFECT_IIMAGEEFFECT_H
#define IMAGEEFFECT_IIMAGEEFFECT_H

#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

namespace android {

class IImageEffect : public IInterface {
public:
    DECLARE_META_INTERFACE(ImageEffect);

    enum {
        SET_PARAMETERS = IBinder::FIRST_CALL_TRANSACTION,
        GET_PARAMETERS,
        GET_TYPE,
        POST_DATA,
    };

    /* Flattened PlugInParameters text (see PlugInParameters.h). */
    virtual void setParameters(const String8& params) = 0;
    /* The plug-in's own parameters, flattened; empty when it has none. */
    virtual String8 getParameters() = 0;
    /* The name the plug-in was loaded under. */
    virtual String8 getType() = 0;
    /* Hands shared memory and three values to the plug-in. */
    virtual void postData(int32_t what, const sp<IMemory>& data, int32_t arg1,
                          int32_t arg2) = 0;
};

class BnImageEffect : public BnInterface<IImageEffect> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

}  // namespace android

#endif  // IMAGEEFFECT_IIMAGEEFFECT_H
