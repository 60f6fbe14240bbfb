/*
 * blur: a box blur, separable (one pass along rows, one down columns), with the frame's edge
 * pixels repeated beyond its border.
 *
 * Parameter: radius, 0 to 64 (default 2): each output pixel is the mean of the
 * (2 radius + 1) x (2 radius + 1) square around it, rounded as BlurMean below says; 0 leaves
 * the frame as it is.
 *
 * NV21 blurs Y with the radius and the half-resolution V,U plane with half of it (rounded up)
 * so both cover the same area of the picture; V and U are blurred apart. RGBA8888 blurs all
 * four channels.
 *
 * What makes it fast: the frame is read and written once. Each source row is summed along
 * itself into a small ring of row sums as the window reaches it, the window's column sums
 * move down one row at a time, and each output row goes straight back into the frame, where
 * its source row is no longer needed. Both passes run across a whole vector of pixels at a
 * time (Highway, which picks SSE4, AVX2 or AVX-512 on x86 and NEON or SVE on ARM when the
 * module is first used), with no sum carried from one pixel to the next along a row.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <new>

// Highway compiles the kernels below once for every instruction set it can dispatch to.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "blur/Blur.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef IMAGEEFFECT_SAMPLES_BLUR_MEAN
#define IMAGEEFFECT_SAMPLES_BLUR_MEAN
namespace android {
/* The mean of a window of area pixels is (sum * mul + 2^23) >> 24, mul = round(2^24 / area):
 * one multiply and a shift in 32 bits, since 255 * area * mul stays below 2^32 for every
 * radius up to 64. It is the true mean rounded to nearest but for sums within 0.13 of a half,
 * and exact for a window of equal values, so a flat area stays flat. */
constexpr unsigned kBlurMeanShift = 24;
inline uint32_t blurMeanMultiplier(uint32_t area) {
    return ((1u << kBlurMeanShift) + area / 2) / area;
}
}  // namespace android
#endif

HWY_BEFORE_NAMESPACE();
namespace android {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

/* sums[x] = in[x] + in[x + step] + ... + in[x + (taps - 1) step], for x below count rounded
 * up to whole vectors: the window sums along one row, from the row already padded with its
 * repeated edge pixels, so no tap needs a bound. The row is widened to 16 bits once (into
 * wide), so that each tap is a plain load and an add. taps <= 129: 255 * taps fits 16 bits. */
void SumAlongRow(const uint8_t* HWY_RESTRICT in, uint16_t* HWY_RESTRICT wide, size_t step,
                 size_t taps, uint16_t* HWY_RESTRICT sums, size_t count) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const size_t n = hn::Lanes(d16);
    for (size_t x = 0; x < count + (taps - 1) * step; x += n) {
        hn::StoreU(hn::PromoteTo(d16, hn::LoadU(d8, in + x)), d16, wide + x);
    }
    for (size_t x = 0; x < count; x += n) {
        auto sum = hn::LoadU(d16, wide + x);
        for (size_t k = 1; k < taps; ++k) {
            sum = hn::Add(sum, hn::LoadU(d16, wide + x + k * step));
        }
        hn::StoreU(sum, d16, sums + x);
    }
}

/* out[x] = the mean of the window whose column sums are sums[x]; then the window moves down
 * a row: the entering row's sums come in and the leaving row's go out. At the top and bottom
 * edges both may be the same repeated row. */
void MeanAndStepDown(uint32_t* HWY_RESTRICT sums, const uint16_t* entering,
                     const uint16_t* leaving, uint8_t* HWY_RESTRICT out, size_t count,
                     uint32_t mul) {
    const hn::ScalableTag<uint32_t> d32;
    const hn::RebindToSigned<decltype(d32)> di32;
    const hn::Rebind<uint16_t, decltype(d32)> d16;
    const hn::Rebind<uint8_t, decltype(di32)> d8;
    const auto multiplier = hn::Set(d32, mul);
    const auto half = hn::Set(d32, 1u << (kBlurMeanShift - 1));
    for (size_t x = 0; x < count; x += hn::Lanes(d32)) {
        auto sum = hn::LoadU(d32, sums + x);
        const auto mean = hn::ShiftRight<kBlurMeanShift>(hn::Add(hn::Mul(sum, multiplier), half));
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di32, mean)), d8, out + x);
        sum = hn::Add(sum, hn::PromoteTo(d32, hn::LoadU(d16, entering + x)));
        sum = hn::Sub(sum, hn::PromoteTo(d32, hn::LoadU(d16, leaving + x)));
        hn::StoreU(sum, d32, sums + x);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace android
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "SampleBuffer.h"
#include "SampleModule.h"

