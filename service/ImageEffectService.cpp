#define LOG_TAG "ImageEffectService"

#include "ImageEffectService.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <memunreachable/memunreachable.h>

#include "EffectChain.h"
#include "ImageEffectClient.h"
#include "ImageEffectLog.h"
#if !defined(__ANDROID__)
#include "IsolationFactory.h"
#endif
#include "PeerLog.h"

__attribute__((visibility("default"))) int gLogLevel = 0;

namespace android {

namespace {

/* The one instance, as the camera client finds it. Never cleared: the instance lives until
 * the process ends. */
std::atomic<ImageEffectService*> gImageEffectService{nullptr};

const char kCameraPermission[] = "android.permission.CAMERA";
const char kDumpPermission[] = "android.permission.DUMP";

constexpr int kProbeTries = 50;
constexpr useconds_t kProbeSleepUs = 60000;
constexpr size_t kUnreachableLimit = 10000;

/* What "-h" prints, as dumpsys services answer it. */
const char kDumpUsage[] =
        "ImageEffectService dump options:\n"
        "  -h, --help       this text, and nothing else\n"
        "  -v <level>       set the trace level (priority-5 lines while above 0)\n"
        "  --unreachable    report unreachable native memory\n"
        "  --stats          per-plug-in statistics and the last failed loads\n"
        "Without them: whether the service lock is free, then each loaded plug-in with the\n"
        "parameters last set on it. Other arguments are passed over.\n";

/* Where no collection could be made. On a device the platform library cannot read the
 * process's memory while SELinux forbids it; the workstation's stand-in asks LeakSanitizer,
 * which only a sanitizer build has. */
#if defined(__ANDROID__)
const char kNoUnreachableMemory[] =
        "\n== Unable to dump unreachable memory. Try disabling SELinux enforcement. ==\n";
#else
const char kNoUnreachableMemory[] =
        "\n== Unable to dump unreachable memory. On the workstation LeakSanitizer collects it: "
        "use a build with -DIMAGEEFFECT_SANITIZE=address, without detect_leaks=0 in "
        "ASAN_OPTIONS or LSAN_OPTIONS. ==\n";
#endif

bool asksForUsage(const Vector<String16>& args) {
    static const String16 kShort("-h");
    static const String16 kLong("--help");
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kShort || args[i] == kLong) return true;
    }
    return false;
}

/* "libplugin_" + name + ".so" must still be a file name. */
constexpr size_t kMaxPluginNameLength = NAME_MAX - (sizeof("libplugin_") - 1) - (sizeof(".so") - 1);
/* How much of a refused name a log line or the failed-load list keeps. */
constexpr int kShownNameLength = 64;

/* The name becomes part of the file name that dlopen opens: anything that could make it name
 * another file, or no file at all, is refused before any module code can run. */
bool isSafePluginName(const String8& name) {
    if (name.length() == 0 || name.length() > kMaxPluginNameLength) return false;
    const char* bytes = name.c_str();
    for (size_t i = 0; i < name.length(); ++i) {
        if (bytes[i] == '/' || bytes[i] == '\0') return false;
    }
    return true;
}

/* The file the loader's search finds the plug-in by. */
String8 pluginFileName(const String8& name) {
    String8 path("libplugin_");
    path.append(name);
    path.append(".so");
    return path;
}

/* atoi's reading (leading blanks, a sign, digits up to the first other character, 0 without
 * digits), but a number beyond the int range gives the nearest int instead of wrapping. */
