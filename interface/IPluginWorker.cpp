// Moves module calls from the host to the worker process and their results back. The proxy writes
// the arguments and reads the answer; the stub does the reverse around a virtual call that the
// worker implements. Two outcomes are kept apart: the returned status tells whether the call got
// through, and the module's own result travels as data in the reply. CarriedPacket has one parcel
// form for both directions, so its writer and reader must change together, as must each proxy
// method and its case in the stub.
#define LOG_TAG "IPluginWorker"

#include "IPluginWorker.h"

#include <unistd.h>

namespace android {

// Writes the fixed bytes, the plane count and then one offset and size pair per plane. One plane
// takes 72 + 4 + 16 = 92 bytes, two take 108. The loop also stops at kMaxPlanes so that it cannot
// run past the arrays; a larger count is still written as it stands, and readFromParcel refuses
// it.
status_t CarriedPacket::writeToParcel(Parcel* parcel) const {
    status_t status = parcel->write(bytes, kBytes);
    if (status == NO_ERROR) status = parcel->writeUint32(planeCount);
    for (uint32_t i = 0; status == NO_ERROR && i < planeCount && i < kMaxPlanes; ++i) {
        status = parcel->writeUint64(planeOffset[i]);
        if (status == NO_ERROR) status = parcel->writeUint64(planeBytes[i]);
    }
    return status;
}

// Fills the packet in place and leaves the parcel positioned just after it, so that further fields
// can follow. On failure the bytes and the count may already be overwritten, so the packet must
// not be used.
status_t CarriedPacket::readFromParcel(const Parcel& parcel) {
    status_t status = parcel.read(bytes, kBytes);
    if (status == NO_ERROR) status = parcel.readUint32(&planeCount);
    if (status != NO_ERROR) return status;
    // Checked before the count drives the loop below, which would otherwise write past the
    // two-element arrays.
    if (planeCount > kMaxPlanes) return BAD_VALUE;
    // A packet is often reused for the reply, so old plane entries are cleared first. If it went
    // out with two planes and comes back with one, entry 1 reads as 0 and not as the earlier
    // offset.
    for (uint32_t i = 0; i < kMaxPlanes; ++i) {
        planeOffset[i] = 0;
        planeBytes[i] = 0;
    }
    for (uint32_t i = 0; status == NO_ERROR && i < planeCount; ++i) {
        status = parcel.readUint64(&planeOffset[i]);
        if (status == NO_ERROR) status = parcel.readUint64(&planeBytes[i]);
    }
    return status;
}

namespace {

// The order, result before capability, must match readModuleReply.
status_t writeModuleReply(Parcel* parcel, const ModuleReply& reply) {
    status_t status = parcel->writeInt32(reply.result);
    if (status == NO_ERROR) status = parcel->writeInt32(reply.capability);
    return status;
}

status_t readModuleReply(const Parcel& parcel, ModuleReply* reply) {
    status_t status = parcel.readInt32(&reply->result);
    if (status == NO_ERROR) status = parcel.readInt32(&reply->capability);
    return status;
}

/*
 * Parcel layouts, after the interface token (every reply is written only on success):
 *   OPEN_LIBRARY:   String8 fileName, fd arena, uint64 arena bytes, uint64 scratch offset,
 *                   uint64 scratch bytes        reply: bool opened, uint32 exported, String8 error
 *   OPEN, INIT, UN_INIT, CLOSE: nothing         reply: int32 result, int32 capability
 *   SET_PARAMETERS: String8 flattened           reply: int32 result, int32 capability
 *   GET_PARAMETERS: nothing                     reply: bool present, String8 flattened
 *   PROCESS_FRAME:  CarriedPacket               reply: CarriedPacket, int32 result,
 *                                                      int32 capability
 *   GET_CAPABILITY: nothing                     reply: int32 capability
 *   POST_DATA:      int32 what, nullable binder of the IMemory, int32 arg1, int32 arg2
 *                                               reply: int32 result, int32 capability
 */
class BpPluginWorker : public BpInterface<IPluginWorker> {
public:
    explicit BpPluginWorker(const sp<IBinder>& impl) : BpInterface<IPluginWorker>(impl) {}

