#define LOG_TAG "HostBinder"

#include "SocketConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

void closeAll(std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    fds.clear();
}

}  // namespace

/* A received TRANSACT or REPLY, its objects translated already (in arrival order, so that a
 * RELEASE after it cannot take away what it names). */
struct SocketConnection::Incoming {
    wire::Header header;
    std::vector<uint8_t> payload;
    std::vector<ParcelObject> objects;  // descriptors owned until assembled
    sp<BBinder> target;                 // TRANSACT
    size_t frameBytes = 0;

    ~Incoming() {
        for (ParcelObject& object : objects) {
            if (object.kind == ParcelObject::FD && object.fd >= 0) ::close(object.fd);
        }
    }

    /* Moves payload and objects into `out`. */
    status_t assembleInto(Parcel* out) {
        std::vector<ParcelObject> taken = std::move(objects);
        objects.clear();
        return HostParcelAccess::assemble(out, payload.data(), payload.size(), std::move(taken));
    }
};

/* A thread waiting for a reply; nested calls of its call chain are queued for it too. */
struct SocketConnection::Waiter {
    Condition changed;
    std::deque<std::unique_ptr<Incoming>> inbox;  // guarded by mLock
};

SocketConnection::OutFrame::~OutFrame() {
    closeAll(fds);
}

SocketConnection::OutFrame::OutFrame(OutFrame&& other) noexcept
    : bytes(std::move(other.bytes)), fds(std::move(other.fds)), sent(other.sent) {
    other.fds.clear();
}

// ---- life ------------------------------------------------------------------------------

