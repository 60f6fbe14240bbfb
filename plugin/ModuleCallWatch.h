/*
 * Which module call each thread is inside: the record that names a plug-in when the process
 * dies of a fatal signal inside one of its calls, when one of its calls does not return, and
 * in the dump of a stuck service.
 *
 * Every thread that calls into a module has one record, made on its first call, kept in a
 * process-wide list and never freed: when the thread ends its record is retired, and the next
 * new thread takes it over. A record is a small stack of frames (a JPEG walk runs inside a
 * ProcessFrame), each holding which plug-in (an index into a table of names that is never
 * freed either) and which call, a number that tells one call from the next, and where a clock
 * was read anyway, when the call began. The owning thread alone writes its record, with plain
 * stores; everyone else reads it without a lock: the crash handler (on the thread itself), the
 * watch thread and the dump. A reader may see a call that has just returned, never a name
 * that is not one.
 *
 * The packet walk pays for this on every packet: it reads no clock and pushes one frame for
 * the whole walk, which says which table of plug-ins it walks (WalkTable, kept by the walk's
 * owner); each call in it is then named by one store of a value the walk holds in a register
 * anyway: the loop index for a getCapability, the step's object for a ProcessFrame (Walk).
 * The readers find the plug-in and the call in the table. Every other call pushes and pops a
 * frame of its own (enter/leave, Scoped).
 *
 * The first module load installs the crash handler and starts the watch thread; both stay
 * for the life of the process. The watch thread never calls into a module: it wakes a few
 * times a second, and logs a call that has lasted past the hang bound, again each time its
 * age doubles, and once more when it returns.
 */
#ifndef IMAGEEFFECT_MODULECALLWATCH_H
#define IMAGEEFFECT_MODULECALLWATCH_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

#include "PluginStatistics.h"
#include "ThreadSanitizer.h"

namespace android {

/* The fences of the records' version checks. ThreadSanitizer does not model
 * std::atomic_thread_fence (and its compiler warns at each): its builds get the compiler
 * barrier that a release or acquire fence amounts to between x86's ordered stores and loads,
 * where the sanitizer builds run (elsewhere such a build could at worst misname a walk's call
 * in the watch's lines). Every field is an atomic, so no build has a data race either way. */
inline void watchFence(std::memory_order order) {
#if defined(IMAGEEFFECT_TSAN)
    std::atomic_signal_fence(order);
#else
    std::atomic_thread_fence(order);
#endif
}

}  // namespace android

// The records are found through one thread-local pointer, read on every module call: the
// initial-exec model makes that one instruction where the loader supports it.
#if defined(__GLIBC__)
#define IE_WATCH_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define IE_WATCH_TLS_MODEL
#endif

namespace android {

class ModuleCallWatch {
public:
    /* A plug-in and a call, as a frame holds them: the name's index shifted left by
     * kCallBits, ored with the ModuleCall. A plug-in's word (its call bits 0) comes from
     * moduleLoaded(); 0 names no plug-in. */
    static constexpr int kCallBits = 8;
    static uint64_t callWord(uint64_t pluginWord, ModuleCall call) {
        return pluginWord | static_cast<uint64_t>(call);
    }
    /* The same plug-in's other call. */
    static uint64_t withCall(uint64_t word, ModuleCall call) {
        return (word & ~((uint64_t(1) << kCallBits) - 1)) | static_cast<uint64_t>(call);
    }
    /* A frame's word when the frame is a packet walk's: no plug-in and no call of its own
     * (a reader that does not know walks names nothing for it); the walk's fields say. */
    static constexpr uint64_t kWalkWord = (uint64_t(1) << kCallBits) - 1;

    /* For a module just opened by name: its plug-in word. The first call installs the crash
     * handler and starts the watch thread (start()). Takes a leaf lock; never on a module
     * call's path. */
    static uint64_t moduleLoaded(const char* pluginName);
    /* What the first load does, for a host that counts its own threads before it loads
     * anything. Once only; later calls do nothing. */
    static void start();

    /* The hang bound: a call that lasts longer is logged. Default 3000 ms, or
     * IMAGEEFFECT_HANG_BOUND_MS as the first load finds it; 0 turns the hang lines off, and
     * with them the watch thread (the first load then starts none; a bound set later
     * starts it). */
    static void setHangBoundMs(int64_t ms);
    static int64_t hangBoundMs();

    class WalkTable;
    struct Frame {
        std::atomic<uint64_t> word{0};
        /* Tells this call from the one before it in the same frame. */
        std::atomic<uint64_t> instance{0};
        /* CLOCK_MONOTONIC at the call's start; 0 when no clock was read for it. */
        std::atomic<int64_t> sinceNs{0};
        // A packet walk's (word kWalkWord): the table it walks and the table's version then,
        // stored once a packet; and where it is (Walk), stored once a call. Only Walk writes
        // them.
        std::atomic<const WalkTable*> walkTable{nullptr};
        std::atomic<uint64_t> walkVersion{0};
        std::atomic<uintptr_t> walkAt{0};
    };
    struct Thread;

