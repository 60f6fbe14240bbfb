// Drives one plug-in worker process from the host. openLibrary() starts the process, connects a
// socket binder to it, grants it the arena and moves the state from Idle to Running. Entry points
// then go through callWorker(), which refuses calls outside Running and turns DEAD_OBJECT into a
// loss. Callbacks travel the other way, through HostServer, to the function and cookie stored by
// open(). A failed call or DeathWatch leads to workerGone(), where mState lets a single finder
// reap, describe and announce the loss. closeLibrary() shuts both callback paths before it kills
// the worker and frees its scratch.
#define LOG_TAG "ImageEffectClient"

#include "WorkerBackend.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <binder/HostSocketTransport.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <log/log.h>

#include "CrashSymbolizer.h"
#include "IEPlugIn.h"
#include "WorkerLauncher.h"

namespace android {

namespace {

/* A worker whose connection is gone is ending; one that is not gone by then is killed. */
constexpr int64_t kReapBoundNs = 2ll * 1000 * 1000 * 1000;
/* How long the host waits for the rest of a crash report once the worker is reaped. */
constexpr int kReportWaitMs = 500;
/* Each worker's scratch slice, for planes it copies into the arena itself (a still it made
 * from a preview frame): a 4K NV21 still fits. */
constexpr size_t kWorkerScratchBytes = 16u << 20;

/* The same memory as a local object, which may go to any peer: a proxy of one peer cannot be
 * passed on to another (the app's memory to a worker, a worker's to the app). */
sp<IMemory> reshared(const sp<IMemory>& memory) {
    // Null in gives null out. Null also comes back when the heap cannot be reached or has no
    // descriptor, so callers may pass on a null memory.
    if (memory == nullptr) return memory;
    if (IInterface::asBinder(memory)->localBinder() != nullptr) return memory;
    ssize_t offset = 0;
    size_t size = 0;
    sp<IMemoryHeap> heap = memory->getMemory(&offset, &size);
    if (heap == nullptr || heap->getHeapID() < 0) return nullptr;
    // The new heap covers the same descriptor, size and file offset, so the block's own offset and
    // size still fit it unchanged.
    sp<MemoryHeapBase> local =
            new MemoryHeapBase(heap->getHeapID(), heap->getSize(), 0, heap->getOffset());
    return new MemoryBase(local, offset, size);
}

// Reads until end of file, an error, a quiet spell of kReportWaitMs or the size cap. The wait
// starts afresh for each chunk. The cap is tested before a read, so the text can pass it by at
// most 4095 bytes.
std::string readReport(int fd) {
    std::string text;
    char buffer[4096];
    while (text.size() < kCrashReportMaxBytes) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kReportWaitMs) <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Signal 11 gives "SIGSEGV"; a number without an abbreviation falls back to the form "signal 64".
String8 signalName(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? String8::format("SIG%s", abbreviation)
                                   : String8::format("signal %d", signal);
}

}  // namespace

/*
 * The host's end of the worker's callbacks. They are valid from open() until closeLibrary(),
 * which shuts this gate and waits for the callbacks inside; a later one (a module thread that
 * outlived Close) is answered DEAD_OBJECT without reaching the backend.
 */
class WorkerBackend::HostServer : public BnPluginHost {
public:
    explicit HostServer(WorkerBackend* backend) : mBackend(backend) {}

    // NO_ERROR means the text reached the backend, even if no callback was set there to take it.
    status_t notify(int32_t msgType, const String8& text, int32_t ext1, int32_t ext2) override {
        if (msgType == IEPLUGIN_MSG_JPEG_ENCODE) return BAD_VALUE;  // a packet, not a text
        WorkerBackend* backend = enter();
        if (backend == nullptr) return DEAD_OBJECT;
        backend->hostNotify(msgType, text, ext1, ext2);
        leave();
        return NO_ERROR;
    }
    // The packet is changed in place by the backend; the status says whether the request was
    // accepted.
    status_t requestJpeg(CarriedPacket* packet) override {
        WorkerBackend* backend = enter();
        if (backend == nullptr) return DEAD_OBJECT;
        const status_t status = backend->hostJpegRequest(packet);
        leave();
        return status;
    }
    status_t data(int32_t msgType, const sp<IMemory>& memory, int32_t ext1,
                  int32_t ext2) override {
        WorkerBackend* backend = enter();
        if (backend == nullptr) return DEAD_OBJECT;
        backend->hostData(msgType, memory, ext1, ext2);
        leave();
        return NO_ERROR;
    }

