/*
 * The app-side callback interface: the app implements it and passes it with every load.
 * Both calls are one-way, so a slow or dead app never stalls the service or a plug-in.
 */
#ifndef IMAGEEFFECT_IIMAGEEFFECTCLIENT_H
#define IMAGEEFFECT_IIMAGEEFFECTCLIENT_H

#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

namespace android {

class IImageEffectClient : public IInterface {
public:
    DECLARE_META_INTERFACE(ImageEffectClient);

    enum {
        ON_NOTIFY = IBinder::FIRST_CALL_TRANSACTION,
        ON_DATA,
    };

    /* A plug-in event: its code, its text and two values, all passed on unchanged. */
    virtual void onNotify(int32_t msgType, String8 text, int32_t ext1, int32_t ext2) = 0;
    /* Shared memory a plug-in sent. */
    virtual void onData(int32_t msgType, const sp<IMemory>& data, int32_t ext1,
                        int32_t ext2) = 0;
};

class BnImageEffectClient : public BnInterface<IImageEffectClient> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

}  // namespace android

#endif  // IMAGEEFFECT_IIMAGEEFFECTCLIENT_H
