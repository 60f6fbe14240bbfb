/*
 * Runs an effect service and an app-side client of it inside one checking process, loads a module
 * through them, and puts recorders between the module and the service's own callbacks. The order
 * is start(), load(), then pushes and parameter calls, then unload(). Each callback goes through
 * file-level state set by start(): the recorder counts it, notes broken rules in the log and
 * passes it on, unless the log is closed, when it is kept as a late call. Calls made for the app
 * run under a HostProcess::Scope of mApp, while push() and capability() go straight to the service
 * side.
 */
#include "CheckHost.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <android-base/file.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "IEPlugInFrame.h"
#include "ImageEffectCameraClient.h"
#include "ImageEffectClient.h"
#include "ImageEffectService.h"
#include "ModuleCallWatch.h"

namespace android {
namespace check {

namespace {

const char kServiceName[] = "imageeffect";
constexpr uid_t kAppUid = 10077;
/* The longest text the recorder looks for a NUL in. */
constexpr size_t kMaxEventText = 64 * 1024;

// The recorders use this without a null check, so start() sets it before it installs them.
CallbackLog* gLog = nullptr;
// The callbacks as they stood before start() replaced them. The copy must be taken first, or the
// recorders would forward to themselves without end.
PlugInCallback gServiceCallback{};
std::atomic<JpegProbe> gJpegProbe{nullptr};
// One flag per thread: a callback on a thread of the module's own sees false even while another
// thread is inside push().
thread_local bool tInsidePush = false;

std::string format(const char* fmt, unsigned value) {
    char text[160];
    snprintf(text, sizeof(text), fmt, value);
    return text;
}

/* The length of the NUL-terminated text at p, or -1 when no NUL is readable within bounds. */
long textLength(const char* p) {
    size_t at = 0;
    while (at < kMaxEventText) {
        const size_t page = 4096 - (reinterpret_cast<uintptr_t>(p + at) % 4096);
        if (!readable(p + at, page)) return -1;
        const void* nul = memchr(p + at, '\0', page);
        if (nul != nullptr) return static_cast<const char*>(nul) - p;
        at += page;
    }
    return -1;
}

// Notes problems only; the caller still forwards the request. Each check returns early because the
// next one needs it: the packet is dereferenced only once its whole size has proved readable.
void checkJpegPacket(CallbackLog* log, const void* data) {
    if (data == nullptr) {
        log->note("code 102 (JPEG request) with no packet: pass the QZ_Media_Plugin_Packet to "
                  "encode");
        return;
    }
    if (!readable(data, sizeof(QZ_Media_Plugin_Packet))) {
        log->note("code 102 (JPEG request) with a packet that cannot be read");
        return;
    }
    const auto* packet = static_cast<const QZ_Media_Plugin_Packet*>(data);
    // A negative index is printed through an unsigned cast, so -1 shows up in the note as
    // 4294967295.
    if (packet->clientIndex < 0 || packet->clientIndex > 7) {
        log->note(format("code 102 (JPEG request) with clientIndex %u: it must name a camera "
                         "client slot, 0 to 7 (copy it from the packet you were given)",
                         static_cast<unsigned>(packet->clientIndex)));
    }
}

void checkEventText(CallbackLog* log, unsigned msgType, const void* data) {
    if (data == nullptr) {
        log->note(format("code %u with a null text: every code but 102 and 104 carries a "
                         "NUL-terminated text",
                         msgType));
    } else if (textLength(static_cast<const char*>(data)) < 0) {
        log->note(format("code %u with a text that has no NUL within 64 KiB of readable memory",
                         msgType));
    }
}

void recordNotify(unsigned int msgType, void* data, unsigned int ext1, unsigned int ext2,
                  void* cookie) {
    CallbackLog* log = gLog;
    // After unload() a call is recorded by name and dropped here, so it touches neither the
    // counters nor the service.
    if (log->closed.load()) {
        log->noteLate(format("notifyCallback(code %u)", msgType));
        return;
    }
    switch (msgType) {
        case IEPLUGIN_MSG_JPEG_ENCODE: {
            checkJpegPacket(log, data);
            ++log->jpegRequests;
            JpegProbe probe = gJpegProbe.load();
            // The probe sees a request only when it arrives on the thread that is inside push()
            // and has a packet. Returning false swallows it: the service never gets it, though it
            // has already been checked and counted.
            if (data != nullptr && tInsidePush && probe != nullptr &&
                !probe(cookie, static_cast<QZ_Media_Plugin_Packet*>(data))) {
                return;
            }
            break;
        }
        case IEPLUGIN_MSG_PLAY_SOUND:
            ++log->sounds;
            break;
        default:
            ++log->events;
            checkEventText(log, msgType, data);
            break;
    }
    gServiceCallback.notifyCallback(msgType, data, ext1, ext2, cookie);
}

void recordData(unsigned int msgType, const sp<IMemory>& memory, unsigned int ext1,
                unsigned int ext2, void* cookie) {
    CallbackLog* log = gLog;
    // Same gate as in recordNotify: late data is logged, not forwarded.
    if (log->closed.load()) {
        log->noteLate(format("dataCallback(code %u)", msgType));
        return;
    }
    ++log->events;
    gServiceCallback.dataCallback(msgType, memory, ext1, ext2, cookie);
}

/* The app's listener: events are counted by the recorder already. */
class SilentClient : public BnImageEffectClient {
public:
    void onNotify(int32_t, String8, int32_t, int32_t) override {}
    void onData(int32_t, const sp<IMemory>&, int32_t, int32_t) override {}
};

/* The camera client: a JPEG request's packet and planes must be readable while it runs. */
void cameraJpeg(QZ_Media_Plugin_Packet* packet, void* cameraClient) {
    CallbackLog* log = static_cast<CallbackLog*>(cameraClient);
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame) || !IEPlugInFrame_IsUsable(&frame)) return;
    for (int i = 0; i < IEPlugInFrame_PlaneCount(frame.format); ++i) {
        // The stride is widened before the multiplication so that the product is computed in
        // size_t. A stride of 640 with 480 rows asks for 307200 readable bytes.
        const size_t bytes = size_t(frame.stride[i]) * IEPlugInFrame_PlaneRows(&frame, i);
        if (!readable(frame.plane[i], bytes)) {
            log->note("a JPEG request's packet points at planes that cannot be read while the "
                      "camera encodes them: keep the still alive until the callback returns");
            return;
        }
    }
}

void cameraSound(void*) {}

}  // namespace

