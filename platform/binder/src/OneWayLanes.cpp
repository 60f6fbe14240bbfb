#include "OneWayLanes.h"

#include <utility>

namespace android {

OneWayLanes& OneWayLanes::instance() {
    static OneWayLanes* const sLanes = new OneWayLanes();
    return *sLanes;
}

void OneWayLanes::post(const void* object, const ThreadPool::Key& sender,
                       std::function<void()> serve) {
    {
        Mutex::Autolock lock(mLock);
        Lane& lane = mLanes[object];
        lane.calls.push_back({sender, std::move(serve)});
        // A lane with calls already has its front one posted: this one follows it.
        if (lane.calls.size() > 1) return;
    }
    schedule(object, sender);
}

void OneWayLanes::schedule(const void* object, const ThreadPool::Key& sender) {
    ThreadPool::instance().post(sender, [this, object] { serveFront(object); });
}

void OneWayLanes::serveFront(const void* object) {
    std::function<void()> serve;
    ThreadPool::Key sender;
    {
        Mutex::Autolock lock(mLock);
        Call& front = mLanes.at(object).calls.front();
        serve = std::move(front.serve);
        sender = front.sender;
    }
    // A sender's calls that follow each other are served on this thread, which holds that
    // sender's place in the pool already: a burst of events costs no wake-up per event.
    // The batch is bounded so that the sender goes back to taking turns with the others.
    for (size_t served = 1;; ++served) {
        // Still at the front while it runs, so that a call that comes meanwhile waits
        // behind it.
        serve();
        bool more = false;
        bool same = false;
        ThreadPool::Key next;
        std::function<void()> following;
        {
            Mutex::Autolock lock(mLock);
            auto lane = mLanes.find(object);
            lane->second.calls.pop_front();
            more = !lane->second.calls.empty();
            if (more) {
                Call& front = lane->second.calls.front();
                next = front.sender;
                same = served < kBatch && next.pid == sender.pid && next.uid == sender.uid;
                if (same) following = std::move(front.serve);
            } else {
                mLanes.erase(lane);
            }
        }
        // What it holds (the call, maybe the last reference to the object) goes without the
        // lock.
        serve = std::move(following);
        if (!more) return;
        if (!same) {
            schedule(object, next);
            return;
        }
    }
}

}  // namespace android
