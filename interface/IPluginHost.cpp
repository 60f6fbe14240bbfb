// Carries a module's callbacks from the worker process to its host: the proxy packs them and the
// stub unpacks them and calls the host's implementation. Notifications and shared memory travel
// one way and bring back a status, while a JPEG request sends a packet and overwrites it with the
// one in the reply. The status the implementation returns is also the transaction's status, so the
// caller cannot tell a refusal by the host from a binder failure by its source alone.
#define LOG_TAG "IPluginHost"

#include "IPluginHost.h"

namespace android {

namespace {

/*
 * Parcel layouts, after the interface token; all calls are two-way, so the module waits for
 * the host as it does in-process:
 *   NOTIFY:       int32 msgType, String8 text, int32 ext1, int32 ext2       reply: nothing
 *   JPEG_REQUEST: CarriedPacket                                           reply: CarriedPacket
 *   DATA:         int32 msgType, nullable binder of the IMemory, int32 ext1, int32 ext2
 *                                                                          reply: nothing
 */
class BpPluginHost : public BpInterface<IPluginHost> {
public:
    explicit BpPluginHost(const sp<IBinder>& impl) : BpInterface<IPluginHost>(impl) {}

    status_t notify(int32_t msgType, const String8& text, int32_t ext1, int32_t ext2) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginHost::getInterfaceDescriptor());
        data.writeInt32(msgType);
        data.writeString8(text);
        data.writeInt32(ext1);
        data.writeInt32(ext2);
        return remote()->transact(NOTIFY, data, &reply);
    }

    // The same packet is input and output. If transact fails it keeps its old contents, but if
    // reading the reply fails it may be partly overwritten, so use it only after NO_ERROR.
    status_t requestJpeg(CarriedPacket* packet) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginHost::getInterfaceDescriptor());
        status_t status = packet->writeToParcel(&data);
        if (status == NO_ERROR) status = remote()->transact(JPEG_REQUEST, data, &reply);
        if (status == NO_ERROR) status = packet->readFromParcel(reply);
        return status;
    }

    status_t data(int32_t msgType, const sp<IMemory>& memory, int32_t ext1,
                  int32_t ext2) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginHost::getInterfaceDescriptor());
        data.writeInt32(msgType);
        // Null memory is sent as a null binder and arrives as null.
        data.writeStrongBinder(IInterface::asBinder(memory));
        data.writeInt32(ext1);
        data.writeInt32(ext2);
        return remote()->transact(DATA, data, &reply);
    }
};

}  // namespace

IMPLEMENT_META_INTERFACE(PluginHost, "android.media.IPluginHost");

status_t BnPluginHost::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    switch (code) {
        case NOTIFY: {
            CHECK_INTERFACE(IPluginHost, data, reply);
            int32_t msgType = 0, ext1 = 0, ext2 = 0;
            String8 text;
            status_t status = data.readInt32(&msgType);
            if (status == NO_ERROR) status = data.readString8(&text);
            if (status == NO_ERROR) status = data.readInt32(&ext1);
            if (status == NO_ERROR) status = data.readInt32(&ext2);
            // The host is called only once all four fields have been read, so a short parcel never
            // causes a notification with default values.
            if (status != NO_ERROR) return status;
            return notify(msgType, text, ext1, ext2);
        }
        case JPEG_REQUEST: {
            CHECK_INTERFACE(IPluginHost, data, reply);
            // The changed packet has to go back, so without a reply the host is not asked at all.
            if (reply == nullptr) return BAD_VALUE;
            CarriedPacket packet;
            // A packet that claims too many planes fails here and never reaches the host.
            status_t status = packet.readFromParcel(data);
            if (status == NO_ERROR) status = requestJpeg(&packet);
            if (status == NO_ERROR) status = packet.writeToParcel(reply);
            return status;
        }
        case DATA: {
            CHECK_INTERFACE(IPluginHost, data, reply);
            int32_t msgType = 0, ext1 = 0, ext2 = 0;
            sp<IBinder> memory;
            status_t status = data.readInt32(&msgType);
            if (status == NO_ERROR) status = data.readNullableStrongBinder(&memory);
            if (status == NO_ERROR) status = data.readInt32(&ext1);
            if (status == NO_ERROR) status = data.readInt32(&ext2);
            if (status != NO_ERROR) return status;
            // The Parcel parameter named data hides the method of that name, so this-> is needed
            // to reach it.
            return this->data(msgType, interface_cast<IMemory>(memory), ext1, ext2);
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
