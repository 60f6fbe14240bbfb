/* SocketConnection, translation of objects: binders and descriptors of an outgoing Parcel
 * into handles and duplicates (flatten), a received frame's handles into objects and
 * proxies (translateLocked), and the reference counts both keep, given back by RELEASE. */
#define LOG_TAG "HostBinder"

#include "SocketConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <mutex>
#include <utility>

#include <log/log.h>

#include "HostTransport.h"
#include "ThreadPool.h"

namespace android {

// Works in two passes. The first, without mLock, checks the objects, duplicates descriptors and
// chooses each entry's kind; the second, under mLock, assigns handles and raises counts. Every
// failure return comes before the first count is raised, so a failed call owes the peer nothing,
// and the duplicates made so far are closed with the caller's frame.
status_t SocketConnection::flatten(const wire::Header& base, const Parcel& parcel,
                                   OutFrame* out) {
    // What a peer asks for can make each of these lines (a reply built from its request,
    // descriptors it made this process run out of): one per episode of that peer.
    std::string leftOut;
    std::vector<ParcelObject> objects = HostParcelAccess::objects(parcel);
    if (parcel.dataSize() > wire::kMaxPayload || objects.size() > wire::kMaxObjects) {
        if (episodeStarts("oversized transaction", &leftOut)) {
            ALOGE("a transaction of %zu bytes and %zu objects is larger than binder carries%s",
                  parcel.dataSize(), objects.size(), leftOut.c_str());
        }
        return FAILED_TRANSACTION;
    }
    std::vector<wire::ObjectEntry> entries(objects.size());
    // Strong references, parallel to objects, that keep each local object alive until mNodes holds
    // it. Declared outside the locked block so that they are dropped after mLock is released, on
    // the early return too.
    std::vector<sp<BBinder>> exported(objects.size());
    size_t fdCount = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const ParcelObject& object = objects[i];
        wire::ObjectEntry& entry = entries[i];
        entry.offset = static_cast<uint32_t>(object.offset);
        if (object.kind == ParcelObject::FD) {
            if (fdCount == wire::kMaxFds) {
                if (episodeStarts("too many descriptors", &leftOut)) {
                    ALOGE("a transaction carries more than %u file descriptors%s",
                          wire::kMaxFds, leftOut.c_str());
                }
                return FAILED_TRANSACTION;
            }
            // The frame owns its duplicate, since it may wait in the outbox after the parcel and
            // its descriptors are gone.
            const int copy = fcntl(object.fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                // Saved at once, because the calls made for the log line may change errno.
                const int error = errno;
                if (episodeStarts("descriptor not duplicated", &leftOut)) {
                    ALOGE("cannot duplicate fd %d for the peer: %s%s", object.fd,
                          strerror(error), leftOut.c_str());
                }
                return -error;
            }
            entry.kind = wire::FD;
            // The position in the frame's descriptor list, not a descriptor number: descriptors at
            // objects 0 and 2 get the values 0 and 1.
            entry.value = static_cast<uint32_t>(fdCount++);
            out->fds.emplace_back(copy);
            continue;
        }
        if (object.binder == nullptr) {
            entry.kind = wire::NULL_BINDER;
        } else if (BBinder* local = object.binder->localBinder()) {
            entry.kind = wire::SENDER_BINDER;
            exported[i] = local;
        } else if (BpBinder* remote = object.binder->remoteBinder()) {
            BpBinder::State* state = remote->mState;
            if (state->connection.get() == this) {
                // The peer's own object goes home under the handle the peer gave it, so the peer
                // finds the object itself and not a proxy. Nothing is counted here, as the count
                // for that handle is kept on the peer's side.
                entry.kind = wire::RECEIVER_BINDER;
                entry.value = state->handle;
            } else if (state->connection != nullptr) {
                if (episodeStarts("proxy passed on", &leftOut)) {
                    ALOGE("cannot pass a proxy of pid %d on to pid %d: binders are passed only "
                          "between their owner and its peers%s",
                          state->connection->peerPid(), mPeerPid, leftOut.c_str());
                }
                return INVALID_OPERATION;
            } else {
                // A proxy of the in-process transport: its object lives in this process.
                Mutex::Autolock lock(HostTransport::transportLock());
                if (state->target == nullptr) return DEAD_OBJECT;
                entry.kind = wire::SENDER_BINDER;
                exported[i] = state->target;
            }
        }
    }
    {
        Mutex::Autolock lock(mLock);
        // Checked under the same lock that guards the counting, so a connection found dead gets no
        // new nodes.
        if (!mAlive) return DEAD_OBJECT;
        for (size_t i = 0; i < objects.size(); ++i) {
            if (exported[i] == nullptr) continue;
            auto known = mNodeIds.find(exported[i].get());
            uint32_t handle;
            if (known != mNodeIds.end()) {
                handle = known->second;
            } else {
                // An object keeps its handle while its node exists. Once its count has dropped to
                // zero, sending it again takes a new one.
                handle = mNextHandle++;
                mNodeIds[exported[i].get()] = handle;
                mNodes[handle].object = exported[i];
            }
            // Counted per entry, not per object: a parcel naming one new object twice leaves sent
            // at 2 and lists the handle twice in counted, which takeBack needs to undo exactly
            // this frame.
            ++mNodes[handle].sent;
            out->counted.push_back(handle);
            entries[i].value = handle;
        }
    }
    exported.clear();

