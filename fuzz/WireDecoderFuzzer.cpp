/*
 * The socket transport's frame decoder from arbitrary bytes: never a crash, never a read past
 * the input, and whatever it accepts keeps the promises the reader relies on (every object
 * inside the payload, ascending and apart, every received descriptor named exactly once).
 * The handshake's decoder reads the same bytes: an accepted HELLO is exactly as long as it
 * says, its text bounded and printable, it decodes back to itself, and it never passes as
 * a frame of the connection.
 *
 * Input: one byte for the number of descriptors that "arrived" with the frame, then the
 * frame's bytes (header, then body).
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "WireFormat.h"

using namespace android::wire;

namespace {

[[noreturn]] void broken(const char* what) {
    fprintf(stderr, "decoder promise broken: %s\n", what);
    abort();
}

void checkAccepted(const Header& header, const Body& body, const uint8_t* bytes, size_t size,
                   size_t fdsReceived) {
    if (body.payloadSize != header.payloadSize || body.objects.size() != header.objectCount) {
        broken("counts differ from the header");
    }
    if (body.payloadSize > 0 && (body.payload < bytes || body.payload + body.payloadSize > bytes + size)) {
        broken("payload outside the input");
    }
    std::vector<bool> named(fdsReceived, false);
    uint64_t nextFree = 0;
    for (const ObjectEntry& entry : body.objects) {
        if (entry.offset < nextFree || entry.offset % 4 != 0 ||
            uint64_t{entry.offset} + kObjectSpan > body.payloadSize) {
            broken("object out of place");
        }
        nextFree = uint64_t{entry.offset} + kObjectSpan;
        if (entry.kind == FD) {
            if (entry.value >= named.size() || named[entry.value]) broken("descriptor index");
            named[entry.value] = true;
        } else if (entry.kind != NULL_BINDER && entry.kind != SENDER_BINDER &&
                   entry.kind != RECEIVER_BINDER) {
            broken("unknown kind accepted");
        }
    }
    for (bool n : named) {
        if (!n) broken("a descriptor left unnamed");
    }
}

void checkHello(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that ASan sees any read past it.
    const std::vector<uint8_t> bytes(data, data + size);
    Hello hello;
    if (decodeHello(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &hello) !=
        Refusal::NONE) {
        return;
    }
    if (bytes.size() != kHeaderSize + hello.text.size()) broken("hello longer or shorter than said");
    if (hello.text.size() > kMaxHelloText) broken("hello text past its bound");
    for (char c : hello.text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) broken("hello text not printable");
    }
    Header header;
    if (decodeHeader(bytes.data(), bytes.size(), &header) == Refusal::NONE) {
        broken("a hello passed as a frame");
    }
    const std::vector<uint8_t> again = encodeHello(hello.code, hello.text, hello.version);
    Hello back;
    if (decodeHello(again.data(), again.size(), &back) != Refusal::NONE ||
        back.version != hello.version || back.code != hello.code || back.text != hello.text) {
        broken("hello does not encode back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    checkHello(data + 1, size - 1);
    const size_t fdsReceived = data[0] % (kMaxFds + 2);
    // Copies of exactly the right size, so that ASan sees any read past either part.
    std::vector<uint8_t> head(data + 1, data + 1 + std::min(size - 1, kHeaderSize));
    Header header;
    if (decodeHeader(head.data(), head.size(), &header) != Refusal::NONE) return 0;
    uint8_t again[kHeaderSize];
    encodeHeader(header, again);
    if (memcmp(again, head.data(), kHeaderSize) != 0) broken("header does not encode back");
    if (header.payloadSize > kMaxPayload || header.objectCount > kMaxObjects ||
        header.fdCount > kMaxFds) {
        broken("header bound not enforced");
    }

    const size_t bodySize = size - 1 - kHeaderSize;
    std::vector<uint8_t> body(data + 1 + kHeaderSize, data + size);
    Body decoded;
    if (decodeBody(header, body.empty() ? nullptr : body.data(), bodySize, fdsReceived,
                   &decoded) != Refusal::NONE) {
        return 0;
    }
    checkAccepted(header, decoded, body.data(), body.size(), fdsReceived);
    return 0;
}
