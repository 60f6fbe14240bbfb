#include "EffectTrace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

namespace android {

std::atomic<bool> EffectTrace::sOn{false};

int64_t EffectTrace::nowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

#if IMAGEEFFECT_PLATFORM_TRACE

// The platform's trace keeps the events; the tools that read it switch it on and off.
void EffectTrace::start() {}
void EffectTrace::stop() {}
std::vector<EffectTraceThread> EffectTrace::collect() { return {}; }
void EffectTrace::record(const EffectTraceEvent& event) {
    ATRACE_BEGIN(event.subject.text[0] != '\0' ? event.subject.text : event.label);
    ATRACE_END();
}

EffectTraceName EffectTrace::nameOf(const char* text) {
    // The plug-in's own copy of its name, set once before its first load, outlives its points.
    EffectTraceName name;
    name.text = text;
    return name;
}

std::string EffectTrace::textOf(EffectTraceName name) { return name.text; }

void EffectTraceSpan::begin(const char* label, EffectTraceName subject) {
    ATRACE_BEGIN(subject.text[0] != '\0' ? subject.text : label);
}

void EffectTraceSpan::end() { ATRACE_END(); }

#else  // the workstation's buffers

namespace {

/* One thread's events. Its lock is taken by its own thread for each event and by collect(),
 * so it is contended only while the events are being collected; a leaf lock. */
class ThreadBuffer {
public:
    explicit ThreadBuffer(int tid) : mTid(tid), mFirstName(threadName(tid)) {}

    void add(const EffectTraceEvent& event) {
        EffectMutex::Autolock lock(mLock);
        if (mEvents.size() >= EffectTrace::kEventsPerThread) {
            ++mDropped;
            return;
        }
        mEvents.push_back(event);
    }

    EffectTraceThread take() {
        EffectTraceThread taken;
        taken.tid = mTid;
        // Its name now, or, once it is gone, the one it had at its first event.
        taken.name = threadName(mTid);
        if (taken.name.empty()) taken.name = mFirstName;
        EffectMutex::Autolock lock(mLock);
        taken.events.swap(mEvents);
        taken.dropped = mDropped;
        mDropped = 0;
        return taken;
    }

private:
    /* The thread's name now, as the system shows it; "" once the thread is gone. */
    static std::string threadName(int tid) {
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    const int mTid;
    const std::string mFirstName;
    EffectMutex mLock;
    std::vector<EffectTraceEvent> mEvents GUARDED_BY(mLock);
    uint64_t mDropped GUARDED_BY(mLock) = 0;
};

/*
 * The process's buffers and names. Built on first use and never destroyed: a thread may
 * record while the process's static objects are going away, and its buffer must still be
 * there. mLock guards both tables; a leaf lock, taken once per thread (its first event), for
 * a name (a plug-in's load) and by collect(), never while a buffer's lock is held.
 */
class TraceTables {
public:
    static TraceTables& get() {
        static TraceTables* const tables = new TraceTables();
        return *tables;
    }

    ThreadBuffer* bufferOfThisThread() {
        thread_local ThreadBuffer* buffer = nullptr;
        if (buffer == nullptr) {
            EffectMutex::Autolock lock(mLock);
            mBuffers.push_back(std::make_unique<ThreadBuffer>(static_cast<int>(gettid())));
            buffer = mBuffers.back().get();
        }
        return buffer;
    }

    std::vector<ThreadBuffer*> buffers() {
        EffectMutex::Autolock lock(mLock);
        std::vector<ThreadBuffer*> all;
        for (const std::unique_ptr<ThreadBuffer>& buffer : mBuffers) all.push_back(buffer.get());
        return all;
    }

    uint32_t idOf(const char* text) {
        EffectMutex::Autolock lock(mLock);
        auto known = mIds.find(text);
        if (known != mIds.end()) return known->second;
        mTexts.push_back(text);
        const uint32_t id = static_cast<uint32_t>(mTexts.size());
        mIds.emplace(text, id);
        return id;
    }

    std::string textOf(uint32_t id) {
        EffectMutex::Autolock lock(mLock);
        return id == 0 || id > mTexts.size() ? std::string() : mTexts[id - 1];
    }

private:
    EffectMutex mLock;
    std::vector<std::unique_ptr<ThreadBuffer>> mBuffers GUARDED_BY(mLock);
    std::vector<std::string> mTexts GUARDED_BY(mLock);
    std::map<std::string, uint32_t> mIds GUARDED_BY(mLock);
};

}  // namespace

void EffectTrace::start() { sOn.store(true, std::memory_order_relaxed); }

void EffectTrace::stop() { sOn.store(false, std::memory_order_relaxed); }

std::vector<EffectTraceThread> EffectTrace::collect() {
    std::vector<EffectTraceThread> threads;
    for (ThreadBuffer* buffer : TraceTables::get().buffers()) {
        EffectTraceThread taken = buffer->take();
        if (!taken.events.empty() || taken.dropped != 0) threads.push_back(std::move(taken));
    }
    return threads;
}

void EffectTrace::record(const EffectTraceEvent& event) {
    TraceTables::get().bufferOfThisThread()->add(event);
}

EffectTraceName EffectTrace::nameOf(const char* text) {
    EffectTraceName name;
    name.id = TraceTables::get().idOf(text);
    return name;
}

std::string EffectTrace::textOf(EffectTraceName name) {
    return TraceTables::get().textOf(name.id);
}

void EffectTraceSpan::begin(const char* label, EffectTraceName subject) {
    mEvent.label = label;
    mEvent.subject = subject;
    mEvent.startNs = EffectTrace::nowNs();
}

void EffectTraceSpan::end() {
    mEvent.durationNs = EffectTrace::nowNs() - mEvent.startNs;
    EffectTrace::record(mEvent);
}

#endif

}  // namespace android
