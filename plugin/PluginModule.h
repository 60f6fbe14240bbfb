/*
 * One plug-in module as the host drives it: its backend (ModuleBackend.h), the lock that
 * serialises the calls into it, the gate for the calls made without that lock, the two calls
 * the packet walk makes, its lifecycle state and its statistics. The binder object the app
 * holds (ImageEffectClient) owns one; the chain (EffectChain.h) walks them, and states the
 * JPEG walk's rules and the lock order.
 *
 * The lifecycle state lives in the gate's word, above the count of lock-free calls inside,
 * so that a lock-free call enters with one compare-and-swap:
 *
 *   Empty    never loaded, or the last load failed (or the module has no IEPlugIn_Open,
 *            whose library then stays open for the life of the process, never called);
 *   Ready    open and initialised: every call reaches the module;
 *   Closing  an unload has begun: no lock-free call enters, those inside are drained;
 *   Closed   unloaded; a JPEG walk still holding the object passes it by without a word.
 *
 * In this class a "_l" suffix means: the caller holds mLock.
 */
#ifndef IMAGEEFFECT_PLUGINMODULE_H
#define IMAGEEFFECT_PLUGINMODULE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include <binder/IMemory.h>
#include <utils/String8.h>

#include "EffectMutex.h"
#include "EffectTrace.h"
#include "IEPlugIn.h"
#include "ModuleBackend.h"
#include "ModuleCallWatch.h"
#include "PluginStatistics.h"

namespace android {

/* How a JPEG walk's offer of the packet to one module ended (EffectChain.h has the rules). */
enum class JpegWalkOutcome {
    Processed,
    Leaving,         // an unload began: passed by without a word
    HeldByOtherWalk, // held by a walk that may be waiting for the caller's own lock
    TimedOut,        // held for longer than the walk's bound
};

class PluginModule {
public:
    enum class State : uint32_t { Empty = 0, Closed = 1, Ready = 2, Closing = 3 };
    /* mLock's kind: one word, so that it shares a cache line with what the walk reads. */
    using ObjectLock = EffectWordMutex;

    explicit PluginModule(std::unique_ptr<ModuleBackend> backend);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    class ModuleLock;

    /* The plug-in's name, as the call records (ModuleCallWatch.h) name its calls; set once,
     * before the first load. */
    void setName(const String8& name) {
        mName = name;
        mTraceName = EffectTrace::nameOf(mName.c_str());
    }
    const String8& name() const { return mName; }
    /* The plug-in in the trace's points (EffectTrace.h). */
    EffectTraceName traceName() const { return mTraceName; }

    /* Where a lost module (ModuleBackend::setLossListener) is reported. */
    void setLossListener(ModuleLossListener* listener) { mBackend->setLossListener(listener); }

    /* Opens and initialises the module; the callbacks receive cookie. 0, or -1 with the
     * reason kept for lastLoadError(). Does nothing when the module is Ready (or Closing). */
    int load(const String8& fileName, const PlugInCallback& callbacks, void* cookie)
            EXCLUDES(mLock);
    /* UnInit, drain the lock-free calls, Close, and the library goes. An object in the
     * chain's registry is unloaded only with the service lock held: the packet walk relies
     * on it. */
    void unload() EXCLUDES(mLock);
    /* A new build of the module in place of the loaded one: unload, then load fileName with
     * the same callbacks and cookie, so whoever holds this module keeps it. 0 when the new
     * build is Ready; otherwise -1 with the reason kept for lastLoadError(), and the module
     * stays Closed with walk calls that take no packet (the walk passes it by without a
     * word) until a later reload succeeds. parameters (null: none) reach the new build
     * after its Init, before any other call. A registered object is reloaded only with the
     * service lock held, as for unload. */
    int reload(const String8& fileName, const PlugInCallback& callbacks, void* cookie,
               PlugInParameters* parameters) EXCLUDES(mLock);
    String8 lastLoadError() EXCLUDES(mLock);
    /* The loads that made the module Ready so far: which load a loss was told of, so that a
     * reload in between is not undone by the loss's unload. */
    uint32_t loads() const { return mLoads.load(std::memory_order_acquire); }

