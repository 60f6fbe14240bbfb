/*
 * Plays an application and a dumpsys caller inside this one process, so the service meets callers
 * with other pids and uids. Each operation that calls the service opens a HostProcess::Scope
 * first, which makes the calls come from the modelled process. start() must succeed before a load,
 * since it finds the service the loads use; a loaded plug-in is then reached by its name. Events
 * come back on the app process's thread, and flushing that process waits for those already queued.
 */
#include "EffectApp.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include <binder/IServiceManager.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "PlugInParameters.h"

namespace android {
namespace camera {

const char kServiceName[] = "imageeffect";

namespace {

/* The app's identity: an app uid, and pids that are not the real process's, so the service
 * sees a caller from another process and checks its permission. */
constexpr uid_t kAppUid = 10061;
constexpr uid_t kShellUid = 2000;

// Steps aside when the real process happens to have the wanted pid: 20061 becomes 20062. The two
// pids asked for, 20061 and 20000, are far enough apart that this step cannot make them equal.
pid_t modelledPid(pid_t wanted) {
    return wanted == getpid() ? wanted + 1 : wanted;
}

const char kCameraPermission[] = "android.permission.CAMERA";
const char kDumpPermission[] = "android.permission.DUMP";

}  // namespace

/* One per loaded plug-in, so every event line names the plug-in that raised it. Lives in
 * the app process; its calls arrive one-way on that process's thread. */
class EffectApp::EventPrinter : public BnImageEffectClient {
public:
    EventPrinter(Console& console, std::shared_ptr<std::atomic<size_t>> events,
                 std::string plugin)
        : mConsole(console), mEvents(std::move(events)), mPlugin(std::move(plugin)) {}

    void onNotify(int32_t msgType, String8 text, int32_t ext1, int32_t ext2) override {
        ++*mEvents;
        mConsole.line("app: event %d from %s: \"%s\" (ext1=%d, ext2=%d)", msgType,
                      mPlugin.c_str(), text.c_str(), ext1, ext2);
    }

    void onData(int32_t msgType, const sp<IMemory>& data, int32_t ext1, int32_t ext2) override {
        ++*mEvents;
        // A null memory prints as 0 bytes and still counts as an event.
        mConsole.line("app: data %d from %s: %zu bytes (ext1=%d, ext2=%d)", msgType,
                      mPlugin.c_str(), data != nullptr ? data->size() : size_t(0), ext1, ext2);
    }

private:
    // Held by reference, so the console has to outlive each printer, also one the service still
    // holds after the app is gone.
    Console& mConsole;
    /* Shared with the app, which may go before the service drops this object. */
    const std::shared_ptr<std::atomic<size_t>> mEvents;
    const std::string mPlugin;
};

EffectApp::EffectApp(Console& console)
    : mConsole(console), mEvents(std::make_shared<std::atomic<size_t>>(0)) {}

EffectApp::~EffectApp() {
    // mProcess is null when start() was never called; nothing can have been loaded then.
    if (mProcess == nullptr) return;
    // The app's objects go while the app process still runs them.
    HostProcess::Scope scope(mProcess);
    mLoaded.clear();
    mService.clear();
}

bool EffectApp::start(std::string* error) {
    mProcess = HostProcess::create(modelledPid(20061), kAppUid, "com.example.effectcamera");
    HostPermissions::grant(kAppUid, String16(kCameraPermission));
    HostProcess::Scope scope(mProcess);
    sp<IBinder> binder = defaultServiceManager()->getService(String16(kServiceName));
    mService = interface_cast<IImageEffectService>(binder);
    if (mService == nullptr) {
        *error = std::string("the app finds no service named '") + kServiceName + "'";
        return false;
    }
    return true;
}

pid_t EffectApp::pid() const {
    return mProcess->pid();
}

uid_t EffectApp::uid() const {
    return mProcess->uid();
}

bool EffectApp::load(const std::string& name) {
    HostProcess::Scope scope(mProcess);
    Loaded loaded;
    loaded.name = name;
    loaded.client = new EventPrinter(mConsole, mEvents, name);
    loaded.effect = mService->load_ImageEffect_Plugin(loaded.client, String8(name.c_str()));
    // A refused load leaves mLoaded as it was; the local entry lets go of its client on return.
    if (loaded.effect == nullptr) {
        return false;
    }
    mLoaded.push_back(std::move(loaded));
    return true;
}

void EffectApp::setParameters(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& parameters) {
    Loaded* loaded = find(name);
    // A name that is not loaded is passed over without an error, here and in parameters(), which
    // then returns an empty string.
    if (loaded == nullptr) return;
    PlugInParameters set;
    for (const auto& entry : parameters) {
        set.set(entry.first.c_str(), entry.second.c_str());
    }
    HostProcess::Scope scope(mProcess);
    loaded->effect->setParameters(set.flatten());
}

std::string EffectApp::parameters(const std::string& name) {
    Loaded* loaded = find(name);
    if (loaded == nullptr) return std::string();
    HostProcess::Scope scope(mProcess);
    return loaded->effect->getParameters().c_str();
}

void EffectApp::flushEvents() {
    mProcess->flush();
}

size_t EffectApp::events() const {
    return mEvents->load();
}

void EffectApp::unloadAll() {
    HostProcess::Scope scope(mProcess);
    for (const Loaded& loaded : mLoaded) {
        mService->unload_ImageEffect_Plugin(String8(loaded.name.c_str()));
    }
    // Waits so that events queued by the unloads are printed and counted before this returns. The
    // entries stay in mLoaded.
    mProcess->flush();
}

EffectApp::Loaded* EffectApp::find(const std::string& name) {
    for (Loaded& loaded : mLoaded) {
        // The first match wins: of two entries loaded under one name, the earlier is found.
        if (loaded.name == name) return &loaded;
    }
    return nullptr;
}

bool printServiceDump(Console& console, const std::vector<std::string>& args,
                      std::string* error) {
    sp<HostProcess> shell = HostProcess::create(modelledPid(20000), kShellUid, "dumpsys");
    HostPermissions::grant(kShellUid, String16(kDumpPermission));
    HostProcess::Scope scope(shell);
    sp<IBinder> service = defaultServiceManager()->checkService(String16(kServiceName));
    if (service == nullptr) {
        *error = std::string("dumpsys finds no service named '") + kServiceName + "'";
        return false;
    }
    Vector<String16> dumpArgs;
    for (const std::string& arg : args) {
        dumpArgs.add(String16(arg.c_str()));
    }
    // The dump writes to the descriptor itself, so text still buffered in stdout would otherwise
    // come out after it.
    console.flush();
    status_t status = service->dump(STDOUT_FILENO, dumpArgs);
    if (status != NO_ERROR) {
        *error = "the dump request failed with status " + std::to_string(status);
        return false;
    }
    return true;
}

}  // namespace camera
}  // namespace android
