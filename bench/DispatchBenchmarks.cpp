/*
 * The packet walk and what it is measured against.
 *
 *  BM_MutexPair   one uncontended pthread mutex lock and unlock: the yardstick for the walk
 *                 over an empty registry.
 *  BM_Floor       what the walk cannot do without, written by hand over the same modules:
 *                 one service mutex around the walk; per plug-in one atomic reference taken
 *                 and dropped, the capability call, the plug-in's lock around ProcessFrame,
 *                 and the result read, from one cache line a plug-in.
 *  BM_Dispatch    ImageEffectService::processDataFromCameraClient over the same modules,
 *                 with the per-plug-in statistics off and on.
 *  BM_DispatchLogging   the same with gLogLevel 1 (the trace lines go to /dev/null).
 *  BM_JpegFromProcessFrame   a JPEG request raised from inside ProcessFrame, 4 plug-ins.
 *  BM_Paired...   the ratios the dispatch is held to, measured in alternating batches.
 */
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include "IEPlugIn.h"
#include "Paired.h"
#include "PluginModule.h"

namespace bench {
namespace {

QZ_Media_Plugin_Packet makePacket() {
    QZ_Media_Plugin_Packet packet{};
    packet.dataType = kFrameDataType;
    packet.clientIndex = 0;
    packet.result = 0;
    return packet;
}

// ---------------------------------------------------------------------------------------
// The floor.

/* One module as the floor walks it, in one cache line: the reference count, the plug-in's
 * lock (of the kind the service's plug-in objects hold), the handle and the two calls. The
 * lines lie side by side in one array, the tightest layout a walk over separately loaded
 * modules can have: what the service's walk is held to. */
struct alignas(64) FloorLine {
    std::atomic<int32_t> references{1};
    android::PluginModule::ObjectLock lock;
    void* handle = nullptr;
    IEPlugIn_getCapability_t getCapability = nullptr;
    IEPlugIn_ProcessFrame_t processFrame = nullptr;
};
static_assert(sizeof(FloorLine) == 64, "one cache line a plug-in");

/* What only opening and closing need, apart from the lines the walk reads. */
struct FloorModule {
    void* library = nullptr;
    IEPlugIn_Close_t close = nullptr;
};

class Floor {
public:
    Floor() { pthread_mutex_init(&mServiceLock, nullptr); }
    ~Floor() {
        for (size_t i = 0; i < mModules.size(); ++i) {
            if (mModules[i].close != nullptr && mLines[i].handle != nullptr) {
                mModules[i].close(mLines[i].handle);
            }
            if (mModules[i].library != nullptr) dlclose(mModules[i].library);
        }
        pthread_mutex_destroy(&mServiceLock);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    /* Empty, or why a module could not be opened as the floor needs it. Once only. */
    std::string open(const std::vector<std::string>& names) {
        mLines.reset(new FloorLine[names.size()]);
        mModules.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            mModules.emplace_back();
            const std::string problem = openOne(names[i], &mModules.back(), &mLines[i]);
            if (!problem.empty()) return problem;
            mCount = i + 1;
        }
        return "";
    }

