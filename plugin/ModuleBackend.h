/*
 * Where a plug-in module's code runs: in this process (dlopen, InProcessBackend) or in a
 * worker process of its own (WorkerBackend). The module (PluginModule) owns the lock, the
 * gate, the lifecycle state and the statistics, and calls the ten entry points only through
 * its backend, so both kinds behave the same to the binder object and the chain.
 *
 * Every call is made by the module under its rules: open, init, setParameters,
 * getParameters, unInit and close under the module's lock; getCapability and postData
 * through the gate; the walk's two calls through walkCalls(), resolved once per load so a
 * packet pays no virtual call.
 */
#ifndef IMAGEEFFECT_MODULEBACKEND_H
#define IMAGEEFFECT_MODULEBACKEND_H

#include <stdint.h>

#include <binder/IMemory.h>
#include <utils/String8.h>

#include "IEPlugIn.h"

namespace android {

class PlugInParameters;

/* The module's entry points, null where the module does not export the name. */
struct PluginInterface {
    IEPlugIn_Open_t open;
    IEPlugIn_Init_t init;
    IEPlugIn_SetParameters_t setParameters;
    IEPlugIn_GetParameters_t getParameters;
    IEPlugIn_ProcessFrame_t processFrame;
    IEPlugIn_GetType_t getType;
    IEPlugIn_UnInit_t unInit;
    IEPlugIn_Close_t close;
    IEPlugIn_getCapability_t getCapability;
    IEPlugIn_PostData_t postData;
};

/* Which entry points a module exports, one bit each. */
enum ModuleEntryPoint : uint32_t {
    kEntryOpen = 1u << 0,
    kEntryInit = 1u << 1,
    kEntrySetParameters = 1u << 2,
    kEntryGetParameters = 1u << 3,
    kEntryProcessFrame = 1u << 4,
    kEntryGetType = 1u << 5,
    kEntryUnInit = 1u << 6,
    kEntryClose = 1u << 7,
    kEntryGetCapability = 1u << 8,
    kEntryPostData = 1u << 9,
};

/* The two calls the packet walk makes for every plug-in, with the handle they take. */
struct WalkCalls {
    IEPlugIn_getCapability_t capability;
    IEPlugIn_ProcessFrame_t processFrame;
    void* handle;
};

/* Told when a module can no longer be called at all (its worker died): whoever owns the
 * module unloads it. Called on any thread but never from inside a call into the backend. */
class ModuleLossListener {
public:
    virtual ~ModuleLossListener() = default;
    virtual void moduleLost(const String8& why) = 0;
};

class ModuleBackend {
public:
    virtual ~ModuleBackend() = default;

    /* Makes the library's entry points callable. False, with the reason in *reason, when the
     * library cannot be opened (or its worker cannot be started). */
    virtual bool openLibrary(const char* fileName, String8* reason) = 0;
    /* ModuleEntryPoint bits; valid after a successful openLibrary. */
    virtual uint32_t exported() const = 0;

    // The entry points; each is called only when exported() names it.
    virtual int open(const PlugInCallback& callbacks, void* cookie) = 0;
    virtual int init() = 0;
    virtual int setParameters(PlugInParameters* params) = 0;
    /* The module's own set, valid until the next call into the backend; null when the module
     * returned none. */
    virtual PlugInParameters* getParameters() = 0;
    virtual int unInit() = 0;
    virtual int close() = 0;
    virtual int getCapability() = 0;
    virtual int postData(int what, const sp<IMemory>& memory, int arg1, int arg2) = 0;
    /* Resolved once the module is open and initialised; null entries where the module
     * exports no such call. */
    virtual WalkCalls walkCalls() = 0;

    /* After Close, or after a failed Open or Init: the library goes (dlclose, or the worker
     * ends). */
    virtual void closeLibrary() = 0;

    /* Where to report that the module was lost; set by the module before openLibrary, null
     * to stop. A backend whose module cannot be lost (in this process) ignores it. */
    virtual void setLossListener(ModuleLossListener* /*listener*/) {}
};

}  // namespace android

#endif  // IMAGEEFFECT_MODULEBACKEND_H
