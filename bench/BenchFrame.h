/*
 * The benchmark's camera frame: NV21 with a gradient and noise in every plane, so that no
 * effect finds it flat and the JPEG encoder has real work, laid out as the host camera lays
 * out its frames (rows packed, V,U interleaved).
 */
#ifndef IMAGEEFFECT_BENCH_BENCHFRAME_H
#define IMAGEEFFECT_BENCH_BENCHFRAME_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"

namespace bench {

struct Nv21Frame {
    uint32_t width, height;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
    uint64_t frameNumber = 0;

    Nv21Frame(uint32_t w, uint32_t h)
        : width(w), height(h), luma(static_cast<size_t>(w) * h), chroma(luma.size() / 2) {
        uint32_t noise = 12345;
        auto next = [&noise] {
            noise = noise * 1103515245u + 12345u;
            return static_cast<uint8_t>(noise >> 24);
        };
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                luma[static_cast<size_t>(y) * w + x] =
                        static_cast<uint8_t>((x + 2 * y) / 12 + (next() & 15));
            }
        }
        for (size_t i = 0; i < chroma.size(); ++i) {
            chroma[i] = static_cast<uint8_t>(96 + (i % w) / 30 + (next() & 7));
        }
    }

    /* The frame's header for the given frame number. */
    IEPlugInFrame header(uint64_t number) {
        IEPlugInFrame h{};
        h.width = width;
        h.height = height;
        h.stride[0] = width;
        h.stride[1] = width;
        h.format = IEPLUGIN_PIXEL_FORMAT_NV21;
        h.plane[0] = luma.data();
        h.plane[1] = chroma.data();
        h.frameNumber = number;
        h.timestampNs = static_cast<int64_t>(number) * 33333333;
        return h;
    }

    /* The packet for the next frame, as the host camera writes it. */
    QZ_Media_Plugin_Packet packet() {
        const IEPlugInFrame h = header(frameNumber++);
        QZ_Media_Plugin_Packet packet;
        memset(&packet, 0, sizeof(packet));
        packet.dataType = IEPLUGIN_DATA_FRAME;
        IEPlugInFrame_Write(&packet, &h);
        return packet;
    }
};

}  // namespace bench

#endif  // IMAGEEFFECT_BENCH_BENCHFRAME_H
