/*
 * The module contract's entry points, shared by the samples: each forwards to the
 * SampleModule that IEPlugIn_Open made. No exception may leave a C entry point, so an
 * allocation failure inside an effect ends that one call with an error instead.
 */
#include <new>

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
    try {
        moduleOf(handle)->setParameters(*params);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    try {
        return moduleOf(handle)->parameters();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet) {
    if (handle == nullptr || packet == nullptr) {
        return -1;
    }
    try {
        moduleOf(handle)->processPacket(packet);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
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