namespace android {

HWY_EXPORT(SumAlongRow);
HWY_EXPORT(MeanAndStepDown);

namespace {

constexpr int kMaxRadius = 64;
constexpr int kDefaultRadius = 2;

/* The kernels work in whole vectors: the scratch rows run to a multiple of the widest vector
 * any target has (2048-bit SVE, 256 bytes) and one more, for vector lengths that are not a
 * power of two. Only rowBytes of each row ever reach the frame. */
constexpr size_t kVectorSlack = 256;

class Blur : public SampleModule {
public:
    Blur(PlugInCallback callback, void* cookie)
        : SampleModule("blur", callback, cookie), mRadius(kDefaultRadius) {}

protected:
    bool applyParameter(const char* key, const char* value) override {
        if (strcmp(key, "radius") == 0) {
            readIntParameter(key, value, 0, kMaxRadius, &mRadius);
            return true;
        }
        return false;
    }

    void describeParameters(PlugInParameters* out) const override {
        out->set("radius", String8::format("%d", mRadius).c_str());
    }

    bool processFrame(QZ_Media_Plugin_Packet*, const IEPlugInFrame& frame) override {
        if (mRadius == 0) {
            return true;
        }
        if (frame.format == IEPLUGIN_PIXEL_FORMAT_NV21) {
            // Y needs the most scratch memory, so once it is blurred V,U cannot fail: a
            // frame is blurred whole or not at all.
            return blurPlane(frame.plane[0], frame.stride[0], frame.width, frame.height, 1,
                             mRadius) &&
                   blurPlane(frame.plane[1], frame.stride[1], frame.width / 2,
                             frame.height / 2, 2, (mRadius + 1) / 2);
        }
        return blurPlane(frame.plane[0], frame.stride[0], frame.width, frame.height, 4,
                         mRadius);
    }

private:
    /* False, with the plane untouched, when the scratch memory cannot be had. */
    bool blurPlane(uint8_t* plane, uint32_t stride, uint32_t width, uint32_t rows,
                   uint32_t channels, int radius) {
        const uint32_t r = static_cast<uint32_t>(radius);
        const size_t rowBytes = static_cast<size_t>(width) * channels;
        const size_t edge = static_cast<size_t>(r) * channels;
        const size_t count = (rowBytes + kVectorSlack - 1) / kVectorSlack * kVectorSlack;
        const size_t span = count + kVectorSlack;
        // The window's 2r + 1 rows and the one entering it.
        const uint32_t ringRows = 2 * r + 2;
        size_t ringElements = 0;
        if (!sampleMultiply(span, ringRows, &ringElements) || !mRowSums.reserve(ringElements) ||
            !mColumnSums.reserve(span) || !mPadded.reserve(span + 2 * edge) ||
            !mWide.reserve(span + 2 * edge) || !mOut.reserve(span)) {
            return false;
        }
        auto rowSums = [&](uint32_t y) { return mRowSums.data() + (y % ringRows) * span; };
        auto sumAlongRow = [&](uint32_t y) {
            const uint8_t* src = plane + static_cast<size_t>(y) * stride;
            uint8_t* padded = mPadded.data();
            for (size_t k = 0; k < edge; ++k) {
                padded[k] = src[k % channels];
                padded[edge + rowBytes + k] = src[rowBytes - channels + k % channels];
            }
            memcpy(padded + edge, src, rowBytes);
            HWY_DYNAMIC_DISPATCH(SumAlongRow)(padded, mWide.data(), channels, 2 * r + 1,
                                              rowSums(y), count);
        };

        // The window of output row 0: rows -r .. r, those above the frame being row 0.
        for (uint32_t y = 0; y <= r && y < rows; ++y) {
            sumAlongRow(y);
        }
        uint32_t* sums = mColumnSums.data();
        std::fill(sums, sums + count, 0u);
        for (uint32_t i = 0; i <= 2 * r; ++i) {
            const uint16_t* in = rowSums(std::min(i > r ? i - r : 0, rows - 1));
            for (size_t x = 0; x < count; ++x) {
                sums[x] += in[x];
            }
        }
        const uint32_t mul = blurMeanMultiplier((2 * r + 1) * (2 * r + 1));
        for (uint32_t y = 0; y < rows; ++y) {
            // Source row y + r + 1 is still in the frame: only rows above y have been written.
            const uint32_t entering = y + r + 1;
            if (entering < rows) {
                sumAlongRow(entering);
            }
            HWY_DYNAMIC_DISPATCH(MeanAndStepDown)(sums, rowSums(std::min(entering, rows - 1)),
                                                  rowSums(y > r ? y - r : 0), mOut.data(),
                                                  count, mul);
            memcpy(plane + static_cast<size_t>(y) * stride, mOut.data(), rowBytes);
        }
        return true;
    }

    int mRadius;
    /* The ring of row sums, the window's column sums, the source row with its edges repeated
     * (and widened) and the output row, each kept between frames. */
    SampleBuffer<uint16_t> mRowSums;
    SampleBuffer<uint32_t> mColumnSums;
    SampleBuffer<uint8_t> mPadded;
    SampleBuffer<uint16_t> mWide;
    SampleBuffer<uint8_t> mOut;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Blur(callback, cookie);
}

}  // namespace android
#endif  // HWY_ONCE
