/*
 * ModuleBackend for an isolated plug-in: the module runs in a worker process of its own
 * (imageeffect-worker), and each entry point is a two-way call to it (IPluginWorker). The
 * module's callbacks come back through this backend's IPluginHost and reach the PlugInCallback
 * and cookie that open() received, so the host side behaves exactly as in-process: a JPEG
 * request raised in the worker's ProcessFrame runs the other plug-ins (in-process ones, and
 * other workers, through nested calls) and the camera client's encoder over the same packet,
 * whose 72 bytes and planes then go back to the worker.
 *
 * The packet walk's capability is the one the worker answered with its latest reply (Open,
 * Init, SetParameters, ProcessFrame, PostData and getCapability all carry it): asking the
 * worker for every packet would double the round trips the walk makes, and a module's mask
 * changes, if at all, in answer to those calls.
 *
 * Loss. When the worker dies (a call answers DEAD_OBJECT, or the connection's death notice
 * comes) or overruns a call's deadline (WorkerWatchdog kills it), the backend reaps it,
 * reads its crash report and symbolises it, writes one error line naming the plug-in, the
 * signal and the module call, sends the app an IEPLUGIN_MSG_PLUGIN_LOST event through the
 * module's own callback (so the relay delivers it as any other event) and tells its
 * ModuleLossListener, which has the plug-in unloaded as if by name. From then on every call returns
 * at once: ProcessFrame does nothing, the capability is 0, Open and Init fail.
 *
 * Frames: planes in the process's SharedFrameArena go to the worker as offsets; others are
 * copied into this backend's scratch in the arena and back (copiedBytes() counts them).
 */
#ifndef IMAGEEFFECT_WORKERBACKEND_H
#define IMAGEEFFECT_WORKERBACKEND_H

#include <atomic>
#include <memory>
#include <string>

#include <android-base/unique_fd.h>
#include <binder/IBinder.h>

#include "EffectMutex.h"
#include "IPluginHost.h"
#include "IPluginWorker.h"
#include "IsolationSettings.h"
#include "ModuleBackend.h"
#include "PacketCarrier.h"
#include "PlugInParameters.h"
#include "SharedFrameArena.h"
#include "WorkerWatchdog.h"

namespace android {

/* What the host learnt when a worker was lost. */
struct WorkerLoss {
    String8 plugin;
    /* e.g. "SIGSEGV in ProcessFrame", "ProcessFrame past its deadline of 1000 ms". */
    String8 summary;
    /* The symbolised backtrace, one frame a line (empty when the worker left none). */
    String8 backtrace;
    /* The signal that ended the worker (SIGKILL for an overrun), 0 when it exited. */
    int signal = 0;
    bool overrun = false;
};

class WorkerBackend : public ModuleBackend {
public:
    /* pluginName names the plug-in in lines and events. */
    WorkerBackend(const String8& pluginName, const WorkerDeadlines& deadlines);
    ~WorkerBackend() override;

    bool openLibrary(const char* fileName, String8* reason) override;
    uint32_t exported() const override { return mExported; }
    int open(const PlugInCallback& callbacks, void* cookie) override;
    int init() override;
    int setParameters(PlugInParameters* params) override;
    PlugInParameters* getParameters() override;
    int unInit() override;
    int close() override;
    int getCapability() override;
    int postData(int what, const sp<IMemory>& memory, int arg1, int arg2) override;
    WalkCalls walkCalls() override;
    void closeLibrary() override;
    /* Told once per loss, with the summary and the backtrace, on the thread that found it:
     * possibly inside the call that found it (the listener unloads on a thread of its own). */
    void setLossListener(ModuleLossListener* listener) override EXCLUDES(mLossLock);

    /* The worker's pid while it runs, else -1. */
    pid_t workerPid() const { return mSubject.pid.load(std::memory_order_acquire); }
    bool lost() const { return mState.load(std::memory_order_acquire) == State::Lost; }
    /* Plane bytes copied into the arena and back, for frames outside it. */
    uint64_t copiedBytes() const { return mCopiedBytes.load(std::memory_order_relaxed); }
    /* The last loss, once lost() is true. */
    WorkerLoss loss() const EXCLUDES(mLossLock);

    /* The packet walk's ProcessFrame, for the calls JPEG requests make too. */
    int processFrame(QZ_Media_Plugin_Packet* packet);

private:
    class HostServer;
    class DeathWatch;
    enum class State { Idle, Running, Lost, Closed };

    static int walkCapability(void* self);
    static int walkProcessFrame(void* self, QZ_Media_Plugin_Packet* packet);

    /* Runs one call to the worker under its deadline; a transport failure loses the worker. */
    template <typename Call>
    status_t callWorker(const char* name, int64_t budgetNs, Call call);
    void noteCapability(const ModuleReply& reply) {
        mCapability.store(reply.capability, std::memory_order_relaxed);
    }
    /* The loss, handled once whoever finds it first. call: the call in flight, or null. */
    void workerGone(const char* call) EXCLUDES(mLossLock);
    WorkerLoss describeLoss(const char* call, int waitStatus, const std::string& report);
    void announce(const WorkerLoss& loss) REQUIRES(mLossLock);
    /* The worker ends (killed if it still runs) and is reaped; nothing is said. */
    void endWorker();

    // Callbacks from the worker.
    void hostNotify(int32_t msgType, const String8& text, int32_t ext1, int32_t ext2);
    status_t hostJpegRequest(CarriedPacket* packet);
    void hostData(int32_t msgType, const sp<IMemory>& memory, int32_t ext1, int32_t ext2);

    const String8 mPluginName;
    const WorkerDeadlines mDeadlines;
    SharedFrameArena* const mArena;

    // Set by openLibrary and open, under the module's lock, before any other call.
    WorkerWatchdog::Subject mSubject;
    sp<IPluginWorker> mWorker;
    sp<HostServer> mHostServer;
    sp<DeathWatch> mDeathWatch;
    base::unique_fd mReport;
    uint32_t mExported = 0;
    PlugInCallback mCallbacks{};
    void* mCookie = nullptr;
    std::string mWorkerProgram;
    /* The worker's own scratch slice of the arena, for the planes it copies in. */
    void* mWorkerScratch = nullptr;

    std::atomic<State> mState{State::Idle};
    std::atomic<int32_t> mCapability{0};
    std::atomic<uint64_t> mCopiedBytes{0};

    /* The backend's scratch for planes outside the arena. Guarded by the module's lock: the
     * walk and JPEG walks call ProcessFrame under it. */
    GrowingScratch mScratch;
    /* The module's parameters as the worker last answered; getParameters hands it out. */
    PlugInParameters mParameters;

    /*
     * mLossLock is taken alone; the loss is handled (reap, report, event, listener) with it
     * held, so that closeLibrary, which takes it too, never ends a worker and lets the
     * module go while its loss is being told. Nothing that takes a module lock or the
     * chain's locks runs under it: the app's event is one-way and the listener unloads on a
     * thread of its own.
     */
    mutable EffectMutex mLossLock;
    WorkerLoss mLoss GUARDED_BY(mLossLock);
    ModuleLossListener* mLossListener GUARDED_BY(mLossLock) = nullptr;
};

}  // namespace android

#endif  // IMAGEEFFECT_WORKERBACKEND_H