int parseLogLevel(const String16& text) {
    const long long value = strtoll(String8(text).c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

/* IMAGEEFFECT_DEATH_SCOPE, read once when the service is made. */
DeathScope deathScopeFromEnvironment() {
    const char* text = getenv("IMAGEEFFECT_DEATH_SCOPE");
    return text != nullptr && strcmp(text, "app") == 0 ? DeathScope::OwnPlugins
                                                       : DeathScope::EveryPlugin;
}

/* Unloads every plug-in that app loaded. */
void unloadPluginsOfApp_l(EffectChain& chain, const wp<IBinder>& app)
        REQUIRES(chain.serviceLock()) {
    Vector<String8> names;
    const EffectChain::Registry& clients = chain.clients_l();
    for (size_t i = 0; i < clients.size(); ++i) {
        if (IInterface::asBinder(clients.valueAt(i)->remote()).get() == app.unsafe_get()) {
            names.push(clients.keyAt(i));
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        sp<ImageEffectClient> client = chain.clients_l().valueFor(names[i]);
        client->unloadPlugin();
        chain.remove_l(names[i]);
    }
}

/* The caller of the binder call this thread serves; this process's own pid outside one. */
pid_t callingPid() {
    return IPCThreadState::self()->getCallingPid();
}

/* Drops the first record of the named plug-in's call: the lock holder's line names it. */
void forgetOneRecordedCall(std::vector<ModuleCallWatch::CallInProgress>* recorded,
                           const String8& plugin, ModuleCall call) {
    for (auto it = recorded->begin(); it != recorded->end(); ++it) {
        if (it->call == call && plugin == it->plugin) {
            recorded->erase(it);
            return;
        }
    }
}

/* The dump's line for a recorded call: how long it has lasted as far as the record, the watch
 * thread or the probe's start can tell. */
String8 stuckCallLine(const ModuleCallWatch::CallInProgress& call, int64_t nowNs,
                      int64_t probeStartNs,
                      const std::vector<ModuleCallWatch::CallInProgress>& callsAtProbeStart) {
    bool exact = false;
    int64_t age = call.ageNs(nowNs, &exact);
    if (!exact) {
        for (const ModuleCallWatch::CallInProgress& earlier : callsAtProbeStart) {
            if (earlier.sameCall(call)) age = std::max(age, nowNs - probeStartNs);
        }
    }
    String8 duration;
    if (exact) {
        duration = String8::format("for %.1f s", age / 1e9);
    } else if (age > 0) {
        duration = String8::format("for at least %.1f s", age / 1e9);
    } else {
        duration = String8::format("for less than %.1f s", (nowNs - probeStartNs) / 1e9);
    }
    return String8::format("   plug-in %s is inside %s %s\n", call.plugin,
                           moduleCallName(call.call), duration.c_str());
}

}  // namespace

ImageEffectService::ImageEffectService()
    : mChain(new EffectChain(wp<ChainOwner>(this))), mDeathScope(deathScopeFromEnvironment()) {
    IE_TRACE(">>>ImageEffectService create!");
#if !defined(__ANDROID__)
    const char* isolate = getenv("IMAGEEFFECT_ISOLATE");
    if (isolate != nullptr) setIsolation(String8(isolate));
#endif
    mCameraCallback.playSound.store(nullptr, std::memory_order_relaxed);
    mCameraCallback.jpegEncoder.store(nullptr, std::memory_order_relaxed);
    // An unset slot must never reach a callback, also before the first load clears them.
    for (auto& slot : mCameraClients) slot.store(nullptr, std::memory_order_relaxed);
}

ImageEffectService::~ImageEffectService() {
    // Empty in practice: the service lives as long as the process.
    EffectMutex::Autolock lock(mChain->serviceLock());
    mChain->takeAll_l().clear();
}

void ImageEffectService::onFirstRef() {
    BnImageEffectService::onFirstRef();
    gImageEffectService.store(this, std::memory_order_release);
}

ImageEffectService* ImageEffectService::getGlobalImageEffectService(
        void* cameraClient, QZ_CameraClient_Callback callback, int index) {
    ImageEffectService* service = gImageEffectService.load(std::memory_order_acquire);
    if (index < 0 || index >= kCameraClientSlots || service == nullptr) return service;
    // Release: a module thread that reads a handle or a callback and calls through it sees
    // whatever the camera client set up before attaching.
    service->mCameraClients[index].store(cameraClient, std::memory_order_release);
    service->mCameraCallback.jpegEncoder.store(callback.jpegEncoder, std::memory_order_release);
    service->mCameraCallback.playSound.store(callback.playSound, std::memory_order_release);
    return service;
}

// ---------------------------------------------------------------------------------------
// Loads and unloads, under the chain's service lock.

sp<IImageEffect> ImageEffectService::load_ImageEffect_Plugin(
        const sp<IImageEffectClient>& remoteClient, String8 name) {
    IE_TRACE("load_ImageEffect_Plugin E (plugname %s)", name.c_str());
    if (!isSafePluginName(name)) {
        // A name can be as long as the caller likes: show only its start.
        IE_PEER_ERROR(callingPid(), "bad plug-in name",
                      "refusing to load plugin \"%.*s\"%s: a name must be non-empty, at most "
                      "%zu bytes, without '/' or NUL",
                      kShownNameLength, name.c_str(),
                      name.length() > static_cast<size_t>(kShownNameLength) ? "..." : "",
                      kMaxPluginNameLength);
        recordLoadFailure(String8(name.c_str(), std::min(name.length(),
                                                          static_cast<size_t>(kShownNameLength))),
                          String8::format("refused: name empty, longer than %zu bytes, or "
                                          "with '/' or NUL",
                                          kMaxPluginNameLength));
        return nullptr;
    }
    if (remoteClient == nullptr) {
        IE_PEER_ERROR(callingPid(), "no client",
                      "refusing to load plugin %s: no client to receive its events", name.c_str());
        recordLoadFailure(name, String8("refused: no client"));
        return nullptr;
    }

    EffectMutex::Autolock lock(mChain->serviceLock());
    String8 error;
    sp<ImageEffectClient> client = mChain->load_l(remoteClient, name, pluginFileName(name),
                                                  &error);
    if (client == nullptr) {
        IE_PEER_ERROR(callingPid(), "failed load", ">>>>>>>>loading plugin interface is failed");
        recordLoadFailure(name, error);
        return nullptr;
    }

    client->setAppPid(callingPid());
    // A replaced object may unload its module here, outside mEffectLock, so that a JPEG
    // request from its UnInit finds the registry whole.
    sp<ImageEffectClient> replaced = mChain->add_l(name, client);
    if (replaced != nullptr) {
        const IPCThreadState* ipc = IPCThreadState::self();
        tellUnloaded_l(replaced, IEPLUGIN_UNLOADED_REPLACED, ipc->getCallingPid(),
                       String8::format("plug-in %s replaced by a load from pid %d (uid %d)",
                                       name.c_str(), static_cast<int>(ipc->getCallingPid()),
                                       static_cast<int>(ipc->getCallingUid())));
        replaced.clear();
    }

    for (auto& slot : mCameraClients) slot.store(nullptr, std::memory_order_release);

    IE_ERROR("[zk] client(%s) linkToDeath", name.c_str());
    sp<IBinder> binder = IInterface::asBinder(client->remote());
    if (deathScope() == DeathScope::OwnPlugins) {
        // The replaced object's app may have had no other plug-in.
        withdrawUnusedDeathLinks();
        if (binder != nullptr && linkAppDeath(binder) == DEAD_OBJECT) {
            // The app died while this load was on its way, and its notice has been handled
            // already: no other notice will come for what it loaded.
            IE_ERROR("client(%s): its app died while it was loaded; unloading", name.c_str());
            unloadPluginsOfApp_l(*mChain, binder);
            return nullptr;
        }
    } else if (binder != nullptr) {
        binder->linkToDeath(this, nullptr, 0);
    }
    return client;
}

void ImageEffectService::unload_ImageEffect_Plugin(String8 name) {
    unloadByName(name);
}

status_t ImageEffectService::unloadByName(const String8& name) {
    IE_TRACE("unload_ImageEffect_Plugin E (plugname %s)", name.c_str());
    EffectMutex::Autolock lock(mChain->serviceLock());
    IE_TRACE("unload_ImageEffect_Plugin lock");
    const ssize_t index = mChain->clients_l().indexOfKey(name);
    if (index < 0) return NAME_NOT_FOUND;
    sp<ImageEffectClient> client = mChain->clients_l().valueAt(index);
    if (client != nullptr) client->unloadPlugin();
    IE_TRACE("unload_ImageEffect_Plugin remove begin");
    mChain->remove_l(name);
    IE_TRACE("unload_ImageEffect_Plugin remove end");
    if (deathScope() == DeathScope::OwnPlugins) withdrawUnusedDeathLinks();
    const IPCThreadState* ipc = IPCThreadState::self();
    tellUnloaded_l(client, IEPLUGIN_UNLOADED_BY_NAME, ipc->getCallingPid(),
                   String8::format("plug-in %s unloaded by pid %d (uid %d)", name.c_str(),
                                   static_cast<int>(ipc->getCallingPid()),
                                   static_cast<int>(ipc->getCallingUid())));
    // The last reference, if it is ours, goes here: under the service lock, not mEffectLock.
    client.clear();
    return NO_ERROR;
}

void ImageEffectService::tellUnloaded_l(const sp<ImageEffectClient>& client, int32_t reason,
                                        pid_t byPid, const String8& text) {
    if (client == nullptr || !mUnloadNotices.load(std::memory_order_relaxed)) return;
    // The app's own call is no news to it, and its notice would cost a one-way call and its
    // acknowledgement on every unload an app makes.
    if (byPid != 0 && byPid == client->appPid()) return;
    const sp<IImageEffectClient> app = client->remote();
    if (app != nullptr) app->onNotify(IEPLUGIN_MSG_PLUGIN_UNLOADED, text, reason, byPid);
}

void ImageEffectService::set_ImageEffect_Mode(String8 /*name*/) {}

status_t ImageEffectService::reloadPlugin(const String8& name, String8* error) {
    status_t status;
    {
        EffectMutex::Autolock lock(mChain->serviceLock());
        status = mChain->reload_l(name, pluginFileName(name), error);
    }
    if (status == UNKNOWN_ERROR) {
        IE_ERROR("reload of plugin %s failed: %s", name.c_str(), error->c_str());
        recordLoadFailure(name, String8::format("reload: %s", error->c_str()));
    }
    return status;
}

void ImageEffectService::unloadAllPlugin() {
    unloadEvery(nullptr);
}

void ImageEffectService::unloadEvery(const char* why) {
    EffectMutex::Autolock lock(mChain->serviceLock());
    IE_TRACE("unloadAllPlugin size %d", static_cast<int>(mChain->clients_l().size()));
    EffectChain::Registry unloaded = mChain->unloadAll_l();
    for (size_t i = 0; why != nullptr && i < unloaded.size(); ++i) {
        tellUnloaded_l(unloaded.valueAt(i), IEPLUGIN_UNLOADED_EVERY, 0,
                       String8::format("plug-in %s unloaded: %s", unloaded.keyAt(i).c_str(),
                                       why));
    }
    // The references go here, under the service lock.
    unloaded.clear();
    withdrawUnusedDeathLinks();
}

void ImageEffectService::binderDied(const wp<IBinder>& who) {
    mDeathNotices.fetch_add(1, std::memory_order_relaxed);
    IE_ERROR("[zk] java clients' binder died");
    if (deathScope() == DeathScope::OwnPlugins) {
        unloadPluginsOf(who);
    } else {
        unloadEvery("an app died, and the service unloads every plug-in when one does");
    }
}

// ---------------------------------------------------------------------------------------
// Death registrations per app (DeathScope::OwnPlugins).

#if !defined(__ANDROID__)
// Isolation needs the host's socket transport between processes; a device build has none.
void ImageEffectService::setIsolation(const String8& names) {
    setIsolation(names, WorkerDeadlines());
}

void ImageEffectService::setIsolation(const String8& names, const WorkerDeadlines& deadlines) {
    mChain->setBackendFactory(
            isolatingBackendFactory(IsolationPolicy::parse(names.c_str()), deadlines));
}
#endif

void ImageEffectService::setDeathScope(DeathScope scope) {
    mDeathScope.store(scope, std::memory_order_relaxed);
}

size_t ImageEffectService::appDeathLinks() const {
    EffectMutex::Autolock guard(mDeathLinksLock);
    return mDeathLinks.size();
}

status_t ImageEffectService::linkAppDeath(const sp<IBinder>& app) {
    EffectMutex::Autolock guard(mDeathLinksLock);
    for (size_t i = 0; i < mDeathLinks.size(); ++i) {
        if (mDeathLinks[i] == app) return NO_ERROR;
    }
    const status_t status = app->linkToDeath(this, nullptr, 0);
    if (status == NO_ERROR) mDeathLinks.push(app);
    return status;
}

void ImageEffectService::withdrawUnusedDeathLinks() {
    // Called with the chain's service lock held: the registry stays as it is meanwhile.
    const Vector<sp<ImageEffectClient>> loaded = mChain->snapshotClients(nullptr);
    EffectMutex::Autolock guard(mDeathLinksLock);
    for (size_t i = mDeathLinks.size(); i-- > 0;) {
        bool used = false;
        for (size_t n = 0; n < loaded.size() && !used; ++n) {
            used = IInterface::asBinder(loaded[n]->remote()) == mDeathLinks[i];
        }
        if (used) continue;
        mDeathLinks[i]->unlinkToDeath(this, nullptr, 0);
        mDeathLinks.removeAt(i);
    }
}

void ImageEffectService::unloadPluginsOf(const wp<IBinder>& app) {
    EffectMutex::Autolock lock(mChain->serviceLock());
    unloadPluginsOfApp_l(*mChain, app);
    // A dead binder's registration is gone with it; its entry goes now.
    withdrawUnusedDeathLinks();
}

sp<ImageEffectClient> ImageEffectService::getRemotePlugin(const wp<IBinder>& who) {
    EffectMutex::Autolock lock(mChain->serviceLock());
    const EffectChain::Registry& clients = mChain->clients_l();
    for (size_t i = 0; i < clients.size(); ++i) {
        sp<ImageEffectClient> client = clients.valueAt(i);
        if (client == nullptr) continue;
        if (IInterface::asBinder(client->remote()).get() == who.unsafe_get()) return client;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Packets and plug-in requests.

int ImageEffectService::processDataFromCameraClient(QZ_Media_Plugin_Packet* packet) {
    return mChain->processDataFromCameraClient(packet);
}

void ImageEffectService::doOtherEffect(QZ_Media_Plugin_Packet* packet, void* requester) {
    mChain->doOtherEffect(packet, static_cast<ImageEffectClient*>(requester));
}

void ImageEffectService::doJpegEncoder(QZ_Media_Plugin_Packet* packet, void* requester) {
    mChain->jpegRequested(packet, static_cast<ImageEffectClient*>(requester));
}

bool ImageEffectService::hasJpegEncoder() {
    return mCameraCallback.jpegEncoder.load(std::memory_order_acquire) != nullptr;
}

void ImageEffectService::encodeJpeg(QZ_Media_Plugin_Packet* packet) {
    const int32_t index = packet->clientIndex;
    if (index < 0 || index >= kCameraClientSlots) return;
    void* cameraClient = mCameraClients[index].load(std::memory_order_acquire);
    if (cameraClient == nullptr) return;
    auto jpegEncoder = mCameraCallback.jpegEncoder.load(std::memory_order_acquire);
    if (jpegEncoder != nullptr) jpegEncoder(packet, cameraClient);
}

void ImageEffectService::pluginLost(const String8& name, const String8& why) {
    recordLoadFailure(name, why);
    if (deathScope() != DeathScope::OwnPlugins) return;
    EffectMutex::Autolock lock(mChain->serviceLock());
    withdrawUnusedDeathLinks();
}

void ImageEffectService::doPlaySound() {
    auto playSound = mCameraCallback.playSound.load(std::memory_order_acquire);
    if (playSound == nullptr) return;
    void* cameraClient = mCameraClients[0].load(std::memory_order_acquire);
    if (cameraClient == nullptr) cameraClient = mCameraClients[1].load(std::memory_order_acquire);
    playSound(cameraClient);
}

// ---------------------------------------------------------------------------------------
// Binder entry.

status_t ImageEffectService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags) {
    // Every service call from another process needs the camera permission: unloading by
    // name is as much the camera's business as loading.
    const bool serviceCall = code >= LOAD_IMAGEEFFECT_PLUGIN && code <= SET_IMAGEEFFECT_MODE;
    if (serviceCall) {
        IPCThreadState* ipc = IPCThreadState::self();
        const pid_t pid = ipc->getCallingPid();
        if (pid != getpid() && !checkCallingPermission(String16(kCameraPermission))) {
            IE_PEER_ERROR(pid, "camera denial",
                          "Permission Denial: can't use the camera pid=%d, uid=%d", pid,
                          static_cast<int>(ipc->getCallingUid()));
            return PERMISSION_DENIED;
        }
    }
    if (code == UNLOAD_IMAGEEFFECT_PLUGIN) return onUnloadTransact(data, reply);
    return BnImageEffectService::onTransact(code, data, reply, flags);
}

status_t ImageEffectService::onUnloadTransact(const Parcel& data, Parcel* reply) {
    CHECK_INTERFACE(IImageEffectService, data, reply);
    String8 name;
    const status_t read = data.readString8(&name);
    if (read != NO_ERROR) return read;
    const status_t unloaded = unloadByName(name);
    return reply != nullptr ? reply->writeInt32(unloaded) : NO_ERROR;
}

// ---------------------------------------------------------------------------------------
// Dump.

bool ImageEffectService::probeServiceLock(Vector<sp<ImageEffectClient>>* clients) {
    for (int attempt = 0; attempt < kProbeTries; ++attempt) {
        if (mChain->serviceLock().tryLock()) {
            *clients = EffectChain::snapshotOf(mChain->clients_l(), nullptr);
            mChain->serviceLock().unlock();
            return true;
        }
        usleep(kProbeSleepUs);
    }
    // Never held for long, so the listing can still be read safely.
    *clients = mChain->snapshotClients(nullptr);
    return false;
}

void ImageEffectService::dumpArguments(int fd, const Vector<String16>& args,
                                       const Vector<sp<ImageEffectClient>>& clients) {
    static const String16 kVerbose("-v");
    static const String16 kUnreachable("--unreachable");
    static const String16 kStatistics("--stats");
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kVerbose) {
            if (i + 1 >= args.size()) continue;
            const int level = parseLogLevel(args[i + 1]);
            writeToDump(fd, String8::format("\nSetting log level to %d.\n", level));
            __atomic_store_n(&gLogLevel, level, __ATOMIC_RELEASE);
        } else if (args[i] == kUnreachable) {
            dumpUnreachableMemory(fd);
        } else if (args[i] == kStatistics) {
            dumpStatistics(fd, clients);
            dumpLoadFailures(fd);
        }
    }
}

void ImageEffectService::dumpUnreachableMemory(int fd) {
    UnreachableMemoryInfo info;
    if (GetUnreachableMemory(info, kUnreachableLimit)) {
        writeToDump(fd, String8("\n== Dumping unreachable memory: ==\n"));
        const std::string report = info.ToString(true);
        writeToDump(fd, report.data(), report.size());
    } else {
        writeToDump(fd, String8(kNoUnreachableMemory));
    }
}

status_t ImageEffectService::dump(int fd, const Vector<String16>& args) {
    // Every write of the dump, the refusal's too, shares one bounded wait for the reader.
    DumpOutput output(fd);
    if (!checkCallingPermission(String16(kDumpPermission))) {
        IPCThreadState* ipc = IPCThreadState::self();
        writeToDump(fd, String8::format("Permission Denial: can't dump ImageEffectService from "
                                        "pid=%d, uid=%d\n",
                                        ipc->getCallingPid(),
                                        static_cast<int>(ipc->getCallingUid())));
    } else {
        dumpPermitted(fd, args);
    }
    if (output.timedOut()) {
        IPCThreadState* ipc = IPCThreadState::self();
        IE_PEER_ERROR(ipc->getCallingPid(), "dump not read",
                      "dump for pid=%d, uid=%d: its reader took nothing for %d ms; %zu bytes "
                      "dropped",
                      ipc->getCallingPid(), static_cast<int>(ipc->getCallingUid()),
                      static_cast<int>(kDumpWaitBudgetNs / 1000000), output.dropped());
    }
    return 0;
}

void ImageEffectService::dumpPermitted(int fd, const Vector<String16>& args) {
    // Before the probe: the usage needs no lock, and a stuck service still answers it at once.
    if (asksForUsage(args)) {
        writeToDump(fd, String8(kDumpUsage));
        return;
    }
    // How far every plug-in has got, to tell later which call never returned.
    const int64_t probeStartNs = monotonicNowNs();
    Vector<sp<ImageEffectClient>> before = mChain->snapshotClients(nullptr);
    Vector<uint64_t> framesAtProbeStart;
    for (size_t i = 0; i < before.size(); ++i) {
        framesAtProbeStart.push(before[i]->statistics().framesHanded());
    }

    const std::vector<ModuleCallWatch::CallInProgress> callsAtProbeStart =
            ModuleCallWatch::callsInProgress();

    Vector<sp<ImageEffectClient>> clients;
    if (!probeServiceLock(&clients)) {
        writeToDump(fd, String8("!! ImageEffectService may be deadlocked !!\n"));
        dumpStuckCalls(fd, before, framesAtProbeStart, probeStartNs, callsAtProbeStart);
    } else {
        dumpCallsPastHangBound(fd);
    }
    for (size_t i = 0; i < clients.size(); ++i) clients[i]->dumpClient(fd, args);
    writeToDump(fd, String8("\n"));
    dumpArguments(fd, args, clients);
}

// ---------------------------------------------------------------------------------------
// Statistics, failed loads and stuck calls.

void ImageEffectService::recordLoadFailure(const String8& name, const String8& reason) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    EffectMutex::Autolock guard(mFailuresLock);
    LoadFailure& slot = mLoadFailures[mLoadFailureCount % kLoadFailuresKept];
    slot.realtimeNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    slot.name = name;
    slot.reason = reason;
    ++mLoadFailureCount;
}