    // Kept out of line so that the compiler cannot fold the walk into the timed loop any more
    // than it can fold the service's call into it.
    __attribute__((noinline)) int walk(QZ_Media_Plugin_Packet* packet)
            NO_THREAD_SAFETY_ANALYSIS {
        pthread_mutex_lock(&mServiceLock);
        for (size_t i = 0; i < mCount; ++i) {
            FloorLine& plugin = mLines[i];
            plugin.references.fetch_add(1, std::memory_order_relaxed);
            bool stop = false;
            if ((plugin.getCapability(plugin.handle) & packet->dataType) != 0) {
                plugin.lock.lock();
                plugin.processFrame(plugin.handle, packet);
                plugin.lock.unlock();
                stop = packet->result < 0;
            }
            if (plugin.references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                __builtin_trap();  // the walk never holds the last reference
            }
            if (stop) break;
        }
        const int result = packet->result;
        pthread_mutex_unlock(&mServiceLock);
        return result;
    }

private:
    static std::string openOne(const std::string& name, FloorModule* module, FloorLine* line) {
        const std::string file = "libplugin_" + name + ".so";
        module->library = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (module->library == nullptr) return findModule(name);
        auto open = reinterpret_cast<IEPlugIn_Open_t>(dlsym(module->library, "IEPlugIn_Open"));
        line->getCapability = reinterpret_cast<IEPlugIn_getCapability_t>(
                dlsym(module->library, "IEPlugIn_getCapability"));
        line->processFrame = reinterpret_cast<IEPlugIn_ProcessFrame_t>(
                dlsym(module->library, "IEPlugIn_ProcessFrame"));
        module->close =
                reinterpret_cast<IEPlugIn_Close_t>(dlsym(module->library, "IEPlugIn_Close"));
        if (open == nullptr || line->getCapability == nullptr || line->processFrame == nullptr ||
            module->close == nullptr) {
            return file + " lacks an entry point the floor calls";
        }
        if (open(&line->handle, PlugInCallback{nullptr, nullptr}, nullptr) != 0) {
            line->handle = nullptr;
            return file + ": IEPlugIn_Open failed";
        }
        return "";
    }

    pthread_mutex_t mServiceLock;
    std::unique_ptr<FloorLine[]> mLines;
    std::vector<FloorModule> mModules;
    size_t mCount = 0;
};

void BM_MutexPair(benchmark::State& state) {
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, nullptr);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_MutexPair);

void BM_Floor(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Floor floor;
    const std::string problem = floor.open(noopNames(count));
    if (!problem.empty()) return fail(state, problem);
    QZ_Media_Plugin_Packet packet = makePacket();
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor.walk(&packet));
    }
}
BENCHMARK(BM_Floor)->ArgName("plugins")->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// ---------------------------------------------------------------------------------------
// The service.

/* False after skipping the case, when it asks for statistics the tree cannot switch. */
bool statisticsWanted(benchmark::State& state, bool enabled) {
    if (!statisticsSwitchAvailable() && enabled) {
        skip(state, "no statistics switch (setStatisticsEnabled) in this tree");
        return false;
    }
    return true;
}

void BM_Dispatch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool statistics = state.range(1) != 0;
    if (!statisticsWanted(state, statistics)) return;
    Registry registry;
    if (!prepare(state, noopNames(count), &registry)) return;
    StatisticsScope statisticsScope(statistics);
    android::ImageEffectService* service = Environment::get().service();
    QZ_Media_Plugin_Packet packet = makePacket();
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
    }
    checkFrames(state, registry, [](size_t) { return 1; });
}
BENCHMARK(BM_Dispatch)
        ->ArgNames({"plugins", "stats"})
        ->ArgsProduct({{0, 1, 4, 16, 64}, {0, 1}});

void BM_DispatchLogging(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool statistics = state.range(1) != 0;
    if (!statisticsWanted(state, statistics)) return;
    Registry registry;
    if (!prepare(state, noopNames(count), &registry)) return;
    StatisticsScope statisticsScope(statistics);
    android::ImageEffectService* service = Environment::get().service();
    QZ_Media_Plugin_Packet packet = makePacket();
    {
        SilencedStderr quiet;
        LogLevelScope tracing(1);
        for (auto _ : state) {
            benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
        }
    }
    checkFrames(state, registry, [](size_t) { return 1; });
}
BENCHMARK(BM_DispatchLogging)->ArgNames({"plugins", "stats"})->Args({4, 0});

/* The requester sorts first; each of its frames sends the packet through the three others once
 * more, inside the walk, before the walk itself reaches them. */
