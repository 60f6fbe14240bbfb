/*
 * mirror: flips a frame, left to right by default.
 *
 * Parameter: axis, "horizontal" (default: left and right swap, as a selfie preview shows
 * it) or "vertical" (top and bottom swap).
 *
 * NV21 flips its Y plane and its V,U plane alike; a V,U pair covers two columns, so pairs are
 * swapped whole and each keeps its V-then-U order.
 */
#include <string.h>

#include <algorithm>
#include <new>

#include "SampleModule.h"

namespace android {
namespace {

/* Reverses a row of count elements of N bytes each, keeping each element's bytes in order. */
template <size_t N>
void reverseRow(uint8_t* row, uint32_t count) {
    uint8_t* left = row;
    uint8_t* right = row + static_cast<size_t>(count - 1) * N;
    uint8_t held[N];
    while (left < right) {
        memcpy(held, left, N);
        memcpy(left, right, N);
        memcpy(right, held, N);
        left += N;
        right -= N;
    }
}

template <size_t N>
void flipLeftRight(uint8_t* plane, uint32_t stride, uint32_t rows, uint32_t count) {
    for (uint32_t y = 0; y < rows; ++y) {
        reverseRow<N>(plane + static_cast<size_t>(y) * stride, count);
    }
}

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
            if (mVertical) {
                flipTopBottom(frame.plane[i], frame.stride[i], rows,
                              IEPlugInFrame_RowBytes(&frame, i));
            } else if (frame.format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888) {
                flipLeftRight<4>(frame.plane[i], frame.stride[i], rows, frame.width);
            } else if (i == 0) {
                flipLeftRight<1>(frame.plane[i], frame.stride[i], rows, frame.width);
            } else {
                flipLeftRight<2>(frame.plane[i], frame.stride[i], rows, frame.width / 2);
            }
        }
        return true;
    }

private:
    const char* axisName() const { return mVertical ? "vertical" : "horizontal"; }

    bool mVertical;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Mirror(callback, cookie);
}

}  // namespace android
