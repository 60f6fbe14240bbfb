/*
 * The module's world inside a scenario's child process, as on a device: the real service
 * published under its name, an app in a modelled process of its own that loads the module
 * over binder, and a camera client attached with its callback pair that pushes packets.
 *
 * Between the module and the service's callback table sits a recorder: every callback the
 * module makes is looked at (its code, its data, whether Close has returned) and then handed
 * to the service's own callback, unless Close has returned, when the host object behind the
 * cookie may be gone.
 */
#ifndef IMAGEEFFECT_CHECK_CHECKHOST_H
#define IMAGEEFFECT_CHECK_CHECKHOST_H

#include <atomic>
#include <string>
#include <vector>

#include <binder/HostProcess.h>

#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "IImageEffectService.h"

namespace android {

class ImageEffectClient;
class ImageEffectService;

namespace check {

/* What the recorder saw. Guarded by mLock; the module may call from any thread. */
class CallbackLog {
public:
    void note(const std::string& problem);
    std::vector<std::string> problems() const;
    std::vector<std::string> lateCalls() const;
    void noteLate(const std::string& call);

    std::atomic<bool> closed{false};
    std::atomic<unsigned> jpegRequests{0};
    std::atomic<unsigned> sounds{0};
    std::atomic<unsigned> events{0};

private:
    // Guards the two lists, for the module's threads that call back. A leaf lock: nothing
    // else is taken, nor any call made, while it is held.
    mutable EffectMutex mLock;
    std::vector<std::string> mProblems GUARDED_BY(mLock);
    std::vector<std::string> mLate GUARDED_BY(mLock);
};

/* Called by the recorder on a JPEG request raised from inside a packet the host pushed,
 * before the request goes on; false stops it there. */
using JpegProbe = bool (*)(void* cookie, QZ_Media_Plugin_Packet* packet);

class CheckHost {
public:
    explicit CheckHost(std::string pluginName);
    ~CheckHost();
    CheckHost(const CheckHost&) = delete;
    CheckHost& operator=(const CheckHost&) = delete;

    /* The service, the app and the camera client; false with a reason. */
    bool start(std::string* error);

    /* Loads the module as the app does. False with the service's reason. */
    bool load(std::string* error);
    /* Unloads it as the app does: UnInit and Close have returned when this returns. */
    void unload();
    bool loaded() const { return mLoaded; }

    /* Pushes a packet through the service, as the camera does. */
    int push(QZ_Media_Plugin_Packet* packet);

    /* The app's calls. */
    void setParameters(const std::string& flattened);
    std::string getParameters();
    void postData(int what, bool withMemory);

    /* The service's object for the module: getCapability through its gate. */
    int capability();

    /* Where the service's loader found the module, empty when it is not loaded. */
    std::string loadedPath() const;

    CallbackLog& log() { return *mLog; }
    static void setJpegProbe(JpegProbe probe);
    /* True on a thread inside push(). */
    static bool insidePush();

    const std::string& name() const { return mName; }

private:
    const std::string mName;
    CallbackLog* mLog;
    sp<ImageEffectService> mService;
    sp<HostProcess> mApp;
    sp<IImageEffectService> mAppService;
    sp<IImageEffectClient> mAppClient;
    sp<IImageEffect> mEffect;
    /* Kept after unload, so that a module calling back late reaches a live object. */
    std::vector<sp<IImageEffect>> mRetired;
    /* The service's object for the loaded module; set by load only, while no other thread
     * of the checker calls in, and kept after the unload. */
    sp<ImageEffectClient> mClient;
    bool mLoaded = false;
};

/* Threads of this process (entries of /proc/self/task), with their names. */
std::vector<std::string> processThreads();

/* True when the n bytes at p can be read, found without touching them. */
bool readable(const void* p, size_t n);

/* The process's clock, in nanoseconds. */
int64_t nowNs();

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_CHECKHOST_H
