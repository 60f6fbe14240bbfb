/*
 * The packet carrier on its own: what a peer sends is refused unless every plane lies inside
 * the arena and covers what the header says; a packet of another convention is its 72 bytes.
 */
#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include "IsolationTestSupport.h"
#include "PacketCarrier.h"

namespace android {
namespace test {
namespace {

// Large enough for several 64x48 frames, so a refusal below comes from the offsets and sizes in
// the case, not from a lack of room.
constexpr uint64_t kArenaBytes = 1 << 20;

/* A carried 64x48 NV21 frame whose planes lie at the given offsets and sizes. */
CarriedPacket carried(uint64_t offset0, uint64_t bytes0, uint64_t offset1, uint64_t bytes1,
                      uint32_t planes = 2, uint32_t width = 64) {
    // The plane pointers in the header stay null; where the pixels lie is told only by the offsets
    // and sizes set below. These are stored unchecked, so a case can contradict its own header.
    QZ_Media_Plugin_Packet packet;
    memset(&packet, 0, sizeof(packet));
    IEPlugInFrame frame{};
    frame.width = width;
    frame.height = 48;
    frame.stride[0] = frame.stride[1] = width;
    frame.format = IEPLUGIN_PIXEL_FORMAT_NV21;
    IEPlugInFrame_Write(&packet, &frame);
    CarriedPacket out;
    memcpy(out.bytes, &packet, CarriedPacket::kBytes);
    out.planeCount = planes;
    out.planeOffset[0] = offset0;
    out.planeBytes[0] = bytes0;
    out.planeOffset[1] = offset1;
    out.planeBytes[1] = bytes1;
    return out;
}

struct HostileCase {
    // Also the suffix of the generated test's name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    CarriedPacket packet;
};

class HostileReplyTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileReplyTest, IsRefusedBeforeAnyAddressIsMade) {
    std::unique_ptr<SharedFrameArena> arena(SharedFrameArena::create(kArenaBytes));
    ASSERT_NE(nullptr, arena);
    QZ_Media_Plugin_Packet packet;
    const char* reason = nullptr;
    EXPECT_FALSE(bringIn(GetParam().packet, *arena, &packet, &reason));
    // The pointer started as null, so a refusal has to supply its reason.
    EXPECT_NE(nullptr, reason);
}

// Plane sizes of a 64x48 NV21 frame: 3072 bytes of luma and 1536 of interleaved chroma at half
// height.
const uint64_t kY = 64 * 48, kVU = 64 * 24;
// In OffsetWrapsAround, offset plus size overflows 64 bits and comes out as 3061, which looks
// inside the arena, so comparing the sum alone would accept it. WiderHeaderThanThePlane claims
// 4096x48, or 196608 bytes, over a plane of 3072.
INSTANTIATE_TEST_SUITE_P(
        Cases, HostileReplyTest,
        ::testing::Values(
                HostileCase{"PlanePastTheEnd", carried(kArenaBytes - 100, kY, 0, kVU)},
                HostileCase{"OffsetWrapsAround", carried(~uint64_t(0) - 10, kY, 0, kVU)},
                HostileCase{"SmallerThanItsHeader", carried(0, kY - 1, kY, kVU)},
                HostileCase{"WiderHeaderThanThePlane", carried(0, kY, kY, kVU, 2, 4096)},
                HostileCase{"OnePlaneForNv21", carried(0, kY, 0, 0, 1)},
                HostileCase{"SecondPlaneOutside", carried(0, kY, kArenaBytes, kVU)}),
        [](const auto& info) { return std::string(info.param.name); });

TEST(CarrierTest, PlanesInsideTheArenaArePointedAtThisProcesssMapping) {
    std::unique_ptr<SharedFrameArena> arena(SharedFrameArena::create(kArenaBytes));
    QZ_Media_Plugin_Packet packet;
    const char* reason = nullptr;
    // Neither plane starts at 0, so a mapping that ignored the offset would fail the pointer
    // comparisons.
    ASSERT_TRUE(bringIn(carried(4096, kY, 4096 + kY, kVU), *arena, &packet, &reason)) << reason;
    IEPlugInFrame frame;
    ASSERT_TRUE(IEPlugInFrame_Read(&packet, &frame));
    EXPECT_EQ(arena->at(4096, kY), frame.plane[0]);
    EXPECT_EQ(arena->at(4096 + kY, kVU), frame.plane[1]);
}

TEST(CarrierTest, APacketOfAnotherConventionTravelsAsItsBytesAlone) {
    std::unique_ptr<SharedFrameArena> arena(SharedFrameArena::create(kArenaBytes));
    QZ_Media_Plugin_Packet original;
    // Filled with one byte value so the packet isn't a frame of this convention; with no planes to
    // copy, carryOut needs no scratch and gets null.
    memset(&original, 0xab, sizeof(original));
    CarriedPacket out;
    CarriedPlanes planes;
    ASSERT_TRUE(carryOut(&original, *arena, nullptr, &out, &planes));
    EXPECT_EQ(0u, out.planeCount);
    EXPECT_EQ(0, memcmp(&original, out.bytes, CarriedPacket::kBytes));
    QZ_Media_Plugin_Packet in;
    const char* reason = nullptr;
    ASSERT_TRUE(bringIn(out, *arena, &in, &reason));
    EXPECT_EQ(0, memcmp(&original, &in, CarriedPacket::kBytes));
}

TEST(CarrierTest, AFrameOutsideTheArenaIsCopiedThereAndBack) {
    std::unique_ptr<SharedFrameArena> arena(SharedFrameArena::create(kArenaBytes));
    GrowingScratch scratch(arena.get());
    Nv21Frame frame(64, 48, false);
    CarriedPacket out;
    CarriedPlanes planes;
    ASSERT_TRUE(carryOut(frame.packet(), *arena, &scratch, &out, &planes));
    ASSERT_EQ(2u, out.planeCount);
    // Both planes were copied: 3072 + 1536 = 4608 bytes.
    EXPECT_EQ(kY + kVU, planes.totalCopied());

    // The receiver works on the copy and sends the packet back with a verdict.
    QZ_Media_Plugin_Packet there;
    const char* reason = nullptr;
    ASSERT_TRUE(bringIn(out, *arena, &there, &reason)) << reason;
    IEPlugInFrame seen;
    IEPlugInFrame_Read(&there, &seen);
    // Changes the arena's copy only; the sender's own pixels keep their values until bringBack
    // copies the planes home.
    seen.plane[0][0] = 200;
    seen.plane[1][0] = 201;
    there.result = -7;
    CarriedPacket reply;
    sendBack(there, &reply);

    // Needs the planes that carryOut filled in, as they tie the arena copies to the sender's own
    // memory.
    bringBack(reply, planes, frame.packet());
    EXPECT_EQ(-7, frame.packet()->result);
    EXPECT_EQ(200, frame.pixels()[0]);
    // The chroma plane directly follows the 3072 luma bytes in the frame's buffer.
    EXPECT_EQ(201, frame.pixels()[kY]);
    IEPlugInFrame mine;
    IEPlugInFrame_Read(frame.packet(), &mine);
    EXPECT_FALSE(arena->contains(mine.plane[0], 1)) << "the packet points at its own planes again";
}

}  // namespace
}  // namespace test
}  // namespace android
