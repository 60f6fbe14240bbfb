/*
 * Carries a packet's fixed-size head between processes while the pixels stay in, or pass through,
 * shared memory. The sender calls carryOut before the call and bringBack after it, with the same
 * CarriedPlanes, which remembers its own plane words and the copies made. The receiver calls
 * bringIn before its work and sendBack after it. Plane addresses mean something in one process
 * only, so planes cross as arena offsets and each side puts its own addresses into the header.
 */
#include "PacketCarrier.h"

#include <string.h>

namespace android {

namespace {

constexpr size_t kPlaneWordOffset[CarriedPacket::kMaxPlanes] = {IEPLUGIN_FRAME_OFFSET_PLANE0,
                                                               IEPLUGIN_FRAME_OFFSET_PLANE1};

// Header fields are read and written with memcpy, as a byte buffer promises no alignment for wider
// types.
bool hasFrameMagic(const uint8_t* bytes) {
    uint32_t magic;
    memcpy(&magic, bytes + IEPLUGIN_FRAME_OFFSET_MAGIC, sizeof(magic));
    return magic == IEPLUGIN_FRAME_MAGIC;
}

void putPlaneWord(uint8_t* bytes, uint32_t plane, uint64_t word) {
    memcpy(bytes + kPlaneWordOffset[plane], &word, sizeof(word));
}

uint64_t planeWord(const uint8_t* bytes, uint32_t plane) {
    uint64_t word;
    memcpy(&word, bytes + kPlaneWordOffset[plane], sizeof(word));
    return word;
}

void clearPlaneWords(uint8_t* bytes) {
    for (uint32_t i = 0; i < CarriedPacket::kMaxPlanes; ++i) putPlaneWord(bytes, i, 0);
}

}  // namespace

GrowingScratch::~GrowingScratch() { mArena->release(mBlock); }

// The old block goes back before the larger one is asked for, so its room can be used again, but
// its contents are not kept. If the arena has no room, block and size both reset and a later call
// starts afresh.
uint8_t* GrowingScratch::reserve(uint64_t bytes) {
    if (bytes <= mBytes) return mBlock;
    mArena->release(mBlock);
    mBlock = static_cast<uint8_t*>(mArena->allocate(bytes));
    mBytes = mBlock != nullptr ? bytes : 0;
    return mBlock;
}

bool frameExtents(const IEPlugInFrame& frame, uint64_t extent[CarriedPacket::kMaxPlanes],
                  uint32_t* planes) {
    if (!IEPlugInFrame_IsUsable(&frame)) return false;
    *planes = static_cast<uint32_t>(IEPlugInFrame_PlaneCount(frame.format));
    for (uint32_t i = 0; i < CarriedPacket::kMaxPlanes; ++i) {
        extent[i] = 0;
        if (i >= *planes) continue;
        const uint64_t rows = IEPlugInFrame_PlaneRows(&frame, static_cast<int>(i));
        // The last row counts only its pixels: stride 1024, 1000 bytes a row and 480 rows give
        // 1024 * 479 + 1000 = 491496. The sum needs at least one row, hence the usable check
        // first.
        extent[i] = uint64_t(frame.stride[i]) * (rows - 1) +
                    IEPlugInFrame_RowBytes(&frame, static_cast<int>(i));
    }
    return true;
}

bool carryOut(const QZ_Media_Plugin_Packet* packet, const SharedFrameArena& arena,
              ArenaScratch* scratch, CarriedPacket* out, CarriedPlanes* planes) {
    memcpy(out->bytes, packet, CarriedPacket::kBytes);
    out->planeCount = 0;
    *planes = CarriedPlanes();
    if (!hasFrameMagic(out->bytes)) return true;
    planes->frame = true;
    // The words are saved before any path below clears them, so bringBack can restore them even
    // when no plane was carried.
    for (uint32_t i = 0; i < CarriedPacket::kMaxPlanes; ++i) {
        planes->planeWord[i] = planeWord(out->bytes, i);
    }
    IEPlugInFrame frame;
    IEPlugInFrame_Read(packet, &frame);
    uint64_t extent[CarriedPacket::kMaxPlanes];
    uint32_t count = 0;
    if (!frameExtents(frame, extent, &count)) {
        clearPlaneWords(out->bytes);
        return true;
    }
    // The sizes are summed for one reserve() call, because a second call could hand out the same
    // memory again. Outside planes of 600 and 300 bytes reserve 900, and the second copy starts at
    // 600.
    uint64_t outside = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!arena.contains(frame.plane[i], extent[i])) outside += extent[i];
    }
    uint8_t* copy = outside > 0 && scratch != nullptr ? scratch->reserve(outside) : nullptr;
    if (outside > 0 && copy == nullptr) {
        clearPlaneWords(out->bytes);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = frame.plane[i];
        if (!arena.contains(at, extent[i])) {
            memcpy(copy, at, extent[i]);
            planes->original[i] = at;
            planes->copy[i] = copy;
            planes->copiedBytes[i] = extent[i];
            at = copy;
            copy += extent[i];
        }
        // By now the plane lies in the arena, in its own place or as its copy, so it has an offset
        // there.
        out->planeOffset[i] = arena.offsetOf(at);
        out->planeBytes[i] = extent[i];
    }
    out->planeCount = count;
    return true;
}

