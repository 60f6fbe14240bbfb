/* SocketConnection, routing of calls and replies: where each received frame goes (a waiting
 * thread, the pool, a one-way lane), serving it under the peer's identity, and a call's
 * wait for its reply. */
#define LOG_TAG "HostBinder"

#include "SocketConnection.h"

#include <algorithm>
#include <utility>

#include <log/log.h>

#include "HostTransport.h"
#include "OneWayLanes.h"
#include "SchedulePoint.h"
#include "ThreadPool.h"

namespace android {

namespace {

/* The calls this thread is serving for peers, innermost last: a call it makes to the same
 * peer meanwhile names the innermost one as its parent. */
struct ServingFrame {
    const SocketConnection* connection;
    uint64_t transactionId;
};
thread_local std::vector<ServingFrame> tServing;

uint64_t parentOnThisThread(const SocketConnection* connection) {
    for (auto frame = tServing.rbegin(); frame != tServing.rend(); ++frame) {
        if (frame->connection == connection) return frame->transactionId;
    }
    return 0;
}

}  // namespace

PeerAccounts::Refusal SocketConnection::admit(const wire::Header& header, size_t frameBytes,
                                              PeerAccounts::Charge* charge) {
    if (header.command != wire::TRANSACT) return PeerAccounts::Refusal::NONE;
    return PeerAccounts::instance().charge(mPeerPid, mPeerUid, frameBytes, header.fdCount,
                                           charge);
}

void SocketConnection::refuse(const wire::Header& header, size_t frameBytes,
                              PeerAccounts::Refusal refusal) {
    const char* what = PeerAccounts::refusalName(refusal);
    std::string leftOut;
    if (episodeStarts(what, &leftOut)) {
        ALOGW("peer pid %d uid %u has %s in use: its calls are refused (FAILED_TRANSACTION) "
              "and its one-way calls dropped until it has less pending%s",
              mPeerPid, mPeerUid, what, leftOut.c_str());
    }
    if ((header.flags & wire::FLAG_ONEWAY) == 0) {
        sendReply(header.transactionId, FAILED_TRANSACTION, Parcel());
        return;
    }
    // The sender counted it against its one-way budget: it goes back as if served.
    {
        Mutex::Autolock lock(mLock);
        mOneWayUnacknowledged += PeerAccounts::chargeOf(frameBytes);
    }
    acknowledgeOneWay();
}

bool SocketConnection::route(const wire::Header& header, std::vector<uint8_t>& body,
                             std::vector<base::unique_fd>& fds, PeerAccounts::Charge charge,
                             OnReader* onReader) {
    if (header.command == wire::RELEASE || header.command == wire::ONEWAY_DONE) {
        if (!fds.empty()) {
            badPeer(wire::refusalName(wire::Refusal::FD_COUNT));
            return false;
        }
        return header.command == wire::RELEASE ? routeRelease(header, onReader)
                                               : routeOneWayDone(header);
    }

    wire::Body decoded;
    const wire::Refusal refusal =
            wire::decodeBody(header, body.data(), body.size(), fds.size(), &decoded);
    if (refusal != wire::Refusal::NONE) {
        badPeer(wire::refusalName(refusal));
        return false;
    }
    auto incoming = std::make_unique<Incoming>();
    incoming->header = header;
    incoming->frameBytes = wire::kHeaderSize + body.size();
    incoming->charge = std::move(charge);
    {
        Mutex::Autolock lock(mLock);
        if (!translateLocked(decoded, fds, incoming.get())) return false;
        if (header.command == wire::TRANSACT) {
            auto node = mNodes.find(header.target);
            if (node == mNodes.end()) {
                // A peer calls only handles it holds references on, which keep the object
                // here: anything else is not a call binder could make.
                badPeerLocked("call to unknown handle", " " + std::to_string(header.target));
                return false;
            }
            incoming->target = node->second.object;
        }
    }
    // The objects table is decoded: the body becomes the payload without a copy.
    incoming->payload = std::move(body);
    incoming->payload.resize(header.payloadSize);
    return header.command == wire::TRANSACT ? routeTransaction(std::move(incoming), onReader)
                                            : routeReply(std::move(incoming));
}

bool SocketConnection::routeTransaction(std::unique_ptr<Incoming> call, OnReader* onReader) {
    if (call->header.flags & wire::FLAG_ONEWAY) return routeOneWay(std::move(call));
    mLock.lock();
    if (mPendingCalls == kMaxPendingCalls) {
        mLock.unlock();
        badPeer("has more calls waiting than a process has threads");
        return false;
    }
    ++mPendingCalls;
    if (call->header.parentId != 0) {
        // Served by the thread that waits in the chain: it takes no pool thread, so a peer
        // at its share still gets its call backs through.
        auto waiter = mWaiters.find(call->header.parentId);
        if (waiter != mWaiters.end()) {
            waiter->second->inbox.push_back(std::move(call));
            waiter->second->changed.signal();
            mLock.unlock();
            return true;
        }
    }
    mLock.unlock();
    if (onReader != nullptr && admitOnReader(onReader->reader)) {
        onReader->call = std::move(call);
        return true;
    }
    // Queued here rather than in the pool's work, so that the death can drop it.
    mLock.lock();
    mQueued.push_back(std::move(call));
    mLock.unlock();
    if (onReader != nullptr) onReader->pooled = true;
    std::shared_ptr<SocketConnection> self = shared_from_this();
    ThreadPool::instance().post(poolKey(), [self] { self->serveQueued(); });
    return true;
}

void SocketConnection::dropReleased(size_t reader, sp<BBinder> released) {
    bool here = false;
    {
        Mutex::Autolock lock(mLock);
        here = mReaders - mReadersServing >= 2 && !mStreamOver;
        if (here) {
            ++mReadersServing;
            mServingHere[reader] = true;
        }
    }
    if (here && !ThreadPool::instance().beginHere()) {
        Mutex::Autolock lock(mLock);
        --mReadersServing;
        mServingHere[reader] = false;
        here = false;
    }
    if (!here) {
        ThreadPool::instance().post([released]() mutable { released.clear(); });
        return;
    }
    IE_SCHEDULE_POINT();
    released.clear();
    ThreadPool::instance().endHere();
    Mutex::Autolock lock(mLock);
    --mReadersServing;
    mServingHere[reader] = false;
}

bool SocketConnection::admitOnReader(size_t reader) {
    {
        Mutex::Autolock lock(mLock);
        // The other reader must be free to read while this one serves: replies, calls
        // back, other calls and the end must not wait for this call.
        if (mReaders - mReadersServing < 2 || mStreamOver) return false;
        ++mReadersServing;
        mServingHere[reader] = true;
    }
    IE_SCHEDULE_POINT();
    if (ThreadPool::instance().beginHere(poolKey())) return true;
    Mutex::Autolock lock(mLock);
    --mReadersServing;
    mServingHere[reader] = false;
    return false;
}

void SocketConnection::serveOnReader(size_t reader, std::unique_ptr<Incoming> call) {
    IE_SCHEDULE_POINT();
    serve(*call);
    call.reset();  // what it holds goes before the pool counts the call as ended
    ThreadPool::instance().endHere(poolKey());
    Mutex::Autolock lock(mLock);
    --mReadersServing;
    mServingHere[reader] = false;
}

bool SocketConnection::routeOneWay(std::unique_ptr<Incoming> call) {
    const size_t charged = PeerAccounts::chargeOf(call->frameBytes);
    {
        Mutex::Autolock lock(mLock);
        if (mOneWayPending + charged > kOneWayBudget) {
            badPeerLocked("sent one-way calls past its budget");
            return false;
        }
        mOneWayPending += charged;
    }
    const void* object = call->target.get();
    std::shared_ptr<SocketConnection> self = shared_from_this();
    std::shared_ptr<Incoming> shared(std::move(call));
    // Served by the pool, not in place: a burst is read by a reader that stays awake while
    // a pool thread serves it behind, rather than by readers taking turns to wake.
    OneWayLanes::instance().post(object, poolKey(), [self, shared] { self->serveOneWay(*shared); });
    return true;
}

bool SocketConnection::routeReply(std::unique_ptr<Incoming> reply) {
    {
        Mutex::Autolock lock(mLock);
        auto waiter = mWaiters.find(reply->header.transactionId);
        if (waiter != mWaiters.end()) {
            waiter->second->inbox.push_back(std::move(reply));
            waiter->second->changed.signal();
            return true;
        }
    }
    badPeer("replied to a call nobody is waiting for");
    return false;
}

bool SocketConnection::routeOneWayDone(const wire::Header& header) {
    {
        Mutex::Autolock lock(mOutLock);
        if (header.code <= mOneWayInFlight) {
            mOneWayInFlight -= header.code;
            return true;
        }
    }
    badPeer("acknowledged one-way bytes that were never sent");
    return false;
}

// ---- serving ---------------------------------------------------------------------------

ThreadPool::Key SocketConnection::poolKey() const {
    ThreadPool::Key key;
    key.pid = mPeerPid;
    key.uid = mPeerUid;
    key.capUid = PeerAccounts::capsUid(mPeerUid);
    return key;
}

void SocketConnection::serve(Incoming& call) {
    const bool abandoned = mAbandoned;
    Parcel data;
    Parcel reply;
    status_t status = abandoned ? DEAD_OBJECT : call.assembleInto(&data);
    if (status == NO_ERROR) {
        const HostTransport::Identity outer = HostTransport::callingIdentity();
        HostTransport::setCallingIdentity({true, mPeerPid, mPeerUid});
        tServing.push_back({this, call.header.transactionId});
        status = call.target->transact(call.header.code, data, &reply,
                                       call.header.flags & wire::FLAG_ONEWAY);
        tServing.pop_back();
        HostTransport::setCallingIdentity(outer);
    }
    // What the request held goes back before the answer does: the peer may send its next
    // call as soon as it has that.
    data.freeData();
    std::vector<uint8_t>().swap(call.payload);
    call.charge.giveBack();
    if (call.header.flags & wire::FLAG_ONEWAY) {
        std::string leftOut;
        if (status != NO_ERROR && !abandoned && episodeStarts("one-way call failed", &leftOut)) {
            ALOGW("one-way call %u from pid %d failed: %d%s", call.header.code, mPeerPid, status,
                  leftOut.c_str());
        }
        return;
    }
    if (status != NO_ERROR) reply.freeData();
    sendReply(call.header.transactionId, status, reply);
    Mutex::Autolock lock(mLock);
    --mPendingCalls;
}

void SocketConnection::serveQueued() {
    std::unique_ptr<Incoming> call;
    {
        Mutex::Autolock lock(mLock);
        if (mQueued.empty()) return;  // dropped with its dead peer
        call = std::move(mQueued.front());
        mQueued.pop_front();
    }
    serve(*call);
}

std::deque<std::unique_ptr<SocketConnection::Incoming>> SocketConnection::takeQueuedLocked() {
    std::deque<std::unique_ptr<Incoming>> queued = std::move(mQueued);
    mQueued.clear();
    mPendingCalls -= std::min(mPendingCalls, queued.size());
    return queued;
}

void SocketConnection::serveOneWay(Incoming& call) {
    serve(call);
    const size_t charged = PeerAccounts::chargeOf(call.frameBytes);
    size_t acknowledged;
    {
        Mutex::Autolock lock(mLock);
        mOneWayPending -= std::min(charged, mOneWayPending);
        mOneWayUnacknowledged += charged;
        acknowledged = takeAcknowledgedLocked();
    }
    sendAcknowledged(acknowledged);
}

void SocketConnection::acknowledgeOneWay() {
    size_t acknowledged;
    {
        Mutex::Autolock lock(mLock);
        acknowledged = takeAcknowledgedLocked();
    }
    sendAcknowledged(acknowledged);
}

size_t SocketConnection::takeAcknowledgedLocked() {
    // Acknowledged in batches while calls keep coming, at once when none is left.
    if (mOneWayPending > 0 && mOneWayUnacknowledged < kOneWayBudget / 4) return 0;
    const size_t acknowledged = mOneWayUnacknowledged;
    mOneWayUnacknowledged = 0;
    return acknowledged;
}

void SocketConnection::sendAcknowledged(size_t acknowledged) {
    if (acknowledged > 0) {
        sendControl(wire::ONEWAY_DONE, 0, static_cast<uint32_t>(acknowledged));
    }
}

// ---- calling ---------------------------------------------------------------------------

status_t SocketConnection::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags) {
    const bool oneWay = (flags & IBinder::FLAG_ONEWAY) != 0;
    wire::Header header;
    header.command = wire::TRANSACT;
    header.flags = oneWay ? static_cast<uint32_t>(wire::FLAG_ONEWAY) : 0u;
    header.target = handle;
    header.code = code;
    if (oneWay) {
        OutFrame frame;
        status_t status = flatten(header, data, &frame);
        if (status != NO_ERROR) return status;
        return send(std::move(frame), true);
    }

    Parcel ownReply;
    Parcel* out = reply != nullptr ? reply : &ownReply;
    out->freeData();
    Waiter waiter;
    {
        Mutex::Autolock lock(mLock);
        if (!mAlive) return DEAD_OBJECT;
        header.transactionId = mNextTransaction++;
        mWaiters[header.transactionId] = &waiter;
    }
    header.parentId = parentOnThisThread(this);
    OutFrame frame;
    status_t status = flatten(header, data, &frame);
    if (status == NO_ERROR) status = send(std::move(frame), false);

    mLock.lock();
    bool replied = false;
    while (status == NO_ERROR && !replied) {
        if (waiter.inbox.empty()) {
            if (!mAlive) {
                status = DEAD_OBJECT;
                break;
            }
            readOrWaitLocked(waiter);
            continue;
        }
        std::unique_ptr<Incoming> next = std::move(waiter.inbox.front());
        waiter.inbox.pop_front();
        mLock.unlock();
        if (next->header.command == wire::REPLY) {
            replied = true;
            status = static_cast<status_t>(next->header.code);
            if (status == NO_ERROR) status = next->assembleInto(out);
        } else {
            serve(*next);  // a callback during this call
        }
        next.reset();
        mLock.lock();
    }
    mWaiters.erase(header.transactionId);
    // Calls of this chain still queued (only a peer that broke the chain sends them, or one
    // that died) get the dead reply.
    std::deque<std::unique_ptr<Incoming>> dropped = std::move(waiter.inbox);
    mPendingCalls -= std::min(mPendingCalls, dropped.size());
    mLock.unlock();
    for (const auto& call : dropped) sendReply(call->header.transactionId, DEAD_OBJECT, Parcel());
    dropped.clear();
    if (status != NO_ERROR) out->freeData();
    return status;
}

}  // namespace android
