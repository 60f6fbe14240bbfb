// Gives binders their default behaviour and links interfaces to the binders behind them. A request
// enters a local object through BBinder::transact, which answers a ping itself and passes any
// other code to the virtual onTransact; the base version there serves the descriptor and dump
// requests. The IBinder defaults answer null or false until a subclass overrides them.
// IInterface::asBinder relies on onAsBinder, which a stub answers with itself and a proxy with its
// remote.
#define LOG_TAG "BBinder"

#include <binder/Binder.h>

#include <binder/HostProcess.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <log/log.h>

namespace android {

// ---- IBinder ---------------------------------------------------------------------------

IBinder::IBinder() {}

IBinder::~IBinder() {}

// Null makes asInterface wrap the binder in a new proxy; BnInterface overrides this to return
// itself when the descriptor matches.
sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) {
    return nullptr;
}

bool IBinder::checkSubclass(const void* /*subclassID*/) const {
    return false;
}

BBinder* IBinder::localBinder() {
    return nullptr;
}

BpBinder* IBinder::remoteBinder() {
    return nullptr;
}

// ---- BBinder ---------------------------------------------------------------------------

BBinder::BBinder() : mHostProcess(HostProcess::current()) {}

BBinder::~BBinder() {}

const String16& BBinder::getInterfaceDescriptor() const {
    // Objects that implement an interface override this.
    static const String16* const sEmpty = new String16();
    // The string is allocated once and never deleted, so the reference stays valid even during
    // static destruction.
    return *sEmpty;
}

bool BBinder::isBinderAlive() const {
    return true;
}

status_t BBinder::pingBinder() {
    return NO_ERROR;
}

status_t BBinder::dump(int /*fd*/, const Vector<String16>& /*args*/) {
    return NO_ERROR;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The sender's writes leave the position at the end of the data; without the rewind the first
    // read would find nothing. The position is mutable, so this works on a const Parcel.
    data.setDataPosition(0);
    status_t status;
    if (code == PING_TRANSACTION) {
        status = pingBinder();
    } else {
        status = onTransact(code, data, reply, flags);
    }
    if (reply != nullptr) reply->setDataPosition(0);
    return status;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                              uint32_t /*flags*/) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() {
    return this;
}

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t /*flags*/) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply == nullptr) return BAD_VALUE;
            return reply->writeString16(getInterfaceDescriptor());

        case DUMP_TRANSACTION: {
            const int fd = data.readFileDescriptor();
            // A negative value is the read's error status, passed on as the result. A valid fd
            // still belongs to the Parcel, so dump must not close it.
            if (fd < 0) return fd;
            const int32_t argc = data.readInt32();
            // The count is the sender's word; the data bounds what is read.
            Vector<String16> args;
            // With a count of 1000 but two strings present, the loop ends after two because
            // dataAvail() reaches 0. A negative count gives no arguments, and a null string ends
            // the list early.
            for (int32_t i = 0; i < argc && data.dataAvail() > 0; ++i) {
                String16 arg;
                if (data.readString16(&arg) != NO_ERROR) break;
                args.add(arg);
            }
            return dump(fd, args);
        }

        default:
            return UNKNOWN_TRANSACTION;
    }
}

// ---- BpRefBase -------------------------------------------------------------------------

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}

BpRefBase::~BpRefBase() {}

// ---- IInterface ------------------------------------------------------------------------

IInterface::IInterface() {}

IInterface::~IInterface() {}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    if (iface == nullptr) return nullptr;
    return iface->onAsBinder();
}

}  // namespace android