std::shared_ptr<SocketConnection> SocketConnection::create(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof(peer)) {
        ALOGE("cannot read the peer's credentials: %s", strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<SocketConnection>(new SocketConnection(fd, peer.pid, peer.uid));
}

SocketConnection::SocketConnection(int fd, pid_t pid, uid_t uid)
    : mFd(fd), mPeerPid(pid), mPeerUid(uid) {}

SocketConnection::~SocketConnection() {
    reap();
    releaseSocket();
}

bool SocketConnection::start(std::function<void(const std::shared_ptr<SocketConnection>&)> onGone) {
    mOnGone = std::move(onGone);
    // The threads use `this` only until reap() joins them; the owner keeps the connection
    // alive until then (see onGone). A peer may be gone before both threads are filed:
    // reap() waits for that.
    Mutex::Autolock lock(mReapLock);
    try {
        mWriter = std::thread([this] {
            pthread_setname_np(pthread_self(), "binder:writer");
            writeLoop();
        });
        mReader = std::thread([this] {
            pthread_setname_np(pthread_self(), "binder:reader");
            readLoop();
        });
    } catch (const std::system_error& error) {
        ALOGE("cannot start the threads of a connection from pid %d: %s", mPeerPid,
              error.what());
        {
            Mutex::Autolock topology(mLock);
            mAlive = false;
        }
        {
            Mutex::Autolock out(mOutLock);
            mOutClosed = true;
            mOutChanged.broadcast();
        }
        close();
        if (mWriter.joinable()) mWriter.join();  // it sees the closed outbox and ends
        return false;
    }
    return true;
}

void SocketConnection::setContextObject(const sp<IBinder>& object) {
    BBinder* local = object != nullptr ? object->localBinder() : nullptr;
    if (local == nullptr) return;
    Mutex::Autolock lock(mLock);
    Node& node = mNodes[0];
    node.object = local;
    node.permanent = true;
    mNodeIds[local] = 0;
}

sp<IBinder> SocketConnection::contextObject() {
    Mutex::Autolock lock(mLock);
    sp<BpBinder> proxy = proxyForLocked(0);
    // The peer's handle 0 is permanent: it counts no references.
    proxy->mState->acquired = 0;
    return proxy;
}

void SocketConnection::abandon() {
    Mutex::Autolock lock(mLock);
    mAbandoned = true;
}

void SocketConnection::close() {
    Mutex::Autolock lock(mFdLock);
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

void SocketConnection::releaseSocket() {
    Mutex::Autolock lock(mFdLock);
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

void SocketConnection::reap() {
    Mutex::Autolock lock(mReapLock);
    for (std::thread* thread : {&mReader, &mWriter}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();  // cannot happen by design; never join oneself
        } else {
            thread->join();
        }
    }
}

void SocketConnection::badPeer(const std::string& what) {
    Mutex::Autolock lock(mLock);
    badPeerLocked(what);
}

void SocketConnection::badPeerLocked(const std::string& what) {
    // One line per connection: whatever follows is the consequence of this one.
    if (!mBadPeerLogged) {
        ALOGE("peer pid %d uid %u: %s; closing its connection", mPeerPid, mPeerUid,
              what.c_str());
    }
    mBadPeerLogged = true;
    close();
}

void SocketConnection::die() {
    struct Notice {
        sp<BpBinder> proxy;
        std::vector<BpBinder::State::Obituary> obituaries;
    };
    std::vector<sp<BpBinder>> proxies;
    std::vector<sp<BBinder>> released;
    {
        Mutex::Autolock lock(mLock);
        mAlive = false;
        for (auto& entry : mWaiters) entry.second->changed.broadcast();
        for (auto& entry : mProxies) {
            sp<BpBinder> proxy = entry.second.promote();
            if (proxy != nullptr) proxies.push_back(std::move(proxy));
        }
        mProxies.clear();
        for (auto& entry : mNodes) released.push_back(std::move(entry.second.object));
        mNodes.clear();
        mNodeIds.clear();
        // One-way calls the peer sent before it went are still served, in order, as the
        // driver delivers what is in the buffer: the lanes drain by themselves.
    }
    {
        Mutex::Autolock lock(mOutLock);
        mOutClosed = true;
        mOutChanged.broadcast();
    }
    std::vector<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(HostTransport::transportLock());
        for (sp<BpBinder>& proxy : proxies) {
            BpBinder::State* state = proxy->mState;
            state->remoteDead = true;
            state->obituariesSent = true;
            notices.push_back({proxy, std::move(state->obituaries)});
            state->obituaries.clear();
        }
    }
    proxies.clear();

    std::shared_ptr<SocketConnection> self = shared_from_this();
    // Everything that may call out, or drop a last reference, runs on a pool thread.
    ThreadPool::instance().post([self, notices = std::move(notices),
                                 released = std::move(released)]() mutable {
        for (const Notice& notice : notices) {
            for (const auto& obituary : notice.obituaries) {
                sp<IBinder::DeathRecipient> recipient = obituary.recipient.promote();
                if (recipient != nullptr) recipient->binderDied(wp<IBinder>(notice.proxy));
            }
        }
        notices.clear();
        released.clear();
        self->reap();
        // Nothing reads or writes the socket any more (the outbox is closed): it goes now,
        // before the transport forgets the connection, so that a process with no
        // connection left holds no socket of one.
        self->releaseSocket();
        if (self->mOnGone) self->mOnGone(self);
    });
}

// ---- reading ---------------------------------------------------------------------------

SocketConnection::ReadResult SocketConnection::readExact(uint8_t* out, size_t size,
                                                         std::vector<int>* fds,
                                                         bool frameStart, bool wait) {
    size_t done = 0;
    while (done < size) {
        iovec io{out + done, size - done};
        alignas(cmsghdr) char control[CMSG_SPACE(wire::kMaxFds * sizeof(int))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // Only the start of a frame may be "nothing yet": once begun, a frame is read whole.
        const bool mayWait = wait || done > 0 || !frameStart;
        const ssize_t got = recvmsg(mFd, &message, MSG_CMSG_CLOEXEC | (mayWait ? 0 : MSG_DONTWAIT));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && !mayWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadResult::NOTHING;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* received = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) fds->push_back(received[i]);
        }
        if (message.msg_flags & MSG_CTRUNC) {
            badPeer("sent more file descriptors than a frame may carry");
            return ReadResult::BROKEN;
        }
        if (got < 0) {
            // Our own close() (shutdown) or a reset: the connection is over either way.
            return ReadResult::END;
        }
        if (got == 0) {
            if (frameStart && done == 0) return ReadResult::END;
            badPeer("closed the connection in the middle of a frame");
            return ReadResult::BROKEN;
        }
        done += static_cast<size_t>(got);
    }
    return ReadResult::OK;
}