    wire::Header header = base;
    header.payloadSize = static_cast<uint32_t>(parcel.dataSize());
    header.objectCount = static_cast<uint32_t>(entries.size());
    header.fdCount = static_cast<uint32_t>(fdCount);
    // Laid out as header, payload, then object entries; readFrame computes the body size from the
    // same two header fields.
    out->bytes.resize(wire::kHeaderSize + header.payloadSize +
                      entries.size() * wire::kObjectEntrySize);
    wire::encodeHeader(header, out->bytes.data());
    if (header.payloadSize > 0) {
        memcpy(out->bytes.data() + wire::kHeaderSize, parcel.data(), header.payloadSize);
    }
    if (!entries.empty()) {
        memcpy(out->bytes.data() + wire::kHeaderSize + header.payloadSize, entries.data(),
               entries.size() * wire::kObjectEntrySize);
    }
    return NO_ERROR;
}

// Call with mLock held. The entries keep the sender's order, and a null binder still yields an
// object at its offset. On false, into may be partly filled, with proxies already counted in it.
bool SocketConnection::translateLocked(const wire::Body& body,
                                       std::vector<base::unique_fd>& fds, Incoming* into) {
    std::vector<ParcelObject>* out = &into->objects;
    out->reserve(body.objects.size());
    for (const wire::ObjectEntry& entry : body.objects) {
        ParcelObject object;
        object.offset = entry.offset;
        switch (entry.kind) {
            case wire::NULL_BINDER:
                break;
            case wire::SENDER_BINDER: {
                sp<BpBinder> proxy = proxyForLocked(entry.value);
                object.binder = proxy;
                break;
            }
            case wire::RECEIVER_BINDER: {
                auto node = mNodes.find(entry.value);
                // A handle is unknown once its last reference was given back: after one send and a
                // RELEASE of 1, naming it again ends here.
                if (node == mNodes.end()) {
                    badPeerLocked("names unknown handle", " " + std::to_string(entry.value));
                    return false;
                }
                object.binder = node->second.object;
                break;
            }
            case wire::FD:
                object.kind = ParcelObject::FD;
                into->fds.push_back(std::move(fds[entry.value]));  // decodeBody checked it
                break;
        }
        out->push_back(std::move(object));
    }
    return true;
}