void ImageEffectService::dumpStatistics(int fd, const Vector<sp<ImageEffectClient>>& clients) {
    writeToDump(fd, String8("\n== Plug-in statistics ==\n"));
    // One format for the header and the rows, so the columns stay under their names.
    writeToDump(fd, String8::format("%-20s %10s %10s %8s %6s %6s %7s %6s %9s %9s %9s %9s\n",
                                    "plug-in", "offered", "processed", "stopped", "jpeg",
                                    "sound", "events", "timed", "mean(us)", "max(us)",
                                    "p50(us)", "p99(us)"));
    for (size_t i = 0; i < clients.size(); ++i) {
        const PluginStatistics::Snapshot s = clients[i]->statistics().snapshot();
        const double meanUs = s.timedFrames ? s.totalNs / 1000.0 / s.timedFrames : 0;
        writeToDump(fd, String8::format(
                "%-20s %10llu %10llu %8llu %6llu %6llu %7llu %6llu %9.1f %9.1f %9.1f %9.1f\n",
                clients[i]->getType().c_str(), (unsigned long long)s.offered,
                (unsigned long long)s.processed, (unsigned long long)s.stopped,
                (unsigned long long)s.jpegRequests, (unsigned long long)s.soundRequests,
                (unsigned long long)s.eventsRelayed, (unsigned long long)s.timedFrames, meanUs,
                s.maxNs / 1000.0, s.percentileEstimateUs(0.5), s.percentileEstimateUs(0.99)));
    }
    writeToDump(fd, String8::format("(times: ProcessFrame, timed on each plug-in's first frame "
                                    "and in about one packet walk in %u; p50 and p99 placed "
                                    "within power-of-two buckets)\n",
                                    PluginStatistics::kSampleEvery));
    writeToDump(fd, String8("(offered: every packet handed to the plug-in, which is each "
                            "camera frame and again each still that a JPEG request sends "
                            "through the plug-ins, so it can exceed the frames sent)\n"));
}