    /* The calling thread's record, made on its first module call. */
    static Thread* self() {
        Thread* thread = tThread;
        if (__builtin_expect(thread == nullptr, 0)) thread = registerThread();
        return thread;
    }

    /* A call of its own frame: enter before the module is called, leave once it returned. */
    static inline void enter(uint64_t word, int64_t sinceNs);
    static inline void leave();
    class Scoped;
    class Walk;

    /* A call some thread is inside now, as readers see it. */
    struct CallInProgress {
        pid_t tid = 0;
        uint32_t depth = 0;  // 0: the thread's outermost call
        uint64_t word = 0;
        uint64_t instance = 0;
        const char* plugin = nullptr;  // lives as long as the process
        ModuleCall call = ModuleCall::None;
        int64_t sinceNs = 0;  // 0: not timed
        /* When the watch thread first saw this call (0: not yet). */
        int64_t seenNs = 0;
        bool sameCall(const CallInProgress& other) const {
            return tid == other.tid && depth == other.depth && word == other.word &&
                   instance == other.instance;
        }
        /* How long it has lasted at nowNs, as far as is known; *exact false: at least that. */
        int64_t ageNs(int64_t nowNs, bool* exact) const;
    };
    /* Whether any thread is inside a module call now. Neither allocates nor locks. */
    static bool anyCallInProgress();
    /* Every call in progress, outermost first on each thread. Allocates: not for a signal
     * handler. */
    static std::vector<CallInProgress> callsInProgress();
    /* One line per call in progress, "<prefix>plug-in NAME is inside CALL (for N s)\n", into
     * out (NUL-terminated, cut to size); the length written. Neither allocates nor locks, so
     * it serves where a stuck thread may hold any lock: a signal handler, a stop's deadline. */
    static size_t describeCallsInProgress(const char* prefix, char* out, size_t size);
    /* The thread whose fatal signal is being named in the log now, 0 when none. A process's
     * liblog logger that allocates or locks serves that thread's line with write(2) alone:
     * the crash may have come from inside malloc or a lock. */
    static pid_t namingCrashOn();

private:
    static Thread* registerThread();
    /* The thread-exit hook of a registered thread: its record goes back to the list's free
     * ones. */
    static void retireThread(void* record);
    /* In the child of a fork: only the forking thread lives on. */
    static void retireOtherThreads();
    /* Names the crashing thread's plug-in and call, then lets the signal take its course. */
    static void onFatalSignal(int number, siginfo_t* info, void* context);

    /* __thread, not thread_local: a pointer needs no initialisation on the thread's first
     * use, so reading it costs no check for one. */
    static __thread Thread* tThread IE_WATCH_TLS_MODEL;
};

struct ModuleCallWatch::Thread {
    /* Deeper nesting than this is counted but not recorded; the last frame takes the stores
     * and is never read. */
    static constexpr uint32_t kFrames = 8;

    /* Frames in use, kFrames and more included. */
    std::atomic<uint32_t> depth{0};
    /* The owning thread's id; 0 while the record is retired. */
    std::atomic<pid_t> tid{0};
    /* Written by the owner only. */
    uint64_t nextInstance = 0;
    Frame frames[kFrames + 1];
    /* The watch thread's view of each frame: the call it saw there and since when (read by
     * the dump too), and its own bookkeeping. */
    struct Seen {
        std::atomic<uint64_t> word{0};
        std::atomic<uint64_t> instance{0};
        std::atomic<int64_t> atNs{0};
        int reports = 0;
    };
    Seen seen[kFrames];
    /* The list's next record; set before the record is published, never changed. */
    Thread* next = nullptr;
    /* A signal stack of the record's own, for the thread that holds it (null when the thread
     * had one already). */
    void* altStack = nullptr;
    bool altStackInstalled = false;

    Frame& frameAt(uint32_t at) { return frames[at < kFrames ? at : kFrames]; }
};

inline void ModuleCallWatch::enter(uint64_t word, int64_t sinceNs) {
    Thread* thread = self();
    const uint32_t at = thread->depth.load(std::memory_order_relaxed);
    Frame& frame = thread->frameAt(at);
    frame.word.store(word, std::memory_order_relaxed);
    frame.instance.store(++thread->nextInstance, std::memory_order_relaxed);
    frame.sinceNs.store(sinceNs, std::memory_order_relaxed);
    thread->depth.store(at + 1, std::memory_order_release);
}

inline void ModuleCallWatch::leave() {
    Thread* thread = tThread;
    thread->depth.store(thread->depth.load(std::memory_order_relaxed) - 1,
                        std::memory_order_release);
}

class ModuleCallWatch::Scoped {
public:
    explicit Scoped(uint64_t word, int64_t sinceNs = 0) { enter(word, sinceNs); }
    ~Scoped() { leave(); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
};

/*
 * Slots (of atomics, zeroed) that are never freed once made, so that a reader holding an
 * index reads its slot without a lock: chunks of kPerChunk, made as the writer first reaches
 * them. One writer at a time.
 */
template <typename Slot, size_t kPerChunk, size_t kChunks>
class NeverFreedSlots {
public:
    static constexpr size_t kCapacity = kPerChunk * kChunks;