    // Under mLock (ModuleLock), for the binder object's calls.
    bool isReady_l() const REQUIRES(mLock) { return state() == State::Ready; }
    void setParameters_l(PlugInParameters* params) REQUIRES(mLock);
    /* The module's own set, flattened; empty when it has none. */
    String8 getParameters_l() REQUIRES(mLock);

    // Through the gate.
    /* The capability, or the skip path's -1 (with its line) when the module is not Ready. */
    int getCapability();
    /* False, with nothing called, when the module is not Ready. */
    bool postData(int what, const sp<IMemory>& memory, int arg1, int arg2);

    /* processData outside a walk. */
    inline int processData(QZ_Media_Plugin_Packet* packet) EXCLUDES(mLock);

    // For the packet walk, which holds the service lock.
    /* getCapability without the gate: no unload of a registered object can begin meanwhile
     * (see unload), so nothing it reads can change. */
    int getCapabilityUnderServiceLock() NO_THREAD_SAFETY_ANALYSIS {
        // The walk's calls are written under mLock by load and unload, which for a
        // registered object hold the service lock too: the caller's lock keeps them still.
        return mWalkCapability(mWalkHandle);
    }
    /* processData, inline in the walk, with what the walk records (decided once for the
     * packet) and the walk's call record, which names the ProcessFrame by this module (the
     * walk table's object for its step) once the lock is held; kTracing: a wait for the lock
     * is a span of the trace. */
    template <bool kTracing = false>
    inline int processDataInPacketWalk(QZ_Media_Plugin_Packet* packet, WalkStatistics recorded,
                                       ModuleCallWatch::Walk& walk) EXCLUDES(mLock);
    /* This plug-in in the call records (ModuleCallWatch::moduleLoaded's word), for the walk
     * table of the registry it is in; 0, naming none, before a load opened the library. */
    uint64_t watchPluginWord() const { return mWatchPlugin.load(std::memory_order_relaxed); }

    // For the JPEG walk (EffectChain::doOtherEffect).
    /* False when this module is leaving; otherwise *capability is getCapability()'s value. */
    bool capabilityForJpegWalk(int* capability);
    /* processData for a JPEG walk that waits at most waitNs for mLock; walkerHoldsAPluginLock:
     * the walking thread holds another module's lock. On TimedOut, *holderCall is the call
     * the lock's holder was inside when the walk gave up. */
    JpegWalkOutcome processDataForJpegWalk(QZ_Media_Plugin_Packet* packet,
                                           bool walkerHoldsAPluginLock, int64_t waitNs,
                                           ModuleCall* holderCall) EXCLUDES(mLock);
    /* True when the calling thread raised a request from inside this module's ProcessFrame,
     * called by a JPEG walk. */
    bool isInsideJpegWalkCall() const;
    /* Marks that the calling thread, holding mLock, raised a JPEG walk from inside its call:
     * false (nothing marked) when the calling thread does not hold mLock. */
    bool markHolderInJpegWalk();
    void clearHolderInJpegWalk();

    State state() const {
        return static_cast<State>(mGate.load(std::memory_order_acquire) >> kStateShift);
    }

    PluginStatistics& statistics() { return mStatistics; }
    /* The module call a thread holding mLock is inside now (None when none), and since when
     * (ns on the monotonic clock, 0 when that call was not timed); read without a lock. */
    ModuleCall currentModuleCall() const;
    int64_t currentCallSince() const;

    /* The per-plug-in statistics, on unless switched off for the whole process (to see what
     * the walk costs without them). */
    static void setStatisticsEnabled(bool enabled);
    static bool statisticsEnabled() { return mStatisticsEnabled.load(std::memory_order_relaxed); }
    /* What a frame outside a timed walk records: counted, or nothing while switched off. */
    static WalkStatistics counted() {
        return statisticsEnabled() ? WalkStatistics::Counted : WalkStatistics::Off;
    }

private:
    // The gate's word: the state in the top two bits, the lock-free calls inside below.
    static constexpr uint32_t kStateShift = 30;
    static constexpr uint32_t kCallsMask = (1u << kStateShift) - 1;
    static constexpr uint32_t word(State state) {
        return static_cast<uint32_t>(state) << kStateShift;
    }
    static State stateOf(uint32_t gateWord) { return static_cast<State>(gateWord >> kStateShift); }

