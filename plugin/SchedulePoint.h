/*
 * Schedule points: places where a thread of the service may be made to yield or pause, so
 * that a stress run visits interleavings a quiet machine would never produce. They sit at
 * every lock and unlock, every entry into and return from a module, and every module
 * callback.
 *
 * Compiled in only with IMAGEEFFECT_SCHEDULE_POINTS (the CMake option of the same name, off
 * by default and never on a device); otherwise each point is nothing at all. The delays come
 * from a generator per thread, seeded from IMAGEEFFECT_SCHEDULE_SEED and the order in which
 * threads first reach a point, so one seed gives each thread the same sequence of pauses
 * again: a seed that once broke a run makes the same kind of schedule likely again.
 */
#ifndef IMAGEEFFECT_SCHEDULEPOINT_H
#define IMAGEEFFECT_SCHEDULEPOINT_H

#if defined(IMAGEEFFECT_SCHEDULE_POINTS) && IMAGEEFFECT_SCHEDULE_POINTS

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

namespace android {
namespace schedule {

inline uint64_t seed() {
    static const uint64_t value = [] {
        const char* text = getenv("IMAGEEFFECT_SCHEDULE_SEED");
        return text != nullptr ? strtoull(text, nullptr, 10) : 1;
    }();
    return value;
}

/* splitmix64: tiny, and every seed gives a well-mixed sequence. */
inline uint64_t next(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline void point() {
    static std::atomic<uint64_t> threadsSeen{0};
    thread_local uint64_t state =
            seed() * 0x100000001b3ULL + threadsSeen.fetch_add(1, std::memory_order_relaxed);
    const uint64_t r = next(state);
    switch (r % 8) {
        case 0:
        case 1:
            sched_yield();
            break;
        case 2: {
            // Up to 200 µs: long enough for another thread to run a whole module call.
            const timespec pause{0, static_cast<long>((r >> 8) % 200000)};
            nanosleep(&pause, nullptr);
            break;
        }
        default:
            break;
    }
}

}  // namespace schedule
}  // namespace android

#define IE_SCHEDULE_POINT() ::android::schedule::point()

#else

#define IE_SCHEDULE_POINT() \
    do {                    \
    } while (0)

#endif

#endif  // IMAGEEFFECT_SCHEDULEPOINT_H
