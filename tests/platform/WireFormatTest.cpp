/*
 * The socket transport's frame decoder: what it accepts, and a table of what it refuses
 * with the reason it gives.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireFormat.h"

namespace android {
namespace wire {
namespace {

/* A frame as a test builds it: a header and the body's parts, assembled on demand. */
struct Frame {
    // Default-built, this header already carries a magic and version the decoder accepts, so tests
    // set only the fields they care about. Its sizes and counts are plain numbers that nothing
    // recomputes from the vectors below, which is what lets a case make header and body disagree.
    Header header;
    std::vector<uint8_t> payload;
    std::vector<ObjectEntry> objects;
    // Stands for the descriptors that actually arrived beside the bytes. It is kept apart from
    // header.fdCount, the announced number, so that the two can differ.
    size_t fdsReceived = 0;
    /* Bytes added to (positive) or cut from (negative) the body after assembly. */
    int bodySlack = 0;

    std::vector<uint8_t> headerBytes() const {
        std::vector<uint8_t> bytes(kHeaderSize);
        encodeHeader(header, bytes.data());
        return bytes;
    }
    // Lays the body out as the decoder expects it: the payload first, then the object entries in
    // vector order, with no padding between them.
    std::vector<uint8_t> bodyBytes() const {
        std::vector<uint8_t> bytes(payload);
        for (const ObjectEntry& entry : objects) {
            // The entry's memory is copied as it stands, so ObjectEntry's in-memory layout has to
            // be the wire layout. A change to the struct's fields or padding changes these frames
            // too.
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entry);
            bytes.insert(bytes.end(), raw, raw + sizeof(entry));
        }
        if (bodySlack > 0) bytes.resize(bytes.size() + static_cast<size_t>(bodySlack));
        // The value is negated while still an int and then cast, because casting a negative number
        // to size_t would give a huge one. The cut must not exceed the assembled body, or the
        // subtraction wraps.
        if (bodySlack < 0) bytes.resize(bytes.size() - static_cast<size_t>(-bodySlack));
        return bytes;
    }
};

/* A call with a binder of the sender's, a null binder and a descriptor, all consistent. */
Frame validCall() {
    Frame frame;
    frame.header.command = TRANSACT;
    frame.header.target = 7;
    frame.header.code = 1;
    frame.header.transactionId = 3;
    frame.payload.assign(64, 0xab);
    // Offsets ascend and lie 16 bytes apart inside the 64-byte payload. For the FD entry the value
    // is an index into the received descriptors, so 0 names the single one counted below.
    frame.objects = {{8, SENDER_BINDER, 5, 0}, {24, NULL_BINDER, 0, 0}, {40, FD, 0, 0}};
    // Sizes are taken from the vectors once, here. A caller that later resizes payload or objects
    // must update the header itself, or the frame is refused.
    frame.header.payloadSize = static_cast<uint32_t>(frame.payload.size());
    frame.header.objectCount = static_cast<uint32_t>(frame.objects.size());
    frame.header.fdCount = 1;
    frame.fdsReceived = 1;
    return frame;
}

/* `bytes` keeps the body a decoded Body points into. */
Refusal decode(const Frame& frame, Body* body = nullptr, std::vector<uint8_t>* bytesOut = nullptr) {
    // The header makes a full trip through its encoded bytes, and the body is judged against the
    // decoded copy, so encodeHeader and decodeHeader are checked against each other as well.
    const std::vector<uint8_t> head = frame.headerBytes();
    Header header;
    const Refusal refusal = decodeHeader(head.data(), head.size(), &header);
    // A header refusal ends here, leaving body and bytesOut untouched. Callers therefore have to
    // check the result before reading either.
    if (refusal != Refusal::NONE) return refusal;
    std::vector<uint8_t> local;
    // Without bytesOut the body lives in a local that is gone on return. A caller that wants to
    // read body->payload afterwards must pass its own vector and keep it alive and unchanged.
    std::vector<uint8_t>& bytes = bytesOut != nullptr ? *bytesOut : local;
    bytes = frame.bodyBytes();
    Body ignored;
    return decodeBody(header, bytes.data(), bytes.size(), frame.fdsReceived,
                      body != nullptr ? body : &ignored);
}

TEST(WireFormatTest, AcceptsAConsistentCallAndReportsItsObjects) {
    const Frame frame = validCall();
    Body body;
    std::vector<uint8_t> bytes;
    // Fatal on failure, as is the count check below, because the later lines read through
    // body.payload and index up to objects[2].
    ASSERT_EQ(decode(frame, &body, &bytes), Refusal::NONE);
    EXPECT_EQ(body.payloadSize, 64u);
    ASSERT_EQ(body.objects.size(), 3u);
    EXPECT_EQ(body.objects[0].kind, SENDER_BINDER);
    EXPECT_EQ(body.objects[0].value, 5u);
    EXPECT_EQ(body.objects[2].offset, 40u);
    EXPECT_EQ(memcmp(body.payload, frame.payload.data(), 64), 0);
}

