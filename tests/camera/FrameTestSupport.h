/*
 * Small frames for the effect tests: a frame with padded rows (the padding holds a sentinel
 * that no effect may touch), its packet, and plain reference versions of the effects to
 * compare the plug-ins against.
 */
#ifndef IMAGEEFFECT_TESTS_FRAMETESTSUPPORT_H
#define IMAGEEFFECT_TESTS_FRAMETESTSUPPORT_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "IEPlugInFrame.h"

namespace frametest {

// makeFrame fills each plane with the sentinel and then writes the pixel bytes over it, so the
// sentinel survives just past the end of each row. header() hands out pointers into that same
// storage, and packet() wraps such a header, so writes through those pointers change the Frame
// itself. Afterwards paddingIntact() checks the row ends, while packed() and at() give pixels to
// compare with the reference functions.
constexpr uint8_t kPadding = 0xEE;
// Keeps stride and rowBytes apart: an RGBA row of 4 pixels holds 16 bytes, but the next row starts
// 19 bytes on.
constexpr uint32_t kPadBytes = 3;

struct Plane {
    uint32_t rowBytes = 0;
    uint32_t rows = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> bytes;

    // x counts bytes, not pixels, and may run past rowBytes up to stride - 1 to reach the padding.
    // Nothing checks the bounds.
    uint8_t& at(uint32_t x, uint32_t y) { return bytes[static_cast<size_t>(y) * stride + x]; }
    uint8_t at(uint32_t x, uint32_t y) const {
        return bytes[static_cast<size_t>(y) * stride + x];
    }
    /* The pixels without the padding, row after row. */
    std::vector<uint8_t> packed() const {
        std::vector<uint8_t> out;
        for (uint32_t y = 0; y < rows; ++y) {
            out.insert(out.end(), bytes.begin() + y * stride,
                       bytes.begin() + y * stride + rowBytes);
        }
        return out;
    }
    bool paddingIntact() const {
        for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = rowBytes; x < stride; ++x) {
                if (at(x, y) != kPadding) return false;
            }
        }
        return true;
    }
};

struct Frame {
    uint32_t format = IEPLUGIN_PIXEL_FORMAT_NV21;
    uint32_t width = 0;
    uint32_t height = 0;
    Plane plane[2];
    uint64_t frameNumber = 0;

    int planeCount() const { return IEPlugInFrame_PlaneCount(format); }

    // The header borrows the planes' buffers, so it is good only while this Frame lives and its
    // bytes are not resized. Plane entries the format does not use stay null with stride 0.
    IEPlugInFrame header() {
        IEPlugInFrame h{};
        h.width = width;
        h.height = height;
        h.format = format;
        h.frameNumber = frameNumber;
        // About 30 frames a second in nanoseconds: frame 3 gets 99999999.
        h.timestampNs = static_cast<int64_t>(frameNumber) * 33333333;
        for (int i = 0; i < planeCount(); ++i) {
            h.stride[i] = plane[i].stride;
            h.plane[i] = plane[i].bytes.data();
        }
        return h;
    }

    QZ_Media_Plugin_Packet packet(int32_t clientIndex = 0) {
        QZ_Media_Plugin_Packet p;
        memset(&p, 0, sizeof(p));
        p.dataType = IEPLUGIN_DATA_FRAME;
        p.clientIndex = clientIndex;
        p.result = 0;
        IEPlugInFrame h = header();
        IEPlugInFrame_Write(&p, &h);
        return p;
    }
};

/* A frame whose pixel bytes come from fill(plane, x, y), x counting bytes. */
template <typename Fill>
Frame makeFrame(uint32_t format, uint32_t width, uint32_t height, Fill fill) {
    Frame f;
    f.format = format;
    f.width = width;
    f.height = height;
    for (int i = 0; i < f.planeCount(); ++i) {
        Plane& p = f.plane[i];
        p.rowBytes = format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888 ? width * 4 : width;
        // NV21 chroma has half the rows, each as wide in bytes as a luma row because V and U
        // alternate: 6x4 gives 4 luma rows and 2 chroma rows of 6 bytes.
        p.rows = (format == IEPLUGIN_PIXEL_FORMAT_NV21 && i == 1) ? height / 2 : height;
        p.stride = p.rowBytes + kPadBytes;
        p.bytes.assign(static_cast<size_t>(p.stride) * p.rows, kPadding);
        for (uint32_t y = 0; y < p.rows; ++y) {
            for (uint32_t x = 0; x < p.rowBytes; ++x) {
                p.at(x, y) = static_cast<uint8_t>(fill(i, x, y));
            }
        }
    }
    return f;
}

/* Distinct, irregular values, so a flip or a shift shows. */
inline Frame patternFrame(uint32_t format, uint32_t width, uint32_t height) {
    return makeFrame(format, width, height, [](int plane, uint32_t x, uint32_t y) {
        // For example, plane 1 at x 2, y 3 gives 74 + 303 + 53 + 6 = 436, stored as 180.
        return (x * 37 + y * 101 + plane * 53 + (x * y) % 7) % 256;
    });
}

/* Reference box blur of one plane of channels interleaved channels, edges repeated, in
 * doubles. */
inline std::vector<double> referenceBlur(const Plane& p, int channels, int radius) {
    const int width = static_cast<int>(p.rowBytes) / channels;
    const int rows = static_cast<int>(p.rows);
    std::vector<double> out(static_cast<size_t>(p.rowBytes) * p.rows);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                double sum = 0;
                for (int dy = -radius; dy <= radius; ++dy) {
                    for (int dx = -radius; dx <= radius; ++dx) {
                        // Signed arithmetic lets x + dx go below zero before the clamp: at x 0
                        // with radius 2 the columns read are 0, 0, 0, 1, 2.
                        int sx = std::clamp(x + dx, 0, width - 1);
                        int sy = std::clamp(y + dy, 0, rows - 1);
                        sum += p.at(static_cast<uint32_t>(sx * channels + c),
                                    static_cast<uint32_t>(sy));
                    }
                }
                // The result has no padding, so its indices match packed(), not the plane's
                // stride. Repeated edges count as samples, so the divisor is the full window
                // everywhere, 9 for radius 1.
                out[static_cast<size_t>(y) * p.rowBytes + x * channels + c] =
                        sum / ((2 * radius + 1) * (2 * radius + 1));
            }
        }
    }
    return out;
}

// The weights add up to 1, so grey keeps its value; pure red 255 gives 76.245, left unrounded.
inline double referenceLuma(int r, int g, int b) {
    return 0.299 * r + 0.587 * g + 0.114 * b;
}

}  // namespace frametest

#endif  // IMAGEEFFECT_TESTS_FRAMETESTSUPPORT_H