SocketConnection::ReadResult SocketConnection::readFrame(wire::Header* header,
                                                         std::vector<uint8_t>* body,
                                                         std::vector<int>* fds, bool wait) {
    uint8_t bytes[wire::kHeaderSize];
    const ReadResult start = readExact(bytes, sizeof(bytes), fds, true, wait);
    if (start != ReadResult::OK) return start;
    const wire::Refusal refusal = wire::decodeHeader(bytes, sizeof(bytes), header);
    if (refusal != wire::Refusal::NONE) {
        badPeer(wire::refusalName(refusal));
        return ReadResult::BROKEN;
    }
    // Bounded by decodeHeader: at most kMaxBody.
    body->resize(static_cast<size_t>(header->payloadSize) +
                 static_cast<size_t>(header->objectCount) * wire::kObjectEntrySize);
    if (body->empty()) return ReadResult::OK;
    return readExact(body->data(), body->size(), fds, false, true);
}

SocketConnection::ReadResult SocketConnection::readAndRoute(bool wait) {
    wire::Header header;
    std::vector<uint8_t> body;
    std::vector<int> fds;
    ReadResult result = readFrame(&header, &body, &fds, wait);
    if (result == ReadResult::OK && !route(header, body, fds)) result = ReadResult::BROKEN;
    closeAll(fds);  // whatever the frame brought and did not hand on
    return result;
}

void SocketConnection::readLoop() {
    while (takeReadTurn()) {
        ReadResult result;
        do {
            result = readAndRoute(false);
        } while (result == ReadResult::OK && keepReadTurn());
        Mutex::Autolock lock(mLock);
        endReadTurnLocked(result);
    }
    close();
    die();
}

bool SocketConnection::takeReadTurn() {
    for (;;) {
        {
            Mutex::Autolock lock(mLock);
            while ((mReading || mTurnWanted > 0) && !mStreamOver) mReadFree.wait(mLock);
            if (mStreamOver) return false;
        }
        // Not holding the turn: a caller may take it meanwhile and read its own reply.
        pollfd readable{mFd, POLLIN, 0};
        while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
        }
        Mutex::Autolock lock(mLock);
        if (mStreamOver) return false;
        if (!mReading && mTurnWanted == 0) {
            mReading = true;
            return true;
        }
    }
}

bool SocketConnection::keepReadTurn() {
    Mutex::Autolock lock(mLock);
    return mTurnWanted == 0;
}

void SocketConnection::endReadTurnLocked(ReadResult result) {
    mReading = false;
    if (result == ReadResult::END || result == ReadResult::BROKEN) mStreamOver = true;
    mReadFree.signal();
    if (mTurnWanted == 0) return;
    for (auto& entry : mWaiters) entry.second->changed.signal();
}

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

bool SocketConnection::translateLocked(const wire::Body& body, std::vector<int>& fds,
                                       std::vector<ParcelObject>* out) {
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
                if (node == mNodes.end()) {
                    badPeerLocked("names unknown handle " + std::to_string(entry.value));
                    return false;
                }
                object.binder = node->second.object;
                break;
            }
            case wire::FD:
                object.kind = ParcelObject::FD;
                object.fd = fds[entry.value];  // decodeBody checked the index
                fds[entry.value] = -1;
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
    if (proxy == nullptr) {
        // A proxy that is going away gives back its own count; this one starts afresh.
        proxy = new BpBinder(new BpBinder::State(shared_from_this(), handle));
        mProxies[handle] = proxy;
    }
    ++proxy->mState->acquired;
    return proxy;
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

