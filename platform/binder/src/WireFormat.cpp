/*
 * Converts between raw bytes and the frame structs, checking each received field before a caller
 * can use it. An ordinary frame goes through decodeHeader first and then decodeBody, which relies
 * on the bounds the first step established. Handshake frames take a separate route through
 * decodeHello, so neither route accepts the other's commands. Decoders fill a local struct and
 * write to `out` only on success, so a refusal leaves the caller's struct as it was. No state is
 * kept between calls.
 */
#include "WireFormat.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace android {
namespace wire {

namespace {

// RELEASE and ONEWAY_DONE say everything in their header fields, so decodeHeader refuses any
// nonzero size or count on them.
bool carriesBody(uint16_t command) {
    return command == TRANSACT || command == REPLY;
}

}  // namespace

const char* refusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::NONE: return "none";
        case Refusal::SHORT_HEADER: return "short header";
        case Refusal::BAD_MAGIC: return "bad magic";
        case Refusal::BAD_VERSION: return "unsupported version";
        case Refusal::UNKNOWN_COMMAND: return "unknown command";
        case Refusal::BAD_FLAGS: return "bad flags";
        case Refusal::PAYLOAD_TOO_LARGE: return "payload too large";
        case Refusal::TOO_MANY_OBJECTS: return "too many objects";
        case Refusal::TOO_MANY_FDS: return "too many file descriptors";
        case Refusal::UNEXPECTED_BODY: return "body on a command that has none";
        case Refusal::BODY_SIZE: return "body size does not match the header";
        case Refusal::OBJECT_OUT_OF_RANGE: return "object outside the payload";
        case Refusal::OBJECT_MISALIGNED: return "misaligned object";
        case Refusal::OBJECT_OVERLAP: return "objects overlap or are out of order";
        case Refusal::UNKNOWN_OBJECT_KIND: return "unknown object kind";
        case Refusal::FD_INDEX: return "bad file descriptor index";
        case Refusal::FD_COUNT: return "file descriptor count does not match";
        case Refusal::LATE_HELLO: return "handshake frame after the handshake";
        case Refusal::NOT_A_HELLO: return "first frame is not a handshake";
        case Refusal::HELLO_TEXT_TOO_LONG: return "handshake text too long";
        case Refusal::NO_CREDENTIALS: return "handshake without credentials";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so that a
    // compiler can warn when a new refusal lacks a name.
    return "unknown refusal";
}

Refusal decodeHeader(const uint8_t* bytes, size_t size, Header* out) {
    if (bytes == nullptr || size < kHeaderSize) return Refusal::SHORT_HEADER;
    Header header;
    // Copied rather than cast, since the buffer need not be aligned for a Header.
    memcpy(&header, bytes, kHeaderSize);
    if (header.magic != kMagic) return Refusal::BAD_MAGIC;
    if (header.version != kVersion) return Refusal::BAD_VERSION;
    // HELLO is 5, just past ONEWAY_DONE, so the range check below would refuse it too, but with a
    // less telling reason.
    if (header.command == HELLO) return Refusal::LATE_HELLO;
    if (header.command < TRANSACT || header.command > ONEWAY_DONE) {
        return Refusal::UNKNOWN_COMMAND;
    }
    const uint32_t allowedFlags = header.command == TRANSACT ? static_cast<uint32_t>(FLAG_ONEWAY) : 0u;
    // A TRANSACT with flags 3 leaves bit 2 after the mask and is refused; a REPLY may have no bit
    // set at all.
    if ((header.flags & ~allowedFlags) != 0) return Refusal::BAD_FLAGS;
    if (header.payloadSize > kMaxPayload) return Refusal::PAYLOAD_TOO_LARGE;
    if (header.objectCount > kMaxObjects) return Refusal::TOO_MANY_OBJECTS;
    if (header.fdCount > kMaxFds) return Refusal::TOO_MANY_FDS;
    // Each descriptor needs an FD entry of its own, so 3 descriptors with 2 objects can never
    // match up.
    if (header.fdCount > header.objectCount) return Refusal::FD_COUNT;
    if (!carriesBody(header.command) &&
        (header.payloadSize != 0 || header.objectCount != 0 || header.fdCount != 0)) {
        return Refusal::UNEXPECTED_BODY;
    }
    *out = header;
    return Refusal::NONE;
}

