/*
 * Sends and reads the HELLO frame that opens a connection. The senders encode it and hand it to
 * the socket in one non-blocking call, one of them with the process's credentials as ancillary
 * data. On the reading side, readAvailable() is called again as more bytes come and gathers them
 * in mBytes: the fixed header first, from which headerArrived() learns the full length, then the
 * text. Credentials must be asked for before the first read, since receive() picks them up along
 * with the bytes.
 */
#include "SocketHandshake.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android-base/unique_fd.h>

namespace android {

bool sendHello(int fd, uint32_t code, const std::string& text) {
    const std::vector<uint8_t> bytes = wire::encodeHello(code, text);
    ssize_t sent;
    do {
        sent = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A short send counts as failure and the rest is not sent, so after false the peer may hold
    // part of a HELLO.
    return sent == static_cast<ssize_t>(bytes.size());
}

bool sendHelloWithCredentials(int fd) {
    std::vector<uint8_t> bytes = wire::encodeHello(wire::HELLO_ACCEPTED, "");
    iovec io{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred self{getpid(), geteuid(), getegid()};
    memcpy(CMSG_DATA(c), &self, sizeof(self));
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

ssize_t HelloReader::receive(int fd, uint8_t* buffer, size_t size) {
    if (!mWantCredentials) return recv(fd, buffer, size, MSG_DONTWAIT);
    iovec io{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) +
                                  CMSG_SPACE(wire::kMaxFds * sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) return got;
    // The buffer has room for the credentials and kMaxFds descriptors, so control data that was
    // cut off counts as descriptors having been sent.
    if (message.msg_flags & MSG_CTRUNC) mCarriedDescriptors = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            // Those of the HELLO's first bytes: the kernel attaches the sender's to each.
            if (!mHasCredentials) memcpy(&mCredentials, CMSG_DATA(c), sizeof(ucred));
            mHasCredentials = true;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // A HELLO carries none: closed, and the HELLO refused.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            // Three descriptors give a cmsg_len of CMSG_LEN(12), so count is 12 / 4 = 3. Each is
            // already open in this process and would leak if not closed here.
            const int* received = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) base::unique_fd closing(received[i]);
            mCarriedDescriptors = true;
        }
    }
    return got;
}

HelloReader::Progress HelloReader::readAvailable(int fd) {
    while (mBytes.size() < mWanted) {
        uint8_t buffer[wire::kHeaderSize + wire::kMaxHelloText];
        // Asking for no more than mWanted leaves later frames in the socket, and makes the first
        // reads stop exactly at the header's end.
        const ssize_t got = receive(fd, buffer, mWanted - mBytes.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::MORE;
        if (got <= 0) return Progress::CLOSED;
        if (mCarriedDescriptors) {
            mRefusal = wire::Refusal::FD_COUNT;
            return Progress::BROKEN;
        }
        mBytes.insert(mBytes.end(), buffer, buffer + got);
        if (mBytes.size() == wire::kHeaderSize) {
            const Progress progress = headerArrived();
            if (progress != Progress::MORE) return progress;
        }
    }
    mRefusal = wire::decodeHello(mBytes.data(), mBytes.size(), &mHello);
    if (mRefusal == wire::Refusal::NONE && mWantCredentials && !mHasCredentials) {
        mRefusal = wire::Refusal::NO_CREDENTIALS;
    }
    return mRefusal == wire::Refusal::NONE ? Progress::DONE : Progress::BROKEN;
}

HelloReader::Progress HelloReader::headerArrived() {
    wire::Header header;
    memcpy(&header, mBytes.data(), wire::kHeaderSize);
    // Noted before the header is judged, so that statedVersion() still answers when the header is
    // refused.
    if (header.magic == wire::kMagic) mStatedVersion = header.version;
    mRefusal = wire::decodeHelloHeader(mBytes.data(), mBytes.size(), &header);
    if (mRefusal != wire::Refusal::NONE) return Progress::BROKEN;
    // With a payloadSize of 0 this equals what mBytes already holds, and the caller's loop ends
    // without another read.
    mWanted = wire::kHeaderSize + header.payloadSize;
    return Progress::MORE;
}

}  // namespace android
