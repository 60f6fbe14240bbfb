/*
 * The handshake's frame on a socket (private to the library): each side's first frame is a
 * HELLO stating the wire version it speaks (WireFormat.h). Both sides read it with
 * HelloReader, a piece at a time as it arrives, and never a byte past it: what follows
 * belongs to the connection.
 */
#ifndef HOST_BINDER_SOCKET_HANDSHAKE_H
#define HOST_BINDER_SOCKET_HANDSHAKE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "WireFormat.h"

namespace android {

/* Sends a HELLO of this wire version without waiting (a fresh socket takes it whole); false
 * when the socket does not take all of it. */
bool sendHello(int fd, uint32_t code, const std::string& text);

class HelloReader {
public:
    enum class Progress {
        MORE,    // not all of it has arrived yet
        DONE,    // hello() holds it
        CLOSED,  // the stream ended (or broke) before the whole HELLO
        BROKEN,  // the bytes are not a HELLO: refusal() says why
    };

    /* Reads what has arrived of the HELLO, without waiting. */
    Progress readAvailable(int fd);

    const wire::Hello& hello() const { return mHello; }
    wire::Refusal refusal() const { return mRefusal; }
    /* Whether any byte arrived. */
    bool started() const { return !mBytes.empty(); }
    /* The version field of a header with our magic (a frame of an older version that has
     * no handshake, say); 0 before a whole header arrived or with a foreign magic. */
    uint16_t statedVersion() const { return mStatedVersion; }

private:
    Progress headerArrived();

    std::vector<uint8_t> mBytes;
    size_t mWanted = wire::kHeaderSize;
    uint16_t mStatedVersion = 0;
    wire::Hello mHello;
    wire::Refusal mRefusal = wire::Refusal::NONE;
};

}  // namespace android

#endif  // HOST_BINDER_SOCKET_HANDSHAKE_H