Vector<ImageEffectService::LoadFailure> ImageEffectService::recentLoadFailures(size_t* total) {
    Vector<LoadFailure> kept;
    EffectMutex::Autolock guard(mFailuresLock);
    *total = mLoadFailureCount;
    const size_t count = *total < kLoadFailuresKept ? *total : kLoadFailuresKept;
    for (size_t n = 0; n < count; ++n) {
        kept.push(mLoadFailures[(*total - count + n) % kLoadFailuresKept]);
    }
    return kept;
}

void ImageEffectService::dumpLoadFailures(int fd) {
    // Copied under the lock and written after it: a reader that does not drain the fd must
    // stall only this dump, not a failing load waiting for mFailuresLock under mServiceLock.
    size_t total = 0;
    const Vector<LoadFailure> kept = recentLoadFailures(&total);
    writeToDump(fd, String8::format("\n== Failed loads (last %zu of %zu) ==\n", kept.size(),
                                    total));
    for (size_t n = 0; n < kept.size(); ++n) {
        const LoadFailure& f = kept[n];
        const time_t seconds = static_cast<time_t>(f.realtimeNs / 1000000000);
        tm local;
        localtime_r(&seconds, &local);
        char when[32];
        strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
        writeToDump(fd, String8::format("%s.%03d  %-20s %s\n", when,
                                        static_cast<int>(f.realtimeNs / 1000000 % 1000),
                                        f.name.c_str(), f.reason.c_str()));
    }
}