    // Clearing the pointer first turns new callbacks away, so mInside can only fall while this
    // waits. It must not run on a thread that is inside one of these callbacks: that callback's
    // own count would never drop and the wait would not end.
    void detach() EXCLUDES(mLock) {
        EffectMutex::Autolock guard(mLock);
        mBackend = nullptr;
        while (mInside > 0) mLeft.wait(mLock);
    }

private:
    // Counts the caller in and returns the backend, or returns null without counting. leave() must
    // follow a non-null result exactly once, and must not follow a null one.
    WorkerBackend* enter() EXCLUDES(mLock) {
        EffectMutex::Autolock guard(mLock);
        if (mBackend != nullptr) ++mInside;
        return mBackend;
    }
    // The last callback out wakes detach(). The lock is free while a callback runs, so several can
    // be inside together.
    void leave() EXCLUDES(mLock) {
        EffectMutex::Autolock guard(mLock);
        if (--mInside == 0) mLeft.broadcast();
    }

    /* mLock guards the two fields; a leaf, never held across a callback. */
    EffectMutex mLock;
    // Signalled when mInside falls to zero.
    EffectCondition mLeft;
    // Null once detached, for good.
    WorkerBackend* mBackend GUARDED_BY(mLock);
    int mInside GUARDED_BY(mLock) = 0;
};

/* The connection's death notice: the worker went while no call was waiting for it. */
class WorkerBackend::DeathWatch : public IBinder::DeathRecipient {
public:
    explicit DeathWatch(WorkerBackend* backend) : mBackend(backend) {}

