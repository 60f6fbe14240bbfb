/*
 * mirror: flips a frame, left to right by default.
 *
 * Parameter: axis, "horizontal" (default: left and right swap, as a selfie preview shows
 * it) or "vertical" (top and bottom swap).
 *
 * NV21 flips its Y plane and its V,U plane alike; a V,U pair covers two columns, so pairs are
 * swapped whole and each keeps its V-then-U order.
 *
 * What makes it fast: each row is flipped in place, a whole vector from each end at a time.
 * The two vectors are loaded, reversed, and stored in each other's place, moving toward the
 * middle, so every byte of the frame is read once and written once, as a copy of the frame
 * would be, and no scratch memory is needed. A vector is reversed with two shuffles: one
 * reverses the pixels within each 16-byte block (keeping the bytes of a V,U pair or an RGBA
 * pixel in order), the other reverses the order of the blocks. Highway picks SSE4, AVX2 or
 * AVX-512 on x86 and NEON or SVE on ARM when the module is first used (where the build has no
 * Highway, as an Android 10 tree, the same flip is a plain loop: see SampleKernels.h). A
 * vertical flip only moves whole rows, which swap_ranges already does at memory speed.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "SampleKernels.h"

#if IMAGEEFFECT_SAMPLES_HIGHWAY
// Highway compiles the kernel below once for every instruction set it can dispatch to.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mirror/Mirror.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace android {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

/* Reverses the order of the unit-byte pixels (1: Y, 2: a V,U pair, 4: RGBA) in each of rows
 * rows of rowBytes bytes, rowBytes a multiple of unit. Bytes past rowBytes are not touched. */
void MirrorRows(uint8_t* plane, size_t stride, size_t rows, size_t rowBytes, size_t unit) {
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    // Byte k of each 16-byte block takes byte 15 - k with the low bits of the unit kept:
    // k ^ (16 - unit) reverses the units of the block and leaves each one's bytes in order.
    const auto withinBlock = hn::Xor(hn::And(hn::Iota(d, 0), hn::Set(d, uint8_t{15})),
                                     hn::Set(d, static_cast<uint8_t>(16 - unit)));
    // The vector at left and the one ending at right trade places, each reversed. Both are
    // loaded before either is stored, so the two may overlap: the overlap gets the same bytes
    // from each.
    auto swapVectors = [&](uint8_t* left, uint8_t* right) {
        const auto head = hn::LoadU(d, left);
        const auto tail = hn::LoadU(d, right - n);
        hn::StoreU(hn::ReverseBlocks(d, hn::TableLookupBytes(tail, withinBlock)), d, left);
        hn::StoreU(hn::ReverseBlocks(d, hn::TableLookupBytes(head, withinBlock)), d, right - n);
    };
    for (size_t y = 0; y < rows; ++y) {
        // The part of the row still to flip: [left, right).
        uint8_t* left = plane + y * stride;
        uint8_t* right = left + rowBytes;
        auto remaining = [&] { return static_cast<size_t>(right - left); };
        // The shuffle needs whole 16-byte blocks, which a one-lane target does not have.
        if (n >= 16) {
            for (; remaining() >= 2 * n; left += n, right -= n) {
                swapVectors(left, right);
            }
            if (remaining() >= n) {
                swapVectors(left, right);
                continue;
            }
        }
        // Less than a vector: a pixel at a time; an odd middle one stays where it is.
        for (; remaining() >= 2 * unit; left += unit, right -= unit) {
            std::swap_ranges(left, left + unit, right - unit);
        }
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace android
HWY_AFTER_NAMESPACE();
#endif  // IMAGEEFFECT_SAMPLES_HIGHWAY

#if !IMAGEEFFECT_SAMPLES_HIGHWAY || HWY_ONCE
#include "SampleModule.h"

namespace android {

#if IMAGEEFFECT_SAMPLES_HIGHWAY
HWY_EXPORT(MirrorRows);
#else
namespace scalar {
/* The kernel above, a pixel at a time from each end. */
void MirrorRows(uint8_t* plane, size_t stride, size_t rows, size_t rowBytes, size_t unit) {
    for (size_t y = 0; y < rows; ++y) {
        uint8_t* left = plane + y * stride;
        uint8_t* right = left + rowBytes;
        for (; right - left >= static_cast<ptrdiff_t>(2 * unit); left += unit, right -= unit) {
            std::swap_ranges(left, left + unit, right - unit);
        }
    }
}
}  // namespace scalar
#endif

namespace {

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

    /* Needs no memory, so it never fails. */
    bool processFrame(QZ_Media_Plugin_Packet*, const IEPlugInFrame& frame) override {
        const int planes = IEPlugInFrame_PlaneCount(frame.format);
        for (int i = 0; i < planes; ++i) {
            const uint32_t rows = IEPlugInFrame_PlaneRows(&frame, i);
            const uint32_t rowBytes = IEPlugInFrame_RowBytes(&frame, i);
            if (mVertical) {
                flipTopBottom(frame.plane[i], frame.stride[i], rows, rowBytes);
            } else {
                // Pixels (RGBA), bytes (Y) or V,U pairs trade places.
                const size_t unit =
                        frame.format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888 ? 4 : (i == 0 ? 1 : 2);
                SAMPLE_KERNEL(MirrorRows)(frame.plane[i], frame.stride[i], rows, rowBytes,
                                          unit);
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
#endif  // !IMAGEEFFECT_SAMPLES_HIGHWAY || HWY_ONCE
