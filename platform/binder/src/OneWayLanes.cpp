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
    {
        Mutex::Autolock lock(mLock);
        serve = std::move(mLanes.at(object).calls.front().serve);
    }
    // Still at the front while it runs, so that a call that comes meanwhile waits behind it.
    serve();
    bool more = false;
    ThreadPool::Key next;
    {
        Mutex::Autolock lock(mLock);
        auto lane = mLanes.find(object);
        lane->second.calls.pop_front();
        more = !lane->second.calls.empty();
        if (more) {
            next = lane->second.calls.front().sender;
        } else {
            mLanes.erase(lane);
        }
    }
    serve = nullptr;  // what it holds (the call, maybe the last reference to the object)
    if (more) schedule(object, next);
}

}  // namespace android
