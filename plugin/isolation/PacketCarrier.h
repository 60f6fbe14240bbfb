/*
 * A QZ_Media_Plugin_Packet on its way to another process and back (CarriedPacket in
 * interface/IPluginWorker.h), the same code on either side of the connection.
 *
 * The first 72 bytes travel by value and are written back after the call. Where they hold an
 * IEPlugInFrame header (IEPlugInFrame.h) that describes a usable frame, its planes travel in
 * the shared frame arena: a plane that lies in the arena already goes as its offset; one that
 * does not is copied into the sender's scratch in the arena and back again after the call
 * (counted as copy cost). Any other packet is its 72 bytes alone: isolation serves the frame
 * convention, and a module of another convention that follows pointers of its own gets
 * nothing it can follow. Bytes past the 72 never travel.
 *
 * The receiver trusts nothing: every plane's offset and size is checked against its arena and
 * against the size the header itself implies, before any address is made of it.
 */
#ifndef IMAGEEFFECT_PACKETCARRIER_H
#define IMAGEEFFECT_PACKETCARRIER_H

#include <stdint.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "IPluginWorker.h"
#include "SharedFrameArena.h"

namespace android {

/* Where the sender copies planes that lie outside the arena. */
class ArenaScratch {
public:
    virtual ~ArenaScratch() = default;
    /* At least `bytes` of arena memory for the length of one call, or null. */
    virtual uint8_t* reserve(uint64_t bytes) = 0;
};

/* The host's scratch: one block of the arena, replaced by a larger one when a frame needs it. */
class GrowingScratch : public ArenaScratch {
public:
    explicit GrowingScratch(SharedFrameArena* arena) : mArena(arena) {}
    ~GrowingScratch() override;
    uint8_t* reserve(uint64_t bytes) override;

private:
    SharedFrameArena* const mArena;
    uint8_t* mBlock = nullptr;
    uint64_t mBytes = 0;
};

/* A worker's scratch: the slice of the arena its host granted it. */
class SliceScratch : public ArenaScratch {
public:
    SliceScratch(uint8_t* start, uint64_t bytes) : mStart(start), mBytes(bytes) {}
    uint8_t* reserve(uint64_t bytes) override { return bytes <= mBytes ? mStart : nullptr; }

private:
    uint8_t* const mStart;
    const uint64_t mBytes;
};

/* What one call's carrying did to the sender's packet, to undo after the call. */
struct CarriedPlanes {
    bool frame = false;
    uint64_t planeWord[CarriedPacket::kMaxPlanes] = {};
    /* Planes copied into scratch: where from, where to, how much. */
    uint8_t* original[CarriedPacket::kMaxPlanes] = {};
    uint8_t* copy[CarriedPacket::kMaxPlanes] = {};
    uint64_t copiedBytes[CarriedPacket::kMaxPlanes] = {};
    uint64_t totalCopied() const { return copiedBytes[0] + copiedBytes[1]; }
};

/* The bytes each plane of a usable frame spans (stride times rows, the last row only as
 * long as its pixels); false for a header that IEPlugInFrame_IsUsable refuses. */
bool frameExtents(const IEPlugInFrame& frame, uint64_t extent[CarriedPacket::kMaxPlanes],
                  uint32_t* planes);

/* The sender's side, before the call. False when a plane outside the arena cannot be copied
 * (no scratch): the packet then goes as its 72 bytes alone, with plane words cleared. */
bool carryOut(const QZ_Media_Plugin_Packet* packet, const SharedFrameArena& arena,
              ArenaScratch* scratch, CarriedPacket* out, CarriedPlanes* planes);
/* The sender's side, after the call: the 72 bytes the receiver sent back, the sender's own
 * plane words restored, and copied planes copied back. */
void bringBack(const CarriedPacket& reply, const CarriedPlanes& planes,
               QZ_Media_Plugin_Packet* packet);

/* The receiver's side: the packet as this process sees it, planes pointed at its own mapping.
 * False (and *reason says why) when the carried planes do not lie inside the arena or do not
 * cover what the header says; nothing is then to be called with the packet. */
bool bringIn(const CarriedPacket& in, const SharedFrameArena& arena,
             QZ_Media_Plugin_Packet* packet, const char** reason);
/* The receiver's side, after its work: the 72 bytes to send back. */
void sendBack(const QZ_Media_Plugin_Packet& packet, CarriedPacket* reply);

}  // namespace android

#endif  // IMAGEEFFECT_PACKETCARRIER_H
