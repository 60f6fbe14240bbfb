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
 * What makes it fast: the frame is read and written once. Each source row is kept in a small
 * ring as the window reaches it, the window's column sums move down one row at a time (the
 * entering row's bytes added, the leaving row's taken away), and each output row is summed
 * along those column sums and divided in one pass, then goes straight back into the frame,
 * where its source row is no longer needed. Up to radius 7 every sum fits in 16 bits, and so
 * does the mean's multiply (see BlurMean), so each vector holds twice the pixels it would in
 * 32 bits. All of it runs across a whole vector of pixels at a time (Highway, which picks
 * SSE4, AVX2 or AVX-512 on x86 and NEON or SVE on ARM when the module is first used; where the
 * build has no Highway, as an Android 10 tree, plain loops: see SampleKernels.h), with no sum
 * carried from one pixel to the next along a row.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "SampleKernels.h"

#if IMAGEEFFECT_SAMPLES_HIGHWAY
// Highway compiles the kernels below once for every instruction set it can dispatch to.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "blur/Blur.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#endif

#ifndef IMAGEEFFECT_SAMPLES_BLUR_MEAN
#define IMAGEEFFECT_SAMPLES_BLUR_MEAN
namespace android {
/* The mean of a window of area pixels is (sum * mul + 2^23) >> 24, mul = round(2^24 / area):
 * one multiply and a shift in 32 bits, since 255 * area * mul stays below 2^32 for every
 * radius up to 64. It is the true mean rounded to nearest but for sums within 0.13 of a half,
 * and exact for a window of equal values, so a flat area stays flat.
 *
 * While 255 * area < 2^16 (radius 7 and below) the same mean comes out of 16-bit lanes. With
 * mul = high 2^16 + low, sum * mul = (sum * high + (sum * low >> 16)) 2^16 + a remainder
 * below 2^16, and the remainder cannot carry into bit 24 once 2^23 is added, so the mean is
 * exactly (sum * high + (sum * low >> 16) + 2^7) >> 8. That sum is about 256 times the mean,
 * at most 255 * 256 + 128, so it and each of its terms fit in 16 bits. */
constexpr unsigned kBlurMeanShift = 24;
inline uint32_t blurMeanMultiplier(uint32_t area) {
    return ((1u << kBlurMeanShift) + area / 2) / area;
}
inline bool blurSumsFit16Bits(uint32_t area) {
    return 255 * area < (1u << 16);
}
}  // namespace android
#endif

#if IMAGEEFFECT_SAMPLES_HIGHWAY
HWY_BEFORE_NAMESPACE();
namespace android {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

/* sums[x] += entering[x] - leaving[x], for x below count rounded up to whole vectors: the
 * window's column sums move down a row. At the top and bottom edges both may be the same
 * repeated row. A column sum is at most 255 (2 radius + 1), which fits 16 bits. */
void StepDown(uint16_t* HWY_RESTRICT sums, const uint8_t* entering, const uint8_t* leaving,
              size_t count) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    for (size_t x = 0; x < count; x += hn::Lanes(d16)) {
        auto sum = hn::LoadU(d16, sums + x);
        sum = hn::Add(sum, hn::PromoteTo(d16, hn::LoadU(d8, entering + x)));
        sum = hn::Sub(sum, hn::PromoteTo(d16, hn::LoadU(d8, leaving + x)));
        hn::StoreU(sum, d16, sums + x);
    }
}

/* out[x] = the mean of columns[x] + columns[x + step] + ... + columns[x + (taps - 1) step],
 * for x below count rounded up to whole vectors: the window's sum along the row of column
 * sums, already padded with its repeated edge pixels so that no tap needs a bound, divided as
 * BlurMean says. For windows whose sums fit 16 bits. */
