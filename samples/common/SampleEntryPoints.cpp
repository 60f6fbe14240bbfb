/*
 * The module contract's entry points, shared by the samples: each forwards to the
 * SampleModule that IEPlugIn_Open made.
 *
 * Modules are built without exceptions, as a device build builds them, so an allocation
 * failure cannot be caught here: the samples allocate only through forms that report it
 * (new (std::nothrow), SampleBuffer), and the entry point fails that one call with -1. The
 * parameter calls allocate only inside libutils' String8 and KeyedVector, which throw nothing,
 * and PlugInParameters::set returns no failure to pass on.
 */
#include "SampleModule.h"

using android::PlugInParameters;
using android::SampleModule;

namespace {

SampleModule* moduleOf(void* handle) {
    return static_cast<SampleModule*>(handle);
}

}  // namespace

extern "C" {

int IEPlugIn_Open(void** handle, PlugInCallback callback, void* cookie) {
    if (handle == nullptr) {
        return -1;
    }
    *handle = android::createSampleModule(callback, cookie);
    return *handle != nullptr ? 0 : -1;
}

int IEPlugIn_Init(void* handle) {
    return handle != nullptr ? 0 : -1;
}

int IEPlugIn_SetParameters(void* handle, PlugInParameters* params) {
    if (handle == nullptr || params == nullptr) {
        return -1;
    }
    moduleOf(handle)->setParameters(*params);
    return 0;
}

PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    return moduleOf(handle)->parameters();
}

int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet) {
    if (handle == nullptr || packet == nullptr) {
        return -1;
    }
    return moduleOf(handle)->processPacket(packet) ? 0 : -1;
}

const char* IEPlugIn_GetType(void* handle) {
    return handle != nullptr ? moduleOf(handle)->name() : nullptr;
}

int IEPlugIn_UnInit(void* handle) {
    (void)handle;
    return 0;
}

int IEPlugIn_Close(void* handle) {
    delete moduleOf(handle);
    return 0;
}

int IEPlugIn_getCapability(void* handle) {
    (void)handle;
    return IEPLUGIN_DATA_FRAME;
}

}  // extern "C"
