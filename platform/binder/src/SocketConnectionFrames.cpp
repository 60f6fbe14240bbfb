/* SocketConnection, frame input and output: reading frames under the read turn (the reader
 * thread and callers alike), and writing them, at once or through the outbox and its
 * writer thread. */
#define LOG_TAG "HostBinder"

#include "SocketConnection.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <log/log.h>

#include "SchedulePoint.h"

namespace android {

// ---- reading ---------------------------------------------------------------------------

SocketConnection::ReadResult SocketConnection::readExact(uint8_t* out, size_t size,
                                                         std::vector<base::unique_fd>* fds,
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
        if (got < 0) {
            // Our own close() (shutdown) or a reset: the connection is over either way. The
            // control buffer holds nothing then (not even a valid header) and is not read.
            return ReadResult::END;
        }
        size_t arrived = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* received = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) fds->emplace_back(received[i]);
            arrived += count;
        }
        if (message.msg_flags & MSG_CTRUNC) {
            // The kernel also cuts the list short when this process has no descriptor left
            // for the rest: then the room for a frame's descriptors was not used up.
            badPeer(arrived < wire::kMaxFds
                            ? "sent file descriptors this process had no room for (out of "
                              "descriptors)"
                            : "sent more file descriptors than a frame may carry");
            return ReadResult::BROKEN;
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
                                                         std::vector<base::unique_fd>* fds,
                                                         PeerAccounts::Charge* charge,
                                                         bool wait) {
    uint8_t bytes[wire::kHeaderSize];
    const ReadResult start = readExact(bytes, sizeof(bytes), fds, true, wait);
    if (start != ReadResult::OK) return start;
    const wire::Refusal refusal = wire::decodeHeader(bytes, sizeof(bytes), header);
    if (refusal != wire::Refusal::NONE) {
        badPeer(wire::refusalName(refusal));
        return ReadResult::BROKEN;
    }
    // Bounded by decodeHeader: at most kMaxBody.
    const size_t bodySize = static_cast<size_t>(header->payloadSize) +
                            static_cast<size_t>(header->objectCount) * wire::kObjectEntrySize;
    // Charged before the body is read, so that what a peer has pending here is bounded
    // whether it is read yet or not; a call past the cap is never held in memory.
    const PeerAccounts::Refusal overCap = admit(*header, wire::kHeaderSize + bodySize, charge);
    if (overCap != PeerAccounts::Refusal::NONE) {
        const ReadResult skipped = skipExact(bodySize, fds);
        if (skipped != ReadResult::OK) return skipped;
        refuse(*header, wire::kHeaderSize + bodySize, overCap);
        return ReadResult::REFUSED;
    }
    body->resize(bodySize);
    if (body->empty()) return ReadResult::OK;
    return readExact(body->data(), body->size(), fds, false, true);
}

SocketConnection::ReadResult SocketConnection::skipExact(size_t size,
                                                         std::vector<base::unique_fd>* fds) {
    uint8_t chunk[16 * 1024];
    while (size > 0) {
        const size_t part = std::min(size, sizeof(chunk));
        const ReadResult result = readExact(chunk, part, fds, false, true);
        if (result != ReadResult::OK) return result;
        size -= part;
    }
    return ReadResult::OK;
}

SocketConnection::ReadResult SocketConnection::readAndRoute(bool wait,
                                                            OnReader* onReader) {
    wire::Header header;
    std::vector<uint8_t> body;
    std::vector<base::unique_fd> fds;  // what the frame brought and does not hand on is closed
    PeerAccounts::Charge charge;
    ReadResult result = readFrame(&header, &body, &fds, &charge, wait);
    if (result == ReadResult::REFUSED) {
        result = ReadResult::OK;  // answered; the next frame may follow
    } else if (result == ReadResult::OK &&
               !route(header, body, fds, std::move(charge), onReader)) {
        result = ReadResult::BROKEN;
    }
    return result;
}

base::unique_fd SocketConnection::makeReaderWait() {
    base::unique_fd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (epoll.get() >= 0 && !watchSocket(epoll.get())) epoll.reset();
    return epoll;
}

bool SocketConnection::watchSocket(int epoll) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, mFd, &event) == 0 || errno == EEXIST;
}

