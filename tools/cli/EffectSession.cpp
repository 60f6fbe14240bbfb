#include "EffectSession.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <binder/HostSocketTransport.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "EffectMutex.h"
#include "Fnv1a.h"
#include "IEPlugIn.h"
#include "IImageEffectClient.h"
#include "PlugInParameters.h"
#include "ServiceName.h"

namespace android {
namespace cli {

namespace {

const char kCameraPermission[] = "android.permission.CAMERA";

/* Larger files are not what a plug-in's shared memory is for. */
constexpr off_t kMaxPostBytes = 64 << 20;

/* How long the dump's output may go on arriving after the dump call returned: the service
 * has written everything by then, so this only bounds a daemon that kept the pipe open. */
constexpr int kDumpDrainMs = 5000;

/* Copies the dump's pipe to standard output until the writers close it, or it goes quiet
 * for kDumpDrainMs once the call is over; then tells whether the output began with the
 * service's permission denial. */
class DumpReader {
public:
    DumpReader(camera::Console& console, int readFd) : mConsole(console), mFd(readFd) {}

    void run(const std::atomic<bool>& callDone) {
        char buffer[4096];
        for (;;) {
            struct pollfd watch = {mFd, POLLIN, 0};
            const int ready = poll(&watch, 1, callDone.load() ? kDumpDrainMs : 100);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                if (callDone.load()) return;
                continue;
            }
            const ssize_t got = read(mFd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            if (mHead.size() < 32) mHead.append(buffer, size_t(got));
            mConsole.flush();
            fwrite(buffer, 1, size_t(got), stdout);
            fflush(stdout);
        }
    }

