/* SocketConnection, routing of calls and replies: where each received frame goes (a waiting
 * thread, the pool, a one-way lane), serving it under the peer's identity, and a call's
 * wait for its reply. */
#define LOG_TAG "HostBinder"

#include "SocketConnection.h"

#include <algorithm>
#include <utility>

#include <log/log.h>

#include "HostTransport.h"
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

bool SocketConnection::route(const wire::Header& header, const std::vector<uint8_t>& body,
                             std::vector<int>& fds) {
    if (header.command == wire::RELEASE || header.command == wire::ONEWAY_DONE) {
        if (!fds.empty()) {
            badPeer(wire::refusalName(wire::Refusal::FD_COUNT));
            return false;
        }
        return header.command == wire::RELEASE ? routeRelease(header) : routeOneWayDone(header);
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
    {
        Mutex::Autolock lock(mLock);
        if (!translateLocked(decoded, fds, &incoming->objects)) return false;
        if (header.command == wire::TRANSACT) {
            auto node = mNodes.find(header.target);
            if (node == mNodes.end()) {
                // A peer calls only handles it holds references on, which keep the object
                // here: anything else is not a call binder could make.
                badPeerLocked("call to unknown handle " + std::to_string(header.target));
                return false;
            }
            incoming->target = node->second.object;
        }
    }
    incoming->payload.assign(body.begin(), body.begin() + header.payloadSize);
    return header.command == wire::TRANSACT ? routeTransaction(std::move(incoming))
                                            : routeReply(std::move(incoming));
}

bool SocketConnection::routeTransaction(std::unique_ptr<Incoming> call) {
    mLock.lock();
    if (call->header.flags & wire::FLAG_ONEWAY) {
        if (mOneWayPending + call->frameBytes > kOneWayBudget) {
            mLock.unlock();
            badPeer("sent one-way calls past its budget");
            return false;
        }
        mOneWayPending += call->frameBytes;
        const uint32_t handle = call->header.target;
        Lane& lane = mLanes[handle];
        lane.calls.push_back(std::move(call));
        const bool served = lane.busy;
        lane.busy = true;
        mLock.unlock();
        if (served) return true;
        std::shared_ptr<SocketConnection> self = shared_from_this();
        ThreadPool::instance().post([self, handle] { self->serveLane(handle); });
        return true;
    }
    if (mPendingCalls == kMaxPendingCalls) {
        mLock.unlock();
        badPeer("has more calls waiting than a process has threads");
        return false;
    }
    ++mPendingCalls;
    if (call->header.parentId != 0) {
        auto waiter = mWaiters.find(call->header.parentId);
        if (waiter != mWaiters.end()) {
            waiter->second->inbox.push_back(std::move(call));
            waiter->second->changed.signal();
            mLock.unlock();
            return true;
        }
    }
    mLock.unlock();
    std::shared_ptr<SocketConnection> self = shared_from_this();
    std::shared_ptr<Incoming> shared(std::move(call));
    ThreadPool::instance().post([self, shared] { self->serve(*shared); });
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
            mBacklogLogged = false;
            return true;
        }
    }
    badPeer("acknowledged one-way bytes that were never sent");
    return false;
}

// ---- serving ---------------------------------------------------------------------------

void SocketConnection::serve(Incoming& call) {
    bool abandoned;
    {
        Mutex::Autolock lock(mLock);
        abandoned = mAbandoned;
    }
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
    if (call.header.flags & wire::FLAG_ONEWAY) {
        if (status != NO_ERROR && !abandoned) {
            ALOGW("one-way call %u from pid %d failed: %d", call.header.code, mPeerPid, status);
        }
        return;
    }
    if (status != NO_ERROR) reply.freeData();
    sendReply(call.header.transactionId, status, reply);
    Mutex::Autolock lock(mLock);
    --mPendingCalls;
}

void SocketConnection::serveLane(uint32_t handle) {
    for (;;) {
        std::unique_ptr<Incoming> call;
        {
            Mutex::Autolock lock(mLock);
            auto lane = mLanes.find(handle);
            if (lane == mLanes.end()) return;
            call = std::move(lane->second.calls.front());
            lane->second.calls.pop_front();
        }
        serve(*call);
        const size_t bytes = call->frameBytes;
        call.reset();
        bool idle = false;
        {
            Mutex::Autolock lock(mLock);
            mOneWayPending -= std::min(bytes, mOneWayPending);
            mOneWayUnacknowledged += bytes;
            auto lane = mLanes.find(handle);
            if (lane == mLanes.end()) return;
            idle = lane->second.calls.empty();
            if (idle) mLanes.erase(lane);
        }
        acknowledgeOneWay(idle);
        if (idle) return;
    }
}

void SocketConnection::acknowledgeOneWay(bool laneIdle) {
    size_t acknowledged = 0;
    {
        Mutex::Autolock lock(mLock);
        // Acknowledged in batches while calls keep coming, at once when a lane runs dry.
        if (!laneIdle && mOneWayUnacknowledged < kOneWayBudget / 4) return;
        acknowledged = mOneWayUnacknowledged;
        mOneWayUnacknowledged = 0;
    }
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