    // Passes no call name, since this thread knows of none. If a call notices the same death, the
    // state change in workerGone() decides which of the two reports it.
    void binderDied(const wp<IBinder>&) override EXCLUDES(mLock) {
        // Held across the loss, so that detach() cannot let the backend go meanwhile.
        EffectMutex::Autolock guard(mLock);
        if (mBackend != nullptr) mBackend->workerGone(nullptr);
    }
    // Blocks while binderDied() is handling a loss; after it returns, no notice reaches the
    // backend.
    void detach() EXCLUDES(mLock) {
        EffectMutex::Autolock guard(mLock);
        mBackend = nullptr;
    }

private:
    /* mLock guards mBackend; taken before the backend's mLossLock, never after it. */
    EffectMutex mLock;
    WorkerBackend* mBackend GUARDED_BY(mLock);
};

// The arena may be null here; openLibrary() checks for that and refuses to start a worker.
WorkerBackend::WorkerBackend(const String8& pluginName, const WorkerDeadlines& deadlines)
    : mPluginName(pluginName),
      mDeadlines(deadlines),
      mArena(SharedFrameArena::host()),
      mScratch(mArena) {}

// Harmless after an earlier closeLibrary(): the pointers are cleared and the pid is -1, so nothing
// is ended twice.
WorkerBackend::~WorkerBackend() { closeLibrary(); }

// DEAD_OBJECT means the worker is gone and starts the loss handling, under the name of this call.
// Any other error is logged and returned, and the worker stays in use.
template <typename Call>
status_t WorkerBackend::callWorker(const char* name, int64_t budgetNs, Call call) {
    // Outside Running the call object is not run, so mWorker is not touched before the connection
    // exists or after it is cleared.
    if (mState.load(std::memory_order_acquire) != State::Running) return DEAD_OBJECT;
    status_t status;
    {
        // The ticket's scope ends before workerGone() below, so the time spent reaping and reading
        // the report is not charged to the call's deadline.
        WatchdogTicket ticket(&mSubject, name, budgetNs);
        status = call();
    }
    if (status == DEAD_OBJECT) {
        workerGone(name);
    } else if (status != NO_ERROR) {
        ALOGE("plug-in %s: %s in its worker failed: status %d", mPluginName.c_str(), name,
              status);
    }
    return status;
}

// Each failure after the worker has started ends it again before returning false, with the cause
// in *reason.
bool WorkerBackend::openLibrary(const char* fileName, String8* reason) {
    if (mArena == nullptr) {
        *reason = "no shared frame arena for the worker";
        return false;
    }
    mWorkerProgram = workerProgramPath();
    WorkerProcess process;
    std::string why;
    if (!startWorker(mPluginName.c_str(), &process, &why)) {
        *reason = why.c_str();
        return false;
    }
    // Stored before anything else can fail, because endWorker() finds the process to kill through
    // this pid.
    mSubject.pid.store(process.pid, std::memory_order_release);
    mReport = std::move(process.report);
    // Must exist before connecting, as it is the object handed to the worker for its callbacks.
    mHostServer = new HostServer(this);
    sp<IBinder> remote;
    // release() gives up this side's ownership of the socket to the transport.
    const status_t connected =
            HostSocketTransport::connectPeer(process.socket.release(), mHostServer, &remote);
    if (connected != NO_ERROR || remote == nullptr) {
        *reason = String8::format("cannot connect to the worker: status %d", connected);
        endWorker();
        return false;
    }
    mWorker = interface_cast<IPluginWorker>(remote);
    mDeathWatch = new DeathWatch(this);
    remote->linkToDeath(mDeathWatch);
    // A 3840 x 2160 NV21 still takes 3840 * 2160 * 3 / 2 = 12441600 bytes, within the slice's
    // 16777216.
    mWorkerScratch = mArena->allocate(kWorkerScratchBytes);
    if (mWorkerScratch == nullptr) {
        // The worker still runs; only planes it would have to copy into the arena itself
        // cannot travel (its JPEG requests for such planes go without them, said in its log).
        ALOGW("plug-in %s: no room in the frame arena for its worker's scratch",
              mPluginName.c_str());
    }
    // A size of 0 is what says there is no scratch; offset 0 alone would not, since it is a valid
    // place in the arena.
    const ArenaGrant grant{mArena->fd(), mArena->bytes(),
                           mWorkerScratch != nullptr ? mArena->offsetOf(mWorkerScratch) : 0,
                           mWorkerScratch != nullptr ? kWorkerScratchBytes : 0};
    // Must come before the first callWorker(), which answers DEAD_OBJECT in any other state.
    mState.store(State::Running, std::memory_order_release);
    bool opened = false;
    String8 error;
    const status_t status = callWorker("dlopen", mDeadlines.lifecycleNs, [&] {
        return mWorker->openLibrary(String8(fileName), grant, &opened, &mExported, &error);
    });
    // The reason is built before closeLibrary(), which moves the state to Closed and would make
    // lost() false.
    if (status != NO_ERROR) {
        *reason = lost() ? String8::format("its worker was lost: %s", loss().summary.c_str())
                         : String8::format("the worker did not answer: status %d", status);
        closeLibrary();
        return false;
    }
    // The worker answered but could not load the library; its own error text becomes the reason.
    if (!opened) {
        *reason = error;
        closeLibrary();
        return false;
    }
    return true;
}

// The callback and cookie are stored before the call, since the module may already call back from
// inside Open. A failed call gives -1; otherwise the module's own result is returned.
int WorkerBackend::open(const PlugInCallback& callbacks, void* cookie) {
    mCallbacks = callbacks;
    mCookie = cookie;
    ModuleReply reply;
    const status_t status =
            callWorker("Open", mDeadlines.lifecycleNs, [&] { return mWorker->open(&reply); });
    if (status != NO_ERROR) return -1;
    noteCapability(reply);
    return reply.result;
}

int WorkerBackend::init() {
    ModuleReply reply;
    const status_t status =
            callWorker("Init", mDeadlines.initNs, [&] { return mWorker->init(&reply); });
    if (status != NO_ERROR) return -1;
    noteCapability(reply);
    return reply.result;
}

// Parameters cross as flattened text, and null becomes an empty string. A failed call returns 0
// here, not the -1 of open() and init().
int WorkerBackend::setParameters(PlugInParameters* params) {
    ModuleReply reply;
    const String8 flattened = params != nullptr ? params->flatten() : String8();
    const status_t status = callWorker("SetParameters", mDeadlines.setParametersNs, [&] {
        return mWorker->setParameters(flattened, &reply);
    });
    if (status != NO_ERROR) return 0;
    noteCapability(reply);
    return reply.result;
}

// The result points at mParameters, which this backend owns and the next successful call
// overwrites; callers must not free it. Null means the call failed or the module has no parameters
// to give.
PlugInParameters* WorkerBackend::getParameters() {
    bool present = false;
    String8 flattened;
    const status_t status = callWorker("GetParameters", mDeadlines.otherNs, [&] {
        return mWorker->getParameters(&present, &flattened);
    });
    if (status != NO_ERROR || !present) return nullptr;
    mParameters = PlugInParameters(flattened);
    return &mParameters;
}

// The capability in this reply is not stored, unlike in the calls before it; the same holds for
// close().
int WorkerBackend::unInit() {
    ModuleReply reply;
    const status_t status =
            callWorker("UnInit", mDeadlines.lifecycleNs, [&] { return mWorker->unInit(&reply); });
    return status == NO_ERROR ? reply.result : 0;
}

int WorkerBackend::close() {
    ModuleReply reply;
    const status_t status =
            callWorker("Close", mDeadlines.lifecycleNs, [&] { return mWorker->close(&reply); });
    return status == NO_ERROR ? reply.result : 0;
}

// Asks the worker itself and refreshes the stored mask that the packet walk reads.
int WorkerBackend::getCapability() {
    int32_t capability = 0;
    const status_t status = callWorker("getCapability", mDeadlines.otherNs, [&] {
        return mWorker->getCapability(&capability);
    });
    if (status != NO_ERROR) return 0;
    mCapability.store(capability, std::memory_order_relaxed);
    return capability;
}

// The app's memory may be a proxy of the app's connection, so it is wrapped as a local object
// before it goes to the worker.
int WorkerBackend::postData(int what, const sp<IMemory>& memory, int arg1, int arg2) {
    ModuleReply reply;
    const sp<IMemory> local = reshared(memory);
    const status_t status = callWorker("PostData", mDeadlines.otherNs, [&] {
        return mWorker->postData(what, local, arg1, arg2, &reply);
    });
    if (status != NO_ERROR) return 0;
    noteCapability(reply);
    return reply.result;
}

int WorkerBackend::processFrame(QZ_Media_Plugin_Packet* packet) {
    // Checked ahead of callWorker() so that no planes are copied for a worker that cannot take
    // them.
    if (mState.load(std::memory_order_acquire) != State::Running) return 0;
    CarriedPacket carried;
    CarriedPlanes planes;
    // Planes inside the arena travel as offsets and others are copied to scratch. A failure here
    // is not fatal: the frame is still sent.
    if (!carryOut(packet, *mArena, &mScratch, &carried, &planes)) {
        ALOGE("plug-in %s: no arena scratch for a frame's planes; sent without them",
              mPluginName.c_str());
    }
    // There and back.
    mCopiedBytes.fetch_add(2 * planes.totalCopied(), std::memory_order_relaxed);
    ModuleReply reply;
    const status_t status = callWorker("ProcessFrame", mDeadlines.processFrameNs, [&] {
        return mWorker->processFrame(&carried, &reply);
    });
    if (status != NO_ERROR) return 0;
    // Reached only after a successful call, so a failed one brings nothing from the worker back
    // into the packet.
    bringBack(carried, planes, packet);
    noteCapability(reply);
    return reply.result;
}

// Static so that it fits a plain function pointer; self is the handle set by walkCalls(). It reads
// the stored mask without a round trip.
int WorkerBackend::walkCapability(void* self) {
    return static_cast<WorkerBackend*>(self)->mCapability.load(std::memory_order_relaxed);
}

int WorkerBackend::walkProcessFrame(void* self, QZ_Media_Plugin_Packet* packet) {
    return static_cast<WorkerBackend*>(self)->processFrame(packet);
}

// An entry the module does not export gets a null pointer. mExported is filled by openLibrary(),
// so this is useful only after it. The handle is this object, which must outlive the walk's use of
// it.
WalkCalls WorkerBackend::walkCalls() {
    WalkCalls calls;
    calls.capability = (mExported & kEntryGetCapability) != 0 ? walkCapability : nullptr;
    calls.processFrame = (mExported & kEntryProcessFrame) != 0 ? walkProcessFrame : nullptr;
    calls.handle = this;
    return calls;
}

// The watchdog is paused while host code runs, so its time does not count against the module's
// deadline. The text pointer is good only during the callback. ext1 and ext2 keep their bits: -1
// arrives as 4294967295.
void WorkerBackend::hostNotify(int32_t msgType, const String8& text, int32_t ext1,
                               int32_t ext2) {
    if (mCallbacks.notifyCallback == nullptr) return;
    WorkerWatchdog::instance().pause(&mSubject);
    void* data = msgType == IEPLUGIN_MSG_PLAY_SOUND ? nullptr
                                                    : const_cast<char*>(text.c_str());
    mCallbacks.notifyCallback(static_cast<unsigned>(msgType), data, static_cast<unsigned>(ext1),
                              static_cast<unsigned>(ext2), mCookie);
    WorkerWatchdog::instance().resume(&mSubject);
}

status_t WorkerBackend::hostJpegRequest(CarriedPacket* carried) {
    if (mCallbacks.notifyCallback == nullptr) return INVALID_OPERATION;
    QZ_Media_Plugin_Packet packet;
    const char* refused = nullptr;
    // Turns the worker's offsets into host addresses and refuses a packet that does not pass,
    // before the callback can see it.
    if (!bringIn(*carried, *mArena, &packet, &refused)) {
        ALOGE("plug-in %s: JPEG request refused: %s", mPluginName.c_str(), refused);
        return BAD_VALUE;
    }
    WorkerWatchdog::instance().pause(&mSubject);
    mCallbacks.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, &packet, 0, 0, mCookie);
    WorkerWatchdog::instance().resume(&mSubject);
    // Must follow the callback, as it carries what the callback left in the packet back to the
    // worker.
    sendBack(packet, carried);
    return NO_ERROR;
}