void bringBack(const CarriedPacket& reply, const CarriedPlanes& planes,
               QZ_Media_Plugin_Packet* packet) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(packet);
    // Header changes made by the receiver come home with these bytes, and its plane words with
    // them, until the loop below puts the sender's back.
    memcpy(bytes, reply.bytes, CarriedPacket::kBytes);
    if (!planes.frame) return;
    for (uint32_t i = 0; i < CarriedPacket::kMaxPlanes; ++i) {
        putPlaneWord(bytes, i, planes.planeWord[i]);
        // Sizes and addresses are those recorded before the call, so nothing in the reply can
        // change how much is copied or where.
        if (planes.copiedBytes[i] > 0) {
            memcpy(planes.original[i], planes.copy[i], planes.copiedBytes[i]);
        }
    }
}

bool bringIn(const CarriedPacket& in, const SharedFrameArena& arena,
             QZ_Media_Plugin_Packet* packet, const char** reason) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(packet);
    memcpy(bytes, in.bytes, CarriedPacket::kBytes);
    if (in.planeCount == 0) {
        // Whatever plane words came along are the sender's addresses: nothing here.
        if (hasFrameMagic(bytes)) clearPlaneWords(bytes);
        return true;
    }
    if (!hasFrameMagic(bytes)) {
        *reason = "planes carried without a frame header";
        return false;
    }
    IEPlugInFrame frame;
    IEPlugInFrame_Read(packet, &frame);
    // The header's planes are checked for presence only once they point somewhere: give
    // them a stand-in so that IsUsable judges the sizes.
    for (uint32_t i = 0; i < CarriedPacket::kMaxPlanes; ++i) {
        frame.plane[i] = reinterpret_cast<uint8_t*>(uintptr_t(1));
    }
    uint64_t extent[CarriedPacket::kMaxPlanes];
    uint32_t count = 0;
    // Both the sizes and the number of planes are worked out again from the header, and the
    // sender's count must agree with them.
    if (!frameExtents(frame, extent, &count) || count != in.planeCount) {
        *reason = "carried planes do not match the frame header";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (in.planeBytes[i] < extent[i]) {
            *reason = "a carried plane is smaller than its header says";
            return false;
        }
        // The range is checked for the extent worked out here, not for the size the sender gave,
        // which may be larger.
        uint8_t* at = arena.at(in.planeOffset[i], extent[i]);
        if (at == nullptr) {
            *reason = "a carried plane lies outside the frame arena";
            return false;
        }
        // On a later plane's failure the packet is left half converted, so a false return means it
        // must not be used.
        putPlaneWord(bytes, i, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(at)));
    }
    return true;
}

// No planes are listed in the reply: pixel changes are already in the shared memory, and bringBack
// works from the sender's own record.
void sendBack(const QZ_Media_Plugin_Packet& packet, CarriedPacket* reply) {
    memcpy(reply->bytes, &packet, CarriedPacket::kBytes);
    reply->planeCount = 0;
}

}  // namespace android
