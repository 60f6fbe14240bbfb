/*
 * Keeps the one service, modelled app process and set of loaded plug-ins that the benchmark cases
 * share, built on first use by Environment::get() and torn down by shutdown(). A case enters
 * through prepare() or useSample(), which have useRegistry() load the named modules, or reuse them
 * when the same list is already in place. What a module did is read back as numbers in its own
 * reported parameters, so counts are compared before and after a timed loop. Problems go through
 * fail(), which also feeds the exit status, or skip(), which does not. The globals here take no
 * lock, so this is for the benchmark's own thread.
 */
#include "BenchEnvironment.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <type_traits>
#include <utility>

#include "ImageEffectClient.h"
#include "PlugInParameters.h"

#ifndef IMAGEEFFECT_BENCH_SEARCH_PATH
// Must expand to a string literal: findModule() joins it to the literals around it at compile
// time.
#define IMAGEEFFECT_BENCH_SEARCH_PATH ""
#endif

using android::HostProcess;
using android::IImageEffect;
using android::IImageEffectClient;
using android::IInterface;
using android::ImageEffectClient;
using android::ImageEffectService;
using android::sp;
using android::String8;

namespace bench {

const char kJpegModule[] = "bench_jpeg";
const char kLoadUnloadModule[] = "bench_loadunload";
const char kIsolatedModule[] = "bench_isolated";

namespace {

constexpr pid_t kAppPid = 5151;
constexpr uid_t kAppUid = 10051;

Environment* gEnvironment = nullptr;
std::vector<std::string> gFailures;

// The camera client's callbacks run on the dispatching thread (the benchmark's own), so plain
// counters do; they are read only between timed loops.
uint64_t gJpegRequests = 0;
uint64_t gSoundRequests = 0;
int gCameraHandle = 0;

void countJpeg(QZ_Media_Plugin_Packet*, void*) { ++gJpegRequests; }
void countSound(void*) { ++gSoundRequests; }

// A null plug-in and a missing key both give 0, the same as a reported count of zero, so callers
// cannot tell these apart.
uint64_t reportedCount(const sp<IImageEffect>& plugin, const char* key) {
    if (plugin == nullptr) return 0;
    android::PlugInParameters reported(plugin->getParameters());
    const char* value = reported.get(key);
    return value != nullptr ? strtoull(value, nullptr, 10) : 0;
}

// Whichever class of this tree carries the switch (and its getter), found at compile time so
// that the benchmark builds before, and after, the switch moves.
template <typename T, typename = void>
struct HasSwitch : std::false_type {};
// Matches a static member too, since a static function can be called through an object; that is
// how one test serves both the service and the client class.
template <typename T>
struct HasSwitch<T, std::void_t<decltype(std::declval<T&>().setStatisticsEnabled(true))>>
    : std::true_type {};

template <typename T, typename = void>
struct HasGetter : std::false_type {};
template <typename T>
struct HasGetter<T, std::void_t<decltype(bool(std::declval<T&>().statisticsEnabled()))>>
    : std::true_type {};

// The classes are template parameters only so that the branch not taken is never instantiated; in
// a plain function, naming a member the class lacks would not compile. The service wins when both
// classes have the switch.
template <typename Service = ImageEffectService, typename Client = ImageEffectClient>
bool switchStatistics(bool on) {
    if constexpr (HasSwitch<Service>::value) {
        static_cast<Service*>(Environment::get().service())->setStatisticsEnabled(on);
        return true;
    } else if constexpr (HasSwitch<Client>::value) {
        Client::setStatisticsEnabled(on);
        return true;
    } else {
        (void)on;
        return false;
    }
}

template <typename Service = ImageEffectService, typename Client = ImageEffectClient>
bool readStatistics() {
    if constexpr (HasSwitch<Service>::value && HasGetter<Service>::value) {
        return static_cast<Service*>(Environment::get().service())->statisticsEnabled();
    } else if constexpr (HasSwitch<Client>::value && HasGetter<Client>::value) {
        return Client::statisticsEnabled();
    } else {
        return true;  // what a tree with statistics and no getter is taken to start with
    }
}

template <typename Service = ImageEffectService, typename Client = ImageEffectClient>
constexpr bool haveStatisticsSwitch() {
    return HasSwitch<Service>::value || HasSwitch<Client>::value;
}

}  // namespace

// The zero padding keeps text order equal to number order for two digits: 7 gives "bench_noop07",
// which sorts before "bench_noop10".
std::string noopName(int index) {
    char name[32];
    snprintf(name, sizeof(name), "bench_noop%02d", index);
    return name;
}

std::vector<std::string> noopNames(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(noopName(i));
    return names;
}

void NullAppClient::onNotify(int32_t, String8, int32_t, int32_t) {}

void NullAppClient::onData(int32_t, const sp<android::IMemory>&, int32_t, int32_t) {}

Environment& Environment::get() {
    if (gEnvironment == nullptr) gEnvironment = new Environment;
    return *gEnvironment;
}

Environment::Environment() {
    mService = new ImageEffectService;
    mApp = HostProcess::create(kAppPid, kAppUid, "bench-app");
    {
        HostProcess::Scope scope(mApp);
        mAppClient = new NullAppClient;
    }
    // Imported after the scope above has ended, so that self() is the process the service lives in
    // and not the app's.
    mAppClientInService = android::interface_cast<IImageEffectClient>(
            HostProcess::self()->import(IInterface::asBinder(mAppClient)));
}

void Environment::shutdown() {
    if (gEnvironment == nullptr) return;
    // Cleared before the teardown starts, so a second shutdown() finds nothing to do.
    Environment* environment = std::exchange(gEnvironment, nullptr);
    {
        SilencedStderr quiet;
        environment->mService->unloadAllPlugin();
    }
    // Our references go only after the service has unloaded its plug-ins, and before the app and
    // the service themselves are released.
    environment->mPlugins.clear();
    environment->mApp->flush();
    delete environment;
}

sp<IImageEffect> Environment::load(const std::string& name) {
    SilencedStderr quiet;  // a load always writes an error-priority note
    return mService->load_ImageEffect_Plugin(mAppClientInService, String8(name.c_str()));
}

std::string Environment::useRegistry(const std::vector<std::string>& names) {
    // Order counts: {a, b} after {b, a} reloads. On a match the modules keep their running counts,
    // and an attached camera stays attached.
    if (names == mRegistry) return "";
    for (const std::string& name : names) {
        // Every module is tried before anything is unloaded, so a missing one leaves the current
        // registry as it was.
        const std::string missing = findModule(name);
        if (!missing.empty()) return missing;
    }
    {
        SilencedStderr quiet;
        mService->unloadAllPlugin();
    }
    mPlugins.clear();
    mRegistry.clear();
    for (const std::string& name : names) {
        sp<IImageEffect> plugin = load(name);
        if (plugin == nullptr) return "the service did not load " + name;
        mPlugins[name] = plugin;
    }
    // Recorded only once every name has loaded; the early return above relies on it, and setting
    // it sooner would let a half-loaded registry pass for a complete one.
    mRegistry = names;
    return "";
}

sp<IImageEffect> Environment::plugin(const std::string& name) const {
    auto found = mPlugins.find(name);
    return found != mPlugins.end() ? found->second : nullptr;
}

void Environment::attachCamera() {
    ImageEffectService::getGlobalImageEffectService(&gCameraHandle, {countJpeg, countSound}, 0);
}

// Never reset between cases, so a caller takes the difference of two readings.
uint64_t Environment::jpegRequests() const { return gJpegRequests; }

uint64_t Environment::soundRequests() const { return gSoundRequests; }

uint64_t framesSeen(const sp<IImageEffect>& plugin) { return reportedCount(plugin, "frames"); }

uint64_t parameterSetsSeen(const sp<IImageEffect>& plugin) {
    return reportedCount(plugin, "sets");
}

pid_t modulePid(const sp<IImageEffect>& plugin) {
    return static_cast<pid_t>(reportedCount(plugin, "pid"));
}

// Really opens the module instead of looking for the file, so an unresolved symbol or a missing
// dependency is reported here as well.
std::string findModule(const std::string& name) {
    const std::string file = "libplugin_" + name + ".so";
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        // Read once into a local, because dlerror() clears its text when called and a second call
        // would return null.
        const char* reason = dlerror();
        return std::string("cannot open ") + file + ": " + (reason ? reason : "unknown") +
               " (run with LD_LIBRARY_PATH=" IMAGEEFFECT_BENCH_SEARCH_PATH
               ", as scripts/bench.sh does)";
    }
    // A reference kept here would hold the module mapped even after the service had unloaded it.
    dlclose(handle);
    return "";
}

