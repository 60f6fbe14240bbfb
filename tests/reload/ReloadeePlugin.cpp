/*
 * The plug-in whose builds the reload tests swap under a running host. One source, built as
 * several files that a test renames into a watched plug-in folder in turn:
 *   RELOADEE_BUILD   the build number its events, its parameters and its stamp carry
 *   RELOADEE_BROKEN  it calls a function that no library defines, so the loader refuses it
 *                    (undefined symbol), as a build with a missing definition would be
 *   RELOADEE_CRASH_IN_INIT  IEPlugIn_Init dies of SIGSEGV
 * Parameters: level=N is carried in its events; every=K sends an event every Kth frame
 * (default 10); stamp=1 sets each packet's result to build * 1000 + level.
 *
 * Plain C data and no C++ library state of its own, so that dlclose unmaps it: a module with
 * unique symbols stays mapped, and the loader would hand the old build back.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "FixtureControl.h"
#include "IEPlugIn.h"
#include "PlugInParameters.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef RELOADEE_BROKEN
extern "C" void reloadee_function_no_library_defines();
#endif

namespace {

const char kName[] = "reloadee";
/* The notify code of its events, one the host gives no meaning to. */
constexpr unsigned kBuildEvent = 300;

struct Instance {
    PlugInCallback callback;
    void* cookie;
    int level;
    int every;
    bool stamp;
    unsigned long frames;
    bool closed;
    android::PlugInParameters own;
};

Instance* entered(void* handle, const char* entryPoint) {
    fixture::record(kName, entryPoint);
    Instance* instance = static_cast<Instance*>(handle);
    if (instance->closed) fixture::recordLateCall(kName, entryPoint);
    return instance;
}

}  // namespace

EXPORT int IEPlugIn_Open(void** handle, PlugInCallback callback, void* cookie) {
    fixture::record(kName, "Open");
    Instance* instance = new Instance{callback, cookie, 0, 10, false, 0, false, {}};
    *handle = instance;
    return 0;
}

EXPORT int IEPlugIn_Init(void* handle) {
    entered(handle, "Init");
#ifdef RELOADEE_CRASH_IN_INIT
    raise(SIGSEGV);
#endif
    return 0;
}

EXPORT int IEPlugIn_SetParameters(void* handle, android::PlugInParameters* params) {
    Instance* instance = entered(handle, "SetParameters");
    instance->level = params->getInt("level", instance->level);
    instance->every = params->getInt("every", instance->every);
    instance->stamp = params->getInt("stamp", instance->stamp ? 1 : 0) != 0;
    return 0;
}

EXPORT android::PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    Instance* instance = entered(handle, "GetParameters");
    char text[64];
    snprintf(text, sizeof(text), "build=%d;level=%d", RELOADEE_BUILD, instance->level);
    instance->own.unflatten(android::String8(text));
    return &instance->own;
}

EXPORT int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet) {
    Instance* instance = entered(handle, "ProcessFrame");
#ifdef RELOADEE_BROKEN
    reloadee_function_no_library_defines();
#endif
    ++instance->frames;
    if (instance->stamp) packet->result = RELOADEE_BUILD * 1000 + instance->level;
    if (instance->every > 0 && instance->frames % instance->every == 0) {
        char text[96];
        snprintf(text, sizeof(text), "reloadee build %d: level %d, frame %lu", RELOADEE_BUILD,
                 instance->level, instance->frames);
        instance->callback.notifyCallback(kBuildEvent, text, RELOADEE_BUILD,
                                          static_cast<unsigned>(instance->level),
                                          instance->cookie);
    }
    return 0;
}

EXPORT const char* IEPlugIn_GetType(void*) { return kName; }

EXPORT int IEPlugIn_UnInit(void* handle) {
    entered(handle, "UnInit");
    return 0;
}

EXPORT int IEPlugIn_Close(void* handle) {
    Instance* instance = entered(handle, "Close");
    // Kept, not freed: a call after Close is recorded as late instead of reading freed memory.
    instance->closed = true;
    fixture::retire(instance);
    return 0;
}

EXPORT int IEPlugIn_getCapability(void* handle) {
    Instance* instance = static_cast<Instance*>(handle);
    if (instance->closed) fixture::recordLateCall(kName, "getCapability");
    return 0xff;
}