// The memory belongs to the worker's connection, so it is wrapped locally before the app gets it.
// The wrapper stays alive until the callback returns.
void WorkerBackend::hostData(int32_t msgType, const sp<IMemory>& memory, int32_t ext1,
                             int32_t ext2) {
    if (mCallbacks.dataCallback == nullptr) return;
    const sp<IMemory> local = reshared(memory);
    WorkerWatchdog::instance().pause(&mSubject);
    mCallbacks.dataCallback(static_cast<unsigned>(msgType), local, static_cast<unsigned>(ext1),
                            static_cast<unsigned>(ext2), mCookie);
    WorkerWatchdog::instance().resume(&mSubject);
}

// Returns a copy. While a loss is being handled this waits, so the caller does not see a
// half-filled one.
WorkerLoss WorkerBackend::loss() const {
    EffectMutex::Autolock guard(mLossLock);
    return mLoss;
}

void WorkerBackend::workerGone(const char* call) {
    EffectMutex::Autolock guard(mLossLock);
    State running = State::Running;
    // Only the change from Running to Lost goes on. A second finder waits for the lock, sees Lost
    // and returns, and a worker already Closed is not reported as lost.
    if (!mState.compare_exchange_strong(running, State::Lost, std::memory_order_acq_rel)) return;
    mCapability.store(0, std::memory_order_relaxed);
    const pid_t pid = mSubject.pid.load(std::memory_order_acquire);
    const int waitStatus = reapWorker(pid, kReapBoundNs);
    // The system may reuse a reaped pid, so it is forgotten here; a later endWorker() would
    // otherwise kill a stranger.
    mSubject.pid.store(-1, std::memory_order_release);
    const std::string report = mReport.get() >= 0 ? readReport(mReport.get()) : std::string();
    mLoss = describeLoss(call, waitStatus, report);
    announce(mLoss);
}

