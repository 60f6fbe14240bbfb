/*
 * Carries an integer through a binder call and back. The proxy sends the interface token and then
 * the value, and the stub takes them in that order before it writes the answer. ECHO is settled
 * first, so a handler never sees that code.
 */
#include "TestObjects.h"

namespace android {
namespace test {

namespace {

class BpEcho : public BpInterface<IEcho> {
public:
    explicit BpEcho(const sp<IBinder>& impl) : BpInterface<IEcho>(impl) {}

    int32_t echo(int32_t value) override {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IEcho::descriptor);
        data.writeInt32(value);
        if (remote()->transact(ECHO, data, &reply) != NO_ERROR) return INT32_MIN;
        int32_t answer = INT32_MIN;
        if (reply.readInt32(&answer) != NO_ERROR) return INT32_MIN;
        return answer;
    }
};

}  // namespace

IMPLEMENT_META_INTERFACE(Echo, "android.test.IEcho")

status_t Echo::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (code == ECHO) {
        CHECK_INTERFACE(IEcho, data, reply);
        int32_t value = 0;
        status_t status = data.readInt32(&value);
        if (status != NO_ERROR) return status;
        return reply->writeInt32(echo(value));
    }
    if (mHandler) {
        status_t status = mHandler(code, data, reply, flags);
        // UNKNOWN_TRANSACTION is how a handler declines a code; the base class then gets it, as it
        // does when no handler is set.
        if (status != UNKNOWN_TRANSACTION) return status;
    }
    return BnInterface<IEcho>::onTransact(code, data, reply, flags);
}

}  // namespace test
}  // namespace android
