/*
 * The host camera's frame header in the packet's opaque bytes: it round-trips from any
 * address (byte 4 is not 8-aligned, and under UBSan a cast there would be reported), keeps off
 * the words the host reads, and refuses packets of another convention.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "IEPlugInFrame.h"

namespace {

// The fields hold distinct values, even the two strides (1984 and 1986), so that a header routine
// that swaps or drops one is caught by the comparison. The plane addresses point at nothing and
// are only copied and compared, never dereferenced here.
IEPlugInFrame sampleHeader() {
    IEPlugInFrame h{};
    h.width = 1920;
    h.height = 1080;
    h.stride[0] = 1984;
    h.stride[1] = 1986;
    h.format = IEPLUGIN_PIXEL_FORMAT_NV21;
    h.flags = IEPLUGIN_FRAME_FLAG_STILL;
    h.plane[0] = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0x7f0012345678ull));
    h.plane[1] = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0x7f00abcdef01ull));
    // Eight different bytes, so any byte out of order changes the number.
    h.frameNumber = 0x0102030405060708ull;
    // Negative, so that the sign has to survive the trip through bytes.
    h.timestampNs = -42;
    return h;
}

// Compares field by field rather than with memcmp, because padding inside the struct need not
// match. EXPECT lets one run report every field that differs.
void expectSame(const IEPlugInFrame& a, const IEPlugInFrame& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.stride[0], b.stride[0]);
    EXPECT_EQ(a.stride[1], b.stride[1]);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.plane[0], b.plane[0]);
    EXPECT_EQ(a.plane[1], b.plane[1]);
    EXPECT_EQ(a.frameNumber, b.frameNumber);
    EXPECT_EQ(a.timestampNs, b.timestampNs);
}

TEST(FrameHeader, RoundTripsAtAnyAlignmentAndKeepsOffTheHostWords) {
    // A packet record may sit anywhere in a camera client's buffer.
    alignas(16) uint8_t buffer[sizeof(QZ_Media_Plugin_Packet) + 16];
    // The buffer is 16-aligned, so shifts 0 to 7 give every address modulo 8. The 16 spare bytes
    // keep the record inside the buffer even at shift 7.
    for (size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        // Refilled on each pass: the header written at the previous shift would otherwise show up
        // as changed bytes outside this one.
        memset(buffer, 0xA5, sizeof(buffer));
        auto* packet = reinterpret_cast<QZ_Media_Plugin_Packet*>(buffer + shift);
        const IEPlugInFrame written = sampleHeader();
        IEPlugInFrame_Write(packet, &written);

        IEPlugInFrame read;
        ASSERT_TRUE(IEPlugInFrame_Read(packet, &read));
        expectSame(written, read);
        // dataType (bytes 0..3), clientIndex and result (64..71) and everything around the
        // record are untouched.
        for (size_t i = 0; i < sizeof(buffer); ++i) {
            // At shift 3, for example, bytes 7 to 66 belong to the header and all others must
            // still hold the fill.
            bool header = i >= shift + 4 && i < shift + 64;
            if (!header) {
                EXPECT_EQ(0xA5, buffer[i]) << "byte " << i;
            }
        }
    }
}

// A round trip would also pass if the writer and the reader shared the same wrong layout, so this
// test checks the written bytes themselves.
TEST(FrameHeader, WireLayoutIsLittleEndianAtTheDocumentedOffsets) {
    QZ_Media_Plugin_Packet packet;
    memset(&packet, 0, sizeof(packet));
    const IEPlugInFrame h = sampleHeader();
    IEPlugInFrame_Write(&packet, &h);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&packet);
    const uint8_t magic[] = {'I', 'E', 'F', '1'};
    EXPECT_EQ(0, memcmp(bytes + 4, magic, 4));
    const uint8_t width[] = {0x80, 0x07, 0, 0};  // 1920
    EXPECT_EQ(0, memcmp(bytes + 8, width, 4));
    EXPECT_EQ(17, bytes[24]);                     // NV21
    EXPECT_EQ(0x08, bytes[48]);                   // frame number, low byte first
    EXPECT_EQ(0x01, bytes[55]);
    // In two's complement the low byte of -42 is 256 - 42 = 214, or 0xd6, and the bytes above it
    // are all 0xff.
    EXPECT_EQ(0xd6, bytes[56]);                   // -42
    EXPECT_EQ(0xff, bytes[63]);
}

TEST(FrameHeader, AnotherConventionIsRefused) {
    QZ_Media_Plugin_Packet packet;
    memset(&packet, 0x5a, sizeof(packet));
    // Starts out filled in, so the zeros checked below prove that a refused read clears the
    // caller's header instead of leaving old values in it.
    IEPlugInFrame read = sampleHeader();
    EXPECT_FALSE(IEPlugInFrame_Read(&packet, &read));
    EXPECT_EQ(0u, read.width);
    EXPECT_EQ(nullptr, read.plane[0]);
    EXPECT_FALSE(IEPlugInFrame_IsUsable(&read));
}

TEST(FrameHeader, UsableOnlyWhenThePlanesCoverTheFrame) {
    uint8_t pixels[64];
    // The smallest valid layout for 4x2: two luma rows of 4 bytes take bytes 0 to 7, and the
    // single row of interleaved chroma starts at byte 8.
    auto nv21 = [&] {
        IEPlugInFrame h{};
        h.format = IEPLUGIN_PIXEL_FORMAT_NV21;
        h.width = 4;
        h.height = 2;
        h.stride[0] = h.stride[1] = 4;
        h.plane[0] = pixels;
        h.plane[1] = pixels + 8;
        return h;
    };
    // Three pixels of 4 bytes make 12, so this stride is exact and 11 is already too short. The
    // second plane stays null with stride 0.
    auto rgba = [&] {
        IEPlugInFrame h{};
        h.format = IEPLUGIN_PIXEL_FORMAT_RGBA_8888;
        h.width = 3;
        h.height = 2;
        h.stride[0] = 12;
        h.plane[0] = pixels;
        return h;
    };
    struct Case {
        const char* what;
        IEPlugInFrame header;
        bool usable;
    };
    std::vector<Case> cases = {
            {"NV21", nv21(), true},
            {"RGBA", rgba(), true},
    };
    // Takes the header by value and edits that copy, so each case differs from a usable header
    // only by its edit, and the verdict can be put down to it.
    auto change = [&](const char* what, IEPlugInFrame h, auto edit, bool usable) {
        edit(h);
        cases.push_back({what, h, usable});
    };
    change("RGBA ignores a second plane", rgba(), [&](IEPlugInFrame& h) {
        h.plane[1] = pixels + 1;
        h.stride[1] = 1;
    }, true);
    change("NV21 with padded rows", nv21(), [](IEPlugInFrame& h) { h.stride[0] = 9; }, true);
    // NV21 keeps one chroma pair for each 2x2 block of pixels, so odd sizes would leave a block
    // incomplete.
    change("NV21 odd width", nv21(), [](IEPlugInFrame& h) { h.width = 3; }, false);
    change("NV21 odd height", nv21(), [](IEPlugInFrame& h) { h.height = 3; }, false);
    change("NV21 no chroma", nv21(), [](IEPlugInFrame& h) { h.plane[1] = nullptr; }, false);
    // A chroma row has width / 2 pairs of 2 bytes, here 4 bytes, as long as a luma row.
    change("NV21 short chroma rows", nv21(), [](IEPlugInFrame& h) { h.stride[1] = 3; }, false);
    change("RGBA short rows", rgba(), [](IEPlugInFrame& h) { h.stride[0] = 11; }, false);
    change("RGBA no plane", rgba(), [](IEPlugInFrame& h) { h.plane[0] = nullptr; }, false);
    change("zero width", rgba(), [](IEPlugInFrame& h) { h.width = 0; }, false);
    change("huge width", rgba(), [](IEPlugInFrame& h) {
        h.width = 0x40000001;  // 4 * width would wrap to 4
        // Equals the wrapped row length, so a check done in 32 bits would accept this header.
        h.stride[0] = 4;
    }, false);
    change("unknown format", rgba(), [](IEPlugInFrame& h) { h.format = 2; }, false);
    for (const Case& c : cases) {
        EXPECT_EQ(c.usable, IEPlugInFrame_IsUsable(&c.header)) << c.what;
    }
}

}  // namespace