    bool denied() const { return mHead.rfind("Permission Denial", 0) == 0; }

private:
    camera::Console& mConsole;
    const int mFd;
    std::string mHead;
};

bool readWholeFile(const std::string& path, std::string* bytes, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) *error = path + ": not a regular file";
    if (ok && (st.st_size <= 0 || st.st_size > kMaxPostBytes)) {
        *error = path + ": " + std::to_string(st.st_size) + " bytes; 1 to " +
                 std::to_string(kMaxPostBytes) + " can be posted";
        ok = false;
    }
    if (ok) {
        bytes->resize(size_t(st.st_size));
        size_t done = 0;
        while (ok && done < bytes->size()) {
            const ssize_t got = read(fd, &(*bytes)[done], bytes->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                *error = path + ": " + (got < 0 ? strerror(errno) : "shorter than its size");
                ok = false;
            } else {
                done += size_t(got);
            }
        }
    }
    close(fd);
    return ok;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += char(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

/* Word that plug-ins of this process went under it, from binder threads to the session's
 * loop: an eventfd to wake it, and the lines to say. The descriptor goes with the last
 * reference, as DaemonWatch's does. */
class EffectSession::PluginWatch : public RefBase {
public:
    PluginWatch() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PluginWatch() override {
        if (mFd >= 0) close(mFd);
    }
    int fd() const { return mFd; }

    /* A plug-in that went, and the event printer of the instance that went. */
    struct Loss {
        std::string plugin;
        const void* printer;
        std::string why;
    };

    void tell(const std::string& plugin, const void* printer, const std::string& why) {
        {
            EffectMutex::Autolock guard(mLock);
            // A daemon that unloads the same names again and again cannot grow this.
            if (mLosses.size() >= kMaxLossesKept) return;
            mLosses.push_back({plugin, printer, why});
        }
        const uint64_t one = 1;
        if (write(mFd, &one, sizeof(one)) < 0) {
            // The count cannot overflow at one per loss: nothing else can fail here.
        }
    }

    /* The losses told since the last take. */
    std::vector<Loss> take() {
        uint64_t count = 0;
        if (read(mFd, &count, sizeof(count)) < 0) {
            // Nothing told since the last take: the list is empty then too.
        }
        EffectMutex::Autolock guard(mLock);
        std::vector<Loss> taken;
        taken.swap(mLosses);
        return taken;
    }

private:
    static constexpr size_t kMaxLossesKept = 64;
    const int mFd;
    /* Guards mLosses; a leaf, taken on binder threads and the session's thread. */
    EffectMutex mLock;
    std::vector<Loss> mLosses GUARDED_BY(mLock);
};

/* One per loaded plug-in, so that every event line names the plug-in that raised it. Its
 * calls come one-way on this process's binder threads. */
class EffectSession::EventPrinter : public BnImageEffectClient {
public:
    EventPrinter(camera::Console& console, std::string plugin, const sp<PluginWatch>& watch)
        : mConsole(console), mPlugin(std::move(plugin)), mWatch(watch) {}

    void onNotify(int32_t msgType, String8 text, int32_t ext1, int32_t ext2) override {
        const std::string shown = printable(text.c_str());
        if (msgType == IEPLUGIN_MSG_PLUGIN_UNLOADED) {
            // This process's own unload or load of the name is no news to it.
            if (ext2 != int32_t(getpid())) mWatch->tell(mPlugin, this, shown);
            return;
        }
        mConsole.line("%s: event %d \"%s\" ext1=%d ext2=%d", mPlugin.c_str(), msgType,
                      shown.c_str(), ext1, ext2);
        if (msgType == IEPLUGIN_MSG_PLUGIN_LOST) mWatch->tell(mPlugin, this, shown);
    }

    void onData(int32_t msgType, const sp<IMemory>& data, int32_t ext1, int32_t ext2) override {
        const void* bytes = data != nullptr ? data->pointer() : nullptr;
        if (bytes == nullptr) {
            mConsole.line("%s: data %d, no readable memory, ext1=%d ext2=%d", mPlugin.c_str(),
                          msgType, ext1, ext2);
            return;
        }
        const size_t size = data->size();
        mConsole.line("%s: data %d, %zu bytes (fnv1a %08x), ext1=%d ext2=%d", mPlugin.c_str(),
                      msgType, size, fnv1a(bytes, size), ext1, ext2);
    }

private:
    camera::Console& mConsole;
    const std::string mPlugin;
    const sp<PluginWatch> mWatch;
};

/* The service's death notice, on a binder thread: only wakes the session up. It owns the
 * eventfd, so that a notice still on its way when the session ends (leaving closes the
 * connection, which delivers the notices) writes to a descriptor that is still open: the
 * descriptor goes with the last reference, the transport's included. */
class EffectSession::DaemonWatch : public IBinder::DeathRecipient {
public:
    DaemonWatch() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~DaemonWatch() override {
        if (mFd >= 0) close(mFd);
    }
    int fd() const { return mFd; }

    void binderDied(const wp<IBinder>&) override {
        const uint64_t one = 1;
        if (write(mFd, &one, sizeof(one)) < 0) {
            // The eventfd cannot be full after one write: nothing else can fail here.
        }
    }

private:
    const int mFd;
};

EffectSession::EffectSession(camera::Console& console)
    : mConsole(console),
      mWatch(new DaemonWatch),
      mPluginWatch(new PluginWatch),
      mCapture(nullptr),
      mConnected(false) {}

EffectSession::~EffectSession() {
    leave();
}

int EffectSession::daemonGoneFd() const {
    return mWatch->fd();
}

int EffectSession::daemonGone() {
    error("the daemon at %s went away", mSocketPath.c_str());
    return EXIT_NO_DAEMON;
}

int EffectSession::pluginGoneFd() const {
    return mPluginWatch->fd();
}

bool EffectSession::pluginsGone(bool stay) {
    const std::vector<PluginWatch::Loss> losses = mPluginWatch->take();
    for (const PluginWatch::Loss& loss : losses) {
        error("this session's plug-in %s: %s; %s", loss.plugin.c_str(), loss.why.c_str(),
              stay ? "staying" : "leaving");
        // No longer this session's to answer one-shots for, unless it loaded the name again
        // since; its own commands still reach the instance.
        auto found = mLoaded.find(loss.plugin);
        if (found != mLoaded.end() && found->second.client.get() == loss.printer) {
            found->second.gone = true;
        }
    }
    return !losses.empty();
}

void EffectSession::say(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (mCapture != nullptr) {
        mCapture->out += std::string(text) + "\n";
        return;
    }
    mConsole.line("%s", text);
}

void EffectSession::error(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (mCapture != nullptr) {
        mCapture->err += std::string("imageeffect: ") + text + "\n";
        return;
    }
    mConsole.flush();
    fprintf(stderr, "imageeffect: %s\n", text);
    fflush(stderr);
}

int EffectSession::connect(const std::string& socketPath) {
    mSocketPath = socketPath;
    std::string whyNot;
    const status_t connected = HostSocketTransport::connectToServiceManager(socketPath, &whyNot);
    if (connected == NAME_NOT_FOUND) {
        if (whyNot.empty()) whyNot = "no daemon at " + socketPath;
        error("%s: start imageeffectd, or give the socket it serves at with --socket",
              whyNot.c_str());
        return EXIT_NO_DAEMON;
    }
    if (connected != NO_ERROR) {
        if (whyNot.empty()) {
            whyNot = "status " + std::to_string(connected) + " (" + strerror(-connected) + ")";
        }
        error("cannot use the daemon at %s: %s", socketPath.c_str(), whyNot.c_str());
        return EXIT_NO_DAEMON;
    }
    mConnected = true;
    // The plug-ins' events are calls into this process.
    ProcessState::self()->startThreadPool();
    sp<IBinder> binder = defaultServiceManager()->getService(String16(kImageEffectServiceName));
    mService = interface_cast<IImageEffectService>(binder);
    if (mService == nullptr) {
        error("the daemon at %s publishes no service '%s'", socketPath.c_str(),
              kImageEffectServiceName);
        return EXIT_NO_DAEMON;
    }
    if (mWatch->fd() < 0 || binder->linkToDeath(mWatch) != NO_ERROR) return daemonGone();
    return EXIT_OK;
}

void EffectSession::leave() {
    if (!mConnected) return;
    mConnected = false;
    HostSocketTransport::shutdown();
    mLoaded.clear();
    mService.clear();
}

/*
 * load_ImageEffect_Plugin answers null for a refused caller and for a plug-in that did not
 * load alike; the transaction's status tells them apart, so the app makes the call itself,
 * with the layout of the interface library's proxy (IImageEffectService.cpp). An app cannot
 * ask its own permission on the host: the permission file is the daemon's.
 */
int EffectSession::callLoad(const std::string& name, const sp<IImageEffectClient>& client,
                            sp<IImageEffect>* effect) {
    Parcel data, reply;
    data.writeInterfaceToken(IImageEffectService::descriptor);
    data.writeStrongBinder(IInterface::asBinder(client));
    data.writeString8(String8(name.c_str()));
    status_t status = IInterface::asBinder(mService)->transact(
            IImageEffectService::LOAD_IMAGEEFFECT_PLUGIN, data, &reply);
    sp<IBinder> binder;
    if (status == NO_ERROR) status = reply.readNullableStrongBinder(&binder);
    if (status == PERMISSION_DENIED) return permissionDenied("loading a plug-in");
    if (status == DEAD_OBJECT) return daemonGone();
    *effect = interface_cast<IImageEffect>(binder);
    if (status == NO_ERROR && *effect != nullptr) return EXIT_OK;
    const std::string shown = printable(name);
    if (status != NO_ERROR) {
        error("loading plug-in '%s' failed: status %d", shown.c_str(), status);
    } else {
        error("the daemon could not load plug-in '%s' (libplugin_%s.so): its log says why, and "
              "'imageeffect dump --stats' lists the last failed loads",
              shown.c_str(), shown.c_str());
    }
    return EXIT_LOAD_FAILED;
}

int EffectSession::permissionDenied(const char* what) {
    error("permission denied: uid %d does not hold %s, which %s needs (the daemon's "
          "permission file grants it)",
          int(getuid()), kCameraPermission, what);
    return EXIT_PERMISSION_DENIED;
}

/*
 * unload_ImageEffect_Plugin and set_ImageEffect_Mode return nothing, and the interface's
 * proxy only logs a failed call; the service's refusal comes back as the transaction's
 * status, so the app makes the call itself, with the proxy's layout, as callLoad does.
 */
int EffectSession::callByName(uint32_t code, const std::string& name, const char* what,
                              int32_t* answer) {
    Parcel data, reply;
    data.writeInterfaceToken(IImageEffectService::descriptor);
    data.writeString8(String8(name.c_str()));
    const status_t status = IInterface::asBinder(mService)->transact(code, data, &reply);
    if (status == PERMISSION_DENIED) return permissionDenied(what);
    if (status == DEAD_OBJECT) return daemonGone();
    if (status != NO_ERROR) {
        error("%s '%s' failed: status %d", what, printable(name).c_str(), status);
        return EXIT_FAILED;
    }
    // A service that answers nothing (the interface promises nothing) has done it.
    if (answer != nullptr && reply.readInt32(answer) != NO_ERROR) *answer = NO_ERROR;
    return EXIT_OK;
}

int EffectSession::load(const std::string& name) {
    sp<EventPrinter> client = new EventPrinter(mConsole, name, mPluginWatch);
    sp<IImageEffect> effect;
    const int called = callLoad(name, client, &effect);
    if (called != EXIT_OK) return called;
    // A second load of a name replaces the first instance in the service, and here.
    mLoaded[name] = Loaded{client, effect, false};
    const String8 type = effect->getType();
    const String8 parameters = effect->getParameters();
    say("%s: loaded, type %s, parameters: %s", name.c_str(), printable(type.c_str()).c_str(),
        parameters.isEmpty() ? "(none)" : printable(parameters.c_str()).c_str());
    return EXIT_OK;
}

sp<IImageEffect> EffectSession::loaded(const std::string& name) {
    auto found = mLoaded.find(name);
    if (found != mLoaded.end()) return found->second.effect;
    error("no plug-in '%s' loaded by this process", printable(name).c_str());
    return nullptr;
}

int EffectSession::setParameters(const std::string& name,
                                 const std::vector<std::string>& keyValues) {
    PlugInParameters parameters;
    for (const std::string& keyValue : keyValues) {
        const size_t equals = keyValue.find('=');
        if (equals == std::string::npos || equals == 0) {
            error("'%s' is not key=value", printable(keyValue).c_str());
            return EXIT_BAD_COMMAND_LINE;
        }
        parameters.set(keyValue.substr(0, equals).c_str(), keyValue.substr(equals + 1).c_str());
    }
    sp<IImageEffect> effect = loaded(name);
    if (effect == nullptr) return EXIT_FAILED;
    effect->setParameters(parameters.flatten());
    return getParameters(name);
}

int EffectSession::getParameters(const std::string& name) {
    sp<IImageEffect> effect = loaded(name);
    if (effect == nullptr) return EXIT_FAILED;
    const String8 parameters = effect->getParameters();
    say("%s: parameters: %s", name.c_str(),
        parameters.isEmpty() ? "(none)" : printable(parameters.c_str()).c_str());
    return EXIT_OK;
}

int EffectSession::getType(const std::string& name) {
    sp<IImageEffect> effect = loaded(name);
    if (effect == nullptr) return EXIT_FAILED;
    say("%s: type %s", name.c_str(), printable(effect->getType().c_str()).c_str());
    return EXIT_OK;
}

int EffectSession::unload(const std::string& name) {
    int32_t answer = NO_ERROR;
    const int called =
            callByName(IImageEffectService::UNLOAD_IMAGEEFFECT_PLUGIN, name, "unload", &answer);
    if (called != EXIT_OK) return called;
    mLoaded.erase(name);
    if (answer == NAME_NOT_FOUND) {
        error("no plug-in '%s' is loaded: nothing to unload", printable(name).c_str());
        return EXIT_FAILED;
    }
    say("%s: unloaded", name.c_str());
    return EXIT_OK;
}

int EffectSession::mode(const std::string& name) {
    const int called = callByName(IImageEffectService::SET_IMAGEEFFECT_MODE, name, "mode");
    if (called != EXIT_OK) return called;
    say("%s: mode set", name.c_str());
    return EXIT_OK;
}

int EffectSession::post(const std::string& name, int32_t what, const std::string& file,
                        int32_t arg1, int32_t arg2) {
    sp<IImageEffect> effect = loaded(name);
    if (effect == nullptr) return EXIT_FAILED;
    std::string bytes, why;
    if (!readWholeFile(file, &bytes, &why)) {
        error("%s", why.c_str());
        return EXIT_FAILED;
    }
    sp<MemoryHeapBase> heap = new MemoryHeapBase(bytes.size(), 0, "imageeffect post");
    void* base = heap->getBase();
    if (heap->getHeapID() < 0 || base == nullptr || base == MAP_FAILED) {
        error("cannot make %zu bytes of shared memory", bytes.size());
        return EXIT_FAILED;
    }
    memcpy(base, bytes.data(), bytes.size());
    sp<MemoryBase> memory = new MemoryBase(heap, 0, bytes.size());
    effect->postData(what, memory, arg1, arg2);
    say("%s: posted %zu bytes (fnv1a %08x) as %d", name.c_str(), bytes.size(),
        fnv1a(bytes.data(), bytes.size()), what);
    return EXIT_OK;
}

int EffectSession::dump(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error("cannot make a pipe for the dump: %s", strerror(errno));
        return EXIT_FAILED;
    }
    Vector<String16> dumpArgs;
    for (const std::string& arg : args) dumpArgs.add(String16(arg.c_str()));

    // The service writes while the call runs: read at the same time, or a long dump would
    // fill the pipe and never return.
    DumpReader reader(mConsole, fds[0]);
    std::atomic<bool> callDone(false);
    std::thread copier([&reader, &callDone] { reader.run(callDone); });
    const status_t status = IInterface::asBinder(mService)->dump(fds[1], dumpArgs);
    close(fds[1]);
    callDone.store(true);
    copier.join();
    close(fds[0]);
    if (status != NO_ERROR) {
        error("the dump request failed: status %d", status);
        return status == DEAD_OBJECT ? EXIT_NO_DAEMON : EXIT_FAILED;
    }
    if (reader.denied()) {
        error("permission denied: uid %d does not hold android.permission.DUMP",
              int(getuid()));
        return EXIT_PERMISSION_DENIED;
    }
    return EXIT_OK;
}

}  // namespace cli
}  // namespace android
