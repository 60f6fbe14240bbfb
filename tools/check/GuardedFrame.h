/*
 * An NV21 frame whose planes each end against a page the process may not touch (and start
 * after one), so that a module reading or writing past a plane takes a fault at the first
 * byte out, which the crash handler turns into "N bytes past the end of plane P".
 */
#ifndef IMAGEEFFECT_CHECK_GUARDEDFRAME_H
#define IMAGEEFFECT_CHECK_GUARDEDFRAME_H

#include <stddef.h>
#include <stdint.h>

#include "IEPlugIn.h"

namespace android {
namespace check {

class GuardedFrame {
public:
    /* rows of stride bytes for plane 0 and rows / 2 for plane 1; the frame header in the
     * packet says width x height. */
    GuardedFrame(uint32_t width, uint32_t height, uint32_t stride);
    ~GuardedFrame();
    GuardedFrame(const GuardedFrame&) = delete;
    GuardedFrame& operator=(const GuardedFrame&) = delete;

    bool valid() const { return mValid; }
    QZ_Media_Plugin_Packet* packet() { return &mPacket; }
    /* Refills the planes and rewrites the header (a module may have changed either). */
    void reset(uint64_t frameNumber);

    /* For the crash handler: describes a fault address inside one of the live frames' guard
     * pages. Async-signal-safe. */
    static size_t explain(const void* address, bool write, char* out, size_t size);

private:
    struct Plane {
        uint8_t* mapping = nullptr;
        size_t mappingSize = 0;
        uint8_t* start = nullptr;
        size_t bytes = 0;
    };
    static bool map(Plane* plane, size_t bytes);

    uint32_t mWidth, mHeight, mStride;
    Plane mPlanes[2];
    QZ_Media_Plugin_Packet mPacket;
    bool mValid = false;
    int mSlot = -1;
};

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_GUARDEDFRAME_H