void SocketConnection::waitForSocket(int epoll) {
    if (epoll >= 0) {
        epoll_event event;
        while (epoll_wait(epoll, &event, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    pollfd readable{mFd, POLLIN, 0};
    while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
}

void SocketConnection::readerWaitsLocked(bool watching) {
    for (const base::unique_fd& epoll : mReaderWaits) {
        if (epoll.get() < 0) continue;
        if (!watching) {
            epoll_ctl(epoll.get(), EPOLL_CTL_DEL, mFd, nullptr);
        } else if (!watchSocket(epoll.get())) {
            // A reader that cannot watch the socket again would never read: the connection
            // cannot go on.
            ALOGE("connection of pid %d: cannot watch its socket again: %s; closing it",
                  mPeerPid, strerror(errno));
            close();
        }
    }
}

void SocketConnection::readLoop(size_t index) {
    tReaderOf = this;
    int epoll;
    {
        Mutex::Autolock lock(mLock);
        epoll = mReaderWaits[index].get();  // closed only after the readers are done
    }
    // Taken once this thread serves a call in place: reap() may then leave it running, and
    // the connection must outlive what it does after.
    std::shared_ptr<SocketConnection> keep;
    while (takeReadTurn(epoll)) {
        ReadResult result;
        OnReader onReader;
        onReader.reader = index;
        do {
            result = readAndRoute(false, &onReader);
        } while (result == ReadResult::OK && onReader.call == nullptr &&
                 onReader.released == nullptr && keepReadTurn());
        {
            // The turn goes on before the call is served: the other reader takes it.
            Mutex::Autolock lock(mLock);
            endReadTurnLocked(result);
        }
        IE_SCHEDULE_POINT();
        if (onReader.call != nullptr || onReader.released != nullptr) {
            if (keep == nullptr) keep = shared_from_this();
        }
        if (onReader.released != nullptr) dropReleased(index, std::move(onReader.released));
        if (onReader.call != nullptr) serveOnReader(index, std::move(onReader.call));
        // From the first call on, calls may be served where they are read.
        if (onReader.pooled) startSecondReader();
    }
    tReaderOf = nullptr;
    if (!claimDeath()) return;
    close();
    die();
}

bool SocketConnection::takeReadTurn(int epoll) {
    for (;;) {
        {
            Mutex::Autolock lock(mLock);
            while ((mReading || mTurnWanted > 0) && !mStreamOver) mReadFree.wait(mLock);
            if (mStreamOver) return false;
        }
        IE_SCHEDULE_POINT();
        // Not holding the turn: a caller may take it meanwhile and read its own reply.
        waitForSocket(epoll);
        IE_SCHEDULE_POINT();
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
    if (result == ReadResult::END || result == ReadResult::BROKEN) {
        mStreamOver = true;
        mReadFree.broadcast();  // every reader thread ends
    } else {
        mReadFree.signal();
    }
    if (mTurnWanted == 0) return;
    for (auto& entry : mWaiters) entry.second->changed.signal();
}

void SocketConnection::readOrWaitLocked(Waiter& waiter) {
    if (!mReading && !mStreamOver) {
        // Nobody reads: this thread does, and its reply (or a call of its chain) reaches it
        // without a handoff. Whatever else it reads is routed as the reader routes it. The
        // reader threads stop watching the socket meanwhile, so that what arrives wakes this
        // thread only (the turn keeps them out of the socket until it is given back).
        // It keeps the turn until something comes for it (the other callers' replies and
        // the calls it reads are routed meanwhile, as the reader routes them).
        mReading = true;
        readerWaitsLocked(false);
        ReadResult result;
        do {
            mLock.unlock();
            result = readAndRoute(true);
            mLock.lock();
        } while (result == ReadResult::OK && waiter.inbox.empty() && mAlive);
        readerWaitsLocked(true);
        endReadTurnLocked(result);
        return;
    }
    ++mTurnWanted;
    waiter.changed.wait(mLock);
    // The reader thread yields while callers want the turn: the last one to stop wanting it
    // (its reply came through another reader) hands it back.
    if (--mTurnWanted == 0 && !mReading) mReadFree.signal();
}

// ---- writing ---------------------------------------------------------------------------

status_t SocketConnection::send(OutFrame&& frame, bool oneWay) {
    const SendRefusal refusal = queue(frame, oneWay);
    if (refusal == SendRefusal::NONE) return NO_ERROR;
    // The peer never gets this frame: what flattening counted for it is given back.
    takeBack(frame);
    switch (refusal) {
        case SendRefusal::CLOSED:
            return DEAD_OBJECT;
        case SendRefusal::BUDGET: {
            std::string leftOut;
            if (episodeStarts("one-way backlog", &leftOut)) {
                ALOGW("peer pid %d uid %u is not taking one-way calls (%zu bytes waiting); "
                      "they fail until it does%s", mPeerPid, mPeerUid, kOneWayBudget,
                      leftOut.c_str());
            }
            return FAILED_TRANSACTION;
        }
        case SendRefusal::BROKEN:
            close();
            return DEAD_OBJECT;
        case SendRefusal::BACKLOG:
            badPeer("does not read what it is sent");
            return FAILED_TRANSACTION;
        case SendRefusal::NONE:
            break;
    }
    return NO_ERROR;
}

SocketConnection::SendRefusal SocketConnection::queue(OutFrame& frame, bool oneWay) {
    Mutex::Autolock lock(mOutLock);
    if (mOutClosed) return SendRefusal::CLOSED;
    // Counted against the budget only once it goes out (or waits to): a refusal takes
    // nothing.
    // As the peer charges it: no more than it lets this process have pending.
    const size_t oneWayBytes = oneWay ? PeerAccounts::chargeOf(frame.bytes.size()) : 0;
    if (mOneWayInFlight + oneWayBytes > kOneWayBudget) return SendRefusal::BUDGET;
    if (mOutbox.empty()) {
        if (!writeSomeLocked(frame)) return SendRefusal::BROKEN;
        if (frame.sent == frame.bytes.size()) {
            mOneWayInFlight += oneWayBytes;
            return SendRefusal::NONE;
        }
    }
    const size_t remaining = frame.bytes.size() - frame.sent;
    if (mOutBytes + remaining > kMaxOutbox) return SendRefusal::BACKLOG;
    mOneWayInFlight += oneWayBytes;
    mOutBytes += remaining;
    mOutbox.push_back(std::move(frame));
    mOutChanged.broadcast();
    return SendRefusal::NONE;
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
            int* numbers = reinterpret_cast<int*>(CMSG_DATA(c));
            for (size_t i = 0; i < frame.fds.size(); ++i) numbers[i] = frame.fds[i].get();
        }
        const ssize_t wrote = sendmsg(mFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        if (frame.sent == 0) frame.fds.clear();  // the peer has its own copies now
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
