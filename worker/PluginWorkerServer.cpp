// Serves one module's entry points to a host in another process and carries the module's callbacks
// back to it. openLibrary comes first: it maps the frame arena, loads the library and fills mFns;
// open then obtains the mHandle that the other calls pass. Calls into the module run inside a
// ModuleCallScope, so a crash report can name them. Callbacks find the object through the cookie
// given to open and reach the host through host(), which blocks until setHost has supplied one.
#define LOG_TAG "ImageEffectWorker"

#include "PluginWorkerServer.h"

#include <dlfcn.h>

#include <log/log.h>

#include "CrashReporter.h"

namespace android {
namespace worker {

namespace {

// An entry the library lacks comes back as null, which the methods below test before they call it.
template <typename Fn>
Fn lookUp(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

// Tells the host which entries exist, since the pointers mean nothing in its process: a module
// with just Open and Close gives kEntryOpen | kEntryClose.
uint32_t exportedBits(const PluginInterface& fns) {
    uint32_t bits = 0;
    if (fns.open) bits |= kEntryOpen;
    if (fns.init) bits |= kEntryInit;
    if (fns.setParameters) bits |= kEntrySetParameters;
    if (fns.getParameters) bits |= kEntryGetParameters;
    if (fns.processFrame) bits |= kEntryProcessFrame;
    if (fns.getType) bits |= kEntryGetType;
    if (fns.unInit) bits |= kEntryUnInit;
    if (fns.close) bits |= kEntryClose;
    if (fns.getCapability) bits |= kEntryGetCapability;
    if (fns.postData) bits |= kEntryPostData;
    return bits;
}

}  // namespace

void PluginWorkerServer::setHost(const sp<IPluginHost>& host) {
    EffectMutex::Autolock guard(mHostLock);
    mHost = host;
    mHostSet.broadcast();
}

// Returns a strong reference of its own, so the caller talks to the host with mHostLock already
// released.
sp<IPluginHost> PluginWorkerServer::host() {
    EffectMutex::Autolock guard(mHostLock);
    // The host's first call may be served before connectPeer has returned here.
    while (mHost == nullptr) mHostSet.wait(mHostLock);
    return mHost;
}

// Each outcome returns NO_ERROR; a failure shows as opened left false, with the reason in error.
// After a failed attempt mLibrary is still null, so another can be made.
status_t PluginWorkerServer::openLibrary(const String8& fileName, const ArenaGrant& arena,
                                         bool* opened, uint32_t* exported, String8* error) {
    *opened = false;
    *exported = 0;
    if (mLibrary != nullptr) {
        *error = "the worker has a library open already";
        return NO_ERROR;
    }
    mArena.reset(SharedFrameArena::view(arena.fd, arena.bytes));
    uint8_t* scratch = mArena ? mArena->at(arena.scratchOffset, arena.scratchBytes) : nullptr;
    if (scratch == nullptr) {
        *error = "the frame arena cannot be mapped";
        return NO_ERROR;
    }
    mScratch.reset(new SliceScratch(scratch, arena.scratchBytes));
    {
        // The library's static initialisers run inside dlopen, so a crash in one of them is
        // reported under this name.
        ModuleCallScope scope("dlopen");
        // RTLD_NOW makes an unresolved function fail here, with a message for the host, instead of
        // in the middle of a later call.
        mLibrary = dlopen(fileName.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (mLibrary == nullptr) {
        // dlerror clears its message as it returns it, so it is called once and the result kept.
        const char* text = dlerror();
        *error = text != nullptr ? text : "unknown";
        return NO_ERROR;
    }
    mFns.open = lookUp<IEPlugIn_Open_t>(mLibrary, "IEPlugIn_Open");
    mFns.init = lookUp<IEPlugIn_Init_t>(mLibrary, "IEPlugIn_Init");
    mFns.setParameters = lookUp<IEPlugIn_SetParameters_t>(mLibrary, "IEPlugIn_SetParameters");
    mFns.getParameters = lookUp<IEPlugIn_GetParameters_t>(mLibrary, "IEPlugIn_GetParameters");
    mFns.processFrame = lookUp<IEPlugIn_ProcessFrame_t>(mLibrary, "IEPlugIn_ProcessFrame");
    mFns.getType = lookUp<IEPlugIn_GetType_t>(mLibrary, "IEPlugIn_GetType");
    mFns.unInit = lookUp<IEPlugIn_UnInit_t>(mLibrary, "IEPlugIn_UnInit");
    mFns.close = lookUp<IEPlugIn_Close_t>(mLibrary, "IEPlugIn_Close");
    mFns.getCapability = lookUp<IEPlugIn_getCapability_t>(mLibrary, "IEPlugIn_getCapability");
    mFns.postData = lookUp<IEPlugIn_PostData_t>(mLibrary, "IEPlugIn_PostData");
    *opened = true;
    *exported = exportedBits(mFns);
    return NO_ERROR;
}

// Gives 0 until open has stored a handle, so an early question does not reach the module. Several
// calls below use it last, so that their reply carries the capability as the call left it.
int PluginWorkerServer::capabilityNow() {
    if (mFns.getCapability == nullptr || mHandle == nullptr) return 0;
    ModuleCallScope scope("getCapability");
    return mFns.getCapability(mHandle);
}

int PluginWorkerServer::callWithHandle(int (*fn)(void*), const char* call) {
    if (fn == nullptr) return 0;
    ModuleCallScope scope(call);
    return fn(mHandle);
}

status_t PluginWorkerServer::open(ModuleReply* reply) {
    if (mFns.open == nullptr) return INVALID_OPERATION;
    static const PlugInCallback callbacks = {notifyCallback, dataCallback};
    {
        ModuleCallScope scope("Open");
        // The module may call back before Open returns: the cookie is this object, already
        // complete, and host() waits if the connection is still being made.
        reply->result = mFns.open(&mHandle, callbacks, this);
    }
    reply->capability = reply->result == 0 ? capabilityNow() : 0;
    return NO_ERROR;
}

status_t PluginWorkerServer::init(ModuleReply* reply) {
    reply->result = callWithHandle(mFns.init, "Init");
    reply->capability = capabilityNow();
    return NO_ERROR;
}

status_t PluginWorkerServer::setParameters(const String8& flattened, ModuleReply* reply) {
    // A set of the module's own for the call only, as the host gives it in-process.
    PlugInParameters forModule(flattened);
    if (mFns.setParameters != nullptr) {
        ModuleCallScope scope("SetParameters");
        reply->result = mFns.setParameters(mHandle, &forModule);
    }
    reply->capability = capabilityNow();
    return NO_ERROR;
}

// present stays false both when the entry is missing and when the module returns null. The
// returned set is only read here, not freed.
status_t PluginWorkerServer::getParameters(bool* present, String8* flattened) {
    *present = false;
    if (mFns.getParameters == nullptr) return NO_ERROR;
    PlugInParameters* own = nullptr;
    {
        ModuleCallScope scope("GetParameters");
        own = mFns.getParameters(mHandle);
    }
    if (own != nullptr) {
        *present = true;
        *flattened = own->flatten();
    }
    return NO_ERROR;
}

status_t PluginWorkerServer::processFrame(CarriedPacket* carried, ModuleReply* reply) {
    QZ_Media_Plugin_Packet packet;
    const char* refused = nullptr;
    // A refused packet never reaches the module, and the reply is left unfilled. mArena is
    // dereferenced unchecked, so openLibrary must have succeeded first.
    if (!bringIn(*carried, *mArena, &packet, &refused)) {
        ALOGE("refused a packet from the host: %s", refused);
        return BAD_VALUE;
    }
    if (mFns.processFrame != nullptr) {
        ModuleCallScope scope("ProcessFrame");
        reply->result = mFns.processFrame(mHandle, &packet);
    }
    // Comes after the call, so that what the module changed in the packet can be carried, and runs
    // even when there is no ProcessFrame entry.
    sendBack(packet, carried);
    reply->capability = capabilityNow();
    return NO_ERROR;
}

// Unlike init, this and close ask for no capability afterwards; reply->capability stays as the
// caller passed it.
status_t PluginWorkerServer::unInit(ModuleReply* reply) {
    reply->result = callWithHandle(mFns.unInit, "UnInit");
    return NO_ERROR;
}

status_t PluginWorkerServer::close(ModuleReply* reply) {
    reply->result = callWithHandle(mFns.close, "Close");
    return NO_ERROR;
}

status_t PluginWorkerServer::getCapability(int32_t* capability) {
    *capability = capabilityNow();
    return NO_ERROR;
}

status_t PluginWorkerServer::postData(int32_t what, const sp<IMemory>& memory, int32_t arg1,
                                      int32_t arg2, ModuleReply* reply) {
    if (mFns.postData != nullptr) {
        ModuleCallScope scope("PostData");
        reply->result = mFns.postData(mHandle, what, memory, arg1, arg2);
    }
    reply->capability = capabilityNow();
    return NO_ERROR;
}

// Frame carrying in the other direction: the module's packet goes out through the worker's
// scratch, the host works on the carried form, and bringBack applies the answer to the module's
// packet. It runs on the thread that made the callback, which waits for the host meanwhile. If the
// host's call fails, bringBack is skipped.
void PluginWorkerServer::requestJpeg(QZ_Media_Plugin_Packet* packet) {
    CarriedPacket carried;
    CarriedPlanes planes;
    if (!carryOut(packet, *mArena, mScratch.get(), &carried, &planes)) {
        ALOGE("a JPEG request's planes do not fit the worker's scratch; sent without them");
    }
    const status_t status = host()->requestJpeg(&carried);
    if (status != NO_ERROR) {
        ALOGE("JPEG request not carried out: status %d", status);
        return;
    }
    bringBack(carried, planes, packet);
}

void PluginWorkerServer::notifyCallback(unsigned int msgType, void* data, unsigned int ext1,
                                        unsigned int ext2, void* cookie) {
    if (cookie == nullptr) return;
    PluginWorkerServer* self = static_cast<PluginWorkerServer*>(cookie);
    // Must come before the text handling below: here data points to a packet, not to a C string. A
    // request without a packet is dropped.
    if (msgType == IEPLUGIN_MSG_JPEG_ENCODE) {
        if (data != nullptr) self->requestJpeg(static_cast<QZ_Media_Plugin_Packet*>(data));
        return;
    }
    // The sound request's data is never read, as in-process.
    const char* text = msgType != IEPLUGIN_MSG_PLAY_SOUND && data != nullptr
                               ? static_cast<const char*>(data)
                               : "";
    // The casts keep the 32 bits for the signed interface: an ext1 of 4294967295 travels as -1.
    self->host()->notify(static_cast<int32_t>(msgType), String8(text),
                         static_cast<int32_t>(ext1), static_cast<int32_t>(ext2));
}

void PluginWorkerServer::dataCallback(unsigned int msgType, const sp<IMemory>& memory,
                                      unsigned int ext1, unsigned int ext2, void* cookie) {
    if (cookie == nullptr) return;
    static_cast<PluginWorkerServer*>(cookie)->host()->data(
            static_cast<int32_t>(msgType), memory, static_cast<int32_t>(ext1),
            static_cast<int32_t>(ext2));
}

}  // namespace worker
}  // namespace android