void ImageEffectService::dumpStuckCalls(
        int fd, const Vector<sp<ImageEffectClient>>& clients,
        const Vector<uint64_t>& framesAtProbeStart, int64_t probeStartNs,
        const std::vector<ModuleCallWatch::CallInProgress>& callsAtProbeStart) {
    const int64_t now = monotonicNowNs();
    std::vector<ModuleCallWatch::CallInProgress> recorded = ModuleCallWatch::callsInProgress();
    for (size_t i = 0; i < clients.size(); ++i) {
        const ModuleCall call = clients[i]->currentModuleCall();
        if (call == ModuleCall::None) continue;
        const PluginStatistics& statistics = clients[i]->statistics();
        const int64_t since = clients[i]->currentCallSince();
        const double probeSeconds = (now - probeStartNs) / 1e9;
        String8 duration;
        if (since != 0) {
            duration = String8::format("for %.1f s", (now - since) / 1e9);
        } else if (statistics.framesHanded() == framesAtProbeStart[i]) {
            // An untimed ProcessFrame: still the one that was running when the probe began.
            duration = String8::format("for at least %.1f s", probeSeconds);
        } else {
            duration = String8::format("for less than %.1f s", probeSeconds);
        }
        writeToDump(fd, String8::format("   plug-in %s is inside %s %s\n",
                                        clients[i]->getType().c_str(), moduleCallName(call),
                                        duration.c_str()));
        forgetOneRecordedCall(&recorded, clients[i]->getType(), call);
    }
    // What no registered object's lock tells: a plug-in still loading (Open, Init), calls
    // made without the lock (getCapability, PostData), and a JPEG walk's calls.
    for (const ModuleCallWatch::CallInProgress& call : recorded) {
        writeToDump(fd, stuckCallLine(call, now, probeStartNs, callsAtProbeStart));
    }
}

void ImageEffectService::dumpCallsPastHangBound(int fd) {
    const int64_t boundNs = ModuleCallWatch::hangBoundMs() * 1000000;
    if (boundNs <= 0) return;
    const int64_t now = monotonicNowNs();
    bool headed = false;
    for (const ModuleCallWatch::CallInProgress& call : ModuleCallWatch::callsInProgress()) {
        bool exact = false;
        if (call.ageNs(now, &exact) < boundNs) continue;
        if (!headed) {
            writeToDump(fd, String8::format("!! plug-in calls running past %.1f s !!\n",
                                            boundNs / 1e9));
            headed = true;
        }
        writeToDump(fd, stuckCallLine(call, now, now, {}));
    }
}

}  // namespace android
