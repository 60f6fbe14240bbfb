/*
 * The worker's side of an isolated plug-in: it opens the module by its bare file name exactly
 * as the host would, calls its entry points as IPluginWorker asks, and sends the module's
 * callbacks back to the host through IPluginHost, two-way, so the module waits for the host
 * as it would in-process.
 *
 * The host serialises the calls its module lock covers and gates getCapability and PostData,
 * as it does for an in-process module; this side adds no lock around module calls of its own
 * (the worker serves one module, and its pool may run a lock-free call beside a locked one,
 * as the module contract allows).
 */
#ifndef IMAGEEFFECT_WORKER_PLUGINWORKERSERVER_H
#define IMAGEEFFECT_WORKER_PLUGINWORKERSERVER_H

#include <memory>

#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "IPluginHost.h"
#include "IPluginWorker.h"
#include "ModuleBackend.h"
#include "PacketCarrier.h"
#include "PlugInParameters.h"
#include "SharedFrameArena.h"

namespace android {
namespace worker {

class PluginWorkerServer : public BnPluginWorker {
public:
    PluginWorkerServer() = default;

    /* The host's root, once the connection is made; module callbacks wait for it. */
    void setHost(const sp<IPluginHost>& host) EXCLUDES(mHostLock);

    status_t openLibrary(const String8& fileName, const ArenaGrant& arena, bool* opened,
                         uint32_t* exported, String8* error) override;
    status_t open(ModuleReply* reply) override;
    status_t init(ModuleReply* reply) override;
    status_t setParameters(const String8& flattened, ModuleReply* reply) override;
    status_t getParameters(bool* present, String8* flattened) override;
    status_t processFrame(CarriedPacket* packet, ModuleReply* reply) override;
    status_t unInit(ModuleReply* reply) override;
    status_t close(ModuleReply* reply) override;
    status_t getCapability(int32_t* capability) override;
    status_t postData(int32_t what, const sp<IMemory>& memory, int32_t arg1, int32_t arg2,
                      ModuleReply* reply) override;

private:
    static void notifyCallback(unsigned int msgType, void* data, unsigned int ext1,
                               unsigned int ext2, void* cookie);
    static void dataCallback(unsigned int msgType, const sp<IMemory>& memory,
                             unsigned int ext1, unsigned int ext2, void* cookie);
    sp<IPluginHost> host() EXCLUDES(mHostLock);
    void requestJpeg(QZ_Media_Plugin_Packet* packet);
    int capabilityNow();
    /* The module's result of a call that takes the handle alone, or 0 without the entry. */
    int callWithHandle(int (*fn)(void*), const char* call);

    // Written by openLibrary and open, which the host makes before any other call, under
    // its module lock; read by every later call.
    void* mLibrary = nullptr;
    PluginInterface mFns{};
    void* mHandle = nullptr;
    std::unique_ptr<SharedFrameArena> mArena;
    std::unique_ptr<SliceScratch> mScratch;

    // mHostLock guards mHost alone: a leaf, nothing is called under it.
    EffectMutex mHostLock;
    EffectCondition mHostSet;
    sp<IPluginHost> mHost GUARDED_BY(mHostLock);
};

}  // namespace worker
}  // namespace android

#endif  // IMAGEEFFECT_WORKER_PLUGINWORKERSERVER_H
