#define LOG_TAG "IImageEffectClient"

#include "IImageEffectClient.h"

#include <atomic>

#include <log/log.h>

namespace android {

namespace {

/*
 * Parcel layouts, after the interface token:
 *   ON_NOTIFY (one-way): int32 msgType, String8 text, int32 ext1, int32 ext2
 *   ON_DATA   (one-way): int32 msgType, nullable binder of the IMemory, int32 ext1, int32 ext2
 * No reply.
 */
class BpImageEffectClient : public BpInterface<IImageEffectClient> {
public:
    explicit BpImageEffectClient(const sp<IBinder>& impl)
        : BpInterface<IImageEffectClient>(impl) {}

    void onNotify(int32_t msgType, String8 text, int32_t ext1, int32_t ext2) override {
        Parcel data;
        data.writeInterfaceToken(IImageEffectClient::getInterfaceDescriptor());
        data.writeInt32(msgType);
        data.writeString8(text);
        data.writeInt32(ext1);
        data.writeInt32(ext2);
        // One-way: the service must never wait for the app.
        status_t status = remote()->transact(ON_NOTIFY, data, nullptr, IBinder::FLAG_ONEWAY);
        if (firstOfItsKind(status)) {
            ALOGW("onNotify(%d) not delivered: status %d%s", msgType, status, kQuietAfter);
        }
    }

    void onData(int32_t msgType, const sp<IMemory>& memory, int32_t ext1,
                int32_t ext2) override {
        Parcel data;
        data.writeInterfaceToken(IImageEffectClient::getInterfaceDescriptor());
        data.writeInt32(msgType);
        data.writeStrongBinder(IInterface::asBinder(memory));
        data.writeInt32(ext1);
        data.writeInt32(ext2);
        status_t status = remote()->transact(ON_DATA, data, nullptr, IBinder::FLAG_ONEWAY);
        if (firstOfItsKind(status)) {
            ALOGW("onData(%d) not delivered: status %d%s", msgType, status, kQuietAfter);
        }
    }

private:
    static constexpr const char* kQuietAfter =
            " (calls that fail the same way go unlogged until one is delivered)";

    /* Whether a failed call should be logged: an app that stops reading fails every event
     * of every frame, and a line for each would flood the service's log. One line per
     * episode: the first failure, or one with another status; a delivered call ends it. */
    bool firstOfItsKind(status_t status) {
        const status_t previous = mLastFailure.exchange(status);
        return status != NO_ERROR && status != previous;
    }

    std::atomic<status_t> mLastFailure{NO_ERROR};
};

}  // namespace

IMPLEMENT_META_INTERFACE(ImageEffectClient, "android.media.IImageEffectClient");

status_t BnImageEffectClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                         uint32_t flags) {
    switch (code) {
        case ON_NOTIFY: {
            CHECK_INTERFACE(IImageEffectClient, data, reply);
            int32_t msgType = 0;
            String8 text;
            int32_t ext1 = 0;
            int32_t ext2 = 0;
            status_t status = data.readInt32(&msgType);
            if (status == NO_ERROR) status = data.readString8(&text);
            if (status == NO_ERROR) status = data.readInt32(&ext1);
            if (status == NO_ERROR) status = data.readInt32(&ext2);
            if (status != NO_ERROR) {
                return status;
            }
            onNotify(msgType, text, ext1, ext2);
            return NO_ERROR;
        }
        case ON_DATA: {
            CHECK_INTERFACE(IImageEffectClient, data, reply);
            int32_t msgType = 0;
            sp<IBinder> memory;
            int32_t ext1 = 0;
            int32_t ext2 = 0;
            status_t status = data.readInt32(&msgType);
            if (status == NO_ERROR) status = data.readNullableStrongBinder(&memory);
            if (status == NO_ERROR) status = data.readInt32(&ext1);
            if (status == NO_ERROR) status = data.readInt32(&ext2);
            if (status != NO_ERROR) {
                return status;
            }
            onData(msgType, interface_cast<IMemory>(memory), ext1, ext2);
            return NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
