/*
 * The host camera's PNG pictures, on one 12 MP (4000x3000) picture with a photo's detail:
 * smooth gradients under a little noise in every channel, opaque.
 *
 *  BM_PngCameraWrite   the camera's writePng to a file: zlib's fastest level, run-length
 *                      matches, RGB.
 *  BM_PngFfmpegEncode  FFmpeg's PNG encoder at its defaults on the same pixels as RGB: the
 *                      field's reference for the camera's write.
 *
 * (libpng's own defaults with the alpha channel, which the camera used before, take some 25
 * times as long as the camera's write: too long to repeat here.)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "BenchEnvironment.h"
#include "Pictures.h"

namespace bench {
namespace {

using android::camera::RgbaPicture;

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

const RgbaPicture& photo() {
    static const RgbaPicture picture = [] {
        RgbaPicture made(kWidth, kHeight);
        uint32_t noise = 1;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint8_t* p = made.at(x, y);
                const double shade = 128 + 60 * sin(x / 90.0) * cos(y / 70.0) +
                                     40 * sin((x + y) / 33.0);
                for (int c = 0; c < 3; ++c) {
                    noise = noise * 1103515245u + 12345u;
                    const double v = shade + c * 20 - 20 + int((noise >> 16) % 9) - 4;
                    p[c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
                }
                p[3] = 255;
            }
        }
        return made;
    }();
    return picture;
}

/* The file a case writes, removed when the case ends. */
class ScratchFile {
public:
    ScratchFile() {
        char pattern[] = "/tmp/imageeffect-png-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
            mPath = pattern;
        }
    }
    ~ScratchFile() {
        if (!mPath.empty()) unlink(mPath.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

void BM_PngCameraWrite(benchmark::State& state) {
    const RgbaPicture& picture = photo();
    ScratchFile file;
    std::string error;
    bool written = !file.path().empty();
    for (auto _ : state) {
        written = written && android::camera::writePng(file.path(), picture, &error);
    }
    if (!written) fail(state, "writePng: " + error);
}
BENCHMARK(BM_PngCameraWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PngFfmpegEncode(benchmark::State& state) {
    const RgbaPicture& picture = photo();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext* encoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool ok = encoder != nullptr && frame != nullptr && packet != nullptr;
    if (ok) {
        encoder->width = int(kWidth);
        encoder->height = int(kHeight);
        encoder->pix_fmt = AV_PIX_FMT_RGB24;
        encoder->time_base = AVRational{1, 25};
        ok = avcodec_open2(encoder, codec, nullptr) >= 0;
        frame->format = AV_PIX_FMT_RGB24;
        frame->width = int(kWidth);
        frame->height = int(kHeight);
        ok = ok && av_frame_get_buffer(frame, 0) >= 0;
    }
    if (ok) {
        for (uint32_t y = 0; y < kHeight; ++y) {
            uint8_t* row = frame->data[0] + size_t(y) * frame->linesize[0];
            for (uint32_t x = 0; x < kWidth; ++x) memcpy(row + 3 * x, picture.at(x, y), 3);
        }
    }
    for (auto _ : state) {
        if (!ok) break;
        ok = avcodec_send_frame(encoder, frame) >= 0 &&
             avcodec_receive_packet(encoder, packet) >= 0;
        benchmark::DoNotOptimize(packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    if (!ok) fail(state, "FFmpeg's PNG encoder failed");
}
BENCHMARK(BM_PngFfmpegEncode)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
