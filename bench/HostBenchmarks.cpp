/*
 * The costs around the walk.
 *
 *  BM_LoadUnload          one plug-in loaded and unloaded by name through the service; no one
 *                         else has the module open, so it is mapped and unmapped each time.
 *  BM_SetParametersBinder one IImageEffect::setParameters made by the app: its proxy, the
 *                         transaction and the plug-in object's stub.
 *  BM_SampleEffect        capture dispatched on a 1920x1080 NV21 frame (the other samples:
 *                         EffectBenchmarks.cpp).
 */
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include "BenchFrame.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

using android::HostProcess;
using android::IImageEffect;
using android::IInterface;
using android::sp;
using android::String8;

namespace bench {
namespace {

void BM_LoadUnload(benchmark::State& state) {
    Environment& environment = Environment::get();
    std::string problem = environment.useRegistry({});
    if (problem.empty()) problem = findModule(kLoadUnloadModule);
    if (!problem.empty()) return fail(state, problem);
    android::ImageEffectService* service = environment.service();
    const sp<android::IImageEffectClient>& app = environment.appClientInService();
    const String8 name(kLoadUnloadModule);
    int failedLoads = 0;
    {
        SilencedStderr quiet;  // every load writes an error-priority note
        for (auto _ : state) {
            sp<IImageEffect> plugin = service->load_ImageEffect_Plugin(app, name);
            if (plugin == nullptr) ++failedLoads;
            service->unload_ImageEffect_Plugin(name);
        }
    }
    if (failedLoads != 0) {
        fail(state, std::to_string(failedLoads) + " loads of " + kLoadUnloadModule + " failed");
    }
}
BENCHMARK(BM_LoadUnload)->UseRealTime();

void BM_SetParametersBinder(benchmark::State& state) {
    Environment& environment = Environment::get();
    const std::string name = noopName(0);
    const std::string problem = environment.useRegistry({name});
    if (!problem.empty()) return fail(state, problem);
    const sp<IImageEffect> local = environment.plugin(name);
    // The app holds a proxy of the plug-in object, as it does after a load over binder.
    const sp<IImageEffect> proxy = android::interface_cast<IImageEffect>(
            environment.app()->import(IInterface::asBinder(local)));
    if (proxy == nullptr || IInterface::asBinder(proxy)->remoteBinder() == nullptr) {
        return fail(state, "the app did not get a proxy of the plug-in object");
    }
    const String8 parameters("radius=4;strength=100");
    const uint64_t setsBefore = parameterSetsSeen(local);
    {
        HostProcess::Scope inApp(environment.app());
        for (auto _ : state) {
            proxy->setParameters(parameters);
        }
    }
    const uint64_t sets = parameterSetsSeen(local) - setsBefore;
    if (sets != static_cast<uint64_t>(state.iterations())) {
        fail(state, "the module saw " + std::to_string(sets) + " parameter sets in " +
                            std::to_string(state.iterations()) + " calls");
    }
}
BENCHMARK(BM_SetParametersBinder)->UseRealTime();

// ---------------------------------------------------------------------------------------
// Sample effects.

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

/* stillEvery 0: the effect must change the frame. Otherwise the sample is capture, taking a
 * still, and asking for its JPEG, on every stillEvery-th frame. */
void BM_SampleEffect(benchmark::State& state, const char* sample, const char* parameters,
                     int stillEvery) {
    Environment& environment = Environment::get();
    android::ImageEffectService* service = useSample(state, sample, parameters);
    if (service == nullptr) return;

    Nv21Frame frame(kWidth, kHeight);
    const std::vector<uint8_t> originalLuma = frame.luma;
    const std::vector<uint8_t> originalChroma = frame.chroma;
    const uint64_t jpegBefore = environment.jpegRequests();
    QZ_Media_Plugin_Packet first = frame.packet();
    service->processDataFromCameraClient(&first);
    if (stillEvery == 0 && frame.luma == originalLuma && frame.chroma == originalChroma) {
        return fail(state, std::string(sample) + " left the frame as it was");
    }

    for (auto _ : state) {
        QZ_Media_Plugin_Packet packet = frame.packet();
        benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
    }
    environment.app()->flush();  // capture's events reach the app on its own thread

    if (stillEvery != 0) {
        const uint64_t frames = static_cast<uint64_t>(state.iterations()) + 1;
        const uint64_t expected = frames / static_cast<uint64_t>(stillEvery);
        const uint64_t encoded = environment.jpegRequests() - jpegBefore;
        if (encoded != expected) {
            fail(state, "jpegEncoder ran " + std::to_string(encoded) + " times for " +
                                std::to_string(frames) + " frames, expected " +
                                std::to_string(expected));
        }
    }
}
// grayscale, mirror and blur are timed from VGA to 4K next to their references in
// EffectBenchmarks.cpp.
BENCHMARK_CAPTURE(BM_SampleEffect, capture_every_frame, "capture", "interval=1;sound=1", 1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleEffect, capture_interval30, "capture", "interval=30;sound=1", 30)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
