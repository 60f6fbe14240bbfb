/*
 * The one-way calls waiting for each object of this process, across every connection
 * (private to the library). The driver delivers one-way calls to one object one at a time,
 * in the order they arrived, whoever sent them: each object has one lane, and one pool
 * thread at a time serves its front call. Each call is posted to the pool as its sender's
 * work, so that a peer at its share of threads waits its turn here too; the next call of the
 * lane is posted once the one before has returned, unless it comes from the same sender:
 * then the thread that served the one before serves it too (up to kBatch in a row), as the
 * sender's place in the pool is held already.
 *
 * Lock: mLock guards the lanes; a leaf (the pool is posted to and calls are served after it
 * is let go).
 */
#ifndef HOST_BINDER_ONE_WAY_LANES_H
#define HOST_BINDER_ONE_WAY_LANES_H

#include <stddef.h>

#include <deque>
#include <functional>
#include <map>

#include <utils/Mutex.h>

#include "ThreadPool.h"

namespace android {

class OneWayLanes {
public:
    /* The most calls of one sender served in a row on one thread before it takes its turn
     * in the pool again. */
    static constexpr size_t kBatch = 64;

    /* The process's lanes; never destroyed (pool threads may serve them during exit). */
    static OneWayLanes& instance();

    /* Queues `serve` behind the calls already waiting for `object` (any pointer that names
     * the object while its calls wait: they keep it alive), as the work of `sender`. */
    void post(const void* object, const ThreadPool::Key& sender, std::function<void()> serve);

private:
    struct Call {
        ThreadPool::Key sender;
        std::function<void()> serve;
    };
    struct Lane {
        std::deque<Call> calls;  // the front one is posted or being served
    };

    OneWayLanes() = default;
    /* Posts the lane's front call to the pool. */
    void schedule(const void* object, const ThreadPool::Key& sender);
    /* Serves the lane's front call, then schedules the next one (or lets the lane go). */
    void serveFront(const void* object);

    Mutex mLock;
    std::map<const void*, Lane> mLanes GUARDED_BY(mLock);
};

}  // namespace android

#endif  // HOST_BINDER_ONE_WAY_LANES_H
