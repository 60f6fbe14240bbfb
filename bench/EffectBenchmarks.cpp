/*
 * The sample effects from VGA to 4K, and what they are held to, on the same NV21 frames in the
 * same run:
 *
 *  BM_Effect/<sample>/<width>/<height>     grayscale, mirror or blur radius 4, dispatched by the
 *                                          service as the camera dispatches it.
 *  BM_Reference/memcpy/...                 a copy of the frame's two planes, cache-hot: the
 *                                          floor any effect that touches every byte stands on.
 *  BM_Reference/libyuv_mirror/...          libyuv MirrorPlane (Y) + MirrorUVPlane (V,U).
 *  BM_Reference/libyuv_setplane/...        libyuv SetPlane of V,U to 128: a full grayscale.
 *  BM_Reference/opencv_flip/...            cv::flip around the vertical axis, both planes.
 *  BM_Reference/opencv_box/...             cv::boxFilter with replicated edges: Y 9x9 and the
 *                                          two-channel V,U plane 5x5, blur radius 4's windows.
 *
 * The libyuv and OpenCV cases are built only where those are installed; elsewhere they skip
 * and say so.
 */
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include "BenchFrame.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

#ifdef IMAGEEFFECT_BENCH_LIBYUV
#include <libyuv/planar_functions.h>
#endif
#ifdef IMAGEEFFECT_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace bench {
namespace {

void setBytes(benchmark::State& state, const Nv21Frame& frame) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.luma.size() + frame.chroma.size()));
}

void BM_Effect(benchmark::State& state, const char* sample, const char* parameters) {
    android::ImageEffectService* service = useSample(state, sample, parameters);
    if (service == nullptr) return;

    Nv21Frame frame(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const std::vector<uint8_t> luma = frame.luma;
    const std::vector<uint8_t> chroma = frame.chroma;
    QZ_Media_Plugin_Packet first = frame.packet();
    service->processDataFromCameraClient(&first);
    if (frame.luma == luma && frame.chroma == chroma) {
        return fail(state, std::string(sample) + " left the frame as it was");
    }
    for (auto _ : state) {
        QZ_Media_Plugin_Packet packet = frame.packet();
        benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
    }
    setBytes(state, frame);
}

/* Runs op(frame, out) on every iteration: a library's operation from the frame's planes into
 * another frame's, which must come out different from the frame's. */
template <typename Op>
void runReference(benchmark::State& state, Op op) {
    Nv21Frame frame(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    Nv21Frame out(frame.width, frame.height);
    for (auto _ : state) {
        op(frame, out);
        benchmark::DoNotOptimize(out.luma.data());
        benchmark::DoNotOptimize(out.chroma.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, frame);
}

void BM_Memcpy(benchmark::State& state) {
    runReference(state, [](Nv21Frame& in, Nv21Frame& out) {
        memcpy(out.luma.data(), in.luma.data(), in.luma.size());
        memcpy(out.chroma.data(), in.chroma.data(), in.chroma.size());
    });
}

#ifdef IMAGEEFFECT_BENCH_LIBYUV
void BM_LibyuvMirror(benchmark::State& state) {
    runReference(state, [](Nv21Frame& in, Nv21Frame& out) {
        const int w = static_cast<int>(in.width);
        const int h = static_cast<int>(in.height);
        libyuv::MirrorPlane(in.luma.data(), w, out.luma.data(), w, w, h);
        libyuv::MirrorUVPlane(in.chroma.data(), w, out.chroma.data(), w, w / 2, h / 2);
    });
}

void BM_LibyuvSetPlane(benchmark::State& state) {
    runReference(state, [](Nv21Frame& in, Nv21Frame&) {
        const int w = static_cast<int>(in.width);
        libyuv::SetPlane(in.chroma.data(), w, w, static_cast<int>(in.height / 2), 128);
    });
}
#else
void BM_LibyuvMirror(benchmark::State& state) {
    skip(state, "libyuv not installed (apt-get install libyuv-dev)");
}
void BM_LibyuvSetPlane(benchmark::State& state) {
    skip(state, "libyuv not installed (apt-get install libyuv-dev)");
}
#endif

#ifdef IMAGEEFFECT_BENCH_OPENCV
struct CvPlanes {
    cv::Mat luma, chroma;
    explicit CvPlanes(Nv21Frame& f)
        : luma(static_cast<int>(f.height), static_cast<int>(f.width), CV_8UC1, f.luma.data()),
          chroma(static_cast<int>(f.height / 2), static_cast<int>(f.width / 2), CV_8UC2,
                 f.chroma.data()) {}
};

void BM_OpencvFlip(benchmark::State& state) {
    cv::setNumThreads(0);  // one core, as the effects run
    runReference(state, [](Nv21Frame& in, Nv21Frame& out) {
        CvPlanes src(in), dst(out);
        cv::flip(src.luma, dst.luma, 1);
        cv::flip(src.chroma, dst.chroma, 1);
    });
}

void BM_OpencvBox(benchmark::State& state) {
    cv::setNumThreads(0);
    runReference(state, [](Nv21Frame& in, Nv21Frame& out) {
        CvPlanes src(in), dst(out);
        cv::boxFilter(src.luma, dst.luma, -1, cv::Size(9, 9), cv::Point(-1, -1), true,
                      cv::BORDER_REPLICATE);
        cv::boxFilter(src.chroma, dst.chroma, -1, cv::Size(5, 5), cv::Point(-1, -1), true,
                      cv::BORDER_REPLICATE);
    });
}
#else
void BM_OpencvFlip(benchmark::State& state) {
    skip(state, "OpenCV not installed (apt-get install libopencv-dev)");
}
void BM_OpencvBox(benchmark::State& state) {
    skip(state, "OpenCV not installed (apt-get install libopencv-dev)");
}
#endif

/* VGA, 720p, 1080p and 4K. */
void frameSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h"});
    for (auto size : {std::pair<int, int>{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}}) {
        b->Args({size.first, size.second});
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_Effect, grayscale, "grayscale", "strength=100")->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Effect, mirror, "mirror", "axis=horizontal")->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Effect, blur_radius4, "blur", "radius=4")->Apply(frameSizes);
BENCHMARK(BM_Memcpy)->Name("BM_Reference/memcpy")->Apply(frameSizes);
BENCHMARK(BM_LibyuvMirror)->Name("BM_Reference/libyuv_mirror")->Apply(frameSizes);
BENCHMARK(BM_LibyuvSetPlane)->Name("BM_Reference/libyuv_setplane")->Apply(frameSizes);
BENCHMARK(BM_OpencvFlip)->Name("BM_Reference/opencv_flip")->Apply(frameSizes);
BENCHMARK(BM_OpencvBox)->Name("BM_Reference/opencv_box")->Apply(frameSizes);

}  // namespace
}  // namespace bench
