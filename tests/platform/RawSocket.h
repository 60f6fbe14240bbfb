/*
 * Raw Unix-socket plumbing for the tests that speak to a serving process in bytes instead of
 * through the transport's client: the test processes' raw peers and binder_peer's flooders.
 * Header-only, so binder_peer (a program of its own) shares it without a library.
 */
#ifndef IMAGEEFFECT_PLATFORM_RAW_SOCKET_H
#define IMAGEEFFECT_PLATFORM_RAW_SOCKET_H

#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "WireFormat.h"

namespace android {
namespace test {

/* A stream connection to the socket at `path`; -1 when nobody listens there. */
inline int connectUnix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends every byte, the descriptors riding with the first one (as the transport expects
 * them); false once the other side stops taking them. No SIGPIPE: a peer that closed is a
 * false here, not the end of the test process. Zero bytes send nothing, descriptors neither. */
inline bool sendAll(int fd, const uint8_t* data, size_t size, const std::vector<int>& fds = {}) {
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    for (size_t done = 0; done < size;) {
        iovec io{const_cast<uint8_t*>(data) + done, size - done};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (done == 0 && !fds.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

/* Reads exactly `size` bytes; false at the end of the stream or on an error. */
inline bool readAll(int fd, uint8_t* out, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t got = recv(fd, out + done, size - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

/* A frame as the transport writes it: the header, the payload, then the object entries. */
inline std::vector<uint8_t> frameBytes(const wire::Header& header,
                                       const std::vector<uint8_t>& payload = {},
                                       const std::vector<wire::ObjectEntry>& objects = {}) {
    std::vector<uint8_t> bytes(wire::kHeaderSize);
    wire::encodeHeader(header, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    for (const wire::ObjectEntry& entry : objects) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entry);
        bytes.insert(bytes.end(), raw, raw + sizeof(entry));
    }
    return bytes;
}

/* Reads one frame (header and body); false at the end of the stream or on a header the
 * wire format refuses. */
inline bool receiveFrame(int fd, wire::Header* header, std::vector<uint8_t>* body) {
    uint8_t bytes[wire::kHeaderSize];
    if (!readAll(fd, bytes, sizeof(bytes)) ||
        wire::decodeHeader(bytes, sizeof(bytes), header) != wire::Refusal::NONE) {
        return false;
    }
    body->resize(header->payloadSize + header->objectCount * wire::kObjectEntrySize);
    return body->empty() || readAll(fd, body->data(), body->size());
}

/* Whether the other side closed the connection within `patience`; what it sent before is
 * skipped. */
inline bool closedByPeer(int fd, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        char buffer[4096];
        if (recv(fd, buffer, sizeof(buffer), 0) <= 0) return true;
    }
    return false;
}

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_PLATFORM_RAW_SOCKET_H
