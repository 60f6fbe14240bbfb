/*
 * One opened plug-in module: its library, its entry points and its handle, and the gate for
 * the calls made into it without the plug-in object's mLock (IEPlugIn_getCapability and
 * IEPlugIn_PostData).
 *
 * A reference on a library only keeps its code mapped; it does not keep the module's own
 * state alive, which IEPlugIn_Close frees. So a lock-free call must pass the gate: enter()
 * fails once an unload has begun, and the unload drains the calls already inside before it
 * lets IEPlugIn_Close run. Those calls may overlap IEPlugIn_UnInit, which the module
 * contract allows (and which lets UnInit release a PostData that waits for the module).
 *
 * Everything but the gate's state word is written only by the owning object's load and
 * unload, under that object's mLock (the lock parameter of those operations): before the
 * gate opens and after it has drained, so a call that passed enter() reads them unchanged.
 */
#ifndef IMAGEEFFECT_MODULEGATE_H
#define IMAGEEFFECT_MODULEGATE_H

#include <stdint.h>

#include <atomic>

#include "EffectMutex.h"
#include "IEPlugIn.h"

namespace android {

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

class ModuleGate {
public:
    ModuleGate() = default;
    ModuleGate(const ModuleGate&) = delete;
    ModuleGate& operator=(const ModuleGate&) = delete;

    // Loading and unloading, under the owning object's mLock.

    /* dlopen and dlsym of the ten entry points. False, with the loader's text in *reason,
     * when the library cannot be opened. */
    bool openLibrary(const char* path, const char** reason, const EffectMutex& ownerLock)
            REQUIRES(ownerLock);
    /* Where IEPlugIn_Open stores the module's handle. */
    void** handleSlot([[maybe_unused]] const EffectMutex& ownerLock) REQUIRES(ownerLock) { return &mPluginHandle; }
    /* The module is open and initialised: lock-free calls may enter from now on. */
    void publish(const EffectMutex& ownerLock) REQUIRES(ownerLock);
    /* No lock-free call enters from now on. Without the owner's lock: an unload calls it
     * first, so that a JPEG walk waiting for the lock learns at once that the object is
     * leaving. Does nothing unless the gate is open. */
    void beginClosing();
    /* Waits until every lock-free call that entered before beginClosing() has returned. */
    void drain(const EffectMutex& ownerLock) REQUIRES(ownerLock);
    void closeLibrary(const EffectMutex& ownerLock) REQUIRES(ownerLock);

    // Lock-free calls.

    /* True when the caller may call into the module; it must then call leave(). */
    bool enter() {
        IE_SCHEDULE_POINT();
        uint32_t state = mState.load(std::memory_order_relaxed);
        do {
            if ((state & (kOpen | kClosing)) != kOpen) return false;
        } while (!mState.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return true;
    }
    void leave() {
        uint32_t state = mState.load(std::memory_order_relaxed);
        while ((state & kClosing) == 0) {
            if (mState.compare_exchange_weak(state, state - 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
                IE_SCHEDULE_POINT();
                return;
            }
        }
        leaveWhileClosing();
        IE_SCHEDULE_POINT();
    }

    /* Open and no unload begun. */
    bool isOpen() const {
        return (mState.load(std::memory_order_acquire) & (kOpen | kClosing)) == kOpen;
    }
    /* An unload has begun (or is over) since the module was last opened. */
    bool isClosing() const { return (mState.load(std::memory_order_acquire) & kClosing) != 0; }

    /* Valid after a successful openLibrary, for the owner under its lock, or for a caller
     * inside the gate. */
    const PluginInterface& fns() const { return mPluginInterface; }
    void* handle() const { return mPluginHandle; }
    void* libHandle() const { return mLibHandle; }

private:
    static constexpr uint32_t kOpen = 1u << 31;
    static constexpr uint32_t kClosing = 1u << 30;
    static constexpr uint32_t kCallsMask = kClosing - 1;

    void leaveWhileClosing();

    /* kOpen, kClosing and the number of lock-free calls inside. */
    std::atomic<uint32_t> mState{0};
    void* mLibHandle = nullptr;
    PluginInterface mPluginInterface{};
    void* mPluginHandle = nullptr;

    /* A leaf lock: only drain() and the last call out of a closing gate take it, and neither
     * calls anything while holding it. The last call out decrements under it, so drain()
     * cannot return, and the object go away, while that call still touches the gate. */
    EffectMutex mDrainLock;
    EffectCondition mDrained;
};

}  // namespace android

#endif  // IMAGEEFFECT_MODULEGATE_H