bool SocketConnection::routeRelease(const wire::Header& header) {
    sp<BBinder> released;  // dropped outside the lock, on a pool thread
    {
        Mutex::Autolock lock(mLock);
        auto node = mNodes.find(header.target);
        if (node != mNodes.end() && node->second.permanent) return true;
        if (node == mNodes.end() || header.code == 0 || header.code > node->second.sent) {
            badPeerLocked("releases " + std::to_string(header.code) + " references of handle " +
                          std::to_string(header.target) + " it does not hold");
            return false;
        }
        node->second.sent -= header.code;
        if (node->second.sent > 0) return true;
        released = std::move(node->second.object);
        mNodeIds.erase(released.get());
        mNodes.erase(node);
    }
    // The object's destructor may call anything: not on the reader.
    ThreadPool::instance().post([released]() mutable { released.clear(); });
    return true;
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

void SocketConnection::readOrWaitLocked(Waiter& waiter) {
    if (!mReading && !mStreamOver) {
        // Nobody reads: this thread does, and its reply (or a call of its chain) reaches it
        // without a handoff. Whatever else it reads is routed as the reader routes it.
        mReading = true;
        mLock.unlock();
        const ReadResult result = readAndRoute(true);
        mLock.lock();
        endReadTurnLocked(result);
        return;
    }
    ++mTurnWanted;
    waiter.changed.wait(mLock);
    // The reader thread yields while callers want the turn: the last one to stop wanting it
    // (its reply came through another reader) hands it back.
    if (--mTurnWanted == 0 && !mReading) mReadFree.signal();
}

void SocketConnection::releaseProxy(BpBinder* proxy) {
    uint32_t acquired = 0;
    const uint32_t handle = proxy->mState->handle;
    {
        Mutex::Autolock lock(mLock);
        auto entry = mProxies.find(handle);
        if (entry != mProxies.end() && entry->second.unsafe_get() == proxy) mProxies.erase(entry);
        acquired = proxy->mState->acquired;
        if (!mAlive) return;
    }
    if (acquired > 0) sendControl(wire::RELEASE, handle, acquired);
}

// ---- writing ---------------------------------------------------------------------------

status_t SocketConnection::flatten(const wire::Header& base, const Parcel& parcel,
                                   OutFrame* out) {
    std::vector<ParcelObject> objects = HostParcelAccess::objects(parcel);
    if (parcel.dataSize() > wire::kMaxPayload || objects.size() > wire::kMaxObjects) {
        ALOGE("a transaction of %zu bytes and %zu objects is larger than binder carries",
              parcel.dataSize(), objects.size());
        return FAILED_TRANSACTION;
    }
    std::vector<wire::ObjectEntry> entries(objects.size());
    std::vector<sp<BBinder>> exported(objects.size());
    size_t fdCount = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const ParcelObject& object = objects[i];
        wire::ObjectEntry& entry = entries[i];
        entry.offset = static_cast<uint32_t>(object.offset);
        if (object.kind == ParcelObject::FD) {
            if (fdCount == wire::kMaxFds) {
                ALOGE("a transaction carries more than %u file descriptors", wire::kMaxFds);
                return FAILED_TRANSACTION;
            }
            const int copy = fcntl(object.fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                const status_t status = -errno;
                ALOGE("cannot duplicate fd %d for the peer: %s", object.fd, strerror(errno));
                return status;
            }
            entry.kind = wire::FD;
            entry.value = static_cast<uint32_t>(fdCount++);
            out->fds.push_back(copy);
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
                entry.kind = wire::RECEIVER_BINDER;
                entry.value = state->handle;
            } else if (state->connection != nullptr) {
                ALOGE("cannot pass a proxy of pid %d on to pid %d: binders are passed only "
                      "between their owner and its peers", state->connection->peerPid(),
                      mPeerPid);
                return INVALID_OPERATION;
            } else {
                // A proxy of the in-process transport: its object lives in this process.
                std::lock_guard<std::mutex> lock(HostTransport::transportLock());
                if (state->target == nullptr) return DEAD_OBJECT;
                entry.kind = wire::SENDER_BINDER;
                exported[i] = state->target;
            }
        }
    }
    {
        Mutex::Autolock lock(mLock);
        if (!mAlive) return DEAD_OBJECT;
        for (size_t i = 0; i < objects.size(); ++i) {
            if (exported[i] == nullptr) continue;
            auto known = mNodeIds.find(exported[i].get());
            uint32_t handle;
            if (known != mNodeIds.end()) {
                handle = known->second;
            } else {
                handle = mNextHandle++;
                mNodeIds[exported[i].get()] = handle;
                mNodes[handle].object = exported[i];
            }
            ++mNodes[handle].sent;
            entries[i].value = handle;
        }
    }
    exported.clear();

    wire::Header header = base;
    header.payloadSize = static_cast<uint32_t>(parcel.dataSize());
    header.objectCount = static_cast<uint32_t>(entries.size());
    header.fdCount = static_cast<uint32_t>(fdCount);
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

