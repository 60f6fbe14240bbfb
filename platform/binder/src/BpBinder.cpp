// Implements the proxy for a binder in another process. Its State describes one of two routes: a
// socket connection plus a handle, or an in-process owner and target; transact chooses between
// them by whether a connection is set. Ping, dump and the descriptor query are all built on
// transact. The obituaries and the cached descriptor are guarded by the shared
// HostTransport::transportLock(), which is not held while a transaction runs or while references
// taken out of the State are released.
#define LOG_TAG "BpBinder"

#include <binder/BpBinder.h>

#include <binder/Parcel.h>
#include <log/log.h>

#include "HostTransport.h"
#include "SocketConnection.h"

namespace android {

BpBinder::BpBinder(const sp<HostProcess>& owner, const sp<BBinder>& target)
    : mState(new State(owner, target)) {}

// Takes ownership of state; the destructor deletes it.
BpBinder::BpBinder(State* state) : mState(state) {}

BpBinder::~BpBinder() {
    if (mState->connection != nullptr) {
        std::vector<State::Obituary> obituaries;  // released outside the lock
        {
            Mutex::Autolock lock(HostTransport::transportLock());
            obituaries.swap(mState->obituaries);
        }
        // Must come before the delete, since the connection is reached through mState.
        mState->connection->releaseProxy(this);
        delete mState;
        return;
    }
    sp<BBinder> target;
    std::vector<State::Obituary> obituaries;
    {
        Mutex::Autolock lock(HostTransport::transportLock());
        auto& table = mState->owner->mState->proxies;
        auto entry = table.find(mState->key);
        // The key may by now map to a newer proxy for the same target; erasing without this
        // comparison would drop that live entry from the table.
        if (entry != table.end() && entry->second.unsafe_get() == this) table.erase(entry);
        // Moved into a local declared outside the locked block, so that if this is the last
        // reference, the target's destructor runs with the lock free.
        target = std::move(mState->target);
        obituaries.swap(mState->obituaries);
    }
    delete mState;
}

const String16& BpBinder::getInterfaceDescriptor() const {
    {
        Mutex::Autolock lock(HostTransport::transportLock());
        if (mState->descriptorCached) return mState->descriptor;
    }
    Parcel data;
    Parcel reply;
    status_t status =
            const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
    String16 descriptor;
    // A failure is not cached, so the next call asks the remote again.
    if (status != NO_ERROR || reply.readString16(&descriptor) != NO_ERROR) {
        static const String16* const sEmpty = new String16();
        return *sEmpty;
    }
    Mutex::Autolock lock(HostTransport::transportLock());
    // The lock was free during the transaction, so another thread may have stored the descriptor
    // already. The first one stays, because references to it may have been handed out.
    if (!mState->descriptorCached) {
        mState->descriptor = descriptor;
        mState->descriptorCached = true;
    }
    return mState->descriptor;
}

bool BpBinder::isBinderAlive() const {
    Mutex::Autolock lock(HostTransport::transportLock());
    return !mState->isDeadLocked();
}

status_t BpBinder::pingBinder() {
    Parcel data;
    Parcel reply;
    return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::dump(int fd, const Vector<String16>& args) {
    Parcel data;
    Parcel reply;
    // The order fd, count, strings is the one BBinder::onTransact reads back. Ownership is not
    // taken, so the caller still closes fd.
    status_t status = data.writeFileDescriptor(fd);
    if (status != NO_ERROR) return status;
    data.writeInt32(static_cast<int32_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i) data.writeString16(args[i]);
    // Picks up an allocation failure from the writes above, whose own results are not looked at.
    status = data.errorCheck();
    if (status != NO_ERROR) return status;
    return transact(DUMP_TRANSACTION, data, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (mState->connection != nullptr) {
        return mState->connection->transact(mState->handle, code, data, reply, flags);
    }
    return HostTransport::transact(this, code, data, reply, flags);
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                               uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    Mutex::Autolock lock(HostTransport::transportLock());
    if (mState->isDeadLocked()) return DEAD_OBJECT;
    // Duplicates are kept: a recipient linked twice has two entries and needs two unlinks.
    mState->obituaries.push_back({recipient, cookie, flags});
    return NO_ERROR;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie,
                                 uint32_t flags, wp<DeathRecipient>* outRecipient) {
    wp<DeathRecipient> removed;  // released outside the lock
    {
        Mutex::Autolock lock(HostTransport::transportLock());
        if (mState->isDeadLocked()) return DEAD_OBJECT;
        auto& obituaries = mState->obituaries;
        auto match = obituaries.begin();
        for (; match != obituaries.end(); ++match) {
            // The cookie counts only when recipient is null; otherwise it is ignored. Flags must
            // match either way, and only the first match is removed.
            const bool sameRecipient = recipient != nullptr ? match->recipient == recipient
                                                            : match->cookie == cookie;
            if (sameRecipient && match->flags == flags) break;
        }
        if (match == obituaries.end()) return NAME_NOT_FOUND;
        removed = match->recipient;
        obituaries.erase(match);
    }
    if (outRecipient != nullptr) *outRecipient = removed;
    return NO_ERROR;
}

BpBinder* BpBinder::remoteBinder() {
    return this;
}

}  // namespace android
