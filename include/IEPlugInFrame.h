/*
 * The frame header that the host camera (imageeffect-camera) and the sample plug-ins write
 * into a packet's opaque bytes 4 to 63.
 *
 * This is a convention between one camera client and the modules written for it, not part of
 * the module contract: the host never reads these bytes, and another camera client may put
 * something else there. A module that follows this convention checks the magic word
 * (IEPlugInFrame_Read returns false without it) and leaves any other packet alone.
 *
 * Wire layout, all words little-endian, offsets from the start of the packet:
 *
 *    4  uint32  magic          IEPLUGIN_FRAME_MAGIC
 *    8  uint32  width          in pixels
 *   12  uint32  height         in pixels
 *   16  uint32  stride[0]      bytes per row of plane 0
 *   20  uint32  stride[1]      bytes per row of plane 1 (0 when the format has one plane)
 *   24  uint32  format         IEPLUGIN_PIXEL_FORMAT_*
 *   28  uint32  flags          IEPLUGIN_FRAME_FLAG_*
 *   32  uint64  plane[0]       address of plane 0
 *   40  uint64  plane[1]       address of plane 1 (0 when the format has one plane)
 *   48  uint64  frameNumber    counts from 0 per camera session
 *   56  int64   timestampNs    capture time, CLOCK_MONOTONIC nanoseconds
 *
 * Byte 4 is not 8-aligned and the packet may sit anywhere, so the header is copied in and out
 * with memcpy rather than cast: use IEPlugInFrame_Read and IEPlugInFrame_Write. Addresses are
 * stored as 64-bit words so the layout is the same on 32-bit and 64-bit builds.
 *
 * Formats:
 *   NV21 (the Android camera's default): plane 0 is Y, height rows of width bytes; plane 1 is
 *   interleaved V,U (V first), height/2 rows of width bytes, one pair per 2x2 block. Width and
 *   height are even. Full-range BT.601 (JFIF) values.
 *   RGBA8888: plane 0 only, height rows of 4 * width bytes, R,G,B,A in that byte order.
 * The values are Android's graphics pixel-format numbers for the same layouts.
 *
 * Isolated plug-ins (run in a worker process of their own, see the README) are served this
 * convention: a packet whose header carries the magic word and describes a usable frame
 * (IEPlugInFrame_IsUsable) reaches the worker with its planes in shared memory, the plane
 * words pointing at the worker's own mapping, and whatever the module writes into the planes
 * and the packet's first 72 bytes comes back. Planes the camera client allocated with
 * ImageEffect_AllocateFrameMemory (the host's shared frame arena) travel without a copy;
 * others are copied there and back. Any other packet reaches an isolated module as its first
 * 72 bytes alone: pointers of another convention lead nowhere in the worker, and bytes past
 * the 72 do not travel.
 */
#ifndef IMAGEEFFECT_IEPLUGINFRAME_H
#define IMAGEEFFECT_IEPLUGINFRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "IEPlugIn.h"

/* dataType bit of a packet that carries an IEPlugInFrame. The sample plug-ins report it as
 * their capability. */
enum { IEPLUGIN_DATA_FRAME = 0x1u };

enum {
    IEPLUGIN_PIXEL_FORMAT_RGBA_8888 = 1,
    IEPLUGIN_PIXEL_FORMAT_NV21 = 17,
};

enum {
    /* The frame is a still copied out of the preview for a JPEG request (the capture sample
     * makes them); it is not shown. A module raises no JPEG request for a still. */
    IEPLUGIN_FRAME_FLAG_STILL = 0x1u,
};

/* "IEF1": the first version of this layout. */
#define IEPLUGIN_FRAME_MAGIC 0x31464549u

/* The header unpacked into native, aligned form. */
struct IEPlugInFrame {
    uint32_t width;
    uint32_t height;
    uint32_t stride[2];
    uint32_t format;
    uint32_t flags;
    uint8_t* plane[2];
    uint64_t frameNumber;
    int64_t timestampNs;
};

enum {
    IEPLUGIN_FRAME_OFFSET_MAGIC = 4,
    IEPLUGIN_FRAME_OFFSET_WIDTH = 8,
    IEPLUGIN_FRAME_OFFSET_HEIGHT = 12,
    IEPLUGIN_FRAME_OFFSET_STRIDE0 = 16,
    IEPLUGIN_FRAME_OFFSET_STRIDE1 = 20,
    IEPLUGIN_FRAME_OFFSET_FORMAT = 24,
    IEPLUGIN_FRAME_OFFSET_FLAGS = 28,
    IEPLUGIN_FRAME_OFFSET_PLANE0 = 32,
    IEPLUGIN_FRAME_OFFSET_PLANE1 = 40,
    IEPLUGIN_FRAME_OFFSET_FRAME_NUMBER = 48,
    IEPLUGIN_FRAME_OFFSET_TIMESTAMP = 56,
    IEPLUGIN_FRAME_END = 64,
};

static_assert(IEPLUGIN_FRAME_OFFSET_MAGIC ==
                      offsetof(QZ_Media_Plugin_Packet, dataType) + sizeof(uint32_t),
              "the header starts right after dataType");
static_assert(IEPLUGIN_FRAME_OFFSET_MAGIC == offsetof(QZ_Media_Plugin_Packet, opaque),
              "the header starts at the opaque bytes");
static_assert(IEPLUGIN_FRAME_END - IEPLUGIN_FRAME_OFFSET_MAGIC <=
                      sizeof(QZ_Media_Plugin_Packet::opaque),
              "the header fits in the 60 opaque bytes");
