/*
 * hostile_worker: stands in for imageeffect-worker (IMAGEEFFECT_WORKER) and plays a worker
 * gone bad. It opens no module; its ProcessFrame sends the host a JPEG request whose planes
 * lie outside the frame arena (or do not cover their header, per the carried packet's
 * clientIndex: 0 past the arena's end, 1 smaller than the header says), and answers with the
 * status the host gave it as the module's result.
 */
#include <string.h>
#include <unistd.h>

#include <binder/HostSocketTransport.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include "IEPlugInFrame.h"
#include "IPluginHost.h"
#include "IPluginWorker.h"
#include "ModuleBackend.h"

namespace android {
namespace {

class HostileWorker : public BnPluginWorker {
public:
    void setHost(const sp<IPluginHost>& host) { mHost = host; }

    status_t openLibrary(const String8&, const ArenaGrant& arena, bool* opened,
                         uint32_t* exported, String8*) override {
        mArenaBytes = arena.bytes;
        *opened = true;
        *exported = kEntryOpen | kEntryProcessFrame | kEntryGetCapability;
        return NO_ERROR;
    }
    status_t open(ModuleReply* reply) override { return answer(reply); }
    status_t init(ModuleReply* reply) override { return answer(reply); }
    status_t setParameters(const String8&, ModuleReply* reply) override { return answer(reply); }
    status_t getParameters(bool* present, String8*) override {
        *present = false;
        return NO_ERROR;
    }
    status_t processFrame(CarriedPacket* packet, ModuleReply* reply) override {
        QZ_Media_Plugin_Packet header;
        memcpy(&header, packet->bytes, CarriedPacket::kBytes);
        CarriedPacket bad = *packet;
        const uint64_t y = 64 * 48, vu = 64 * 24;
        bad.planeCount = 2;
        bad.planeOffset[0] = header.clientIndex == 0 ? mArenaBytes - 16 : 0;
        bad.planeBytes[0] = header.clientIndex == 0 ? y : y - 1;
        bad.planeOffset[1] = y;
        bad.planeBytes[1] = vu;
        const status_t status = mHost->requestJpeg(&bad);
        answer(reply);
        reply->result = status;
        return NO_ERROR;
    }
    status_t unInit(ModuleReply* reply) override { return answer(reply); }
    status_t close(ModuleReply* reply) override { return answer(reply); }
    status_t getCapability(int32_t* capability) override {
        *capability = IEPLUGIN_DATA_FRAME;
        return NO_ERROR;
    }
    status_t postData(int32_t, const sp<IMemory>&, int32_t, int32_t,
                      ModuleReply* reply) override {
        return answer(reply);
    }

private:
    static status_t answer(ModuleReply* reply) {
        reply->result = 0;
        reply->capability = IEPLUGIN_DATA_FRAME;
        return NO_ERROR;
    }
    sp<IPluginHost> mHost;
    uint64_t mArenaBytes = 0;
};

}  // namespace
}  // namespace android

int main() {
    using namespace android;
    sp<HostileWorker> worker = new HostileWorker();
    sp<IBinder> host;
    if (HostSocketTransport::connectPeer(3, worker, &host) != NO_ERROR) return 2;
    worker->setHost(interface_cast<IPluginHost>(host));
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