    // NO_ERROR means only that the worker answered; whether the library was opened is in *opened.
    // The out-parameters are filled one after another, so they are all valid only when the status
    // is NO_ERROR.
    status_t openLibrary(const String8& fileName, const ArenaGrant& arena, bool* opened,
                         uint32_t* exported, String8* error) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        data.writeString8(fileName);
        // The parcel gets and later closes its own duplicate, so the caller still owns arena.fd
        // after the call.
        data.writeDupFileDescriptor(arena.fd);
        data.writeUint64(arena.bytes);
        data.writeUint64(arena.scratchOffset);
        data.writeUint64(arena.scratchBytes);
        status_t status = remote()->transact(OPEN_LIBRARY, data, &reply);
        if (status == NO_ERROR) status = reply.readBool(opened);
        if (status == NO_ERROR) status = reply.readUint32(exported);
        if (status == NO_ERROR) status = reply.readString8(error);
        return status;
    }

    status_t open(ModuleReply* reply) override { return simpleCall(OPEN, reply); }
    status_t init(ModuleReply* reply) override { return simpleCall(INIT, reply); }
    status_t unInit(ModuleReply* reply) override { return simpleCall(UN_INIT, reply); }
    status_t close(ModuleReply* reply) override { return simpleCall(CLOSE, reply); }

    status_t setParameters(const String8& flattened, ModuleReply* moduleReply) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        data.writeString8(flattened);
        status_t status = remote()->transact(SET_PARAMETERS, data, &reply);
        if (status == NO_ERROR) status = readModuleReply(reply, moduleReply);
        return status;
    }

    // The text is in the reply even when *present is false, so both fields are read every time.
    status_t getParameters(bool* present, String8* flattened) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        status_t status = remote()->transact(GET_PARAMETERS, data, &reply);
        if (status == NO_ERROR) status = reply.readBool(present);
        if (status == NO_ERROR) status = reply.readString8(flattened);
        return status;
    }

    // The reply holds the packet first and the module's answer after it. The packet has a variable
    // length, so the answer can be found only by reading the packet completely.
    status_t processFrame(CarriedPacket* packet, ModuleReply* moduleReply) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        status_t status = packet->writeToParcel(&data);
        if (status == NO_ERROR) status = remote()->transact(PROCESS_FRAME, data, &reply);
        if (status == NO_ERROR) status = packet->readFromParcel(reply);
        if (status == NO_ERROR) status = readModuleReply(reply, moduleReply);
        return status;
    }

    status_t getCapability(int32_t* capability) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        status_t status = remote()->transact(GET_CAPABILITY, data, &reply);
        if (status == NO_ERROR) status = reply.readInt32(capability);
        return status;
    }

    status_t postData(int32_t what, const sp<IMemory>& memory, int32_t arg1, int32_t arg2,
                      ModuleReply* moduleReply) override {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        data.writeInt32(what);
        data.writeStrongBinder(IInterface::asBinder(memory));
        data.writeInt32(arg1);
        data.writeInt32(arg2);
        status_t status = remote()->transact(POST_DATA, data, &reply);
        if (status == NO_ERROR) status = readModuleReply(reply, moduleReply);
        return status;
    }

private:
    // Serves the calls without arguments, which differ only in their code; the request holds
    // nothing but the interface token.
    status_t simpleCall(uint32_t code, ModuleReply* moduleReply) {
        Parcel data, reply;
        data.writeInterfaceToken(IPluginWorker::getInterfaceDescriptor());
        status_t status = remote()->transact(code, data, &reply);
        if (status == NO_ERROR) status = readModuleReply(reply, moduleReply);
        return status;
    }
};

}  // namespace

IMPLEMENT_META_INTERFACE(PluginWorker, "android.media.IPluginWorker");