WorkerLoss WorkerBackend::describeLoss(const char* call, int waitStatus,
                                       const std::string& reportText) {
    const CrashReport report = parseCrashReport(reportText);
    WorkerLoss loss;
    loss.plugin = mPluginName;
    // Tested before the wait status, because a worker killed by the watchdog would otherwise look
    // like a plain SIGKILL. A deadline of 1000000000 ns is printed as 1000 ms.
    const char* overrunCall = mSubject.overrunCall.load(std::memory_order_acquire);
    if (overrunCall != nullptr) {
        loss.overrun = true;
        loss.signal = SIGKILL;
        loss.summary = String8::format(
                "%s past its deadline of %lld ms (worker killed)", overrunCall,
                static_cast<long long>(mSubject.overrunDeadlineNs.load() / 1000000));
    } else if (WIFSIGNALED(waitStatus)) {
        loss.signal = WTERMSIG(waitStatus);
        // The report names the call of the crashing thread; a thread of the module's own is
        // in none.
        String8 where = call != nullptr ? String8(call) : String8("no call");
        // The report is believed about the call only if its signal matches the one that ended the
        // worker. With signal 11 in both and the call "Init", the summary is "SIGSEGV in Init"; on
        // a mismatch the host's own call name stays.
        if (report.signal == loss.signal && !report.call.empty()) {
            where = report.call == "none" ? String8("a thread of the module's own")
                                          : String8(report.call.c_str());
        }
        loss.summary = String8::format("%s in %s", signalName(loss.signal).c_str(),
                                       where.c_str());
    } else {
        // loss.signal stays 0 on this path. A status that is neither an exit nor a signal is shown
        // as -1.
        loss.summary = String8::format("worker exited with status %d in %s",
                                       WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1,
                                       call != nullptr ? call : "no call");
    }
    std::string backtrace;
    // Frames are joined by newlines with none at the end; announce() splits them again for the
    // log.
    for (const std::string& line : symbolise(report, mWorkerProgram)) {
        if (!backtrace.empty()) backtrace += '\n';
        backtrace += line;
    }
    loss.backtrace = String8(backtrace.c_str());
    return loss;
}

