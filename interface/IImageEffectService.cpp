// Packs the service calls of an app into parcels on one side and turns them back into virtual
// calls on the other. Loading brings back a binder that becomes the plug-in object, while
// unloading and setting a mode send a name and return nothing, so their failures end in the log. A
// parcel carries no field names, so the proxy's writes and the stub's reads must keep the same
// order and types.
#define LOG_TAG "IImageEffectService"

#include "IImageEffectService.h"

#include <log/log.h>

namespace android {

namespace {

/*
 * Parcel layouts, after the interface token:
 *   LOAD_IMAGEEFFECT_PLUGIN:   nullable binder of the IImageEffectClient, String8 name
 *                              reply: nullable binder of the IImageEffect
 *   UNLOAD_IMAGEEFFECT_PLUGIN: String8 name                          reply: nothing
 *   SET_IMAGEEFFECT_MODE:      String8 name                          reply: nothing
 */
class BpImageEffectService : public BpInterface<IImageEffectService> {
public:
    explicit BpImageEffectService(const sp<IBinder>& impl)
        : BpInterface<IImageEffectService>(impl) {}

    // A failed transaction or an unreadable reply gives null and a warning. A service that answers
    // with a null binder gives null without a warning, because that is a valid reply.
    sp<IImageEffect> load_ImageEffect_Plugin(const sp<IImageEffectClient>& remoteClient,
                                             String8 name) override {
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffectService::getInterfaceDescriptor());
        // A null client becomes a null binder here, which the stub reads back as a null client.
        data.writeStrongBinder(IInterface::asBinder(remoteClient));
        data.writeString8(name);
        status_t status = remote()->transact(LOAD_IMAGEEFFECT_PLUGIN, data, &reply);
        sp<IBinder> effect;
        if (status == NO_ERROR) {
            status = reply.readNullableStrongBinder(&effect);
        }
        if (status != NO_ERROR) {
            ALOGW("load_ImageEffect_Plugin(%s) failed: status %d", name.c_str(), status);
            return nullptr;
        }
        return interface_cast<IImageEffect>(effect);
    }

    void unload_ImageEffect_Plugin(String8 name) override {
        sendName(UNLOAD_IMAGEEFFECT_PLUGIN, "unload_ImageEffect_Plugin", name);
    }

    void set_ImageEffect_Mode(String8 name) override {
        sendName(SET_IMAGEEFFECT_MODE, "set_ImageEffect_Mode", name);
    }

private:
    // No flags are passed, so the call waits until the service has handled the name, even though
    // the reply stays empty. The public methods return void, so a failure can only be logged,
    // under the method name given in what.
    void sendName(uint32_t code, const char* what, const String8& name) {
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffectService::getInterfaceDescriptor());
        data.writeString8(name);
        status_t status = remote()->transact(code, data, &reply);
        if (status != NO_ERROR) {
            ALOGW("%s(%s) failed: status %d", what, name.c_str(), status);
        }
    }
};

}  // namespace

IMPLEMENT_META_INTERFACE(ImageEffectService, "android.media.IImageEffectService");

// A status other than NO_ERROR returned from here reaches the proxy as the result of its transact
// call.
status_t BnImageEffectService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                          uint32_t flags) {
    switch (code) {
        case LOAD_IMAGEEFFECT_PLUGIN: {
            CHECK_INTERFACE(IImageEffectService, data, reply);
            // A null client is passed on: refusing it is the service's decision, not ours.
            sp<IBinder> client;
            String8 name;
            status_t status = data.readNullableStrongBinder(&client);
            if (status == NO_ERROR) status = data.readString8(&name);
            if (status != NO_ERROR) {
                return status;
            }
            // Nobody could receive the plug-in object: do not load one.
            if (reply == nullptr) {
                return BAD_VALUE;
            }
            sp<IImageEffect> effect =
                    load_ImageEffect_Plugin(interface_cast<IImageEffectClient>(client), name);
            // A null effect still counts as a successful transaction: it travels as a null binder,
            // which the proxy's nullable read accepts.
            return reply->writeStrongBinder(IInterface::asBinder(effect));
        }
        case UNLOAD_IMAGEEFFECT_PLUGIN: {
            CHECK_INTERFACE(IImageEffectService, data, reply);
            String8 name;
            status_t status = data.readString8(&name);
            if (status != NO_ERROR) {
                return status;
            }
            // Nothing is written to the reply, so a null reply needs no check here or in the mode
            // case.
            unload_ImageEffect_Plugin(name);
            return NO_ERROR;
        }
        case SET_IMAGEEFFECT_MODE: {
            CHECK_INTERFACE(IImageEffectService, data, reply);
            String8 name;
            status_t status = data.readString8(&name);
            if (status != NO_ERROR) {
                return status;
            }
            set_ImageEffect_Mode(name);
            return NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