status_t BnPluginWorker::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags) {
    // Every known code answers with data, so a missing reply is refused once here and the cases
    // can use the pointer unchecked. The test relies on OPEN_LIBRARY being the first code and
    // POST_DATA the last: a code added after POST_DATA would escape it unless the range is
    // extended.
    if (code >= OPEN_LIBRARY && code <= POST_DATA && reply == nullptr) return BAD_VALUE;
    // Shared by the cases that end in break, whose answer is written after the switch. Cases that
    // return directly have replies of another form or write them completely themselves.
    ModuleReply moduleReply;
    status_t status = NO_ERROR;
    switch (code) {
        case OPEN_LIBRARY: {
            CHECK_INTERFACE(IPluginWorker, data, reply);
            String8 fileName;
            ArenaGrant arena;
            status = data.readString8(&fileName);
            if (status == NO_ERROR) {
                arena.fd = data.readFileDescriptor();
                // A negative value means the parcel holds no usable descriptor at this position,
                // so the worker is not called.
                if (arena.fd < 0) status = BAD_VALUE;
            }
            if (status == NO_ERROR) status = data.readUint64(&arena.bytes);
            if (status == NO_ERROR) status = data.readUint64(&arena.scratchOffset);
            if (status == NO_ERROR) status = data.readUint64(&arena.scratchBytes);
            if (status != NO_ERROR) return status;
            bool opened = false;
            uint32_t exported = 0;
            String8 error;
            // The parcel keeps its descriptor: the server duplicates what it maps.
            status = openLibrary(fileName, arena, &opened, &exported, &error);
            // A library that failed to open is still a successful transaction: false, the export
            // bits and the error text all go back.
            if (status == NO_ERROR) status = reply->writeBool(opened);
            if (status == NO_ERROR) status = reply->writeUint32(exported);
            if (status == NO_ERROR) status = reply->writeString8(error);
            return status;
        }
        case OPEN:
            CHECK_INTERFACE(IPluginWorker, data, reply);
            status = open(&moduleReply);
            break;
        case INIT:
            CHECK_INTERFACE(IPluginWorker, data, reply);
            status = init(&moduleReply);
            break;
        case UN_INIT:
            CHECK_INTERFACE(IPluginWorker, data, reply);
            status = unInit(&moduleReply);
            break;
        case CLOSE:
            CHECK_INTERFACE(IPluginWorker, data, reply);
            // Inside the class this names the interface method, which hides the close function
            // declared by unistd.h.
            status = close(&moduleReply);
            break;
        case SET_PARAMETERS: {
            CHECK_INTERFACE(IPluginWorker, data, reply);
            String8 flattened;
            status = data.readString8(&flattened);
            if (status != NO_ERROR) return status;
            status = setParameters(flattened, &moduleReply);
            break;
        }
        case GET_PARAMETERS: {
            CHECK_INTERFACE(IPluginWorker, data, reply);
            bool present = false;
            String8 flattened;
            status = getParameters(&present, &flattened);
            if (status == NO_ERROR) status = reply->writeBool(present);
            if (status == NO_ERROR) status = reply->writeString8(flattened);
            return status;
        }
        case PROCESS_FRAME: {
            CHECK_INTERFACE(IPluginWorker, data, reply);
            CarriedPacket packet;
            status = packet.readFromParcel(data);
            if (status != NO_ERROR) return status;
            status = processFrame(&packet, &moduleReply);
            // The packet must go in before the module's answer, which is added after the switch,
            // because the proxy reads them in that order.
            if (status == NO_ERROR) status = packet.writeToParcel(reply);
            break;
        }
        case GET_CAPABILITY: {
            CHECK_INTERFACE(IPluginWorker, data, reply);
            int32_t capability = 0;
            status = getCapability(&capability);
            // Only the capability is sent, without a result, so this case must not reach the
            // common answer below.
            if (status == NO_ERROR) status = reply->writeInt32(capability);
            return status;
        }
        case POST_DATA: {
            CHECK_INTERFACE(IPluginWorker, data, reply);
            int32_t what = 0, arg1 = 0, arg2 = 0;
            sp<IBinder> memory;
            status = data.readInt32(&what);
            if (status == NO_ERROR) status = data.readNullableStrongBinder(&memory);
            if (status == NO_ERROR) status = data.readInt32(&arg1);
            if (status == NO_ERROR) status = data.readInt32(&arg2);
            if (status != NO_ERROR) return status;
            // A null binder is accepted and becomes null memory, so the implementation has to
            // expect it.
            status = postData(what, interface_cast<IMemory>(memory), arg1, arg2, &moduleReply);
            break;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
    // A module that reports failure in result still gets here with NO_ERROR, and its value is sent
    // back. If the call itself failed, no answer is added and the proxy sees just the status.
    if (status == NO_ERROR) status = writeModuleReply(reply, moduleReply);
    return status;
}

}  // namespace android