sp<BpBinder> SocketConnection::proxyForLocked(uint32_t handle) {
    sp<BpBinder> proxy;
    auto found = mProxies.find(handle);
    if (found != mProxies.end()) proxy = found->second.promote();
    // The map holds weak references, so promotion fails once the last strong one is gone, even if
    // releaseProxy has not run yet. Suppose the old proxy had acquired 2 and the handle arrives
    // again: the new proxy starts at 1, the old one releases 2, and the owner's count goes from 3
    // to 1.
    if (proxy == nullptr) {
        // A proxy that is going away gives back its own count; this one starts afresh.
        proxy = new BpBinder(new BpBinder::State(shared_from_this(), handle));
        mProxies[handle] = proxy;
    }
    // Mirrors the sender's ++sent for the same entry, so that one RELEASE can later return the
    // whole number.
    ++proxy->mState->acquired;
    return proxy;
}

// Takes mLock itself, so it must not be called with the lock held.
void SocketConnection::releaseProxy(BpBinder* proxy) {
    uint32_t acquired = 0;
    const uint32_t handle = proxy->mState->handle;
    {
        Mutex::Autolock lock(mLock);
        auto entry = mProxies.find(handle);
        // A newer proxy may have taken over this handle; erasing its entry would make the next
        // arrival create a second live proxy.
        if (entry != mProxies.end() && entry->second.unsafe_get() == proxy) mProxies.erase(entry);
        acquired = proxy->mState->acquired;
        // With the connection dead there is no peer to tell, but the map entry is removed all the
        // same.
        if (!mAlive) return;
    }
    if (acquired > 0) sendControl(wire::RELEASE, handle, acquired);
}

bool SocketConnection::routeRelease(const wire::Header& header, OnReader* onReader) {
    sp<BBinder> released;  // dropped outside the lock, on a pool thread
    {
        Mutex::Autolock lock(mLock);
        auto node = mNodes.find(header.target);
        if (node != mNodes.end() && node->second.permanent) return true;
        // dropReferencesLocked subtracts without checking, so the count must be bounded here. With
        // sent at 3, a RELEASE of 2 leaves 1, and a further RELEASE of 2 is refused.
        if (node == mNodes.end() || header.code == 0 || header.code > node->second.sent) {
            badPeerLocked("releases references it does not hold",
                          ": " + std::to_string(header.code) + " of handle " +
                                  std::to_string(header.target));
            return false;
        }
        released = dropReferencesLocked(node, header.code);
        if (released == nullptr) return true;
    }
    // The object's destructor may call anything: not on the read turn.
    if (onReader != nullptr) {
        // readLoop stops reading once this is set, gives up the read turn and only then drops the
        // object.
        onReader->released = std::move(released);
        return true;
    }
    ThreadPool::instance().post([released]() mutable { released.clear(); });
    return true;
}

void SocketConnection::takeBack(OutFrame& frame) {
    if (frame.counted.empty()) return;
    // Collects the last references so that destructors run after mLock is released.
    std::vector<sp<BBinder>> released;
    {
        Mutex::Autolock lock(mLock);
        for (uint32_t handle : frame.counted) {
            // Gone already when the death came first: it released everything.
            auto node = mNodes.find(handle);
            if (node == mNodes.end() || node->second.permanent || node->second.sent == 0) {
                continue;
            }
            sp<BBinder> last = dropReferencesLocked(node, 1);
            if (last != nullptr) released.push_back(std::move(last));
        }
    }
    frame.counted.clear();
    released.clear();
}

// Needs mLock, a node that is not permanent and a count no larger than sent. Returns the object
// when its last reference goes, for the caller to drop outside the lock, and null otherwise. The
// iterator is invalid after a non-null return.
sp<BBinder> SocketConnection::dropReferencesLocked(std::map<uint32_t, Node>::iterator node,
                                                   uint64_t count) {
    node->second.sent -= count;
    if (node->second.sent > 0) return nullptr;
    sp<BBinder> released = std::move(node->second.object);
    // mNodeIds is keyed by raw address, so the entry must go while the object still lives; a later
    // object at the same address would otherwise inherit this handle.
    mNodeIds.erase(released.get());
    mNodes.erase(node);
    return released;
}

}  // namespace android
