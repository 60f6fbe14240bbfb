/*
 * The timeline of the packet walks: spans (a frame, the walk, each plug-in's ProcessFrame, a
 * JPEG request and its walk, a lock wait, a still) and marks (a plug-in the JPEG walk passed
 * by), each on the thread it happened on.
 *
 * Two forms, one set of points:
 *   - on a device the points go to the platform's trace (atrace, <utils/Trace.h>), which
 *     the system's trace tools switch on per tag;
 *   - on the workstation they are kept in memory, one buffer per thread, from start() until
 *     the program writes them out (EffectTraceJson.h: the Chrome trace event format).
 * Where neither is there the points compile to nothing.
 *
 * Off, a point costs one relaxed load and a branch the compiler lays out as not taken; the
 * packet walk reads the switch once a packet and runs a walk without any point when it is
 * off (EffectChain.cpp). On, a point writes to its own thread's buffer, under that buffer's
 * lock, which nobody else takes until the events are collected: uncontended.
 */
#ifndef IMAGEEFFECT_EFFECTTRACE_H
#define IMAGEEFFECT_EFFECTTRACE_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "EffectMutex.h"

// IMAGEEFFECT_PLATFORM_TRACE_ON_HOST: the device's form, built on the workstation against
// Debian's libcutils (plugin/CMakeLists.txt), so that a break of it shows there first.
#if defined(IMAGEEFFECT_PLATFORM_TRACE_ON_HOST) || \
        (defined(__ANDROID__) && __has_include(<utils/Trace.h>))
#define IMAGEEFFECT_PLATFORM_TRACE 1
#ifndef ATRACE_TAG
#define ATRACE_TAG ATRACE_TAG_CAMERA
#endif
#include <utils/Trace.h>
#else
#define IMAGEEFFECT_PLATFORM_TRACE 0
#endif

namespace android {

/* A name a point carries that is not a literal (a plug-in's): on the workstation its number in
 * the process's table of names, on a device its text, which must outlive every point. */
struct EffectTraceName {
#if IMAGEEFFECT_PLATFORM_TRACE
    const char* text = "";
#else
    uint32_t id = 0;  // 0: none
#endif
};

/* One point as the workstation keeps it. */
struct EffectTraceEvent {
    int64_t startNs = 0;      // CLOCK_MONOTONIC
    int64_t durationNs = -1;  // -1: a mark, not a span
    const char* label = nullptr;  // a literal
    EffectTraceName subject;      // the plug-in it is about, if any
    const char* argName = nullptr;  // a literal, or null: no argument
    int64_t argValue = 0;
    const char* argText = nullptr;  // a literal, shown instead of argValue when set
};

/* The events of one thread, as collected. */
struct EffectTraceThread {
    int tid = 0;
    std::string name;
    std::vector<EffectTraceEvent> events;
    uint64_t dropped = 0;
};

class EffectTrace {
public:
    /* Whether points record: the one test every point makes. */
    static bool on() {
#if IMAGEEFFECT_PLATFORM_TRACE
        return ATRACE_ENABLED();
#else
        return sOn.load(std::memory_order_relaxed);
#endif
    }

    /* The workstation's recording, for a program's --trace: from start() the points record,
     * until stop(); collect() hands over what was recorded, in each thread's order. On a
     * device the platform's tools decide instead, and these do nothing. */
    static void start();
    static void stop();
    static std::vector<EffectTraceThread> collect();
    /* Each thread keeps at most this many events; later ones are counted as dropped. */
    static constexpr size_t kEventsPerThread = 1 << 20;

    /* The point's name for a text (a plug-in's name), which stays valid for the process's
     * life; the same text gives the same name. Not for a packet's path: it takes a lock. */
    static EffectTraceName nameOf(const char* text);
    /* The text of a name, "" for none. */
    static std::string textOf(EffectTraceName name);

    static int64_t nowNs();
    /* Records a finished span or a mark on the calling thread (when on). */
    static void record(const EffectTraceEvent& event);

private:
    static std::atomic<bool> sOn;
};

/* A span from its construction to its end; nothing at all when tracing was off at its
 * start. */
class EffectTraceSpan {
public:
    explicit EffectTraceSpan(const char* label, EffectTraceName subject = EffectTraceName())
        : mOn(EffectTrace::on()) {
        if (__builtin_expect(mOn, false)) begin(label, subject);
    }
    ~EffectTraceSpan() {
        if (__builtin_expect(mOn, false)) end();
    }
    EffectTraceSpan(const EffectTraceSpan&) = delete;
    EffectTraceSpan& operator=(const EffectTraceSpan&) = delete;

    /* The span's one argument, e.g. the frame's number or the packet's result. */
    void setArg(const char* name, int64_t value) {
        if (__builtin_expect(mOn, false)) {
            mEvent.argName = name;
            mEvent.argValue = value;
        }
    }

private:
    void begin(const char* label, EffectTraceName subject);
    void end();

    const bool mOn;
    EffectTraceEvent mEvent;
};

/* A mark at this moment, with its reason (a literal). */
inline void effectTraceMark(const char* label, EffectTraceName subject, const char* reason) {
    if (__builtin_expect(EffectTrace::on(), false)) {
        EffectTraceEvent event;
        event.startNs = EffectTrace::nowNs();
        event.label = label;
        event.subject = subject;
        event.argName = "reason";
        event.argText = reason;
        EffectTrace::record(event);
    }
}

/* Takes mutex, with a span named label around the wait when it was not free at once. */
inline void lockNotingWait(EffectMutex& mutex, const char* label,
                           EffectTraceName subject = EffectTraceName()) ACQUIRE(mutex) {
    if (mutex.tryLock()) return;
    EffectTraceSpan wait(label, subject);
    mutex.lock();
}

}  // namespace android

#endif  // IMAGEEFFECT_EFFECTTRACE_H
