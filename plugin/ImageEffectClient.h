/*
 * The plug-in's binder object: one per loaded plug-in, the IImageEffect the app holds. It
 * keeps the parameters the app last set (and every key it has set, for a new build of the
 * module: reloadPlugin) and relays the module's events: JPEG and sound requests to the
 * chain (ChainCallbacks.h), everything else to the app. Its module (PluginModule.h) is its
 * own, a member, so the packet walk reaches it without another pointer to follow; a reload
 * swaps what is inside it, never the object.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTCLIENT_H
#define IMAGEEFFECT_IMAGEEFFECTCLIENT_H

#include <sys/types.h>

#include <atomic>
#include <memory>

#include <binder/IMemory.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "ChainCallbacks.h"
#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "ModuleBackend.h"
#include "PlugInParameters.h"
#include "PluginModule.h"
#include "PluginStatistics.h"

namespace android {

class ImageEffectClient : public BnImageEffect, private ModuleLossListener {
public:
    /* backend: where the module's code runs; null for this process (InProcessBackend). */
    ImageEffectClient(const sp<ChainCallbacks>& chain, const sp<IImageEffectClient>& remoteClient,
                      String8 plugName, std::unique_ptr<ModuleBackend> backend = nullptr);
    ~ImageEffectClient() override;

    // IImageEffect
    void setParameters(const String8& params) override;
    String8 getParameters() override;
    String8 getType() override;
    void postData(int32_t what, const sp<IMemory>& data, int32_t arg1, int32_t arg2) override;

    virtual int processData(QZ_Media_Plugin_Packet* packet) { return mModule.processData(packet); }
    virtual int getCapability() { return mModule.getCapability(); }
    virtual int loadPlugin(String8 path) { return mModule.load(path, mPlugInCallback, this); }
    /* See PluginModule::unload: a registered object is unloaded only under the service
     * lock. */
    virtual void unloadPlugin() { mModule.unload(); }
    /* A new build of the module under this same object (PluginModule::reload), which then
     * receives every parameter the app has set, at its latest value. 0, or -1 with the
     * reason in *error; a registered object is reloaded only under the service lock. */
    int reloadPlugin(const String8& path, String8* error);

    sp<IImageEffectClient> remote();
    /* The process whose call loaded this object: the app its events go to. */
    void setAppPid(pid_t pid) { mAppPid.store(pid, std::memory_order_relaxed); }
    pid_t appPid() const { return mAppPid.load(std::memory_order_relaxed); }
    status_t dumpClient(int fd, const Vector<String16>& args);

    /* The host callback table every module receives from IEPlugIn_Open; the cookie is the
     * module's binder object. */
    static PlugInCallback mPlugInCallback;
    static void notifyCallback(unsigned int msgType, void* data, unsigned int ext1,
                               unsigned int ext2, void* cookie);
    static void dataCallback(unsigned int msgType, const sp<IMemory>& memory,
                             unsigned int ext1, unsigned int ext2, void* cookie);

    PluginModule& module() { return mModule; }
    PluginStatistics& statistics() { return mModule.statistics(); }
    ModuleCall currentModuleCall() const { return mModule.currentModuleCall(); }
    int64_t currentCallSince() const { return mModule.currentCallSince(); }
    /* Why the last loadPlugin failed, for the service's list of failed loads. */
    String8 lastLoadError() { return mModule.lastLoadError(); }
    static void setStatisticsEnabled(bool enabled) { PluginModule::setStatisticsEnabled(enabled); }
    static bool statisticsEnabled() { return PluginModule::statisticsEnabled(); }

private:
    // ModuleLossListener: relayed to the chain, which unloads on a thread of its own.
    void moduleLost(const String8& why) override;

    // First: the packet walk's words (PluginModule.h) lead the object's own cache lines.
    PluginModule mModule;
    const sp<ChainCallbacks> mChain;
    const sp<IImageEffectClient> mRemote;
    const String8 mPlugName;
    std::atomic<pid_t> mAppPid{0};
    /* Guards mParameters, so the dump reads them while setParameters runs. A leaf lock
     * (lock order: EffectChain.h), taken inside the module's lock by setParameters. */
    mutable EffectMutex mParametersLock;
    PlugInParameters mParameters GUARDED_BY(mParametersLock);
    /* Every key the app has set, at its latest value: the state its sets left the module
     * in, which a new build of the module receives in one set (reloadPlugin). */
    PlugInParameters mParametersSoFar GUARDED_BY(mParametersLock);
};

}  // namespace android

#endif  // IMAGEEFFECT_IMAGEEFFECTCLIENT_H
