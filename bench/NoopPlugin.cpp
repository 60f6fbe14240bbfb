/*
 * The benchmark's plug-in module: it does as little as a module can, so that what the
 * benchmark times is the host's dispatch and not the module.
 *
 * Built several times under different names (bench/CMakeLists.txt) with these definitions:
 *   BENCH_CAPABILITY      what IEPlugIn_getCapability returns
 *   BENCH_JPEG_IN_PROCESS ProcessFrame raises IEPLUGIN_MSG_JPEG_ENCODE for the packet it got
 *   BENCH_NOTIFY_IN_POSTDATA PostData raises arg1 events (code 200) to the app, back to back
 *
 * It counts the frames and parameter sets it receives with plain increments (the host
 * serialises those calls per instance, and a plain add costs next to nothing next to the
 * dispatch) and reports them through IEPlugIn_GetParameters as "frames" and "sets", so the
 * benchmark can check, outside its timed loops, that the dispatch really reached it; "pid"
 * says which process it runs in (an isolated plug-in's is its worker's).
 */
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "IEPlugIn.h"
#include "PlugInParameters.h"

#ifndef BENCH_CAPABILITY
#define BENCH_CAPABILITY 1
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Instance {
    PlugInCallback callback{};
    void* cookie = nullptr;
    unsigned long long frames = 0;
    unsigned long long sets = 0;
    android::PlugInParameters reported;
};

Instance* instanceOf(void* handle) { return static_cast<Instance*>(handle); }

}  // namespace

EXPORT int IEPlugIn_Open(void** handle, PlugInCallback callback, void* cookie) {
    Instance* instance = new (std::nothrow) Instance;
    if (instance == nullptr) return -1;
    instance->callback = callback;
    instance->cookie = cookie;
    *handle = instance;
    return 0;
}

EXPORT int IEPlugIn_Init(void*) { return 0; }

EXPORT int IEPlugIn_SetParameters(void* handle, android::PlugInParameters*) {
    ++instanceOf(handle)->sets;
    return 0;
}

EXPORT android::PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    Instance* instance = instanceOf(handle);
    char text[32];
    snprintf(text, sizeof(text), "%llu", instance->frames);
    instance->reported.set("frames", text);
    snprintf(text, sizeof(text), "%llu", instance->sets);
    instance->reported.set("sets", text);
    snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
    instance->reported.set("pid", text);
    return &instance->reported;
}

EXPORT int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet) {
    Instance* instance = instanceOf(handle);
    ++instance->frames;
#ifdef BENCH_JPEG_IN_PROCESS
    instance->callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, packet, 0, 0, instance->cookie);
#else
    (void)packet;
#endif
    return 0;
}

EXPORT const char* IEPlugIn_GetType(void*) { return "bench"; }

EXPORT int IEPlugIn_UnInit(void*) { return 0; }

EXPORT int IEPlugIn_Close(void* handle) {
    delete instanceOf(handle);
    return 0;
}

EXPORT int IEPlugIn_getCapability(void*) { return BENCH_CAPABILITY; }

#ifdef BENCH_NOTIFY_IN_POSTDATA
EXPORT int IEPlugIn_PostData(void* handle, int, const android::sp<android::IMemory>&, int count,
                             int) {
    Instance* instance = instanceOf(handle);
    for (int i = 0; i < count; ++i) {
        instance->callback.notifyCallback(200, const_cast<char*>("bench"), unsigned(i), 0,
                                          instance->cookie);
    }
    return 0;
}
#else
EXPORT int IEPlugIn_PostData(void*, int, const android::sp<android::IMemory>&, int, int) {
    return 0;
}
#endif
