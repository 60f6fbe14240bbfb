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
#include <sys/socket.h>

#include <string>
#include <vector>

#include "WireFormat.h"

namespace android {

/* Sends a HELLO of this wire version without waiting (a fresh socket takes it whole); false
 * when the socket does not take all of it. */
bool sendHello(int fd, uint32_t code, const std::string& text);

/* The HELLO of a peer connection (connectPeer): accepted, no text, with this process's
 * credentials attached (SCM_CREDENTIALS), which the kernel checks are the sender's own. A
 * socketpair's SO_PEERCRED names whoever made the pair, not the process at the other end
 * after a fork, so the peer's identity comes from these instead. False when the socket does
 * not take all of it at once. */
bool sendHelloWithCredentials(int fd);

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
    /* Also takes the sender's credentials that ride with the HELLO's first bytes (the
     * socket must have SO_PASSCRED on); a HELLO without them, or with descriptors, is
     * BROKEN. */
    void wantCredentials() { mWantCredentials = true; }
    /* The sender's credentials, once DONE with wantCredentials(). */
    const ucred& credentials() const { return mCredentials; }

    const wire::Hello& hello() const { return mHello; }
    wire::Refusal refusal() const { return mRefusal; }
    /* Whether any byte arrived. */
    bool started() const { return !mBytes.empty(); }
    /* The version field of a header with our magic (a frame of an older version that has
     * no handshake, say); 0 before a whole header arrived or with a foreign magic. */
    uint16_t statedVersion() const { return mStatedVersion; }

private:
    Progress headerArrived();
    /* One recv of at most `size` bytes, the credentials and descriptors that ride with
     * them taken aside when asked for. */
    ssize_t receive(int fd, uint8_t* buffer, size_t size);

    std::vector<uint8_t> mBytes;
    size_t mWanted = wire::kHeaderSize;
    uint16_t mStatedVersion = 0;
    wire::Hello mHello;
    wire::Refusal mRefusal = wire::Refusal::NONE;
    bool mWantCredentials = false;
    bool mHasCredentials = false;
    bool mCarriedDescriptors = false;
    ucred mCredentials{};
};

}  // namespace android

#endif  // HOST_BINDER_SOCKET_HANDSHAKE_H