TEST(WireFormatTest, AcceptsControlFramesWithoutBody) {
    // The default frame has an empty payload, no objects and no descriptors, so its zero counts
    // already match its body.
    for (uint16_t command : {RELEASE, ONEWAY_DONE}) {
        Frame frame;
        frame.header.command = command;
        frame.header.code = 2;
        EXPECT_EQ(decode(frame), Refusal::NONE) << command;
    }
    // The upper edge of the payload limit: exactly kMaxPayload is accepted, while the refusal
    // table below tries one byte more. Header size and vector are raised together to keep the
    // frame consistent, and the three objects still fit.
    Frame largest = validCall();
    largest.header.payloadSize = kMaxPayload;
    largest.payload.assign(kMaxPayload, 0);
    EXPECT_EQ(decode(largest), Refusal::NONE);
}

// The reason matters as much as the refusal, since some edits break more than one rule. A
// payloadSize of UINT32_MAX also disagrees with the 64-byte body, yet must be reported as too
// large, because the header's limits are judged before the body is looked at.
TEST(WireFormatTest, RefusesEachBrokenRuleWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(Frame&)> breakIt;
        Refusal expected;
    };
    // The object cases follow from the valid offsets 8, 24 and 40. A second object at 24 is
    // accepted but at 16 overlaps the first, so that one takes more than 8 bytes and at most 16.
    // Moving the last to 56 runs past byte 64. At UINT32_MAX - 3, an end computed in 32 bits would
    // wrap to a small number, 12 for a 16-byte object, and look in range. Swapping two entries
    // puts offset 8 after 24, which is reported as an overlap.
    const std::vector<Case> cases = {
            {"magic", [](Frame& f) { f.header.magic = 0x12345678; }, Refusal::BAD_MAGIC},
            {"older version", [](Frame& f) { f.header.version = kVersion - 1; },
             Refusal::BAD_VERSION},
            {"newer version", [](Frame& f) { f.header.version = kVersion + 1; },
             Refusal::BAD_VERSION},
            {"command 0", [](Frame& f) { f.header.command = 0; }, Refusal::UNKNOWN_COMMAND},
            {"command 6", [](Frame& f) { f.header.command = 6; }, Refusal::UNKNOWN_COMMAND},
            {"a handshake after the handshake", [](Frame& f) { f.header.command = HELLO; },
             Refusal::LATE_HELLO},
            {"unknown flag", [](Frame& f) { f.header.flags = 0x2; }, Refusal::BAD_FLAGS},
            {"one-way reply",
             [](Frame& f) {
                 // Unlike 0x2 in the case before, this flag is a defined one; it is its
                 // combination with a REPLY that is refused.
                 f.header.command = REPLY;
                 f.header.flags = FLAG_ONEWAY;
             },
             Refusal::BAD_FLAGS},
            {"payload past 1 MiB", [](Frame& f) { f.header.payloadSize = kMaxPayload + 1; },
             Refusal::PAYLOAD_TOO_LARGE},
            {"payload 4 GiB", [](Frame& f) { f.header.payloadSize = UINT32_MAX; },
             Refusal::PAYLOAD_TOO_LARGE},
            {"objects", [](Frame& f) { f.header.objectCount = kMaxObjects + 1; },
             Refusal::TOO_MANY_OBJECTS},
            {"fds", [](Frame& f) { f.header.fdCount = kMaxFds + 1; }, Refusal::TOO_MANY_FDS},
            {"more fds than objects",
             [](Frame& f) {
                 // Four descriptors against three objects. The received number is raised as well,
                 // because a mismatch between announced and received gives the same FD_COUNT and
                 // would hide which rule fired.
                 f.header.fdCount = 4;
                 f.fdsReceived = 4;
             },
             Refusal::FD_COUNT},
            {"release with a body", [](Frame& f) { f.header.command = RELEASE; },
             Refusal::UNEXPECTED_BODY},
            {"body shorter than said", [](Frame& f) { f.bodySlack = -1; }, Refusal::BODY_SIZE},
            {"body longer than said", [](Frame& f) { f.bodySlack = 16; }, Refusal::BODY_SIZE},
            {"object past the payload", [](Frame& f) { f.objects[2].offset = 56; },
             Refusal::OBJECT_OUT_OF_RANGE},
            {"object offset wraps", [](Frame& f) { f.objects[2].offset = UINT32_MAX - 3; },
             Refusal::OBJECT_OUT_OF_RANGE},
            {"misaligned object", [](Frame& f) { f.objects[1].offset = 26; },
             Refusal::OBJECT_MISALIGNED},
            {"overlapping objects", [](Frame& f) { f.objects[1].offset = 16; },
             Refusal::OBJECT_OVERLAP},
            {"objects out of order", [](Frame& f) { std::swap(f.objects[0], f.objects[1]); },
             Refusal::OBJECT_OVERLAP},
            {"unknown kind", [](Frame& f) { f.objects[1].kind = 99; },
             Refusal::UNKNOWN_OBJECT_KIND},
            {"fd index out of range", [](Frame& f) { f.objects[2].value = 1; },
             Refusal::FD_INDEX},
            {"fd named twice",
             [](Frame& f) {
                 // Objects 1 and 2 now both name index 0. Two descriptors are announced and
                 // received, so the counts agree and the repeated index is left to be caught.
                 f.objects[1] = {24, FD, 0, 0};
                 f.header.fdCount = 2;
                 f.fdsReceived = 2;
             },
             Refusal::FD_INDEX},
            {"fd never named",
             [](Frame& f) {
                 // The counts agree at two, but the one FD object names index 0, so index 1 would
                 // arrive with no object referring to it.
                 f.header.fdCount = 2;
                 f.fdsReceived = 2;
             },
             Refusal::FD_INDEX},
            {"fewer fds arrived", [](Frame& f) { f.fdsReceived = 0; }, Refusal::FD_COUNT},
            {"more fds arrived", [](Frame& f) { f.fdsReceived = 2; }, Refusal::FD_COUNT},
    };
    for (const Case& c : cases) {
        // A fresh valid frame per case keeps one case's edit from leaking into the next.
        Frame frame = validCall();
        c.breakIt(frame);
        // The second decode runs only when the comparison fails, to name the reason actually
        // given. It repeats the first result because decode leaves the frame unchanged.
        EXPECT_EQ(decode(frame), c.expected) << c.name << ": " << refusalName(decode(frame));
    }
}