// Runs with mLossLock held by workerGone(), so another thread's closeLibrary() waits until the app
// and the listener have been told.
void WorkerBackend::announce(const WorkerLoss& loss) {
    ALOGE("plug-in %s lost: %s", loss.plugin.c_str(), loss.summary.c_str());
    size_t start = 0;
    const std::string backtrace = loss.backtrace.c_str();
    // One log line for each frame. For "a\nb" the first pass takes 0 to 1 and moves to 2; the
    // second finds no newline, takes 2 to 3 and moves to 4, which ends the loop.
    while (start < backtrace.size()) {
        size_t end = backtrace.find('\n', start);
        if (end == std::string::npos) end = backtrace.size();
        __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "plug-in %s backtrace %s",
                            loss.plugin.c_str(), backtrace.substr(start, end - start).c_str());
        start = end + 1;
    }
    // Empty if the worker is lost before open(); then only the log and the listener hear of it.
    // The event carries the signal as its first number and 1 as its second for an overrun.
    if (mCallbacks.notifyCallback != nullptr) {
        String8 text = String8::format("plug-in %s lost: %s", loss.plugin.c_str(),
                                       loss.summary.c_str());
        mCallbacks.notifyCallback(IEPLUGIN_MSG_PLUGIN_LOST, const_cast<char*>(text.c_str()),
                                  static_cast<unsigned>(loss.signal), loss.overrun ? 1u : 0u,
                                  mCookie);
    }
    if (mLossListener != nullptr) {
        String8 why = String8::format("lost: %s", loss.summary.c_str());
        if (!loss.backtrace.isEmpty()) why += String8::format("\n%s", loss.backtrace.c_str());
        mLossListener->moduleLost(why);
    }
}

// Null removes the listener; once this returns, the previous one is no longer called.
void WorkerBackend::setLossListener(ModuleLossListener* listener) {
    // Under the loss's lock: a loss being told finishes before the listener goes.
    EffectMutex::Autolock guard(mLossLock);
    mLossListener = listener;
}

// Does nothing for a worker already reaped. The guard matters: kill() with 0 or -1 would signal a
// whole process group or every process the host may signal.
void WorkerBackend::endWorker() {
    const pid_t pid = mSubject.pid.load(std::memory_order_acquire);
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    reapWorker(pid, kReapBoundNs);
    mSubject.pid.store(-1, std::memory_order_release);
}

void WorkerBackend::closeLibrary() {
    // Both detach calls come before mLossLock is taken. binderDied() holds its own lock while it
    // takes mLossLock, so the opposite order here could deadlock.
    if (mHostServer != nullptr) mHostServer->detach();
    if (mDeathWatch != nullptr) mDeathWatch->detach();
    {
        EffectMutex::Autolock guard(mLossLock);
        // Set before the kill, so that the worker's deliberate end is not taken for a loss.
        mState.store(State::Closed, std::memory_order_release);
        endWorker();
    }
    if (mWorker != nullptr && mDeathWatch != nullptr) {
        IInterface::asBinder(mWorker)->unlinkToDeath(mDeathWatch);
    }
    mWorker.clear();
    mDeathWatch.clear();
    mHostServer.clear();
    // Released only after the worker has been ended, since it writes to this slice through its own
    // mapping and the block may be handed out again at once. With no scratch the pointer is null
    // and release() does nothing.
    if (mArena != nullptr) mArena->release(mWorkerScratch);
    mWorkerScratch = nullptr;
}

}  // namespace android
