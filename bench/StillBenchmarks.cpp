/*
 * The host camera's stills, on one 1920x1080 NV21 frame with detail in every plane.
 *
 *  BM_StillTurboJpegEncode  TurboJPEG's own encode of the frame's planes: one compressor, the
 *                           chroma already planar, the output buffer preallocated. The
 *                           reference the camera's JPEG write is held to.
 *  BM_StillCameraWrite      the camera's JPEG write of the same frame to a file: the
 *                           JpegWriter a camera client keeps from still to still.
 *  BM_StillOneShot          writeJpeg, which starts a writer for the one still: what keeping
 *                           the compressor and buffers saves.
 *  BM_StillChromaSplit      splitting the interleaved V,U plane into planar U and V, for scale.
 *  BM_StillFfmpegEncode     FFmpeg's own JPEG encoder (mjpeg, qscale 2, near quality 90) on
 *                           the same planes: what keeping TurboJPEG for the stills is worth
 *                           now that FFmpeg reads and writes every other picture.
 *  BM_StillEndToEnd         the still in the host camera: a packet through a plug-in that
 *                           raises the JPEG request, the camera client's jpegEncoder, the file
 *                           written and the camera's line printed.
 *  BM_StillFloor            the floor of a still: TurboJPEG's encode and one plain write of
 *                           its output to a new file in the same folder.
 *  BM_PairedStill           the camera's write against that floor in alternating turns of the
 *                           same iterations; its "ratio" is the verdict's figure.
 *
 * The folder is $IMAGEEFFECT_BENCH_STILL_DIR where set (to compare file systems), else /tmp.
 *
 * The files go to a temporary folder that each case removes again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "BenchEnvironment.h"
#include "BenchFrame.h"
#include "BenchIo.h"
#include "CameraClient.h"
#include "Console.h"
#include "IEPlugInFrame.h"
#include "Paired.h"
#include "Pictures.h"

namespace bench {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
/* The host camera's default quality. */
constexpr int kQuality = 90;

/* The benchmark's frame, with its chroma also split into the planar U and V that TurboJPEG
 * takes, for the reference encode. */
struct StillFrame : Nv21Frame {
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;

    StillFrame() : Nv21Frame(kWidth, kHeight), u(chroma.size() / 2), v(chroma.size() / 2) {
        split(chroma.data(), u.data(), v.data());
    }

    static void split(const uint8_t* vu, uint8_t* u, uint8_t* v) {
        for (size_t i = 0; i < size_t(kWidth / 2) * (kHeight / 2); ++i) {
            v[i] = vu[2 * i];
            u[i] = vu[2 * i + 1];
        }
    }
};

StillFrame& stillFrame() {
    static StillFrame frame;
    return frame;
}

/* TurboJPEG alone on the planar planes, as lean as its API allows. */
class ReferenceEncoder {
public:
    ReferenceEncoder()
        : mEncoder(tjInitCompress()),
          mCapacity(tjBufSize(kWidth, kHeight, TJSAMP_420)),
          mJpeg(tjAlloc(int(mCapacity))) {}
    ~ReferenceEncoder() {
        tjFree(mJpeg);
        if (mEncoder != nullptr) tjDestroy(mEncoder);
    }
    ReferenceEncoder(const ReferenceEncoder&) = delete;
    ReferenceEncoder& operator=(const ReferenceEncoder&) = delete;

    bool ready() const { return mEncoder != nullptr && mJpeg != nullptr; }
    std::string error() const { return tjGetErrorStr2(mEncoder); }
    const unsigned char* jpeg() const { return mJpeg; }
    /* The JPEG's size, or 0 when the encode failed. */
    unsigned long encode(StillFrame& frame) {
        const unsigned char* planes[3] = {frame.luma.data(), frame.u.data(), frame.v.data()};
        int strides[3] = {int(kWidth), int(kWidth / 2), int(kWidth / 2)};
        unsigned long size = mCapacity;
        if (tjCompressFromYUVPlanes(mEncoder, planes, kWidth, strides, kHeight, TJSAMP_420,
                                    &mJpeg, &size, kQuality, TJFLAG_NOREALLOC) != 0) {
            return 0;
        }
        return size;
    }

private:
    tjhandle mEncoder;
    unsigned long mCapacity;
    unsigned char* mJpeg;
};

