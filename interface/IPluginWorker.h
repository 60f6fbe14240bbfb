/*
 * The worker process of an isolated plug-in, as its host sees it: the ten module entry points
 * of IEPlugIn.h, each a two-way call, plus the call that opens the library there.
 *
 * Host only (the worker program, imageeffect-worker, serves it; plugin/isolation's
 * WorkerBackend calls it). Every call returns the transport's status (DEAD_OBJECT once the
 * worker is gone); what the module returned comes in the out-parameters. Calls that may
 * change a module's capability answer it too (ModuleReply::capability), so the packet walk
 * reads the last one answered instead of asking the worker for every packet.
 */
#ifndef IMAGEEFFECT_IPLUGINWORKER_H
#define IMAGEEFFECT_IPLUGINWORKER_H

#include <stdint.h>

#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

namespace android {

/*
 * A QZ_Media_Plugin_Packet on its way between processes: its first 72 bytes by value, and,
 * where it holds an IEPlugInFrame (IEPlugInFrame.h), where its planes lie in the shared frame
 * arena (offsets from the arena's start). The plane words inside the 72 bytes mean nothing to
 * the receiver: it points them at its own mapping of the offsets. The receiver checks every
 * offset and size against its arena before it touches a byte (plugin/isolation/PacketCarrier.h).
 */
struct CarriedPacket {
    static constexpr size_t kBytes = 72;
    static constexpr uint32_t kMaxPlanes = 2;
    uint8_t bytes[kBytes] = {};
    /* 0: the packet travels as its 72 bytes alone. */
    uint32_t planeCount = 0;
    uint64_t planeOffset[kMaxPlanes] = {};
    uint64_t planeBytes[kMaxPlanes] = {};

    status_t writeToParcel(Parcel* parcel) const;
    /* BAD_VALUE for more than kMaxPlanes planes. */
    status_t readFromParcel(const Parcel& parcel);
};

/* What a module call returned, and the module's capability right after it. */
struct ModuleReply {
    int32_t result = 0;
    int32_t capability = 0;
};

/* The arena as the worker gets it: the memfd, its size, and the slice that is the worker's
 * own scratch (for planes it must copy into shared memory itself). */
struct ArenaGrant {
    int fd = -1;
    uint64_t bytes = 0;
    uint64_t scratchOffset = 0;
    uint64_t scratchBytes = 0;
};

class IPluginWorker : public IInterface {
public:
    DECLARE_META_INTERFACE(PluginWorker);

    enum {
        OPEN_LIBRARY = IBinder::FIRST_CALL_TRANSACTION,
        OPEN,
        INIT,
        SET_PARAMETERS,
        GET_PARAMETERS,
        PROCESS_FRAME,
        UN_INIT,
        CLOSE,
        GET_CAPABILITY,
        POST_DATA,
    };

    /* dlopen(fileName, RTLD_NOW | RTLD_GLOBAL) in the worker, by the bare name, and maps the
     * arena. *opened false with the loader's text in *error when it fails; *exported holds
     * the ModuleEntryPoint bits (plugin/ModuleBackend.h) of the entry points found. */
    virtual status_t openLibrary(const String8& fileName, const ArenaGrant& arena, bool* opened,
                                 uint32_t* exported, String8* error) = 0;
    /* IEPlugIn_Open with the worker's own callback table; the module's callbacks come back
     * to the host through the IPluginHost the worker was connected with. */
    virtual status_t open(ModuleReply* reply) = 0;
    virtual status_t init(ModuleReply* reply) = 0;
    /* The module gets a PlugInParameters unflattened from the text, for the call only. */
    virtual status_t setParameters(const String8& flattened, ModuleReply* reply) = 0;
    /* *present false when the module returned no set. */
    virtual status_t getParameters(bool* present, String8* flattened) = 0;
    /* In and out: the packet comes back as the module left it (its 72 bytes). */
    virtual status_t processFrame(CarriedPacket* packet, ModuleReply* reply) = 0;
    virtual status_t unInit(ModuleReply* reply) = 0;
    virtual status_t close(ModuleReply* reply) = 0;
    virtual status_t getCapability(int32_t* capability) = 0;
    virtual status_t postData(int32_t what, const sp<IMemory>& memory, int32_t arg1,
                              int32_t arg2, ModuleReply* reply) = 0;
};

class BnPluginWorker : public BnInterface<IPluginWorker> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

}  // namespace android

#endif  // IMAGEEFFECT_IPLUGINWORKER_H