static_assert(IEPLUGIN_FRAME_END <= offsetof(QZ_Media_Plugin_Packet, clientIndex),
              "the header ends before clientIndex");
static_assert(sizeof(uint8_t*) <= sizeof(uint64_t), "plane addresses fit in 64 bits");

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the words are copied as they are, which is little-endian only");

static inline void IEPlugInFrame_PutU32(QZ_Media_Plugin_Packet* packet, size_t offset,
                                        uint32_t value) {
    memcpy(reinterpret_cast<uint8_t*>(packet) + offset, &value, sizeof(value));
}

static inline void IEPlugInFrame_PutU64(QZ_Media_Plugin_Packet* packet, size_t offset,
                                        uint64_t value) {
    memcpy(reinterpret_cast<uint8_t*>(packet) + offset, &value, sizeof(value));
}

static inline uint32_t IEPlugInFrame_GetU32(const QZ_Media_Plugin_Packet* packet,
                                            size_t offset) {
    uint32_t value;
    memcpy(&value, reinterpret_cast<const uint8_t*>(packet) + offset, sizeof(value));
    return value;
}

static inline uint64_t IEPlugInFrame_GetU64(const QZ_Media_Plugin_Packet* packet,
                                            size_t offset) {
    uint64_t value;
    memcpy(&value, reinterpret_cast<const uint8_t*>(packet) + offset, sizeof(value));
    return value;
}

/* Writes the header and the magic word into bytes 4 to 63; dataType, clientIndex and result
 * are left to the caller. */
static inline void IEPlugInFrame_Write(QZ_Media_Plugin_Packet* packet,
                                       const IEPlugInFrame* frame) {
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_MAGIC, IEPLUGIN_FRAME_MAGIC);
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_WIDTH, frame->width);
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_HEIGHT, frame->height);
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_STRIDE0, frame->stride[0]);
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_STRIDE1, frame->stride[1]);
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_FORMAT, frame->format);
    IEPlugInFrame_PutU32(packet, IEPLUGIN_FRAME_OFFSET_FLAGS, frame->flags);
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0,
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frame->plane[0])));
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1,
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frame->plane[1])));
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_FRAME_NUMBER, frame->frameNumber);
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_TIMESTAMP,
                         static_cast<uint64_t>(frame->timestampNs));
}

/* Unpacks the header. False, with *frame zeroed, when the packet does not carry the magic
 * word: it follows some other convention and is none of this module's business. */
static inline bool IEPlugInFrame_Read(const QZ_Media_Plugin_Packet* packet,
                                      IEPlugInFrame* frame) {
    memset(frame, 0, sizeof(*frame));
    if (IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_MAGIC) != IEPLUGIN_FRAME_MAGIC) {
        return false;
    }
    frame->width = IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_WIDTH);
    frame->height = IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_HEIGHT);
    frame->stride[0] = IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_STRIDE0);
    frame->stride[1] = IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_STRIDE1);
    frame->format = IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_FORMAT);
    frame->flags = IEPlugInFrame_GetU32(packet, IEPLUGIN_FRAME_OFFSET_FLAGS);
    frame->plane[0] = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(
            IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0)));
    frame->plane[1] = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(
            IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1)));
    frame->frameNumber = IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_FRAME_NUMBER);
    frame->timestampNs = static_cast<int64_t>(
            IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_TIMESTAMP));
    return true;
}

/* Number of planes of a format: 2 for NV21, 1 for RGBA8888, 0 for an unknown one. */
static inline int IEPlugInFrame_PlaneCount(uint32_t format) {
    switch (format) {
        case IEPLUGIN_PIXEL_FORMAT_NV21:
            return 2;
        case IEPLUGIN_PIXEL_FORMAT_RGBA_8888:
            return 1;
        default:
            return 0;
    }
}

/* Rows of plane i. */
static inline uint32_t IEPlugInFrame_PlaneRows(const IEPlugInFrame* frame, int plane) {
    if (frame->format == IEPLUGIN_PIXEL_FORMAT_NV21 && plane == 1) {
        return frame->height / 2;
    }
    return frame->height;
}

/* Bytes of plane i that hold pixels in each row. */
static inline uint32_t IEPlugInFrame_RowBytes(const IEPlugInFrame* frame, int plane) {
    (void)plane;
    return frame->format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888 ? frame->width * 4u : frame->width;
}

/* True when a module may touch the pixels: a known format, a non-empty size (even for NV21),
 * every plane it needs present and every stride wide enough for a row. Guards the effects
 * against a header that would make them run off their planes. */
static inline bool IEPlugInFrame_IsUsable(const IEPlugInFrame* frame) {
    const int planes = IEPlugInFrame_PlaneCount(frame->format);
    if (planes == 0 || frame->width == 0 || frame->height == 0) {
        return false;
    }
    /* Keeps 4 * width and stride * rows inside 32 and 64 bits. */
    if (frame->width > 65536 || frame->height > 65536) {
        return false;
    }
    if (frame->format == IEPLUGIN_PIXEL_FORMAT_NV21 &&
        (frame->width % 2 != 0 || frame->height % 2 != 0)) {
        return false;
    }
    for (int i = 0; i < planes; ++i) {
        if (frame->plane[i] == nullptr || frame->stride[i] < IEPlugInFrame_RowBytes(frame, i)) {
            return false;
        }
    }
    return true;
}

#endif  // IMAGEEFFECT_IEPLUGINFRAME_H