    static constexpr uint32_t kCallBits = 0xff;
    /* The holder raised a JPEG walk from inside its call and is in it now. */
    static constexpr uint32_t kHolderInJpegWalk = 1u << 8;
    /* The holder is a JPEG walk, inside the ProcessFrame it makes for the walk. */
    static constexpr uint32_t kTakenByJpegWalk = 1u << 9;
    static uint32_t callWord(ModuleCall call) { return static_cast<uint32_t>(call); }
    /* Names the calling thread, for the holder word: the thread pointer where the compiler
     * gives it (one register read), else pthread_self(). Never 0 for a live thread. */
    static uintptr_t currentThread() {
#if defined(__has_builtin) && __has_builtin(__builtin_thread_pointer)
        return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
        return static_cast<uintptr_t>(pthread_self());
#endif
    }

    // The gate, for the calls made without mLock (getCapability, postData). A reference on a
    // library only keeps its code mapped, not the module's state, which Close frees: so a
    // lock-free call enters only while Ready, and an unload drains the calls inside before
    // Close. Those may overlap UnInit, which the module contract allows (and which lets
    // UnInit release a PostData that waits for the module).
    /* True when the caller may call into the module; it must then call leaveGate(). */
    bool enterGate() {
        IE_SCHEDULE_POINT();
        uint32_t gate = mGate.load(std::memory_order_relaxed);
        do {
            if (stateOf(gate) != State::Ready) return false;
        } while (!mGate.compare_exchange_weak(gate, gate + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        return true;
    }
    void leaveGate() {
        uint32_t gate = mGate.load(std::memory_order_relaxed);
        while (stateOf(gate) == State::Ready) {
            if (mGate.compare_exchange_weak(gate, gate - 1, std::memory_order_release,
                                            std::memory_order_relaxed)) {
                IE_SCHEDULE_POINT();
                return;
            }
        }
        leaveGateWhileClosing();
        IE_SCHEDULE_POINT();
    }
    void leaveGateWhileClosing();
    /* Ready to Closing, without mLock: an unload calls it first, so that a JPEG walk waiting
     * for the lock learns at once that the module is leaving. Nothing unless Ready. */
    void beginClosing();
    /* Waits until every lock-free call that entered before beginClosing() has returned. */
    void drainGate_l() REQUIRES(mLock);
    /* No call is inside: Empty or Closed (after a drain) to Ready. */
    void publishReady_l() REQUIRES(mLock);
    /* The library goes: Closing to Closed, Empty stays Empty. */
    void closeLibrary_l() REQUIRES(mLock);
    bool isLeaving() const {
        const State now = state();
        return now == State::Closing || now == State::Closed;
    }

    /* load's work, with the lock held; firstParameters (null: none) are set before the
     * module becomes Ready. */
    int load_l(const String8& fileName, const PlugInCallback& callbacks, void* cookie,
               PlugInParameters* firstParameters) REQUIRES(mLock);
    inline int processData_l(QZ_Media_Plugin_Packet* packet, WalkStatistics recorded)
            REQUIRES(mLock);
    /* Points the walk's calls at the module (Ready) or at the skip paths (not). */
    void setWalkCalls_l(bool ready) REQUIRES(mLock);
    /* After a reload that left no module: walk calls that take no packet and say nothing. */
    void setAbsentWalkCalls_l() REQUIRES(mLock);
    // The skip paths and missing entry points, as the walk's calls see them; the handle is
    // then the module object itself.
    static int capabilityWhileUninitialised(void* self);
    static int noCapability(void* handle);
    static int frameWhileUninitialised(void* self, QZ_Media_Plugin_Packet* packet);
    static int noProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet);
    /* The walk's ProcessFrame from a load until the first frame: times that frame, then
     * gives the walk the module's own call (mReadyProcessFrame), so that every plug-in has a
     * time from its first frame at no cost to the frames after it. */
    static int timeFirstFrame(void* self, QZ_Media_Plugin_Packet* packet);
    /* Gives the walk the module's own ProcessFrame back, if timeFirstFrame still stands in. */
    void endFirstFrameTiming_l() REQUIRES(mLock);
    /* The module's ProcessFrame, timed (the frame is counted by the caller). */
    int timeFrame_l(QZ_Media_Plugin_Packet* packet) REQUIRES(mLock);
    /* Under mLock, or inside the gate: what a load found stays until the library goes. */
    bool exports(ModuleEntryPoint entry) const { return (mBackend->exported() & entry) != 0; }
    /* The module's capability through the gate; false, with nothing called, when the module
     * is not Ready. */
    bool capabilityThroughGate(int* capability);
    int failLoad_l(const char* logFormat, const String8& fileName, String8 error) REQUIRES(mLock);
    // Around a module call under mLock: which one, and since when (0: not timed).
    void enterModule_l(ModuleCall call, int64_t sinceNs) REQUIRES(mLock);
    void leaveModule_l() REQUIRES(mLock);
    int skipCapability();
    /* The call records' word for this module's call. */
    uint64_t watchWord(ModuleCall call) const {
        return ModuleCallWatch::callWord(mWatchPlugin.load(std::memory_order_relaxed), call);
    }
    /* Counts the frame and times it. */
    int processTimedFrame_l(QZ_Media_Plugin_Packet* packet) REQUIRES(mLock);
    // The holder words, as the holder of mLock publishes them (ModuleLock).
    void markHeld_l(uint32_t call) REQUIRES(mLock) {
        mLockOwner.store(currentThread(), std::memory_order_relaxed);
        mLockCall.store(call, std::memory_order_relaxed);
    }
    void markReleased_l() REQUIRES(mLock) {
        // The call word is left as it is: it means something only while an owner is named,
        // and the next holder writes its own.
        mLockOwner.store(0, std::memory_order_relaxed);
    }
    bool lockForJpegWalk(bool walkerHoldsAPluginLock, int64_t waitNs, JpegWalkOutcome* outcome,
                         ModuleCall* holderCall) TRY_ACQUIRE(true, mLock);
    bool heldByCallingThread() const;

    /*
     * mLock serialises every call into the module but getCapability and postData (the gate
     * instead), and guards its load and unload. Its place in the lock order is "module
     * locks" (EffectChain.h): taken with the service lock held (load, packet walk, unload)
     * or by a JPEG walk, which bounds its wait; a module may raise JPEG requests while it is
     * held. mDrainLock is a leaf.
     */
    // Everything the packet walk reads and writes for this plug-in lies in the object's
    // first cache line, in this order: mLock (one word), the holder words, the walk's two
    // calls and their handles, then the statistics' per-packet words (their first fields):
    // the walk touches one line a plug-in, as its floor does (bench/DispatchBenchmarks.cpp).
    alignas(64) mutable ObjectLock mLock;
    /* The ModuleCall the holder of mLock is inside, with the walk flags above, and the
     * thread holding it (0 when free); the call word means something only while an owner is
     * named. Written by the holder only, read without a lock by JPEG walks, which must not
     * wait for a walk that may be waiting for them, and by the dump. */
    std::atomic<uint32_t> mLockCall{0};
    std::atomic<uintptr_t> mLockOwner{0};
    /* The two calls the packet walk makes, resolved by load and unload so that a packet
     * meets no state test: the module's own while Ready, else the skip paths with this
     * object as the handle; ProcessFrame has a handle of its own, as it may be
     * timeFirstFrame's (this object) while the capability is the module's. The frame's
     * handle comes first: after the capability's, the walk with the statistics off took
     * 1.4 times as long at 64 plug-ins on this project's VM, for fewer instructions. */
    IEPlugIn_getCapability_t mWalkCapability GUARDED_BY(mLock) = capabilityWhileUninitialised;
    IEPlugIn_ProcessFrame_t mWalkProcessFrame GUARDED_BY(mLock) = frameWhileUninitialised;
    void* mWalkFrameHandle GUARDED_BY(mLock) = this;
    void* mWalkHandle GUARDED_BY(mLock) = this;
    PluginStatistics mStatistics;
    /* The module's own ProcessFrame while timeFirstFrame stands in for it. */
    IEPlugIn_ProcessFrame_t mReadyProcessFrame GUARDED_BY(mLock) = nullptr;
    /* The state (top bits) and the lock-free calls inside; the state changes under mLock
     * but for beginClosing. */
    std::atomic<uint32_t> mGate{word(State::Empty)};
    /* Called under mLock, or by a lock-free call inside the gate (which reads only what a
     * load wrote before the gate opened). */
    const std::unique_ptr<ModuleBackend> mBackend;
    String8 mLastLoadError GUARDED_BY(mLock);
    String8 mName;
    EffectTraceName mTraceName;
    /* This plug-in in the call records; stored once, by the first load that opens the
     * library, before any module call. */
    std::atomic<uint64_t> mWatchPlugin{0};
    /* Counted under mLock, as each load makes the module Ready; read without a lock. */
    std::atomic<uint32_t> mLoads{0};
    /* A leaf lock: only the drain and the last call out of a closing gate take it, and
     * neither calls anything while holding it. The last call out decrements under it, so
     * the drain cannot return, and the module go away, while that call still touches the
     * gate. */
    EffectMutex mDrainLock;
    EffectCondition mDrained;
    static std::atomic<bool> mStatisticsEnabled;
};

/* Holds mLock and publishes the holder, for waiting JPEG walks and the dump. */
class SCOPED_CAPABILITY PluginModule::ModuleLock {
public:
    /* call: the module call the lock is taken for, when it is taken for one only. Publishing
     * it with the holder costs nothing more; the packet walk relies on that. */
    explicit ModuleLock(PluginModule* module, uint32_t call = 0) ACQUIRE(module->mLock)
        : mModule(module) {
        module->mLock.lock();
        module->markHeld_l(call);
    }
    /* Adopts a lock the caller already took. */
    ModuleLock(PluginModule* module, bool /*adopt*/, uint32_t call) REQUIRES(module->mLock)
        : mModule(module) {
        module->markHeld_l(call);
    }
    ~ModuleLock() RELEASE() {
        mModule->markReleased_l();
        mModule->mLock.unlock();
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    PluginModule* const mModule;
};

// Inline in the packet walk: this and the lock around it are the whole of the walk's work
// for a plug-in that takes the packet.
inline __attribute__((always_inline)) int PluginModule::processData_l(
        QZ_Media_Plugin_Packet* packet, WalkStatistics recorded) {
    if (recorded == WalkStatistics::Timed) return processTimedFrame_l(packet);
    if (recorded == WalkStatistics::Counted) mStatistics.frameHanded(mLock);
    IE_SCHEDULE_POINT();
    const int result = mWalkProcessFrame(mWalkFrameHandle, packet);
    IE_SCHEDULE_POINT();
    return result;
}

template <bool kTracing>
inline __attribute__((always_inline)) int PluginModule::processDataInPacketWalk(
        QZ_Media_Plugin_Packet* packet, WalkStatistics recorded, ModuleCallWatch::Walk& walk) {
    // ModuleLock's work, spelled out: with no object to clean up after (the module's entry
    // points are C), the compiler keeps the lock's holder words addressed from the register
    // that holds this module, where the scoped lock had it reload their address after each
    // call (two instructions a plug-in).
    if (kTracing) {
        lockNotingWait(mLock, "lock wait", mTraceName);
    } else {
        mLock.lock();
    }
    markHeld_l(callWord(ModuleCall::ProcessFrame));
    walk.atProcessFrame(this);
    const int result = processData_l(packet, recorded);
    markReleased_l();
    mLock.unlock();
    return result;
}

inline int PluginModule::processData(QZ_Media_Plugin_Packet* packet) {
    ModuleLock lock(this, callWord(ModuleCall::ProcessFrame));
    ModuleCallWatch::Scoped watched(watchWord(ModuleCall::ProcessFrame));
    return processData_l(packet, counted());
}

}  // namespace android

#endif  // IMAGEEFFECT_PLUGINMODULE_H