void CallbackLog::note(const std::string& problem) {
    EffectMutex::Autolock lock(mLock);
    // Keeps the first 16 problems and drops later ones, so a module that repeats a mistake on
    // every frame can't grow the list without bound.
    if (mProblems.size() < 16) mProblems.push_back(problem);
}

std::vector<std::string> CallbackLog::problems() const {
    EffectMutex::Autolock lock(mLock);
    return mProblems;
}

void CallbackLog::noteLate(const std::string& call) {
    EffectMutex::Autolock lock(mLock);
    if (mLate.size() < 16) mLate.push_back(call);
}

std::vector<std::string> CallbackLog::lateCalls() const {
    EffectMutex::Autolock lock(mLock);
    return mLate;
}

CheckHost::CheckHost(std::string pluginName) : mName(std::move(pluginName)), mLog(new CallbackLog) {}

CheckHost::~CheckHost() {
    // start() can fail before it creates the app, and then there is nothing to release. Otherwise
    // the references are dropped under the app's scope, the one they were obtained in.
    if (mApp != nullptr) {
        HostProcess::Scope scope(mApp);
        mEffect.clear();
        mRetired.clear();
        mAppClient.clear();
        mAppService.clear();
    }
    // The log outlives the host: a module thread may still call back.
}

bool CheckHost::start(std::string* error) {
    gLog = mLog;
    // Save first, replace second; both must be done before load() brings in a module that could
    // call back.
    gServiceCallback = ImageEffectClient::mPlugInCallback;
    ImageEffectClient::mPlugInCallback.notifyCallback = recordNotify;
    ImageEffectClient::mPlugInCallback.dataCallback = recordData;

    // The host's own watch thread is running before the thread checks count what is there.
    ModuleCallWatch::start();
    mService = new ImageEffectService();
    if (defaultServiceManager()->addService(String16(kServiceName), mService) != NO_ERROR) {
        *error = "cannot publish the service";
        return false;
    }
    // The app's pid differs from the checker's own, and its uid is the one granted the camera
    // permission on the next line, before the app makes any call.
    mApp = HostProcess::create(getpid() + 1, kAppUid, "com.example.imageeffect.check");
    HostPermissions::grant(kAppUid, String16("android.permission.CAMERA"));
    HostProcess::Scope scope(mApp);
    mAppService = interface_cast<IImageEffectService>(
            defaultServiceManager()->getService(String16(kServiceName)));
    if (mAppService == nullptr) {
        *error = "the app finds no service";
        return false;
    }
    mAppClient = new SilentClient();
    // The app's one-way thread starts on its first event: start it now, so that it is not
    // counted as the module's.
    {
        // The app's listener as seen from the service's side, so the event below is sent by the
        // service and received by the app.
        sp<IImageEffectClient> fromService = interface_cast<IImageEffectClient>(
                HostProcess::self()->import(IInterface::asBinder(mAppClient)));
        HostProcess::Scope asService(HostProcess::self());
        fromService->onNotify(0, String8(""), 0, 0);
    }
    mApp->flush();
    return true;
}

