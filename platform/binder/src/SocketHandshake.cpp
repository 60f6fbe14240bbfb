#include "SocketHandshake.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

namespace android {

bool sendHello(int fd, uint32_t code, const std::string& text) {
    const std::vector<uint8_t> bytes = wire::encodeHello(code, text);
    ssize_t sent;
    do {
        sent = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

HelloReader::Progress HelloReader::readAvailable(int fd) {
    while (mBytes.size() < mWanted) {
        uint8_t buffer[wire::kHeaderSize + wire::kMaxHelloText];
        const ssize_t got = recv(fd, buffer, mWanted - mBytes.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::MORE;
        if (got <= 0) return Progress::CLOSED;
        mBytes.insert(mBytes.end(), buffer, buffer + got);
        if (mBytes.size() == wire::kHeaderSize) {
            const Progress progress = headerArrived();
            if (progress != Progress::MORE) return progress;
        }
    }
    mRefusal = wire::decodeHello(mBytes.data(), mBytes.size(), &mHello);
    return mRefusal == wire::Refusal::NONE ? Progress::DONE : Progress::BROKEN;
}

HelloReader::Progress HelloReader::headerArrived() {
    wire::Header header;
    memcpy(&header, mBytes.data(), wire::kHeaderSize);
    if (header.magic == wire::kMagic) mStatedVersion = header.version;
    mRefusal = wire::decodeHelloHeader(mBytes.data(), mBytes.size(), &header);
    if (mRefusal != wire::Refusal::NONE) return Progress::BROKEN;
    mWanted = wire::kHeaderSize + header.payloadSize;
    return Progress::MORE;
}

}  // namespace android