    /* The slot, or null where none was made. */
    const Slot* find(size_t index) const {
        if (index >= kCapacity) return nullptr;
        const Slot* chunk = mChunks[index / kPerChunk].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index % kPerChunk];
    }
    /* The slot, made if need be; null past the capacity. Allocates. */
    Slot* make(size_t index) {
        if (index >= kCapacity) return nullptr;
        std::atomic<Slot*>& chunkSlot = mChunks[index / kPerChunk];
        Slot* chunk = chunkSlot.load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new Slot[kPerChunk]();
            chunkSlot.store(chunk, std::memory_order_release);
        }
        return &chunk[index % kPerChunk];
    }

private:
    std::atomic<Slot*> mChunks[kChunks] = {};
};

/*
 * The plug-ins a packet walk calls, one per step in the walk's order, for whoever reads a
 * walk's frame: each step's plug-in word and the address of its object (the owner's, for
 * the plug-in), which only tells the step from the others: a reader never follows it. Its owner (EffectChain) changes it only
 * where no walk of its own runs (under the lock its walks hold), and readers read it without
 * a lock: a version, odd while a change is being written, tells them whether what they read
 * is what the walk walked. Never freed: an owner that goes gives its table back and a new
 * owner takes it over, counting the versions on, so a reader that still holds a finished
 * walk's frame reads a table, whose version tells it that walk is over.
 */
class ModuleCallWatch::WalkTable {
public:
    /* Steps past this are walked unnamed. */
    static constexpr size_t kMaxSteps = 64 * 64;

    struct Step {
        uint64_t plugin;  // moduleLoaded's word
        const void* object;
    };

    /* A table for a new owner: one given back, or a new one. Never null. */
    static WalkTable* take();
    /* The owner is done with it: no walk of it runs, nor will. */
    static void giveBack(WalkTable* table);

    /* The walk's steps from its next packet on. For the owner, while none of its walks
     * runs; allocates. */
    void publish(const Step* steps, size_t count);
    /* For the owner's walk: the version it walks. */
    uint64_t version() const { return mVersion.load(std::memory_order_relaxed); }
    /* The call a walk of that version of the table is in, by the frame's walkAt (Walk); 0
     * when the table has changed since, or is changing, or names no such call. Neither
     * allocates nor locks. */
    uint64_t callAt(uint64_t version, uintptr_t at) const;

private:
    WalkTable() = default;
    /* The call at, of the version being read. */
    uint64_t readCallAt(uintptr_t at) const;

    struct StepSlot {
        std::atomic<uint64_t> plugin;
        std::atomic<uintptr_t> object;
    };
    std::atomic<uint64_t> mVersion{0};
    std::atomic<size_t> mCount{0};
    NeverFreedSlots<StepSlot, 64, kMaxSteps / 64> mSteps;
    /* Taken by an owner; the list's next table, set before the table is published. */
    std::atomic<bool> mTaken{false};
    WalkTable* mNext = nullptr;
};

/*
 * One frame for a whole packet walk over a table: atCapability names a step's getCapability
 * by the step, atProcessFrame a ProcessFrame by the step's object, each one store into one
 * field of a value the walk holds anyway. (An object's address is never a step: no object
 * lives in the first page.) Readers take the frame's fields as one, by its instance before
 * and after.
 */
class ModuleCallWatch::Walk {
public:
    explicit Walk(const WalkTable* table) : mThread(self()) {
        mDepth = mThread->depth.load(std::memory_order_relaxed);
        mFrame = &mThread->frameAt(mDepth);
        // Names nothing while the fields change; a reader that read any of the new ones
        // sees this, or the new instance, when it looks again.
        mFrame->word.store(0, std::memory_order_relaxed);
        watchFence(std::memory_order_release);
        mFrame->walkTable.store(table, std::memory_order_relaxed);
        mFrame->walkVersion.store(table->version(), std::memory_order_relaxed);
        mFrame->walkAt.store(kNowhere, std::memory_order_relaxed);
        mFrame->sinceNs.store(0, std::memory_order_relaxed);
        // A reader that sees this instance sees the fields above.
        mFrame->instance.store(++mThread->nextInstance, std::memory_order_release);
        mFrame->word.store(kWalkWord, std::memory_order_release);
        mThread->depth.store(mDepth + 1, std::memory_order_release);
    }
    ~Walk() { mThread->depth.store(mDepth, std::memory_order_release); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    /* The walk calls step's getCapability next. */
    void atCapability(size_t step) { mFrame->walkAt.store(step, std::memory_order_relaxed); }
    /* ... and then the ProcessFrame of the step whose object (the table's) this is. */
    void atProcessFrame(const void* stepObject) {
        mFrame->walkAt.store(reinterpret_cast<uintptr_t>(stepObject), std::memory_order_relaxed);
    }

    /* Neither a step nor an object: names nothing. */
    static constexpr uintptr_t kNowhere = ~uintptr_t(0);

private:
    Thread* const mThread;
    Frame* mFrame;
    uint32_t mDepth;
};

}  // namespace android

#endif  // IMAGEEFFECT_MODULECALLWATCH_H