/* A folder of its own for a case's files, emptied and removed when the case ends. */
class ScratchFolder {
public:
    ScratchFolder() {
        const char* where = getenv("IMAGEEFFECT_BENCH_STILL_DIR");
        std::string pattern = std::string(where != nullptr && *where ? where : "/tmp") +
                              "/imageeffect-still-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) mPath = pattern;
    }
    ~ScratchFolder() {
        if (mPath.empty()) return;
        if (DIR* dir = opendir(mPath.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") unlink((mPath + "/" + name).c_str());
            }
            closedir(dir);
        }
        rmdir(mPath.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<unsigned char> fileBytes(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        unsigned char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        fclose(file);
    }
    return bytes;
}

/* Sends fd 1, where the camera's lines go, to /dev/null while it lives. */
class SilencedStdout {
public:
    SilencedStdout() : mSaved(-1) {
        fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        mSaved = dup(1);
        dup2(null, 1);
        close(null);
    }
    ~SilencedStdout() {
        fflush(stdout);
        if (mSaved < 0) return;
        dup2(mSaved, 1);
        close(mSaved);
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int mSaved;
};

void BM_StillTurboJpegEncode(benchmark::State& state) {
    StillFrame& frame = stillFrame();
    ReferenceEncoder encoder;
    if (!encoder.ready()) return fail(state, std::string("TurboJPEG: ") + tjGetErrorStr());
    bool encoded = true;
    for (auto _ : state) {
        const unsigned long size = encoder.encode(frame);
        benchmark::DoNotOptimize(size);
        encoded = encoded && size != 0;
    }
    if (!encoded) fail(state, "TurboJPEG could not encode: " + encoder.error());
}
BENCHMARK(BM_StillTurboJpegEncode)->UseRealTime()->Unit(benchmark::kMillisecond);

/* Times write(path, header, quality, error) on the benchmark's frame, into a folder of its
 * own, each still a new file as the camera's are, and checks that the stills were written.
 * The file is removed again outside the timing. */
template <typename Write>
void timeStillWrites(benchmark::State& state, Write write) {
    StillFrame& frame = stillFrame();
    ScratchFolder folder;
    if (folder.path().empty()) return fail(state, "no temporary folder");
    const std::string path = folder.path() + "/still-0001.jpg";
    const IEPlugInFrame header = frame.header(1);
    std::string error;
    bool ok = true;
    off_t size = 0;
    for (auto _ : state) {
        ok = write(path, header, kQuality, &error) && ok;
        state.PauseTiming();
        size = fileSize(path);
        unlink(path.c_str());
        state.ResumeTiming();
    }
    if (!ok) return fail(state, error);
    if (size <= 0) fail(state, path + " was not written");
}

/* The floor of a still: TurboJPEG's encode and one plain write of its output to a new file,
 * as a program that neither guards against a partial file nor keeps anything between stills
 * would write it. */
bool writeStillPlainly(ReferenceEncoder& encoder, StillFrame& frame, const std::string& path) {
    const unsigned long size = encoder.encode(frame);
    if (size == 0) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = writeFully(fd, encoder.jpeg(), size);
    return close(fd) == 0 && written;
}

void BM_StillCameraWrite(benchmark::State& state) {
    android::camera::JpegWriter writer;
    timeStillWrites(state, [&writer](const std::string& path, const IEPlugInFrame& header,
                                     int quality, std::string* error) {
        return writer.write(path, header, quality, error);
    });
}
BENCHMARK(BM_StillCameraWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StillFloor(benchmark::State& state) {
    StillFrame& frame = stillFrame();
    ReferenceEncoder encoder;
    if (!encoder.ready()) return fail(state, std::string("TurboJPEG: ") + tjGetErrorStr());
    timeStillWrites(state, [&](const std::string& path, const IEPlugInFrame&, int,
                               std::string* error) {
        if (writeStillPlainly(encoder, frame, path)) return true;
        *error = "the plain write of TurboJPEG's encode failed";
        return false;
    });
}
BENCHMARK(BM_StillFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StillOneShot(benchmark::State& state) {
    timeStillWrites(state, android::camera::writeJpeg);
}
BENCHMARK(BM_StillOneShot)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StillChromaSplit(benchmark::State& state) {
    StillFrame& frame = stillFrame();
    std::vector<uint8_t> u(frame.u.size()), v(frame.v.size());
    for (auto _ : state) {
        StillFrame::split(frame.chroma.data(), u.data(), v.data());
        benchmark::DoNotOptimize(u.data());
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
    if (u != frame.u || v != frame.v) fail(state, "the split lost chroma");
}
BENCHMARK(BM_StillChromaSplit)->UseRealTime()->Unit(benchmark::kMicrosecond);

/* FFmpeg's mjpeg encoder, set up once, on the frame's planar planes. */
class FfmpegJpegEncoder {
public:
    FfmpegJpegEncoder() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        mContext = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        mFrame = av_frame_alloc();
        mPacket = av_packet_alloc();
        if (mContext == nullptr || mFrame == nullptr || mPacket == nullptr) return;
        mContext->width = kWidth;
        mContext->height = kHeight;
        mContext->pix_fmt = AV_PIX_FMT_YUVJ420P;
        mContext->time_base = AVRational{1, 30};
        mContext->thread_count = 1;
        mContext->flags |= AV_CODEC_FLAG_QSCALE;
        mContext->global_quality = FF_QP2LAMBDA * 2;
        mReady = avcodec_open2(mContext, codec, nullptr) == 0;
    }
    ~FfmpegJpegEncoder() {
        av_packet_free(&mPacket);
        av_frame_free(&mFrame);
        avcodec_free_context(&mContext);
    }
    FfmpegJpegEncoder(const FfmpegJpegEncoder&) = delete;
    FfmpegJpegEncoder& operator=(const FfmpegJpegEncoder&) = delete;

    bool ready() const { return mReady; }
    /* The JPEG's size, or 0 when the encode failed. */
    size_t encode(StillFrame& frame) {
        mFrame->format = AV_PIX_FMT_YUVJ420P;
        mFrame->width = kWidth;
        mFrame->height = kHeight;
        mFrame->data[0] = frame.luma.data();
        mFrame->data[1] = frame.u.data();
        mFrame->data[2] = frame.v.data();
        mFrame->linesize[0] = int(kWidth);
        mFrame->linesize[1] = mFrame->linesize[2] = int(kWidth / 2);
        mFrame->pts = mPts++;
        if (avcodec_send_frame(mContext, mFrame) != 0) return 0;
        if (avcodec_receive_packet(mContext, mPacket) != 0) return 0;
        const size_t size = size_t(mPacket->size);
        av_packet_unref(mPacket);
        return size;
    }

private:
    AVCodecContext* mContext = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    int64_t mPts = 0;
    bool mReady = false;
};

void BM_StillFfmpegEncode(benchmark::State& state) {
    StillFrame& frame = stillFrame();
    FfmpegJpegEncoder encoder;
    if (!encoder.ready()) return fail(state, "FFmpeg's mjpeg encoder could not start");
    bool encoded = true;
    size_t size = 0;
    for (auto _ : state) {
        // Kept by a read-only DoNotOptimize: the read-write form, under GCC with the address
        // sanitizer, let the compiler lose the value it had just been handed.
        const size_t encodedSize = encoder.encode(frame);
        benchmark::DoNotOptimize(encodedSize);
        size = encodedSize;
        encoded = encoded && size != 0;
    }
    if (!encoded) return fail(state, "FFmpeg's mjpeg encoder could not encode");
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_StillFfmpegEncode)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StillEndToEnd(benchmark::State& state) {
    Environment& environment = Environment::get();
    std::string problem = findModule(kJpegModule);
    if (problem.empty()) problem = environment.useRegistry({kJpegModule});
    if (!problem.empty()) return fail(state, problem);
    StillFrame& frame = stillFrame();
    ScratchFolder folder;
    if (folder.path().empty()) return fail(state, "no temporary folder");
    size_t stills = 0;
    bool failed = false;
    {
        android::camera::Console console("imageeffect_bench");
        android::camera::CameraClient camera(console, folder.path(), kQuality);
        if (!camera.attach()) return fail(state, "the camera client could not attach");
        uint64_t frameNumber = 0;
        {
            SilencedStdout quiet;
            for (auto _ : state) {
                // The same file each time, as a burst of one frame number would write it.
                IEPlugInFrame header = frame.header(frameNumber);
                QZ_Media_Plugin_Packet packet{};
                packet.dataType = IEPLUGIN_DATA_FRAME;
                packet.clientIndex = android::camera::CameraClient::kSlot;
                IEPlugInFrame_Write(&packet, &header);
                benchmark::DoNotOptimize(camera.push(&packet));
            }
        }
        stills = camera.stills().size();
        failed = camera.failed();
        // The counting client takes the slot back before this camera goes.
        environment.attachCamera();
    }
    if (failed) return fail(state, "the camera could not write a still");
    if (stills != static_cast<size_t>(state.iterations())) {
        fail(state, std::to_string(stills) + " stills for " +
                            std::to_string(state.iterations()) + " JPEG requests");
    }
    if (fileSize(folder.path() + "/still-0000.jpg") <= 0) fail(state, "no still on disk");
}
BENCHMARK(BM_StillEndToEnd)->UseRealTime()->Unit(benchmark::kMillisecond);

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/* One of each per iteration, the order swapped every other one so that neither always finds
 * the caches as the other left them: the camera's still write against its floor, TurboJPEG's
 * encode and a plain write to a new file in the same folder. Each writes a new file, removed
 * between the turns. */
void BM_PairedStill(benchmark::State& state) {
    StillFrame& frame = stillFrame();
    ReferenceEncoder encoder;
    if (!encoder.ready()) return fail(state, std::string("TurboJPEG: ") + tjGetErrorStr());
    ScratchFolder folder;
    if (folder.path().empty()) return fail(state, "no temporary folder");
    const std::string path = folder.path() + "/still-0001.jpg";
    const std::string floorPath = folder.path() + "/floor-0001.jpg";
    const IEPlugInFrame header = frame.header(1);
    android::camera::JpegWriter writer;
    std::string error;
    bool ok = true, floorOk = true;
    std::vector<unsigned char> still;
    std::vector<double> ratios, references;
    bool referenceLeads = true;
    for (auto _ : state) {
        double reference = 0, camera = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == referenceLeads) {
                floorOk = writeStillPlainly(encoder, frame, floorPath) && floorOk;
                reference = milliseconds(std::chrono::steady_clock::now() - start);
            } else {
                ok = writer.write(path, header, kQuality, &error) && ok;
                camera = milliseconds(std::chrono::steady_clock::now() - start);
            }
        }
        referenceLeads = !referenceLeads;
        ratios.push_back(camera / reference);
        references.push_back(reference);
        state.SetIterationTime((reference + camera) * 1e-3);
        still = fileBytes(path);
        unlink(path.c_str());
        unlink(floorPath.c_str());
    }
    if (!ok) return fail(state, error);
    if (!floorOk) return fail(state, "the plain write of TurboJPEG's encode failed");
    // Same planes, same settings: the still on disk is the reference's JPEG, byte for byte.
    const unsigned long referenceSize = encoder.encode(frame);
    if (still != std::vector<unsigned char>(encoder.jpeg(), encoder.jpeg() + referenceSize)) {
        return fail(state, "the still (" + std::to_string(still.size()) +
                                   " bytes) is not TurboJPEG's encode of the planes (" +
                                   std::to_string(referenceSize) + " bytes)");
    }
    state.counters["ratio"] = median(ratios);
    state.counters["first_ns"] = median(references) * 1e6;
}
BENCHMARK(BM_PairedStill)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
