// Carries the calls of one loaded plug-in's object across binder. On the app's side a proxy packs
// the arguments into a parcel and makes a blocking transaction; on the service's side onTransact
// unpacks them and calls the virtual method of the same name. Both sides must read and write the
// fields in the same order, since a parcel holds no field names. Transport failures are logged in
// the proxy and never reach its caller as a status.
#define LOG_TAG "IImageEffect"

#include "IImageEffect.h"

#include <log/log.h>

namespace android {

namespace {

/*
 * Parcel layouts, after the interface token:
 *   SET_PARAMETERS: String8 params                                   reply: nothing
 *   GET_PARAMETERS: nothing                                          reply: String8
 *   GET_TYPE:       nothing                                          reply: String8
 *   POST_DATA:      int32 what, nullable binder of the IMemory,
 *                   int32 arg1, int32 arg2                           reply: nothing
 */
class BpImageEffect : public BpInterface<IImageEffect> {
public:
    explicit BpImageEffect(const sp<IBinder>& impl) : BpInterface<IImageEffect>(impl) {}

    void setParameters(const String8& params) override {
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffect::getInterfaceDescriptor());
        data.writeString8(params);
        status_t status = remote()->transact(SET_PARAMETERS, data, &reply);
        if (status != NO_ERROR) {
            ALOGW("setParameters failed: status %d", status);
        }
    }

    String8 getParameters() override { return readString8Result(GET_PARAMETERS, "getParameters"); }

    String8 getType() override { return readString8Result(GET_TYPE, "getType"); }

    void postData(int32_t what, const sp<IMemory>& memory, int32_t arg1, int32_t arg2) override {
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffect::getInterfaceDescriptor());
        data.writeInt32(what);
        // A null memory is written as a null binder, which the receiving side accepts because it
        // reads it with the nullable variant.
        data.writeStrongBinder(IInterface::asBinder(memory));
        data.writeInt32(arg1);
        data.writeInt32(arg2);
        status_t status = remote()->transact(POST_DATA, data, &reply);
        if (status != NO_ERROR) {
            ALOGW("postData(%d) failed: status %d", what, status);
        }
    }

private:
    // For the calls that take nothing and answer one String8: empty when the call failed.
    String8 readString8Result(uint32_t code, const char* what) {
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffect::getInterfaceDescriptor());
        status_t status = remote()->transact(code, data, &reply);
        String8 result;
        if (status == NO_ERROR) {
            // Reusing status sends a reply that cannot be read down the same failure path as a
            // failed transaction.
            status = reply.readString8(&result);
        }
        if (status != NO_ERROR) {
            ALOGW("%s failed: status %d", what, status);
            // The caller cannot tell this from a plug-in that really answered with an empty text;
            // only the log shows the difference.
            return String8();
        }
        return result;
    }
};

}  // namespace

// Must follow the proxy class: the macro's asInterface creates a BpImageEffect when the binder is
// not a local object of this interface.
IMPLEMENT_META_INTERFACE(ImageEffect, "android.media.IImageEffect");

status_t BnImageEffect::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) {
    switch (code) {
        case SET_PARAMETERS: {
            // The macro returns PERMISSION_DENIED from onTransact when the parcel's interface
            // token does not match, so nothing is unpacked.
            CHECK_INTERFACE(IImageEffect, data, reply);
            String8 params;
            status_t status = data.readString8(&params);
            if (status != NO_ERROR) {
                return status;
            }
            setParameters(params);
            return NO_ERROR;
        }
        case GET_PARAMETERS: {
            CHECK_INTERFACE(IImageEffect, data, reply);
            if (reply == nullptr) {
                return BAD_VALUE;
            }
            return reply->writeString8(getParameters());
        }
        case GET_TYPE: {
            CHECK_INTERFACE(IImageEffect, data, reply);
            if (reply == nullptr) {
                return BAD_VALUE;
            }
            return reply->writeString8(getType());
        }
        case POST_DATA: {
            CHECK_INTERFACE(IImageEffect, data, reply);
            int32_t what = 0;
            sp<IBinder> memory;
            int32_t arg1 = 0;
            int32_t arg2 = 0;
            status_t status = data.readInt32(&what);
            // Each read runs only if those before it succeeded, so a parcel that ends after what
            // returns an error and postData is not called with half its arguments.
            if (status == NO_ERROR) status = data.readNullableStrongBinder(&memory);
            if (status == NO_ERROR) status = data.readInt32(&arg1);
            if (status == NO_ERROR) status = data.readInt32(&arg2);
            if (status != NO_ERROR) {
                return status;
            }
            // A null binder becomes a null IMemory here, so implementations of postData must
            // expect one.
            postData(what, interface_cast<IMemory>(memory), arg1, arg2);
            return NO_ERROR;
        }
        default:
            // The base class answers binder's own codes, such as ping and the descriptor query,
            // and rejects unknown ones.
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
