/*
 * Opens a module's library, looks up its entry points and runs the slower half of the gate for
 * lock-free calls. One atomic word holds the open and closing bits above a count of the calls
 * inside. The owner's order is openLibrary, publish, beginClosing, drain, closeLibrary;
 * openLibrary alone leaves the gate shut.
 */
#include "ModuleGate.h"

#include <dlfcn.h>

namespace android {

namespace {

template <typename Fn>
Fn lookUp(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

bool ModuleGate::openLibrary(const char* path, const char** reason, const EffectMutex&) {
    mLibHandle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (mLibHandle == nullptr) {
        // dlerror also clears the error, so it is read once; a later dl call may overwrite the
        // text.
        const char* text = dlerror();
        *reason = text != nullptr ? text : "unknown";
        return false;
    }
    PluginInterface& fns = mPluginInterface;
    // A missing name does not fail the load, so test a pointer before calling it.
    fns.open = lookUp<IEPlugIn_Open_t>(mLibHandle, "IEPlugIn_Open");
    fns.init = lookUp<IEPlugIn_Init_t>(mLibHandle, "IEPlugIn_Init");
    fns.setParameters = lookUp<IEPlugIn_SetParameters_t>(mLibHandle, "IEPlugIn_SetParameters");
    fns.getParameters = lookUp<IEPlugIn_GetParameters_t>(mLibHandle, "IEPlugIn_GetParameters");
    fns.processFrame = lookUp<IEPlugIn_ProcessFrame_t>(mLibHandle, "IEPlugIn_ProcessFrame");
    fns.getType = lookUp<IEPlugIn_GetType_t>(mLibHandle, "IEPlugIn_GetType");
    fns.unInit = lookUp<IEPlugIn_UnInit_t>(mLibHandle, "IEPlugIn_UnInit");
    fns.close = lookUp<IEPlugIn_Close_t>(mLibHandle, "IEPlugIn_Close");
    fns.getCapability = lookUp<IEPlugIn_getCapability_t>(mLibHandle, "IEPlugIn_getCapability");
    fns.postData = lookUp<IEPlugIn_PostData_t>(mLibHandle, "IEPlugIn_PostData");
    return true;
}

void ModuleGate::publish(const EffectMutex&) {
    // No call is inside: the gate was closed and drained, or never open.
    mState.store(kOpen, std::memory_order_release);
}

void ModuleGate::beginClosing() {
    uint32_t state = mState.load(std::memory_order_relaxed);
    // A failed exchange reloads state, so calls entering or leaving meanwhile stay counted:
    // 0x80000002 becomes 0xC0000002.
    while ((state & (kOpen | kClosing)) == kOpen) {
        if (mState.compare_exchange_weak(state, state | kClosing, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            break;
        }
    }
    IE_SCHEDULE_POINT();
}

void ModuleGate::drain(const EffectMutex&) {
    // Taken before the count is tested, so the last leaver's broadcast cannot fall between test
    // and wait.
    EffectMutex::Autolock guard(mDrainLock);
    while ((mState.load(std::memory_order_acquire) & kCallsMask) != 0) mDrained.wait(mDrainLock);
}

void ModuleGate::leaveWhileClosing() {
    EffectMutex::Autolock guard(mDrainLock);
    // fetch_sub gives the old value: 0xC0000001 means the last call is leaving, 0xC0000002 that
    // one remains.
    const uint32_t before = mState.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kCallsMask) == 1) mDrained.broadcast();
}

void ModuleGate::closeLibrary(const EffectMutex&) {
    // Closed and drained (or never opened): stays closing, so that a JPEG walk still holding
    // this object passes it by without a word, as if it had already left.
    mState.fetch_and(~kOpen, std::memory_order_acq_rel);
    dlclose(mLibHandle);
    mLibHandle = nullptr;
}

}  // namespace android
