/*
 * The frames the socket transport exchanges between two processes (private to the library).
 *
 * A frame is a fixed header, then the payload (the Parcel's bytes), then the objects table:
 * one entry per binder or file descriptor the payload carries, in payload order. The file
 * descriptors themselves travel beside the bytes as SCM_RIGHTS, attached to the frame's
 * first byte; an FD entry names its place in that list. Both ends run on one machine, so
 * numbers are in the host's byte order.
 *
 * Everything here is pure: decoding takes bytes and answers a plain struct or the reason the
 * bytes are refused, so that the reader and the fuzzer drive the same code. Every length is
 * checked against the bounds below before anything is sized by it.
 */
#ifndef HOST_BINDER_WIRE_FORMAT_H
#define HOST_BINDER_WIRE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace android {
namespace wire {

constexpr uint32_t kMagic = 0x31424549;  // "IEB1" in memory
/* 2: each side opens with a HELLO (version 1 had no handshake). */
constexpr uint16_t kVersion = 2;

/* As the driver's transaction buffer: a request or a reply carries at most 1 MiB. */
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr uint32_t kMaxObjects = 64;
constexpr uint32_t kMaxFds = 16;

enum Command : uint16_t {
    /* A call: `target` is the receiver's handle, `code` the transaction code. With
     * FLAG_ONEWAY no reply comes back. `parentId`, when not 0, is the id of the receiver's own
     * call that the sender is serving while it makes this one (a callback during a call). */
    TRANSACT = 1,
    /* The answer to the sender's TRANSACT `transactionId`: `code` holds the status; the
     * payload is the reply Parcel, empty unless the status is 0. A status of DEAD_OBJECT
     * is the dead reply. */
    REPLY = 2,
    /* The sender's proxy for the receiver's handle `target` is gone: it gives back `code`
     * strong references, one per time it received the handle. No payload. */
    RELEASE = 3,
    /* The sender has served `code` bytes of one-way frames from the receiver; the receiver
     * may send that much more. No payload. */
    ONEWAY_DONE = 4,
    /* The first frame each side sends, and only then: `version` is the wire version the
     * sender speaks, `code` a HelloCode (the serving side's verdict on the connection; a
     * client sends HELLO_ACCEPTED), the payload an optional text of at most kMaxHelloText
     * bytes (the reason a client is turned away). Never an object or descriptor. */
    HELLO = 5,
};

enum HelloCode : uint32_t {
    HELLO_ACCEPTED = 0,
    /* The serving process has as many connections (or handshakes under way) as it takes. */
    HELLO_TOO_MANY_CONNECTIONS = 1,
    /* The client's user has as many connections (or handshakes under way) as one user may. */
    HELLO_USER_LIMIT = 2,
    /* The serving process is out of file descriptors. */
    HELLO_OUT_OF_DESCRIPTORS = 3,
};
constexpr uint32_t kMaxHelloText = 256;

enum Flag : uint32_t {
    FLAG_ONEWAY = 0x1,
};

enum ObjectKind : uint32_t {
    /* A null binder. */
    NULL_BINDER = 1,
    /* One of the sender's own objects, under the sender's handle `value`. */
    SENDER_BINDER = 2,
    /* One of the receiver's objects, under the receiver's handle `value` (a proxy the sender
     * holds, going back to its owner). */
    RECEIVER_BINDER = 3,
    /* The file descriptor at index `value` of the frame's SCM_RIGHTS list. */
    FD = 4,
};

struct Header {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    uint16_t command = 0;
    uint32_t flags = 0;
    uint32_t payloadSize = 0;
    uint32_t objectCount = 0;
    uint32_t fdCount = 0;
    uint32_t target = 0;
    uint32_t code = 0;
    uint64_t transactionId = 0;
    uint64_t parentId = 0;
};
constexpr size_t kHeaderSize = 48;
static_assert(sizeof(Header) == kHeaderSize, "the header has no padding");

struct ObjectEntry {
    uint32_t offset = 0;  // in the payload; four-byte aligned, entries ascending
    uint32_t kind = 0;
    uint32_t value = 0;  // handle or fd index
    uint32_t reserved = 0;
};
constexpr size_t kObjectEntrySize = 16;
static_assert(sizeof(ObjectEntry) == kObjectEntrySize, "entries have no padding");
/* The room one object takes in a Parcel's payload (as Parcel writes it). */
constexpr uint32_t kObjectSpan = 16;

/* The most bytes a frame's body (payload and objects table) may have. */
constexpr size_t kMaxBody = kMaxPayload + kMaxObjects * kObjectEntrySize;

enum class Refusal {
    NONE = 0,
    SHORT_HEADER,
    BAD_MAGIC,
    BAD_VERSION,
    UNKNOWN_COMMAND,
    BAD_FLAGS,
    PAYLOAD_TOO_LARGE,
    TOO_MANY_OBJECTS,
    TOO_MANY_FDS,
    UNEXPECTED_BODY,  // a command that carries no payload or objects has some
    BODY_SIZE,        // the body is not as long as the header says
    OBJECT_OUT_OF_RANGE,
    OBJECT_MISALIGNED,
    OBJECT_OVERLAP,
    UNKNOWN_OBJECT_KIND,
    FD_INDEX,  // out of range, used twice, or an fd left unnamed
    FD_COUNT,  // the descriptors received are not as many as the header says
    LATE_HELLO,  // a HELLO after the handshake
    NOT_A_HELLO,  // the handshake's frame is another command
    HELLO_TEXT_TOO_LONG,
    NO_CREDENTIALS,  // a peer connection's HELLO came without the sender's credentials
};

/* A human name of a refusal, for the one log line a bad peer gets. */
const char* refusalName(Refusal refusal);

/* Reads and checks a header: the command's own rules and every bound, before any body is
 * read. */
Refusal decodeHeader(const uint8_t* bytes, size_t size, Header* out);

struct Body {
    const uint8_t* payload = nullptr;  // points into the decoded bytes
    size_t payloadSize = 0;
    std::vector<ObjectEntry> objects;
};

/* Checks a body against its (decoded) header, given how many descriptors arrived with the
 * frame: the size, each object's place inside the payload, its kind, and that the FD entries
 * name each received descriptor exactly once. */
Refusal decodeBody(const Header& header, const uint8_t* bytes, size_t size, size_t fdsReceived,
                   Body* out);

/* The bytes of a header. */
void encodeHeader(const Header& header, uint8_t out[kHeaderSize]);

/* The handshake's frame, as received. */
struct Hello {
    uint16_t version = kVersion;
    uint32_t code = HELLO_ACCEPTED;
    /* Printable: every byte outside printable ASCII (a terminal escape, say) is a '?', so
     * that it can be shown to the user as it is. */
    std::string text;
};

/* Reads and checks a HELLO's header, of any version (so that a mismatch can be named):
 * the command, no flags, no objects, a text within kMaxHelloText. Its payloadSize says how
 * many text bytes follow. */
Refusal decodeHelloHeader(const uint8_t* bytes, size_t size, Header* out);

/* Decodes a whole HELLO: its header (as decodeHelloHeader) and exactly the text it says. */
Refusal decodeHello(const uint8_t* bytes, size_t size, Hello* out);

/* The bytes of a HELLO of this wire version (or, for tests, another), its text cut to
 * kMaxHelloText. */
std::vector<uint8_t> encodeHello(uint32_t code, const std::string& text,
                                 uint16_t version = kVersion);

}  // namespace wire
}  // namespace android

#endif  // HOST_BINDER_WIRE_FORMAT_H
