/*
 * What the benchmark cases share: one service for the whole run (the camera process has one,
 * and the process-wide instance pointer is set once), an app in a modelled process of its own
 * that the plug-ins are loaded for, a camera client whose callbacks only count, and the
 * helpers that set the registry up and check, outside the timed loops, that a case did what
 * it claims to measure.
 */
#ifndef IMAGEEFFECT_BENCH_BENCHENVIRONMENT_H
#define IMAGEEFFECT_BENCH_BENCHENVIRONMENT_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/HostProcess.h>

#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "ImageEffectService.h"

namespace bench {

/* "bench_noop00" to "bench_noop15": the no-op modules, in the registry's name order. */
std::string noopName(int index);
std::vector<std::string> noopNames(int count);
constexpr int kNoopModules = 16;
/* The module that raises a JPEG request from its ProcessFrame; sorts before the no-ops. */
extern const char kJpegModule[];
/* The module the load-and-unload case maps and unmaps. */
extern const char kLoadUnloadModule[];
/* The no-op module under a name of its own, the one plug-in the benchmarks isolate: the
 * setting names it alone (BenchMain.cpp), so every other case runs its plug-ins in process. */
extern const char kIsolatedModule[];
/* The dataType of every packet here, and the capability of every bench module. */
constexpr uint32_t kFrameDataType = 1;

/* The app's callback object: counts what reaches it and keeps nothing. */
class NullAppClient : public android::BnImageEffectClient {
public:
    void onNotify(int32_t msgType, android::String8 text, int32_t ext1, int32_t ext2) override;
    void onData(int32_t msgType, const android::sp<android::IMemory>& data, int32_t ext1,
                int32_t ext2) override;
};

class Environment {
public:
    static Environment& get();
    /* Unloads everything and releases the service, so a leak check at exit sees nothing. */
    static void shutdown();

    android::ImageEffectService* service() const { return mService.get(); }
    const android::sp<android::HostProcess>& app() const { return mApp; }
    /* The app's callback object as the service's process sees it: what a load is given. */
    const android::sp<android::IImageEffectClient>& appClientInService() const {
        return mAppClientInService;
    }

    /* Makes the registry hold exactly these plug-ins; nothing happens when it already does.
     * Returns an empty text, or why it could not. Empties the camera-client slots, as every
     * load does: attach the camera afterwards. */
    std::string useRegistry(const std::vector<std::string>& names);
    /* The object the service made for a plug-in of the current registry. */
    android::sp<android::IImageEffect> plugin(const std::string& name) const;

    /* Attaches the counting camera client in slot 0. */
    void attachCamera();
    uint64_t jpegRequests() const;
    uint64_t soundRequests() const;

    /* Loads a plug-in for the app, with the service's always-on log lines silenced. */
    android::sp<android::IImageEffect> load(const std::string& name);

private:
    Environment();

    android::sp<android::ImageEffectService> mService;
    android::sp<android::HostProcess> mApp;
    android::sp<NullAppClient> mAppClient;
    android::sp<android::IImageEffectClient> mAppClientInService;
    std::vector<std::string> mRegistry;
    std::map<std::string, android::sp<android::IImageEffect>> mPlugins;
};

/* The frames a bench module has seen, as its IEPlugIn_GetParameters reports them. */
uint64_t framesSeen(const android::sp<android::IImageEffect>& plugin);
uint64_t parameterSetsSeen(const android::sp<android::IImageEffect>& plugin);
/* The process the module runs in, as it reports it. */
pid_t modulePid(const android::sp<android::IImageEffect>& plugin);

/* Empty when the loader finds "libplugin_<name>.so" on its search path, else dlerror's text
 * with a hint about LD_LIBRARY_PATH. */
std::string findModule(const std::string& name);

/* The plug-ins a case walks, and the frames each had seen before it. */
struct Registry {
    std::vector<std::string> names;
    std::vector<android::sp<android::IImageEffect>> plugins;
    std::vector<uint64_t> framesBefore;
};

/* Sets the registry up and notes what each plug-in has seen so far; false after failing the
 * case. */
bool prepare(benchmark::State& state, const std::vector<std::string>& names, Registry* out);

/* A case that could not measure what it claims fails the run; a case whose subject is not in
 * this tree (a sample not built, no statistics switch) is only skipped. */
void fail(benchmark::State& state, const std::string& why);
void skip(benchmark::State& state, const std::string& why);
/* The registry holding the sample alone, the camera attached and the sample's parameters
 * set, for a case that runs frames through it; null, with the case skipped (sample not built)
 * or failed, when that cannot be had. */
android::ImageEffectService* useSample(benchmark::State& state, const char* sample,
                                       const char* parameters);
/* The failures so far, for the exit status. */
const std::vector<std::string>& failures();

/* Fails the case unless plug-in i saw framesPerIteration(i) frames on every iteration. */
template <typename PerIteration>
void checkFrames(benchmark::State& state, const Registry& registry,
                 PerIteration framesPerIteration) {
    const uint64_t iterations = static_cast<uint64_t>(state.iterations());
    for (size_t i = 0; i < registry.plugins.size(); ++i) {
        const uint64_t seen = framesSeen(registry.plugins[i]) - registry.framesBefore[i];
        const uint64_t expected = framesPerIteration(i) * iterations;
        if (seen != expected) {
            return fail(state, registry.names[i] + " saw " + std::to_string(seen) +
                                       " frames, expected " + std::to_string(expected));
        }
    }
}

/*
 * STATISTICS SWITCH. The per-plug-in statistics are turned on and off through whichever of
 * ImageEffectService or ImageEffectClient has setStatisticsEnabled(bool) in this tree. False
 * when neither has it: the "stats:1" cases then skip, and the "stats:0" cases run with the
 * tree as it is.
 */
bool statisticsSwitchAvailable();
bool setStatisticsEnabled(bool enabled);
/* What the tree starts with, restored after each case that changes it. */
bool statisticsDefault();

/* Puts the statistics as a case wants them for its life, and back afterwards. */
class StatisticsScope {
public:
    explicit StatisticsScope(bool enabled) { setStatisticsEnabled(enabled); }
    ~StatisticsScope() { setStatisticsEnabled(statisticsDefault()); }
    StatisticsScope(const StatisticsScope&) = delete;
    StatisticsScope& operator=(const StatisticsScope&) = delete;
};

/* Sends fd 2, where liblog writes on the host, to /dev/null while it lives. */
class SilencedStderr {
public:
    SilencedStderr();
    ~SilencedStderr();
    SilencedStderr(const SilencedStderr&) = delete;
    SilencedStderr& operator=(const SilencedStderr&) = delete;

private:
    int mSaved;
};

/* Sets gLogLevel as the dump's "-v" does, and puts back 0 afterwards. */
class LogLevelScope {
public:
    explicit LogLevelScope(int level);
    ~LogLevelScope();
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;
};

}  // namespace bench

#endif  // IMAGEEFFECT_BENCH_BENCHENVIRONMENT_H
