#include "GuardedFrame.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "CheckReport.h"
#include "IEPlugInFrame.h"

namespace android {
namespace check {

namespace {

/* The live frames, for the crash handler: slots are claimed and released by the scenario's
 * thread, and read by a handler on any thread. */
constexpr int kSlots = 8;
struct Registered {
    std::atomic<const uint8_t*> start[2];
    std::atomic<size_t> bytes[2];
    std::atomic<uint32_t> width, height;
    std::atomic<bool> used;
};
Registered gFrames[kSlots];

size_t pageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/* Byte i is i * 7 + offset (mod 256): a pattern of 256 bytes, written once and then copied,
 * which keeps a 4K frame's refill cheap in a sanitizer build of the checker too. */
void fillPattern(uint8_t* out, size_t bytes, unsigned offset) {
    constexpr size_t kPeriod = 256;
    const size_t first = std::min(bytes, kPeriod);
    for (size_t i = 0; i < first; ++i) out[i] = static_cast<uint8_t>((i * 7 + offset) & 0xff);
    // Each copy doubles what is written, a multiple of the period every time.
    for (size_t done = first; done < bytes;) {
        const size_t n = std::min(done, bytes - done);
        memcpy(out + done, out, n);
        done += n;
    }
}

}  // namespace

bool GuardedFrame::map(Plane* plane, size_t bytes) {
    // A plane of no bytes still gets a pointer: at a guard page, so any access is caught.
    plane->bytes = bytes;
    const size_t page = pageSize();
    const size_t body = (bytes + page - 1) / page * page;
    plane->mappingSize = body + 2 * page;
    void* mapping = mmap(nullptr, plane->mappingSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (mapping == MAP_FAILED) return false;
    plane->mapping = static_cast<uint8_t*>(mapping);
    if (body > 0 && mprotect(plane->mapping + page, body, PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    // The plane ends where the guard after it begins.
    plane->start = plane->mapping + page + body - bytes;
    return true;
}

GuardedFrame::GuardedFrame(uint32_t width, uint32_t height, uint32_t stride)
    : mWidth(width), mHeight(height), mStride(stride) {
    memset(&mPacket, 0, sizeof(mPacket));
    mValid = map(&mPlanes[0], size_t(stride) * height) &&
             map(&mPlanes[1], size_t(stride) * (height / 2));
    for (int i = 0; i < kSlots && mValid; ++i) {
        bool expected = false;
        if (!gFrames[i].used.compare_exchange_strong(expected, true)) continue;
        mSlot = i;
        for (int p = 0; p < 2; ++p) {
            gFrames[i].start[p].store(mPlanes[p].start);
            gFrames[i].bytes[p].store(mPlanes[p].bytes);
        }
        gFrames[i].width.store(width);
        gFrames[i].height.store(height);
        break;
    }
    reset(0);
}

GuardedFrame::~GuardedFrame() {
    if (mSlot >= 0) {
        gFrames[mSlot].start[0].store(nullptr);
        gFrames[mSlot].start[1].store(nullptr);
        gFrames[mSlot].used.store(false);
    }
    for (Plane& plane : mPlanes) {
        if (plane.mapping != nullptr) munmap(plane.mapping, plane.mappingSize);
    }
}

void GuardedFrame::reset(uint64_t frameNumber) {
    for (int p = 0; p < 2; ++p) fillPattern(mPlanes[p].start, mPlanes[p].bytes, p * 128);
    IEPlugInFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.width = mWidth;
    frame.height = mHeight;
    frame.stride[0] = mStride;
    frame.stride[1] = mStride;
    frame.format = IEPLUGIN_PIXEL_FORMAT_NV21;
    frame.plane[0] = mPlanes[0].start;
    frame.plane[1] = mPlanes[1].start;
    frame.frameNumber = frameNumber;
    frame.timestampNs = static_cast<int64_t>(frameNumber) * 33333333;
    memset(&mPacket, 0, sizeof(mPacket));
    mPacket.dataType = IEPLUGIN_DATA_FRAME;
    IEPlugInFrame_Write(&mPacket, &frame);
    mPacket.clientIndex = 0;
    mPacket.result = 0;
}

size_t GuardedFrame::explain(const void* address, bool write, char* out, size_t size) {
    const uint8_t* at = static_cast<const uint8_t*>(address);
    const size_t page = pageSize();
    // Past an end first: the guard after one plane may sit right before another's.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kSlots; ++i) {
            if (!gFrames[i].used.load()) continue;
            for (int p = 0; p < 2; ++p) {
                const uint8_t* start = gFrames[i].start[p].load();
                const size_t bytes = gFrames[i].bytes[p].load();
                if (start == nullptr) continue;
                const uint8_t* end = start + bytes;
                size_t n = 0;
                if (pass == 0 && at >= end && at < end + page) {
                    n = appendText(out, n, size, write ? "a write " : "an access ");
                    n = appendDecimal(out, n, size, static_cast<uint64_t>(at - end));
                    n = appendText(out, n, size, " bytes past the end of plane ");
                } else if (pass == 1 && at < start && at + 2 * page >= start) {
                    n = appendText(out, n, size, write ? "a write " : "an access ");
                    n = appendDecimal(out, n, size, static_cast<uint64_t>(start - at));
                    n = appendText(out, n, size, " bytes before the start of plane ");
                } else {
                    continue;
                }
                n = appendDecimal(out, n, size, static_cast<uint64_t>(p));
                n = appendText(out, n, size, p == 0 ? " (Y, " : " (VU, ");
                n = appendDecimal(out, n, size, bytes);
                n = appendText(out, n, size, " bytes) of a ");
                n = appendDecimal(out, n, size, gFrames[i].width.load());
                n = appendText(out, n, size, "x");
                n = appendDecimal(out, n, size, gFrames[i].height.load());
                n = appendText(out, n, size, " NV21 frame");
                return n;
            }
        }
    }
    return 0;
}

}  // namespace check
}  // namespace android