status_t SocketConnection::send(OutFrame&& frame, bool oneWay) {
    mOutLock.lock();
    if (mOutClosed) {
        mOutLock.unlock();
        return DEAD_OBJECT;
    }
    if (oneWay) {
        if (mOneWayInFlight + frame.bytes.size() > kOneWayBudget) {
            const bool first = !mBacklogLogged;
            mBacklogLogged = true;
            mOutLock.unlock();
            if (first) {
                ALOGW("peer pid %d uid %u is not taking one-way calls (%zu bytes waiting); "
                      "they fail until it does", mPeerPid, mPeerUid, kOneWayBudget);
            }
            return FAILED_TRANSACTION;
        }
        mOneWayInFlight += frame.bytes.size();
    }
    if (mOutbox.empty()) {
        if (!writeSomeLocked(frame)) {
            mOutLock.unlock();
            close();
            return DEAD_OBJECT;
        }
        if (frame.sent == frame.bytes.size()) {
            mOutLock.unlock();
            return NO_ERROR;
        }
    }
    const size_t remaining = frame.bytes.size() - frame.sent;
    if (mOutBytes + remaining > kMaxOutbox) {
        mOutLock.unlock();
        badPeer("does not read what it is sent");
        return FAILED_TRANSACTION;
    }
    mOutBytes += remaining;
    mOutbox.push_back(std::move(frame));
    mOutChanged.broadcast();
    mOutLock.unlock();
    return NO_ERROR;
}

void SocketConnection::sendControl(uint16_t command, uint32_t target, uint32_t code) {
    wire::Header header;
    header.command = command;
    header.target = target;
    header.code = code;
    OutFrame frame;
    frame.bytes.resize(wire::kHeaderSize);
    wire::encodeHeader(header, frame.bytes.data());
    send(std::move(frame), false);
}

void SocketConnection::sendReply(uint64_t transactionId, status_t status, const Parcel& reply) {
    wire::Header header;
    header.command = wire::REPLY;
    header.transactionId = transactionId;
    header.code = static_cast<uint32_t>(status);
    if (status == NO_ERROR) {
        OutFrame frame;
        status = flatten(header, reply, &frame);
        if (status == NO_ERROR) {
            send(std::move(frame), false);
            return;
        }
    }
    // The caller learns why; a reply that cannot be sent is a failed call for it.
    header.code = static_cast<uint32_t>(status);
    OutFrame failure;
    failure.bytes.resize(wire::kHeaderSize);
    wire::encodeHeader(header, failure.bytes.data());
    send(std::move(failure), false);
}

bool SocketConnection::writeSomeLocked(OutFrame& frame) {
    while (frame.sent < frame.bytes.size()) {
        iovec io{frame.bytes.data() + frame.sent, frame.bytes.size() - frame.sent};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(wire::kMaxFds * sizeof(int))];
        // The descriptors ride with the frame's first byte, where the reader expects them.
        if (frame.sent == 0 && !frame.fds.empty()) {
            const size_t bytes = frame.fds.size() * sizeof(int);
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(bytes);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(bytes);
            memcpy(CMSG_DATA(c), frame.fds.data(), bytes);
        }
        const ssize_t wrote = sendmsg(mFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        if (frame.sent == 0) closeAll(frame.fds);  // the peer has its own copies now
        frame.sent += static_cast<size_t>(wrote);
    }
    return true;
}

void SocketConnection::writeLoop() {
    mOutLock.lock();
    for (;;) {
        while (!mOutClosed && mOutbox.empty()) mOutChanged.wait(mOutLock);
        if (mOutClosed) break;
        OutFrame& front = mOutbox.front();
        const size_t before = front.sent;
        if (!writeSomeLocked(front)) break;
        mOutBytes -= front.sent - before;
        if (front.sent == front.bytes.size()) {
            mOutbox.pop_front();
            continue;
        }
        // The peer's buffer is full: wait until it reads (or the socket closes).
        mOutLock.unlock();
        pollfd waitFor{mFd, POLLOUT, 0};
        while (poll(&waitFor, 1, -1) < 0 && errno == EINTR) {
        }
        mOutLock.lock();
    }
    mOutClosed = true;
    std::deque<OutFrame> dropped = std::move(mOutbox);
    mOutbox.clear();
    mOutBytes = 0;
    mOutLock.unlock();
    dropped.clear();
    close();
}

}  // namespace android
