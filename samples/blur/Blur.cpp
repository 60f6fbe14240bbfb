/*
 * blur: a box blur, separable (one pass along rows, one down columns), with the frame's edge
 * pixels repeated beyond its border.
 *
 * Parameter: radius, 0 to 64 (default 2): each output pixel is the mean of the
 * (2 radius + 1) x (2 radius + 1) square around it; 0 leaves the frame as it is.
 *
 * NV21 blurs Y with the radius and the half-resolution V,U plane with half of it (rounded up)
 * so both cover the same area of the picture; V and U are blurred apart. RGBA8888 blurs all
 * four channels. Both passes keep running sums, so the cost per pixel does not grow with the
 * radius.
 */
#include <string.h>

#include <algorithm>
#include <new>

#include "SampleBuffer.h"
#include "SampleModule.h"

namespace android {
namespace {

constexpr int kMaxRadius = 64;
constexpr int kDefaultRadius = 2;

/* Divides a window sum by the window length n with one multiply: (sum * mul + half) >> 16.
 * For n up to 2 * kMaxRadius + 1 the result is sum / n rounded to within 1, and exact for a
 * window of equal values, so a flat area stays flat. */
struct Divider {
    explicit Divider(uint32_t n) : mul(((1u << 16) + n / 2) / n) {}
    uint8_t operator()(uint32_t sum) const {
        return static_cast<uint8_t>((sum * mul + (1u << 15)) >> 16);
    }
    uint32_t mul;
};

inline uint32_t clampIndex(long i, uint32_t count) {
    return static_cast<uint32_t>(std::min<long>(std::max<long>(i, 0), count - 1));
}

/* Blurs one row of width pixels of Channels interleaved bytes from in to out. The window
 * only needs its index clamped near the ends, so the middle of the row runs without it. */
template <int Channels>
void blurRow(const uint8_t* in, uint8_t* out, uint32_t width, int radius,
             const Divider& divide) {
    const long w = width;
    const long r = radius;
    uint32_t sum[Channels];
    for (int c = 0; c < Channels; ++c) {
        sum[c] = 0;
        for (long i = -r; i <= r; ++i) {
            sum[c] += in[clampIndex(i, width) * Channels + c];
        }
    }
    /* Output x needs x + r + 1 and x - r inside the row to skip the clamp. */
    const long middleBegin = std::min(r, w);
    const long middleEnd = std::max(middleBegin, w - r - 1);
    auto step = [&](long x, long entering, long leaving) {
        for (int c = 0; c < Channels; ++c) {
            out[x * Channels + c] = divide(sum[c]);
            sum[c] += in[entering * Channels + c];
            sum[c] -= in[leaving * Channels + c];
        }
    };
    long x = 0;
    for (; x < middleBegin; ++x) {
        step(x, clampIndex(x + r + 1, width), clampIndex(x - r, width));
    }
    for (; x < middleEnd; ++x) {
        step(x, x + r + 1, x - r);
    }
    for (; x < w; ++x) {
        step(x, clampIndex(x + r + 1, width), clampIndex(x - r, width));
    }
}

/* Blurs along each row of src (width pixels of channels bytes) into the compact dst. */
template <int Channels>
void blurRows(const uint8_t* src, uint32_t srcStride, uint8_t* dst, uint32_t width,
              uint32_t rows, int radius) {
    const Divider divide(2 * radius + 1);
    const size_t rowBytes = static_cast<size_t>(width) * Channels;
    for (uint32_t y = 0; y < rows; ++y) {
        blurRow<Channels>(src + static_cast<size_t>(y) * srcStride, dst + y * rowBytes, width,
                          radius, divide);
    }
}

/* One row of the column pass: out = sums / n, then the window moves down a row. Blocks of a
 * fixed width with no aliasing let the compiler vectorise it at -O2. */
void stepColumns(uint8_t* __restrict out, uint32_t* __restrict sums,
                 const uint8_t* __restrict entering, const uint8_t* __restrict leaving,
                 size_t count, const Divider& divide) {
    constexpr size_t kBlock = 16;
    size_t x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        for (size_t k = 0; k < kBlock; ++k) {
            out[x + k] = divide(sums[x + k]);
            sums[x + k] += entering[x + k] - leaving[x + k];
        }
    }
    for (; x < count; ++x) {
        out[x] = divide(sums[x]);
        sums[x] += entering[x] - leaving[x];
    }
}

/* Blurs down each column of the compact src into dst, one row at a time so that every
 * access runs along memory. */
void blurColumns(const uint8_t* src, uint8_t* dst, uint32_t dstStride, size_t rowBytes,
                 uint32_t rows, int radius, uint32_t* sums) {
    const Divider divide(2 * radius + 1);
    std::fill(sums, sums + rowBytes, 0u);
    for (long i = -radius; i <= radius; ++i) {
        const uint8_t* in = src + clampIndex(i, rows) * rowBytes;
        for (size_t x = 0; x < rowBytes; ++x) {
            sums[x] += in[x];
        }
    }
    for (uint32_t y = 0; y < rows; ++y) {
        stepColumns(dst + static_cast<size_t>(y) * dstStride, sums,
                    src + clampIndex(static_cast<long>(y) + radius + 1, rows) * rowBytes,
                    src + clampIndex(static_cast<long>(y) - radius, rows) * rowBytes, rowBytes,
                    divide);
    }
}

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
                   int channels, int radius) {
        const size_t rowBytes = static_cast<size_t>(width) * channels;
        size_t scratchBytes = 0;
        if (!sampleMultiply(rowBytes, rows, &scratchBytes) || !mScratch.reserve(scratchBytes) ||
            !mColumnSums.reserve(rowBytes)) {
            return false;
        }
        switch (channels) {
            case 1:
                blurRows<1>(plane, stride, mScratch.data(), width, rows, radius);
                break;
            case 2:
                blurRows<2>(plane, stride, mScratch.data(), width, rows, radius);
                break;
            default:
                blurRows<4>(plane, stride, mScratch.data(), width, rows, radius);
                break;
        }
        blurColumns(mScratch.data(), plane, stride, rowBytes, rows, radius,
                    mColumnSums.data());
        return true;
    }

    int mRadius;
    /* The row pass's output, rows packed, and the column pass's running sums. */
    SampleBuffer<uint8_t> mScratch;
    SampleBuffer<uint32_t> mColumnSums;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Blur(callback, cookie);
}

}  // namespace android