void MeanAlongRow(const uint16_t* HWY_RESTRICT columns, size_t step, size_t taps, uint32_t mul,
                  uint8_t* HWY_RESTRICT out, size_t count) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const size_t n = hn::Lanes(d16);
    const auto high = hn::Set(d16, static_cast<uint16_t>(mul >> 16));
    const auto low = hn::Set(d16, static_cast<uint16_t>(mul & 0xFFFF));
    const auto half = hn::Set(d16, static_cast<uint16_t>(1u << (kBlurMeanShift - 16 - 1)));
    auto storeMean = [&](decltype(high) sum, uint8_t* to) {
        const auto scaled = hn::Add(hn::Mul(sum, high), hn::MulHigh(sum, low));
        const auto mean = hn::ShiftRight<kBlurMeanShift - 16>(hn::Add(scaled, half));
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, mean)), d8, to);
    };
    // Four vectors at a time, so that each tap's four adds do not wait on one another.
    for (size_t x = 0; x < count; x += 4 * n) {
        const uint16_t* in = columns + x;
        auto s0 = hn::LoadU(d16, in);
        auto s1 = hn::LoadU(d16, in + n);
        auto s2 = hn::LoadU(d16, in + 2 * n);
        auto s3 = hn::LoadU(d16, in + 3 * n);
        for (size_t k = 1; k < taps; ++k) {
            in += step;
            s0 = hn::Add(s0, hn::LoadU(d16, in));
            s1 = hn::Add(s1, hn::LoadU(d16, in + n));
            s2 = hn::Add(s2, hn::LoadU(d16, in + 2 * n));
            s3 = hn::Add(s3, hn::LoadU(d16, in + 3 * n));
        }
        storeMean(s0, out + x);
        storeMean(s1, out + x + n);
        storeMean(s2, out + x + 2 * n);
        storeMean(s3, out + x + 3 * n);
    }
}

/* MeanAlongRow for the larger windows, whose sums need 32 bits. */
void MeanAlongRowWide(const uint16_t* HWY_RESTRICT columns, size_t step, size_t taps,
                      uint32_t mul, uint8_t* HWY_RESTRICT out, size_t count) {
    const hn::ScalableTag<uint32_t> d32;
    const hn::RebindToSigned<decltype(d32)> di32;
    const hn::Rebind<uint16_t, decltype(d32)> d16;
    const hn::Rebind<uint8_t, decltype(di32)> d8;
    const auto multiplier = hn::Set(d32, mul);
    const auto half = hn::Set(d32, 1u << (kBlurMeanShift - 1));
    for (size_t x = 0; x < count; x += hn::Lanes(d32)) {
        auto sum = hn::PromoteTo(d32, hn::LoadU(d16, columns + x));
        for (size_t k = 1; k < taps; ++k) {
            sum = hn::Add(sum, hn::PromoteTo(d32, hn::LoadU(d16, columns + x + k * step)));
        }
        const auto mean = hn::ShiftRight<kBlurMeanShift>(hn::Add(hn::Mul(sum, multiplier), half));
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di32, mean)), d8, out + x);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace android
HWY_AFTER_NAMESPACE();
#endif  // IMAGEEFFECT_SAMPLES_HIGHWAY

#if !IMAGEEFFECT_SAMPLES_HIGHWAY || HWY_ONCE
#include "SampleBuffer.h"
#include "SampleModule.h"