TEST(WireFormatTest, RefusesAShortHeader) {
    const std::vector<uint8_t> bytes = validCall().headerBytes();
    Header header;
    // The bytes are a complete valid header, so the size passed in is the sole fault. The last
    // value is one byte below the limit.
    for (size_t size : {size_t{0}, size_t{1}, kHeaderSize - 1}) {
        EXPECT_EQ(decodeHeader(bytes.data(), size, &header), Refusal::SHORT_HEADER) << size;
    }
    // The size is sufficient here, so the null pointer has to be caught by itself, before any
    // read.
    EXPECT_EQ(decodeHeader(nullptr, kHeaderSize, &header), Refusal::SHORT_HEADER);
}

/* The handshake's frame: a header of any version, then the text it announces. */
std::vector<uint8_t> helloBytes(const Header& header, const std::string& text) {
    // Joins header and text without checking or trimming, so a test can produce frames whose
    // announced length and real text differ.
    std::vector<uint8_t> bytes(kHeaderSize);
    encodeHeader(header, bytes.data());
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The magic, flags, object count and descriptor count keep their defaults, which the handshake
// decoder accepts. textSize is whatever the caller claims.
Header helloHeader(uint16_t version, uint32_t code, size_t textSize) {
    Header header;
    header.version = version;
    header.command = HELLO;
    header.code = code;
    header.payloadSize = static_cast<uint32_t>(textSize);
    return header;
}

TEST(WireFormatTest, HelloCarriesVersionCodeAndTextOfAnyVersion) {
    // With no version argument, encodeHello writes kVersion, as the check below confirms.
    const std::vector<uint8_t> ours = encodeHello(HELLO_USER_LIMIT, "uid 65534 has 64");
    Hello hello;
    ASSERT_EQ(decodeHello(ours.data(), ours.size(), &hello), Refusal::NONE);
    EXPECT_EQ(hello.version, kVersion);
    EXPECT_EQ(hello.code, HELLO_USER_LIMIT);
    EXPECT_EQ(hello.text, "uid 65534 has 64");
    // A HELLO names the sender's version whatever it is, so that a mismatch can be told;
    // only frames after it must be of ours.
    for (uint16_t version : {uint16_t{1}, uint16_t{3}, uint16_t{0xffff}}) {
        const std::vector<uint8_t> other = encodeHello(HELLO_ACCEPTED, "", version);
        ASSERT_EQ(decodeHello(other.data(), other.size(), &hello), Refusal::NONE) << version;
        EXPECT_EQ(hello.version, version);
        // The same Hello is reused, and it held the longer text from the first decode, so this
        // also shows that decoding replaces old text instead of keeping it.
        EXPECT_TRUE(hello.text.empty());
        Header header;
        // The ordinary decoder judges the version before the command: a foreign HELLO is a version
        // mismatch, one of our version is a late handshake. The choice is made against kVersion so
        // the expectation holds whether or not it is among the listed numbers.
        EXPECT_EQ(decodeHeader(other.data(), other.size(), &header),
                  version == kVersion ? Refusal::LATE_HELLO : Refusal::BAD_VERSION);
    }
}

TEST(WireFormatTest, HelloTextIsBoundedAndShownOnlyAsPrintableText) {
    const std::string longText(kMaxHelloText + 50, 'x');
    // The encoder shortens an overlong text instead of failing, and announces the shortened
    // length, or the decode below would be refused. The decoder does not shorten: the table in the
    // next test has it refuse kMaxHelloText + 1.
    const std::vector<uint8_t> cut = encodeHello(HELLO_USER_LIMIT, longText);
    EXPECT_EQ(cut.size(), kHeaderSize + kMaxHelloText);
    Hello hello;
    ASSERT_EQ(decodeHello(cut.data(), cut.size(), &hello), Refusal::NONE);
    EXPECT_EQ(hello.text, std::string(kMaxHelloText, 'x'));

    // Holds a terminal title sequence (ESC to BEL), a newline and a two-byte UTF-8 letter.
    // Replacement is per byte, so ESC becomes one question mark and the last four bytes become
    // four, and the length stays 15.
    const std::string hostile = "ok\x1b]0;owned\x07\n\xc3\xa9";
    // Built with helloBytes so that the decoder meets these bytes exactly as written, without
    // encodeHello in between.
    const std::vector<uint8_t> bytes = helloBytes(helloHeader(kVersion, 1, hostile.size()), hostile);
    ASSERT_EQ(decodeHello(bytes.data(), bytes.size(), &hello), Refusal::NONE);
    EXPECT_EQ(hello.text, "ok?]0;owned????");
}

TEST(WireFormatTest, RefusesEachBrokenHelloWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(Header&, std::string&)> breakIt;
        Refusal expected;
    };
    // The length cases depend on order too: an announced 4 GiB must fail on the text bound before
    // it is compared with the bytes present. An announced 6 for the five bytes of "hello", or 5
    // for the nine of "hellomore", is within the bound and fails on size.
    const std::vector<Case> cases = {
            {"magic", [](Header& h, std::string&) { h.magic = 0x12345678; }, Refusal::BAD_MAGIC},
            {"a call instead", [](Header& h, std::string&) { h.command = TRANSACT; },
             Refusal::NOT_A_HELLO},
            {"flags", [](Header& h, std::string&) { h.flags = FLAG_ONEWAY; },
             Refusal::BAD_FLAGS},
            {"text past the bound",
             [](Header& h, std::string& t) {
                 // Text and announced size grow together, so they agree and the bound alone is
                 // broken.
                 t.assign(kMaxHelloText + 1, 'a');
                 h.payloadSize = static_cast<uint32_t>(t.size());
             },
             Refusal::HELLO_TEXT_TOO_LONG},
            {"text of 4 GiB", [](Header& h, std::string&) { h.payloadSize = UINT32_MAX; },
             Refusal::HELLO_TEXT_TOO_LONG},
            {"objects", [](Header& h, std::string&) { h.objectCount = 1; },
             Refusal::UNEXPECTED_BODY},
            {"descriptors", [](Header& h, std::string&) { h.fdCount = 1; },
             Refusal::UNEXPECTED_BODY},
            {"text shorter than said", [](Header& h, std::string&) { h.payloadSize += 1; },
             Refusal::BODY_SIZE},
            {"text longer than said", [](Header&, std::string& t) { t += "more"; },
             Refusal::BODY_SIZE},
    };
    for (const Case& c : cases) {
        // The 5 is the length of "hello" below; the two must match for the unedited frame to be
        // valid.
        Header header = helloHeader(kVersion, HELLO_ACCEPTED, 5);
        std::string text = "hello";
        // Has to run before the bytes are built, since helloBytes copies both header and text.
        c.breakIt(header, text);
        const std::vector<uint8_t> bytes = helloBytes(header, text);
        Hello hello;
        const Refusal refusal = decodeHello(bytes.data(), bytes.size(), &hello);
        EXPECT_EQ(refusal, c.expected) << c.name << ": " << refusalName(refusal);
    }
    // With an empty text the frame is exactly kHeaderSize long, so one byte less is already an
    // incomplete header.
    const std::vector<uint8_t> bytes = encodeHello(HELLO_ACCEPTED, "");
    Hello hello;
    for (size_t size : {size_t{0}, kHeaderSize - 1}) {
        EXPECT_EQ(decodeHello(bytes.data(), size, &hello), Refusal::SHORT_HEADER) << size;
    }
    EXPECT_EQ(decodeHello(nullptr, kHeaderSize, &hello), Refusal::SHORT_HEADER);
}

}  // namespace
}  // namespace wire
}  // namespace android
