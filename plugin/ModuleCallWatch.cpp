#define LOG_TAG "ImageEffectService"

#include "ModuleCallWatch.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>

#include "EffectMutex.h"
#include "ImageEffectLog.h"

namespace android {

__thread ModuleCallWatch::Thread* ModuleCallWatch::tThread IE_WATCH_TLS_MODEL = nullptr;

namespace {

using Thread = ModuleCallWatch::Thread;

constexpr int64_t kDefaultHangBoundMs = 3000;
/* The watch looks a few times a second, and at least four times within the bound. */
constexpr int64_t kLongestWatchPeriodNs = 250 * 1000 * 1000;
constexpr int64_t kShortestWatchPeriodNs = 10 * 1000 * 1000;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kFatalSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------------------
// Names. Index 0 names no plug-in; the table only grows, by chunks that are never freed, so
// a reader holding an index reads its name without a lock.

NeverFreedSlots<std::atomic<const char*>, 256, 256> gNames;

/* A leaf lock: guards the interning (the map and the next index); nothing is called while it
 * is held but the allocator. */
EffectMutex& namesLock() {
    static EffectMutex* lock = new EffectMutex();
    return *lock;
}
std::map<std::string, uint32_t>& namesByText() REQUIRES(namesLock()) {
    static auto* names = new std::map<std::string, uint32_t>();
    return *names;
}
uint32_t gNextName GUARDED_BY(namesLock()) = 1;

const char* nameOf(uint32_t index) {
    if (index == 0) return nullptr;
    const std::atomic<const char*>* slot = gNames.find(index);
    return slot == nullptr ? nullptr : slot->load(std::memory_order_acquire);
}

uint32_t internName(const char* text) {
    EffectMutex::Autolock guard(namesLock());
    auto found = namesByText().find(text);
    if (found != namesByText().end()) return found->second;
    const uint32_t index = gNextName;
    std::atomic<const char*>* slot = gNames.make(index);
    if (slot == nullptr) return 0;  // named as "a plug-in" from now on
    slot->store(strdup(text), std::memory_order_release);
    namesByText()[text] = index;
    gNextName = index + 1;
    return index;
}

// ---------------------------------------------------------------------------------------
// The records.

std::atomic<Thread*> gThreads{nullptr};
pthread_key_t gRetireKey;
pthread_once_t gRetireKeyOnce = PTHREAD_ONCE_INIT;

void giveOwnAltStack(Thread* thread) {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    if (thread->altStack == nullptr) thread->altStack = malloc(kAltStackSize);
    if (thread->altStack == nullptr) return;
    stack_t own;
    memset(&own, 0, sizeof(own));
    own.ss_sp = thread->altStack;
    own.ss_size = kAltStackSize;
    thread->altStackInstalled = sigaltstack(&own, nullptr) == 0;
}

void forgetSeen(Thread* thread) {
    for (Thread::Seen& seen : thread->seen) {
        seen.word.store(0, std::memory_order_relaxed);
        seen.instance.store(0, std::memory_order_relaxed);
        seen.atNs.store(0, std::memory_order_relaxed);
        seen.reports = 0;
    }
}

// ---------------------------------------------------------------------------------------
// Text without the allocator or stdio, for the crash handler and a stop's deadline.

struct Text {
    char* out;
    size_t size;
    size_t at = 0;
    void add(const char* text) {
        while (*text != '\0' && at + 1 < size) out[at++] = *text++;
        if (size > 0) out[at] = '\0';
    }
    void addDecimal(uint64_t value) {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char reversed[24];
        for (size_t i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
        reversed[n] = '\0';
        add(reversed);
    }
    void addHex(uintptr_t value) {
        char digits[2 + 2 * sizeof(value) + 1] = "0x";
        size_t n = 2;
        bool started = false;
        for (int shift = 8 * sizeof(value) - 4; shift >= 0; shift -= 4) {
            const unsigned nibble = (value >> shift) & 0xf;
            if (nibble == 0 && !started && shift != 0) continue;
            started = true;
            digits[n++] = "0123456789abcdef"[nibble];
        }
        digits[n] = '\0';
        add(digits);
    }
    /* Seconds with one decimal. */
    void addSeconds(int64_t ns) {
        const uint64_t tenths = ns > 0 ? static_cast<uint64_t>(ns) / 100000000 : 0;
        addDecimal(tenths / 10);
        add(".");
        addDecimal(tenths % 10);
        add(" s");
    }
};

const char* signalName(int number) {
    switch (number) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
    }
    return "a fatal signal";
}

const char* pluginOf(uint64_t word) { return nameOf(static_cast<uint32_t>(word >> ModuleCallWatch::kCallBits)); }
ModuleCall callOf(uint64_t word) {
    return static_cast<ModuleCall>(word & ((1u << ModuleCallWatch::kCallBits) - 1));
}
/* A frame's word that names a plug-in and a call, else 0. */
uint64_t namedCall(uint64_t word) {
    return pluginOf(word) != nullptr && callOf(word) != ModuleCall::None ? word : 0;
}

/* The call a packet walk's frame names now, read as one with its instance (Walk says how it
 * writes them); 0 when it names none, or changed meanwhile. */
uint64_t namedWalkCall(const ModuleCallWatch::Frame& frame, uint64_t instance) {
    const ModuleCallWatch::WalkTable* table = frame.walkTable.load(std::memory_order_relaxed);
    const uint64_t version = frame.walkVersion.load(std::memory_order_relaxed);
    const uintptr_t at = frame.walkAt.load(std::memory_order_relaxed);
    watchFence(std::memory_order_acquire);
    if (frame.word.load(std::memory_order_acquire) != ModuleCallWatch::kWalkWord ||
        frame.instance.load(std::memory_order_relaxed) != instance || table == nullptr) {
        return 0;
    }
    return namedCall(table->callAt(version, at));
}

/* The call a frame names, with the instance it goes with; 0 when it names none. */
uint64_t namedCallOf(const ModuleCallWatch::Frame& frame, uint64_t* instance) {
    *instance = frame.instance.load(std::memory_order_acquire);
    const uint64_t word = frame.word.load(std::memory_order_acquire);
    if (word == ModuleCallWatch::kWalkWord) return namedWalkCall(frame, *instance);
    return namedCall(word);
}

/* Calls visit(thread, tid, at, word, instance) for every named call in progress, outermost
 * first on each thread, until it returns false. Neither allocates nor locks: the stop's
 * deadline and the dump share it. */
template <typename Visit>
void forEachCallInProgress(Visit visit) {
    for (Thread* thread = gThreads.load(std::memory_order_acquire); thread != nullptr;
         thread = thread->next) {
        const pid_t tid = thread->tid.load(std::memory_order_acquire);
        if (tid == 0) continue;
        uint32_t live = thread->depth.load(std::memory_order_acquire);
        if (live > Thread::kFrames) live = Thread::kFrames;
        for (uint32_t at = 0; at < live; ++at) {
            uint64_t instance = 0;
            const uint64_t word = namedCallOf(thread->frames[at], &instance);
            if (word != 0 && !visit(*thread, tid, at, word, instance)) return;
        }
    }
}

/* When the watch thread first saw the call in frame at, 0 when it has not seen that call. */
int64_t seenAtNs(const Thread& thread, uint32_t at, uint64_t word, uint64_t instance) {
    const Thread::Seen& seen = thread.seen[at];
    const bool seenIt = seen.word.load(std::memory_order_relaxed) == word &&
                        seen.instance.load(std::memory_order_relaxed) == instance;
    return seenIt ? seen.atNs.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------------------
// Settings and the once-only set-up of the first load.

/* -1: not set yet (the environment decides at the first load or read). */
std::atomic<int64_t> gHangBoundMs{-1};
std::atomic<bool> gHandlersInstalled{false};
std::atomic<bool> gWatchStarted{false};
std::atomic<pid_t> gNamingCrashOn{0};
struct sigaction gPrevious[kFatalSignalCount];

int64_t hangBoundFromEnvironment() {
    const char* text = getenv("IMAGEEFFECT_HANG_BOUND_MS");
    if (text == nullptr || *text == '\0') return kDefaultHangBoundMs;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if (*end != '\0' || value < 0) {
        IE_ERROR("IMAGEEFFECT_HANG_BOUND_MS=%s is no count of milliseconds: %lld ms it is",
                 text, static_cast<long long>(kDefaultHangBoundMs));
        return kDefaultHangBoundMs;
    }
    return value;
}

int64_t watchPeriodNs(int64_t boundNs) {
    if (boundNs <= 0) return kLongestWatchPeriodNs;
    const int64_t quarter = boundNs / 4;
    if (quarter < kShortestWatchPeriodNs) return kShortestWatchPeriodNs;
    return quarter < kLongestWatchPeriodNs ? quarter : kLongestWatchPeriodNs;
}

void sleepNs(int64_t ns) {
    timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------
// The watch thread.

/* The age at which a call is reported for the (reports + 1)th time. */
int64_t thresholdNs(int64_t boundNs, int reports) {
    return reports < 30 ? boundNs << reports : INT64_MAX;
}

void watchFrame(Thread& thread, uint32_t at, pid_t tid, uint32_t live, int64_t now,
                int64_t boundNs) {
    Thread::Seen& seen = thread.seen[at];
    uint64_t word = 0, instance = 0;
    int64_t since = 0;
    if (at < live) {
        word = namedCallOf(thread.frames[at], &instance);
        since = thread.frames[at].sinceNs.load(std::memory_order_relaxed);
    }
    const uint64_t seenWord = seen.word.load(std::memory_order_relaxed);
    const int64_t seenAt = seen.atNs.load(std::memory_order_relaxed);
    if (word != 0 && word == seenWord &&
        instance == seen.instance.load(std::memory_order_relaxed)) {
        const int64_t age = now - (since != 0 ? since : seenAt);
        // Again each time the age doubles: one line for every threshold crossed since the
        // last look (a bound lowered meanwhile may have let it cross several).
        if (boundNs > 0 && age >= thresholdNs(boundNs, seen.reports)) {
            IE_ERROR("plug-in %s: %s has not returned after %s%.1f s (thread %d)",
                     pluginOf(word), moduleCallName(callOf(word)), since != 0 ? "" : "at least ",
                     age / 1e9, static_cast<int>(tid));
            while (age >= thresholdNs(boundNs, seen.reports)) ++seen.reports;
        }
        return;
    }
    if (seenWord != 0 && seen.reports > 0) {
        IE_ERROR("plug-in %s: %s returned after about %.1f s", pluginOf(seenWord),
                 moduleCallName(callOf(seenWord)), (now - seenAt) / 1e9);
    }
    seen.word.store(word, std::memory_order_relaxed);
    seen.instance.store(instance, std::memory_order_relaxed);
    // A timed call is seen as of its start: its age then needs no second look.
    seen.atNs.store(word == 0 ? 0 : (since != 0 ? since : now), std::memory_order_relaxed);
    seen.reports = 0;
    if (word != 0) watchFrame(thread, at, tid, live, now, boundNs);
}

void watchOnce(int64_t boundNs) {
    const int64_t now = monotonicNowNs();
    for (Thread* thread = gThreads.load(std::memory_order_acquire); thread != nullptr;
         thread = thread->next) {
        const pid_t tid = thread->tid.load(std::memory_order_acquire);
        uint32_t live = tid == 0 ? 0 : thread->depth.load(std::memory_order_acquire);
        if (live > Thread::kFrames) live = Thread::kFrames;
        for (uint32_t at = 0; at < Thread::kFrames; ++at) {
            watchFrame(*thread, at, tid, live, now, boundNs);
        }
    }
}

void* watchLoop(void*) {
    pthread_setname_np(pthread_self(), "ie-callwatch");
    for (;;) {
        const int64_t boundNs = ModuleCallWatch::hangBoundMs() * 1000000;
        sleepNs(watchPeriodNs(boundNs));
        watchOnce(boundNs);
    }
    return nullptr;
}

void startWatch() {
    bool expected = false;
    if (!gWatchStarted.compare_exchange_strong(expected, true)) return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t watcher;
    const int failed = pthread_create(&watcher, &attributes, watchLoop, nullptr);
    pthread_attr_destroy(&attributes);
    // Named before this returns, not once it runs: whoever started it and then lists the
    // process's threads (the checker does) sees it under its own name from the start.
    if (failed == 0) pthread_setname_np(watcher, "ie-callwatch");
    if (failed != 0) {
        IE_ERROR("cannot start the plug-in call watch: %s; hung plug-in calls go unnoticed",
                 strerror(failed));
        gWatchStarted.store(false);
    }
}

void lockNamesForFork() NO_THREAD_SAFETY_ANALYSIS { namesLock().lock(); }
void unlockNamesAfterFork() NO_THREAD_SAFETY_ANALYSIS { namesLock().unlock(); }

}  // namespace

// ---------------------------------------------------------------------------------------

ModuleCallWatch::Thread* ModuleCallWatch::registerThread() {
    pthread_once(&gRetireKeyOnce, [] { pthread_key_create(&gRetireKey, retireThread); });
    const pid_t tid = currentTid();
    Thread* thread = nullptr;
    for (Thread* t = gThreads.load(std::memory_order_acquire); t != nullptr; t = t->next) {
        pid_t free = 0;
        if (t->tid.compare_exchange_strong(free, tid, std::memory_order_acquire)) {
            thread = t;
            break;
        }
    }
    if (thread == nullptr) {
        thread = new Thread();
        thread->tid.store(tid, std::memory_order_relaxed);
        Thread* head = gThreads.load(std::memory_order_relaxed);
        do {
            thread->next = head;
        } while (!gThreads.compare_exchange_weak(head, thread, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }
    thread->depth.store(0, std::memory_order_relaxed);
    giveOwnAltStack(thread);
    tThread = thread;
    pthread_setspecific(gRetireKey, thread);
    return thread;
}

void ModuleCallWatch::retireThread(void* record) {
    Thread* thread = static_cast<Thread*>(record);
    if (thread->altStackInstalled) {
        // The next owner takes the stack over: this thread must not use it any more.
        stack_t off;
        memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        thread->altStackInstalled = false;
    }
    thread->depth.store(0, std::memory_order_relaxed);
    tThread = nullptr;
    thread->tid.store(0, std::memory_order_release);
}

void ModuleCallWatch::retireOtherThreads() {
    unlockNamesAfterFork();
    Thread* own = tThread;
    for (Thread* t = gThreads.load(std::memory_order_acquire); t != nullptr; t = t->next) {
        forgetSeen(t);
        if (t == own) continue;
        t->depth.store(0, std::memory_order_relaxed);
        t->altStackInstalled = false;
        t->tid.store(0, std::memory_order_release);
    }
    if (own != nullptr) own->tid.store(currentTid(), std::memory_order_release);
    // The watch thread stayed behind in the parent: the next load starts one here.
    gWatchStarted.store(false);
}

uint64_t ModuleCallWatch::moduleLoaded(const char* pluginName) {
    start();
    return static_cast<uint64_t>(internName(pluginName)) << kCallBits;
}

void ModuleCallWatch::start() {
    bool expected = false;
    if (gHandlersInstalled.compare_exchange_strong(expected, true)) {
        pthread_atfork(lockNamesForFork, unlockNamesAfterFork, retireOtherThreads);
        struct sigaction ours;
        memset(&ours, 0, sizeof(ours));
        ours.sa_sigaction = onFatalSignal;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        for (int i = 0; i < kFatalSignalCount; ++i) {
            sigaction(kFatalSignals[i], &ours, &gPrevious[i]);
        }
    }
    // A bound of 0 needs no watch thread (the dump's records need none either); the setter
    // starts it if a bound is set later.
    if (hangBoundMs() > 0) startWatch();
}

void ModuleCallWatch::setHangBoundMs(int64_t ms) {
    gHangBoundMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed);
    if (ms > 0 && gHandlersInstalled.load()) startWatch();
}

int64_t ModuleCallWatch::hangBoundMs() {
    int64_t bound = gHangBoundMs.load(std::memory_order_relaxed);
    if (bound >= 0) return bound;
    int64_t unset = -1;
    bound = hangBoundFromEnvironment();
    if (!gHangBoundMs.compare_exchange_strong(unset, bound, std::memory_order_relaxed)) {
        bound = unset;  // set meanwhile
    }
    return bound;
}

// ---------------------------------------------------------------------------------------
// Walk tables: in a list of their own, never freed, taken over like the threads' records.

namespace {
std::atomic<ModuleCallWatch::WalkTable*> gWalkTables{nullptr};
}  // namespace

ModuleCallWatch::WalkTable* ModuleCallWatch::WalkTable::take() {
    for (WalkTable* t = gWalkTables.load(std::memory_order_acquire); t != nullptr; t = t->mNext) {
        bool taken = false;
        if (t->mTaken.compare_exchange_strong(taken, true, std::memory_order_acquire)) return t;
    }
    WalkTable* table = new WalkTable();
    table->mTaken.store(true, std::memory_order_relaxed);
    WalkTable* head = gWalkTables.load(std::memory_order_relaxed);
    do {
        table->mNext = head;
    } while (!gWalkTables.compare_exchange_weak(head, table, std::memory_order_release,
                                                std::memory_order_relaxed));
    return table;
}

void ModuleCallWatch::WalkTable::giveBack(WalkTable* table) {
    // A new version: a frame of the last owner's walks names nothing from now on.
    table->publish(nullptr, 0);
    table->mTaken.store(false, std::memory_order_release);
}

void ModuleCallWatch::WalkTable::publish(const Step* steps, size_t count) {
    const uint64_t version = mVersion.load(std::memory_order_relaxed);
    mVersion.store(version + 1, std::memory_order_relaxed);
    // A reader that reads any of the stores below sees the odd version when it looks again.
    watchFence(std::memory_order_release);
    size_t kept = 0;
    for (; kept < count; ++kept) {
        StepSlot* slot = mSteps.make(kept);
        if (slot == nullptr) break;  // the rest walked unnamed
        slot->plugin.store(steps[kept].plugin, std::memory_order_relaxed);
        slot->object.store(reinterpret_cast<uintptr_t>(steps[kept].object),
                           std::memory_order_relaxed);
    }
    mCount.store(kept, std::memory_order_relaxed);
    mVersion.store(version + 2, std::memory_order_release);
}

uint64_t ModuleCallWatch::WalkTable::readCallAt(uintptr_t at) const {
    const size_t count = mCount.load(std::memory_order_relaxed);
    for (size_t step = 0; step < count; ++step) {
        const StepSlot* slot = mSteps.find(step);
        if (slot != nullptr && slot->object.load(std::memory_order_relaxed) == at) {
            return callWord(slot->plugin.load(std::memory_order_relaxed), ModuleCall::ProcessFrame);
        }
    }
    const StepSlot* slot = at < count ? mSteps.find(at) : nullptr;
    if (slot == nullptr) return 0;
    return callWord(slot->plugin.load(std::memory_order_relaxed), ModuleCall::GetCapability);
}

uint64_t ModuleCallWatch::WalkTable::callAt(uint64_t version, uintptr_t at) const {
    if ((version & 1) != 0 || mVersion.load(std::memory_order_acquire) != version) return 0;
    const uint64_t word = readCallAt(at);
    watchFence(std::memory_order_acquire);
    return mVersion.load(std::memory_order_relaxed) == version ? word : 0;
}

int64_t ModuleCallWatch::CallInProgress::ageNs(int64_t nowNs, bool* exact) const {
    *exact = sinceNs != 0;
    if (sinceNs != 0) return nowNs - sinceNs;
    return seenNs != 0 ? nowNs - seenNs : 0;
}

std::vector<ModuleCallWatch::CallInProgress> ModuleCallWatch::callsInProgress() {
    std::vector<CallInProgress> calls;
    forEachCallInProgress([&](const Thread& thread, pid_t tid, uint32_t at, uint64_t word,
                              uint64_t instance) {
        CallInProgress call;
        call.word = word;
        call.instance = instance;
        call.tid = tid;
        call.depth = at;
        call.plugin = pluginOf(word);
        call.call = callOf(word);
        call.sinceNs = thread.frames[at].sinceNs.load(std::memory_order_relaxed);
        call.seenNs = seenAtNs(thread, at, word, instance);
        calls.push_back(call);
        return true;
    });
    return calls;
}

pid_t ModuleCallWatch::namingCrashOn() { return gNamingCrashOn.load(std::memory_order_acquire); }

bool ModuleCallWatch::anyCallInProgress() {
    bool any = false;
    forEachCallInProgress([&](const Thread&, pid_t, uint32_t, uint64_t, uint64_t) {
        any = true;
        return false;
    });
    return any;
}

size_t ModuleCallWatch::describeCallsInProgress(const char* prefix, char* out, size_t size) {
    Text text{out, size};
    text.add("");
    const int64_t now = monotonicNowNs();
    forEachCallInProgress([&](const Thread& thread, pid_t, uint32_t at, uint64_t word,
                              uint64_t instance) {
        const int64_t since = thread.frames[at].sinceNs.load(std::memory_order_relaxed);
        const int64_t start = since != 0 ? since : seenAtNs(thread, at, word, instance);
        text.add(prefix);
        text.add("plug-in ");
        text.add(pluginOf(word));
        text.add(" is inside ");
        text.add(moduleCallName(callOf(word)));
        if (start != 0) {
            text.add(since != 0 ? " (for " : " (for at least ");
            text.addSeconds(now - start);
            text.add(")");
        }
        text.add("\n");
        return true;
    });
    return text.at;
}

// ---------------------------------------------------------------------------------------
// Fatal signals.

void ModuleCallWatch::onFatalSignal(int number, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    int index = 0;
    while (index < kFatalSignalCount && kFatalSignals[index] != number) ++index;
    Thread* thread = tThread;
    uint32_t live = thread == nullptr ? 0 : thread->depth.load(std::memory_order_relaxed);
    if (live > Thread::kFrames) live = Thread::kFrames;
    // The innermost named call is the one that crashed; the one around it says how it got
    // there.
    uint64_t inner = 0, outer = 0;
    for (uint32_t at = 0; at < live; ++at) {
        uint64_t instance = 0;
        const uint64_t word = namedCallOf(thread->frames[at], &instance);
        if (word == 0) continue;
        outer = inner;
        inner = word;
    }
    if (inner != 0) {
        char line[512];
        Text text{line, sizeof(line)};
        text.add("plug-in ");
        text.add(pluginOf(inner));
        text.add(" crashed with ");
        text.add(signalName(number));
        text.add(" inside ");
        text.add(moduleCallName(callOf(inner)));
        if ((number == SIGSEGV || number == SIGBUS) && info != nullptr) {
            text.add(", fault address ");
            text.addHex(reinterpret_cast<uintptr_t>(info->si_addr));
        }
        if (outer != 0) {
            text.add(" (called from ");
            text.add(pluginOf(outer));
            text.add("'s ");
            text.add(moduleCallName(callOf(outer)));
            text.add(")");
        }
        text.add(" (thread ");
        text.addDecimal(static_cast<uint64_t>(currentTid()));
        text.add(")");
        // stderr first: it needs no lock, where the log might.
        char withNewline[sizeof(line) + 1];
        memcpy(withNewline, line, text.at);
        withNewline[text.at] = '\n';
        if (write(STDERR_FILENO, withNewline, text.at + 1) < 0) {
            // Nowhere to tell it: the log still may.
        }
        gNamingCrashOn.store(currentTid(), std::memory_order_release);
        __android_log_write(ANDROID_LOG_ERROR, LOG_TAG, line);
        gNamingCrashOn.store(0, std::memory_order_release);
    }
    if (index == kFatalSignalCount) {
        errno = savedErrno;
        return;
    }
    // The process ends as it would have without this handler.
    const struct sigaction& previous = gPrevious[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(number, info, context);
    } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
               previous.sa_handler != SIG_IGN) {
        previous.sa_handler(number);
    } else {
        // Back to the default (or to ignoring it): a fault comes again as the instruction is
        // retried, a signal that was sent is sent again, and either takes its course once
        // this handler returns.
        sigaction(number, &previous, nullptr);
        if (previous.sa_handler == SIG_DFL && (info == nullptr || info->si_code <= 0)) {
            raise(number);
        }
    }
    errno = savedErrno;
}

}  // namespace android
