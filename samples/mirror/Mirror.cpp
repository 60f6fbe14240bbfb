/*
 * mirror: flips a frame, left to right by default.
 *
 * Parameter: axis, "horizontal" (default: left and right swap, as a selfie preview shows
 * it) or "vertical" (top and bottom swap).
 *
 * NV21 flips its Y plane and its V,U plane alike; a V,U pair covers two columns, so pairs are
 * swapped whole and each keeps its V-then-U order.
 *
 * What makes it fast: libyuv's mirrors (MirrorPlane, MirrorUVPlane, ARGBMirror) reverse a row
 * a whole vector at a time with the byte shuffles of the CPU they run on, picked at run time.
 * They write to another buffer, so the left halves of a band of rows go reversed into a
 * small buffer that stays in the L1 cache, the right halves go reversed into their place,
 * and the buffer is copied to the right: the frame itself is read and written once, as a
 * copy of it would be. A vertical flip only moves whole rows, which swap_ranges already
 * does at memory speed.
 */
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <new>

#include <libyuv/planar_functions.h>

#include "SampleBuffer.h"
#include "SampleModule.h"

namespace android {
namespace {

/* Rows copied aside per mirror call: a band of a 4K frame's Y rows stays within 32 KiB. */
constexpr uint32_t kBandBytes = 32 * 1024;

void flipTopBottom(uint8_t* plane, uint32_t stride, uint32_t rows, uint32_t rowBytes) {
    for (uint32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
        std::swap_ranges(plane + static_cast<size_t>(top) * stride,
                         plane + static_cast<size_t>(top) * stride + rowBytes,
                         plane + static_cast<size_t>(bottom) * stride);
    }
}

class Mirror : public SampleModule {
public:
    Mirror(PlugInCallback callback, void* cookie)
        : SampleModule("mirror", callback, cookie), mVertical(false) {}

protected:
    bool applyParameter(const char* key, const char* value) override {
        if (strcmp(key, "axis") != 0) {
            return false;
        }
        if (strcmp(value, "horizontal") == 0) {
            mVertical = false;
        } else if (strcmp(value, "vertical") == 0) {
            mVertical = true;
        } else {
            warn("axis '%s' is neither horizontal nor vertical; keeping %s", value,
                 axisName());
        }
        return true;
    }

    void describeParameters(PlugInParameters* out) const override {
        out->set("axis", axisName());
    }

    bool processFrame(QZ_Media_Plugin_Packet*, const IEPlugInFrame& frame) override {
        const int planes = IEPlugInFrame_PlaneCount(frame.format);
        for (int i = 0; i < planes; ++i) {
            const uint32_t rows = IEPlugInFrame_PlaneRows(&frame, i);
            const uint32_t rowBytes = IEPlugInFrame_RowBytes(&frame, i);
            if (mVertical) {
                flipTopBottom(frame.plane[i], frame.stride[i], rows, rowBytes);
            } else if (!flipLeftRight(frame, i, rows, rowBytes)) {
                return false;
            }
        }
        return true;
    }

private:
    const char* axisName() const { return mVertical ? "vertical" : "horizontal"; }

    /* False, with the plane untouched, when the band cannot be had. */
    bool flipLeftRight(const IEPlugInFrame& frame, int i, uint32_t rows, uint32_t rowBytes) {
        // Pixels (RGBA), bytes (Y) or V,U pairs in a row, and the half that trades places
        // with the other; an odd middle one stays where it is.
        const uint32_t unit = frame.format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888 ? 4 : (i == 0 ? 1 : 2);
        const uint32_t count = rowBytes / unit;
        const uint32_t half = count / 2;
        if (half == 0) {
            return true;
        }
        const uint32_t halfBytes = half * unit;
        const size_t rightOffset = static_cast<size_t>(count - half) * unit;
        // libyuv counts in int. A row fits (the frame header bounds it to 256 KiB); a stride
        // that does not is walked a row at a time, where libyuv never steps by it.
        const bool strideFits = frame.stride[i] <= static_cast<uint32_t>(INT_MAX);
        const uint32_t bandRows =
                strideFits ? std::max(1u, std::min(rows, kBandBytes / halfBytes)) : 1;
        size_t bandBytes = 0;
        if (!sampleMultiply(halfBytes, bandRows, &bandBytes) || !mBand.reserve(bandBytes)) {
            return false;
        }
        uint8_t* const band = mBand.data();
        const int bandStride = static_cast<int>(halfBytes);
        const int stride = strideFits ? static_cast<int>(frame.stride[i]) : 0;
        auto mirror = [&](const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int n) {
            if (unit == 4) {
                libyuv::ARGBMirror(src, srcStride, dst, dstStride, static_cast<int>(half), n);
            } else if (unit == 1) {
                libyuv::MirrorPlane(src, srcStride, dst, dstStride, static_cast<int>(half), n);
            } else {
                libyuv::MirrorUVPlane(src, srcStride, dst, dstStride, static_cast<int>(half), n);
            }
        };
        for (uint32_t y = 0; y < rows; y += bandRows) {
            const int n = static_cast<int>(std::min(bandRows, rows - y));
            uint8_t* const left = frame.plane[i] + static_cast<size_t>(y) * frame.stride[i];
            uint8_t* const right = left + rightOffset;
            // The left half, reversed, is the new right half: it waits in the band (in the L1
            // cache) while the right half, reversed, takes its place.
            mirror(left, stride, band, bandStride, n);
            mirror(right, stride, left, stride, n);
            libyuv::CopyPlane(band, bandStride, right, stride, bandStride, n);
        }
        return true;
    }

    bool mVertical;
    /* Rows of the plane being flipped, copied aside for the mirror to read. */
    SampleBuffer<uint8_t> mBand;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Mirror(callback, cookie);
}

}  // namespace android