// Appends to the lists in `out`, so pass a fresh Registry. The starting counts matter because
// modules survive from case to case: one that had seen 500 frames and reports 1500 after 1000
// iterations passes checkFrames() as 1000.
bool prepare(benchmark::State& state, const std::vector<std::string>& names, Registry* out) {
    Environment& environment = Environment::get();
    const std::string problem = environment.useRegistry(names);
    if (!problem.empty()) {
        fail(state, problem);
        return false;
    }
    out->names = names;
    for (const std::string& name : names) {
        out->plugins.push_back(environment.plugin(name));
        out->framesBefore.push_back(framesSeen(out->plugins.back()));
    }
    return true;
}

// SkipWithError() does not leave the calling function, so the case must return by itself after
// this.
void fail(benchmark::State& state, const std::string& why) {
    gFailures.push_back(why);
    state.SkipWithError(("FAILED: " + why).c_str());
}

void skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(("skipped: " + why).c_str());
}

android::ImageEffectService* useSample(benchmark::State& state, const char* sample,
                                       const char* parameters) {
    Environment& environment = Environment::get();
    // Checked ahead of useRegistry(), which would report the same absence as a failure; a sample
    // that is not built should only skip the case.
    const std::string missing = findModule(sample);
    if (!missing.empty()) {
        skip(state, missing);
        return nullptr;
    }
    const std::string problem = environment.useRegistry({sample});
    if (!problem.empty()) {
        fail(state, problem);
        return nullptr;
    }
    // Has to follow useRegistry(), since loading plug-ins empties the camera slots.
    environment.attachCamera();
    // Setting the parameters also restarts capture's frame count.
    environment.plugin(sample)->setParameters(android::String8(parameters));
    return environment.service();
}