void BM_JpegFromProcessFrame(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool statistics = state.range(1) != 0;
    if (!statisticsWanted(state, statistics)) return;
    std::vector<std::string> names{kJpegModule};
    for (const std::string& name : noopNames(count - 1)) names.push_back(name);
    Registry registry;
    if (!prepare(state, names, &registry)) return;
    StatisticsScope statisticsScope(statistics);
    Environment& environment = Environment::get();
    environment.attachCamera();
    android::ImageEffectService* service = environment.service();
    const uint64_t jpegBefore = environment.jpegRequests();
    QZ_Media_Plugin_Packet packet = makePacket();
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
    }
    const uint64_t encoded = environment.jpegRequests() - jpegBefore;
    if (encoded != static_cast<uint64_t>(state.iterations())) {
        return fail(state, "jpegEncoder ran " + std::to_string(encoded) + " times in " +
                                   std::to_string(state.iterations()) + " iterations");
    }
    checkFrames(state, registry, [](size_t i) { return i == 0 ? 1 : 2; });
}
BENCHMARK(BM_JpegFromProcessFrame)->ArgNames({"plugins", "stats"})->Args({4, 0});

// ---------------------------------------------------------------------------------------
// Paired measurements (Paired.h): the ratios the dispatch is held to.

void BM_PairedMutexVsEmptyDispatch(benchmark::State& state) {
    Registry registry;
    if (!prepare(state, {}, &registry)) return;
    StatisticsScope statisticsScope(false);
    android::ImageEffectService* service = Environment::get().service();
    QZ_Media_Plugin_Packet packet = makePacket();
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, nullptr);
    pair(state,
         [&mutex] {
             return nanosecondsPerCall([&mutex] {
                 pthread_mutex_lock(&mutex);
                 pthread_mutex_unlock(&mutex);
             });
         },
         [&] {
             return nanosecondsPerCall([&] {
                 benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
             });
         });
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PairedMutexVsEmptyDispatch)->UseManualTime();

void BM_PairedFloorVsDispatch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool statistics = state.range(1) != 0;
    if (!statisticsWanted(state, statistics)) return;
    Registry registry;
    if (!prepare(state, noopNames(count), &registry)) return;
    Floor floor;
    const std::string problem = floor.open(noopNames(count));
    if (!problem.empty()) return fail(state, problem);
    StatisticsScope statisticsScope(statistics);
    android::ImageEffectService* service = Environment::get().service();
    QZ_Media_Plugin_Packet packet = makePacket();
    pair(state,
         [&] {
             return nanosecondsPerCall([&] { benchmark::DoNotOptimize(floor.walk(&packet)); });
         },
         [&] {
             return nanosecondsPerCall([&] {
                 benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
             });
         });
    checkFrames(state, registry, [](size_t) { return kBatch; });
}
BENCHMARK(BM_PairedFloorVsDispatch)
        ->ArgNames({"plugins", "stats"})
        ->ArgsProduct({{1, 4, 16, 64}, {0, 1}})
        ->UseManualTime();

void BM_PairedStatistics(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!statisticsSwitchAvailable()) {
        return skip(state, "no statistics switch (setStatisticsEnabled) in this tree");
    }
    Registry registry;
    if (!prepare(state, noopNames(count), &registry)) return;
    StatisticsScope restore(statisticsDefault());
    android::ImageEffectService* service = Environment::get().service();
    QZ_Media_Plugin_Packet packet = makePacket();
    auto walk = [&] {
        benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
    };
    // Switched between batches, outside the timed calls.
    pair(state,
         [&] {
             setStatisticsEnabled(false);
             return nanosecondsPerCall(walk);
         },
         [&] {
             setStatisticsEnabled(true);
             return nanosecondsPerCall(walk);
         });
    checkFrames(state, registry, [](size_t) { return 2 * kBatch; });
}
BENCHMARK(BM_PairedStatistics)->ArgName("plugins")->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

}  // namespace
}  // namespace bench