Refusal decodeBody(const Header& header, const uint8_t* bytes, size_t size, size_t fdsReceived,
                   Body* out) {
    // The header's counts were bounded by decodeHeader, so these products cannot overflow.
    const size_t tableSize = static_cast<size_t>(header.objectCount) * kObjectEntrySize;
    const size_t expected = static_cast<size_t>(header.payloadSize) + tableSize;
    // A null pointer is fine for an empty body: both counts are then 0 and the loop below never
    // reads.
    if (size != expected || (size > 0 && bytes == nullptr)) return Refusal::BODY_SIZE;
    if (fdsReceived != header.fdCount) return Refusal::FD_COUNT;

    Body body;
    // Not a copy: the caller must keep `bytes` alive as long as it uses the Body.
    body.payload = bytes;
    body.payloadSize = header.payloadSize;
    body.objects.resize(header.objectCount);
    std::vector<bool> fdNamed(header.fdCount, false);
    uint64_t nextFree = 0;  // objects are ascending and do not overlap
    for (uint32_t i = 0; i < header.objectCount; ++i) {
        ObjectEntry& entry = body.objects[i];
        // The table starts right after the payload, at any address when the payload size is odd,
        // hence the copy.
        memcpy(&entry, bytes + header.payloadSize + i * kObjectEntrySize, kObjectEntrySize);
        // Summed in 64 bits: offset 0xFFFFFFF8 plus 16 would wrap to 8 in 32 bits and pass the
        // range check.
        const uint64_t end = static_cast<uint64_t>(entry.offset) + kObjectSpan;
        if (end > header.payloadSize) return Refusal::OBJECT_OUT_OF_RANGE;
        if (entry.offset % 4 != 0) return Refusal::OBJECT_MISALIGNED;
        // After an object at 0, nextFree is 16: an entry at 12 is refused, one at 16 is accepted.
        if (entry.offset < nextFree) return Refusal::OBJECT_OVERLAP;
        nextFree = end;
        switch (entry.kind) {
            case NULL_BINDER:
            case SENDER_BINDER:
            case RECEIVER_BINDER:
                break;
            case FD:
                // The range test comes first, as it guards the index into fdNamed.
                if (entry.value >= header.fdCount || fdNamed[entry.value]) {
                    return Refusal::FD_INDEX;
                }
                fdNamed[entry.value] = true;
                break;
            default:
                return Refusal::UNKNOWN_OBJECT_KIND;
        }
    }
    // Catches descriptors that arrived but that no entry names, such as index 1 when 2 came and
    // only 0 was used.
    for (bool named : fdNamed) {
        if (!named) return Refusal::FD_INDEX;
    }
    *out = std::move(body);
    return Refusal::NONE;
}

void encodeHeader(const Header& header, uint8_t out[kHeaderSize]) {
    memcpy(out, &header, kHeaderSize);
}

// Leaves the version unchecked and passes it on in the header, so the caller has to compare it
// with kVersion.
Refusal decodeHelloHeader(const uint8_t* bytes, size_t size, Header* out) {
    if (bytes == nullptr || size < kHeaderSize) return Refusal::SHORT_HEADER;
    Header header;
    memcpy(&header, bytes, kHeaderSize);
    if (header.magic != kMagic) return Refusal::BAD_MAGIC;
    if (header.command != HELLO) return Refusal::NOT_A_HELLO;
    if (header.flags != 0) return Refusal::BAD_FLAGS;
    if (header.payloadSize > kMaxHelloText) return Refusal::HELLO_TEXT_TOO_LONG;
    if (header.objectCount != 0 || header.fdCount != 0) return Refusal::UNEXPECTED_BODY;
    *out = header;
    return Refusal::NONE;
}

Refusal decodeHello(const uint8_t* bytes, size_t size, Hello* out) {
    Header header;
    const Refusal refusal = decodeHelloHeader(bytes, size, &header);
    if (refusal != Refusal::NONE) return refusal;
    // The text is at most 256 bytes here, so the sum cannot overflow; trailing bytes are refused
    // as well as missing ones.
    if (size != kHeaderSize + header.payloadSize) return Refusal::BODY_SIZE;
    Hello hello;
    hello.version = header.version;
    hello.code = header.code;
    hello.text.assign(reinterpret_cast<const char*>(bytes + kHeaderSize), header.payloadSize);
    for (char& c : hello.text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) c = '?';
    }
    *out = std::move(hello);
    return Refusal::NONE;
}

std::vector<uint8_t> encodeHello(uint32_t code, const std::string& text, uint16_t version) {
    Header header;
    header.version = version;
    header.command = HELLO;
    header.code = code;
    // The minimum is taken before narrowing to 32 bits; a text of 300 bytes is sent as its first
    // 256.
    header.payloadSize = static_cast<uint32_t>(std::min<size_t>(text.size(), kMaxHelloText));
    std::vector<uint8_t> bytes(kHeaderSize);
    encodeHeader(header, bytes.data());
    bytes.insert(bytes.end(), text.begin(), text.begin() + header.payloadSize);
    return bytes;
}

}  // namespace wire
}  // namespace android