const std::vector<std::string>& failures() { return gFailures; }

bool statisticsSwitchAvailable() { return haveStatisticsSwitch(); }

bool setStatisticsEnabled(bool enabled) { return switchStatistics(enabled); }

// When the switch and its getter are on the service, the first call also creates the Environment,
// so main() sets IMAGEEFFECT_ISOLATE before calling this.
bool statisticsDefault() {
    // Read once, before any case changes it.
    static const bool initial = readStatistics();
    return initial;
}

// Redirects the descriptor and not the stream, so direct writes to fd 2 are silenced too, for
// every thread of the process. If /dev/null cannot be opened or fd 2 cannot be duplicated, mSaved
// stays negative and stderr is left alone.
SilencedStderr::SilencedStderr() : mSaved(-1) {
    fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    mSaved = dup(STDERR_FILENO);
    if (mSaved >= 0) dup2(null, STDERR_FILENO);
    close(null);
}

SilencedStderr::~SilencedStderr() {
    if (mSaved < 0) return;
    // Pushes out what was buffered during the silence while fd 2 still leads to /dev/null;
    // otherwise it would appear after the restore.
    fflush(stderr);
    dup2(mSaved, STDERR_FILENO);
    close(mSaved);
}

// Relaxed order is enough, as the level is a lone value that publishes no other data.
LogLevelScope::LogLevelScope(int level) { __atomic_store_n(&gLogLevel, level, __ATOMIC_RELAXED); }

LogLevelScope::~LogLevelScope() { __atomic_store_n(&gLogLevel, 0, __ATOMIC_RELAXED); }

}  // namespace bench