namespace android {

#if IMAGEEFFECT_SAMPLES_HIGHWAY
HWY_EXPORT(StepDown);
HWY_EXPORT(MeanAlongRow);
HWY_EXPORT(MeanAlongRowWide);
#else
namespace scalar {
/* The kernels above, a pixel at a time, to the same count and with the same mean. */
void StepDown(uint16_t* sums, const uint8_t* entering, const uint8_t* leaving, size_t count) {
    for (size_t x = 0; x < count; ++x) {
        sums[x] = static_cast<uint16_t>(sums[x] + entering[x] - leaving[x]);
    }
}

void MeanAlongRowWide(const uint16_t* columns, size_t step, size_t taps, uint32_t mul,
                      uint8_t* out, size_t count) {
    for (size_t x = 0; x < count; ++x) {
        uint32_t sum = 0;
        for (size_t k = 0; k < taps; ++k) sum += columns[x + k * step];
        out[x] = static_cast<uint8_t>((sum * mul + (1u << (kBlurMeanShift - 1))) >>
                                      kBlurMeanShift);
    }
}

/* The 16-bit form gives exactly the 32-bit mean (see BlurMean), so one loop serves both. */
void MeanAlongRow(const uint16_t* columns, size_t step, size_t taps, uint32_t mul, uint8_t* out,
                  size_t count) {
    MeanAlongRowWide(columns, step, taps, mul, out, count);
}
}  // namespace scalar
#endif

namespace {

constexpr int kMaxRadius = 64;
constexpr int kDefaultRadius = 2;

/* The kernels work in whole vectors, the mean four 16-bit vectors at a time: the scratch rows
 * run to a multiple of four of the widest vectors any target has (2048-bit SVE, 128 lanes of
 * 16 bits) and as much again, for vector lengths that are not a power of two. Only rowBytes
 * of each row ever reach the frame. */
constexpr size_t kVectorSlack = 4 * 128;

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
        size_t ringBytes = 0;
        if (!sampleMultiply(span, ringRows, &ringBytes) || !mRows.reserve(ringBytes) ||
            !mColumnSums.reserve(span + 2 * edge) || !mOut.reserve(span)) {
            return false;
        }
        auto sourceRow = [&](uint32_t y) { return mRows.data() + (y % ringRows) * span; };
        auto keepRow = [&](uint32_t y) {
            memcpy(sourceRow(y), plane + static_cast<size_t>(y) * stride, rowBytes);
        };
        // The column sums of the row's pixels, with r pixels' worth repeated at either edge.
        uint16_t* columns = mColumnSums.data();
        uint16_t* sums = columns + edge;

        // The window of output row 0: rows -r .. r, those above the frame being row 0.
        for (uint32_t y = 0; y <= r && y < rows; ++y) {
            keepRow(y);
        }
        std::fill(sums, sums + count, uint16_t{0});
        for (uint32_t i = 0; i <= 2 * r; ++i) {
            const uint8_t* in = sourceRow(std::min(i > r ? i - r : 0, rows - 1));
            for (size_t x = 0; x < count; ++x) {
                sums[x] = static_cast<uint16_t>(sums[x] + in[x]);
            }
        }
        const uint32_t area = (2 * r + 1) * (2 * r + 1);
        const uint32_t mul = blurMeanMultiplier(area);
        const auto meanAlongRow = blurSumsFit16Bits(area) ? SAMPLE_KERNEL(MeanAlongRow)
                                                          : SAMPLE_KERNEL(MeanAlongRowWide);
        for (uint32_t y = 0; y < rows; ++y) {
            for (size_t k = 0; k < edge; ++k) {
                columns[k] = sums[k % channels];
                sums[rowBytes + k] = sums[rowBytes - channels + k % channels];
            }
            meanAlongRow(columns, channels, 2 * r + 1, mul, mOut.data(), count);
            memcpy(plane + static_cast<size_t>(y) * stride, mOut.data(), rowBytes);
            // Source row y + r + 1 is still in the frame: only rows up to y have been written.
            const uint32_t entering = y + r + 1;
            if (entering < rows) {
                keepRow(entering);
            }
            SAMPLE_KERNEL(StepDown)(sums, sourceRow(std::min(entering, rows - 1)),
                                    sourceRow(y > r ? y - r : 0), count);
        }
        return true;
    }

    int mRadius;
    /* The ring of source rows, the window's column sums with their repeated edges and the
     * output row, each kept between frames. */
    SampleBuffer<uint8_t> mRows;
    SampleBuffer<uint16_t> mColumnSums;
    SampleBuffer<uint8_t> mOut;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Blur(callback, cookie);
}

}  // namespace android
#endif  // !IMAGEEFFECT_SAMPLES_HIGHWAY || HWY_ONCE