bool CheckHost::load(std::string* error) {
    {
        HostProcess::Scope scope(mApp);
        mEffect = mAppService->load_ImageEffect_Plugin(mAppClient, String8(mName.c_str()));
    }
    if (mEffect == nullptr) {
        *error = "the service did not load it";
        return false;
    }
    // Opened only once the load has succeeded; on failure the log keeps the state it had.
    mLog->closed.store(false);
    mLoaded = true;
    // The checker holds the module too, so that a thread it left running after Close runs
    // on, and is seen calling back, instead of faulting in unmapped code.
    dlopen(("libplugin_" + mName + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // The service is asked for the plugin by the app listener's binder, imported into this process
    // as in start().
    mClient = mService->getRemotePlugin(HostProcess::self()->import(IInterface::asBinder(mAppClient)));
    QZ_CameraClient_Callback camera;
    camera.jpegEncoder = cameraJpeg;
    camera.playSound = cameraSound;
    // mLog is the cookie that cameraJpeg casts back to a CallbackLog, so the two must change
    // together.
    ImageEffectService::getGlobalImageEffectService(mLog, camera, 0);
    return true;
}

void CheckHost::unload() {
    {
        HostProcess::Scope scope(mApp);
        mAppService->unload_ImageEffect_Plugin(String8(mName.c_str()));
        // The objects stay: calls from other threads may still be on their way, and the
        // service turns them away once the unload began.
        mRetired.push_back(mEffect);
    }
    mLoaded = false;
    // Closed only after the service's unload has returned: callbacks made during the unload still
    // count as normal, and those after it as late.
    mLog->closed.store(true);
    mApp->flush();
}

// Runs on the caller's thread. The flag is up for exactly the length of the service call, which is
// what lets recordNotify tell a request made within the push from one made elsewhere.
int CheckHost::push(QZ_Media_Plugin_Packet* packet) {
    tInsidePush = true;
    const int result = mService->processDataFromCameraClient(packet);
    tInsidePush = false;
    return result;
}

void CheckHost::setParameters(const std::string& flattened) {
    HostProcess::Scope scope(mApp);
    // The size is passed along, so text with a NUL inside isn't cut short.
    if (mEffect != nullptr) mEffect->setParameters(String8(flattened.c_str(), flattened.size()));
}

std::string CheckHost::getParameters() {
    HostProcess::Scope scope(mApp);
    if (mEffect == nullptr) return std::string();
    const String8 text = mEffect->getParameters();
    return std::string(text.c_str(), text.size());
}

void CheckHost::postData(int what, bool withMemory) {
    HostProcess::Scope scope(mApp);
    if (mEffect == nullptr) return;
    // Stays null when withMemory is false, so the module is also exercised with an event that
    // carries no memory.
    sp<IMemory> memory;
    if (withMemory) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(4096, 0, "imageeffect-check");
        memory = new MemoryBase(heap, 0, 4096);
    }
    mEffect->postData(what, memory, 1, 2);
}

int CheckHost::capability() {
    // Without a client the result is 0, which a caller can't tell from a module that reports 0.
    return mClient != nullptr ? mClient->getCapability() : 0;
}

std::string CheckHost::loadedPath() const {
    const std::string file = "libplugin_" + mName + ".so";
    // RTLD_NOLOAD finds the library only if it is already loaded, so asking never loads it. The
    // dlclose below gives back just the reference taken here, after the path has been copied out
    // of the link map.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return std::string();
    struct link_map* map = nullptr;
    std::string path;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
    dlclose(handle);
    return path;
}

void CheckHost::setJpegProbe(JpegProbe probe) {
    // Holds for the whole process, not just this host; null turns probing off.
    gJpegProbe.store(probe);
}

bool CheckHost::insidePush() {
    return tInsidePush;
}

std::vector<std::string> processThreads() {
    std::vector<std::string> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return threads;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string name = entry->d_name;
        std::string text;
        // A thread may end between the listing and this read. It is then still listed, with an
        // empty name, as in "1234 ()".
        android::base::ReadFileToString("/proc/self/task/" + name + "/comm", &text);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        threads.push_back(name + " (" + text + ")");
    }
    closedir(dir);
    return threads;
}

// Lets the kernel do the copying: a bad address makes process_vm_readv fail instead of raising a
// fault in the checker. 10000 bytes go in steps of 4096, 4096 and 1808, and a short copy counts as
// unreadable. A size of 0 is true for any pointer, null included. The answer holds only for the
// moment of the call.
bool readable(const void* p, size_t n) {
    // Per thread, because callbacks on several threads may be checking memory at once.
    static thread_local char scratch[4096];
    const char* at = static_cast<const char*>(p);
    while (n > 0) {
        const size_t chunk = n < sizeof(scratch) ? n : sizeof(scratch);
        struct iovec local = {scratch, chunk};
        struct iovec remote = {const_cast<char*>(at), chunk};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(chunk)) {
            return false;
        }
        at += chunk;
        n -= chunk;
    }
    return true;
}

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic time suits measuring intervals, not dates. The seconds are widened first so that
    // the product can't overflow a 32-bit time_t.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace check
}  // namespace android
