#define LOG_TAG "HostBinder"

#include "HostTransport.h"

#include <pthread.h>

#include <set>
#include <utility>

#include <binder/IPCThreadState.h>
#include <log/log.h>

namespace android {

namespace {

thread_local HostProcess* tCurrentProcess = nullptr;

}  // namespace

struct HostTransport::Registry {
    Mutex lock;  // transportLock()
    std::set<HostProcess::State*> processes GUARDED_BY(HostTransport::transportLock());
};

HostTransport::Registry& HostTransport::registry() {
    // Leaked on purpose: threads of modelled processes may still use it while the program
    // exits.
    static Registry* const sRegistry = new Registry();
    return *sRegistry;
}

// ---- OneWayQueue ------------------------------------------------------------------------

OneWayQueue::OneWayQueue(std::string threadName) : mThreadName(std::move(threadName)) {}

status_t OneWayQueue::enqueue(std::unique_ptr<Call> call) {
    mLock.lock();
    if (mStopped) {
        mLock.unlock();
        call.reset();  // may release the last reference to the target
        return DEAD_OBJECT;
    }
    if (!mThread.joinable()) {
        std::shared_ptr<OneWayQueue> self = shared_from_this();
        mThread = std::thread([self] { self->serve(); });
        mThreadId = mThread.get_id();
    }
    mCalls.push_back(std::move(call));
    ++mQueued;
    mChanged.broadcast();
    mLock.unlock();
    return NO_ERROR;
}

void OneWayQueue::flush() {
    Mutex::Autolock lock(mLock);
    if (std::this_thread::get_id() == mThreadId) return;
    const uint64_t target = mQueued;
    while (!mStopped && mServed < target) mChanged.wait(mLock);
}

void OneWayQueue::stop() {
    std::deque<std::unique_ptr<Call>> dropped;
    {
        Mutex::Autolock lock(mLock);
        mStopped = true;
        dropped.swap(mCalls);
        mChanged.broadcast();
    }
    // Released here, outside the lock: a call holds references that may be the last.
}

void OneWayQueue::release() {
    std::thread thread;
    {
        Mutex::Autolock lock(mLock);
        thread = std::move(mThread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // the thread is dropping the process's last reference itself
    } else {
        thread.join();
    }
}

void OneWayQueue::serve() {
    pthread_setname_np(pthread_self(), mThreadName.substr(0, 15).c_str());
    mLock.lock();
    for (;;) {
        while (!mStopped && mCalls.empty()) mChanged.wait(mLock);
        if (mStopped) break;
        std::unique_ptr<Call> call = std::move(mCalls.front());
        mCalls.pop_front();
        mLock.unlock();
        HostTransport::serveOneWay(*call);
        call.reset();  // may destroy the process: its destructor lets this thread go
        mLock.lock();
        ++mServed;
        mChanged.broadcast();
    }
    mLock.unlock();
}

// ---- process registry and the calling thread -------------------------------------------

HostProcess::State::State(pid_t p, uid_t u, const char* n)
    : pid(p),
      uid(u),
      name(n != nullptr ? n : ""),
      queue(std::make_shared<OneWayQueue>("binder:" + std::to_string(p))) {}

Mutex& HostTransport::transportLock() {
    return registry().lock;
}

HostProcess* HostTransport::currentProcess() {
    return tCurrentProcess;
}

void HostTransport::setCurrentProcess(HostProcess* process) {
    tCurrentProcess = process;
}

void HostTransport::registerProcess(HostProcess::State* state) {
    Mutex::Autolock lock(transportLock());
    registry().processes.insert(state);
}

void HostTransport::unregisterProcess(HostProcess::State* state) {
    Mutex::Autolock lock(transportLock());
    registry().processes.erase(state);
}

HostTransport::Identity HostTransport::callingIdentity() {
    const IPCThreadState* ipc = IPCThreadState::self();
    return Identity{ipc->mHasCaller, ipc->mCallingPid, ipc->mCallingUid};
}

void HostTransport::setCallingIdentity(const Identity& identity) {
    IPCThreadState* ipc = IPCThreadState::self();
    ipc->mHasCaller = identity.hasCaller;
    ipc->mCallingPid = identity.pid;
    ipc->mCallingUid = identity.uid;
}

CallFrame::CallFrame(const sp<HostProcess>& callee, pid_t callerPid, uid_t callerUid)
    : mScope(callee) {
    HostTransport::setCallingIdentity({true, callerPid, callerUid});
}

// ---- translation -----------------------------------------------------------------------

sp<IBinder> HostTransport::translate(const sp<IBinder>& binder, const sp<HostProcess>& into) {
    if (binder == nullptr) return nullptr;
    sp<BBinder> object;
    if (BBinder* local = binder->localBinder()) {
        object = local;
    } else if (BpBinder* remote = binder->remoteBinder()) {
        // A proxy of a peer process is the same proxy for every thread of this one.
        if (remote->mState->connection != nullptr) return binder;
        Mutex::Autolock lock(transportLock());
        object = remote->mState->target;
    }
    // A dead proxy stays the dead proxy it is; it answers DEAD_OBJECT wherever it goes.
    if (object == nullptr) return binder;
    if (object->mHostProcess == into) return object;

    sp<BpBinder> proxy;
    sp<BpBinder> stale;  // a dying proxy found in the table; released outside the lock
    {
        Mutex::Autolock lock(transportLock());
        auto& table = into->mState->proxies;
        auto found = table.find(object.get());
        if (found != table.end()) proxy = found->second.promote();
        if (proxy == nullptr) {
            proxy = new BpBinder(into, object);
            if (into->mState->alive && object->mHostProcess->mState->alive) {
                table[object.get()] = proxy;
            } else {
                // Born dead: the reference is dropped at once (object still holds one).
                proxy->mState->target.clear();
            }
        }
    }
    return proxy;
}

// ---- calls -----------------------------------------------------------------------------

status_t HostTransport::transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                 Parcel* reply, uint32_t flags) {
    sp<BBinder> target;
    {
        Mutex::Autolock lock(transportLock());
        target = proxy->mState->target;
    }
    if (target == nullptr) return DEAD_OBJECT;
    const sp<HostProcess>& callee = target->mHostProcess;
    if (!callee->isAlive()) return DEAD_OBJECT;
    const sp<HostProcess> caller = HostProcess::current();

    if (flags & IBinder::FLAG_ONEWAY) {
        auto call = std::make_unique<OneWayQueue::Call>();
        call->process = callee;
        call->target = target;
        call->code = code;
        call->flags = flags;
        call->callerPid = caller->pid();
        call->callerUid = caller->uid();
        // The caller may reuse or free its Parcel at once: the call carries its own copy,
        // with its own duplicates of the file descriptors.
        status_t status = call->data.appendFrom(&data, 0, data.dataSize());
        if (status != NO_ERROR) return status;
        call->data.setDataPosition(0);
        return callee->mState->queue->enqueue(std::move(call));
    }

    // The callee always gets a reply to write into, as from the driver; the caller sees only
    // what a successful call wrote.
    Parcel ownReply;
    Parcel* out = reply != nullptr ? reply : &ownReply;
    out->freeData();
    const size_t position = data.dataPosition();
    status_t status;
    {
        CallFrame frame(callee, caller->pid(), caller->uid());
        status = target->transact(code, data, out, flags);
    }
    data.setDataPosition(position);
    if (status != NO_ERROR) out->freeData();
    return status;
}

void HostTransport::serveOneWay(OneWayQueue::Call& call) {
    Parcel reply;
    CallFrame frame(call.process, call.callerPid, call.callerUid);
    status_t status = call.target->transact(call.code, call.data, &reply, call.flags);
    if (status != NO_ERROR) {
        ALOGW("one-way call %u to process %d failed: %d", call.code, call.process->pid(), status);
    }
}

// ---- death -----------------------------------------------------------------------------

void HostTransport::kill(HostProcess* dying) {
    struct Notice {
        sp<BpBinder> proxy;
        std::vector<BpBinder::State::Obituary> obituaries;
    };
    std::vector<Notice> notices;
    // Everything below may hold a last reference: released after the lock.
    std::vector<sp<BpBinder>> silenced;
    std::vector<sp<BBinder>> released;
    std::vector<BpBinder::State::Obituary> discarded;
    {
        Mutex::Autolock lock(transportLock());
        if (!dying->mState->alive) return;
        dying->mState->alive = false;
        for (HostProcess::State* holder : registry().processes) {
            const bool holderDies = holder == dying->mState;
            auto& table = holder->proxies;
            for (auto entry = table.begin(); entry != table.end();) {
                // Safe without a strong reference: a proxy leaves its table (under this
                // lock) before its state goes.
                BpBinder::State* state = entry->second.unsafe_get()->mState;
                const bool objectDies = state->target->mHostProcess.get() == dying;
                if (!objectDies && !holderDies) {
                    ++entry;
                    continue;
                }
                sp<BpBinder> proxy = entry->second.promote();
                entry = table.erase(entry);
                if (proxy == nullptr) continue;  // being destroyed; it drops its target itself
                released.push_back(std::move(state->target));
                state->target.clear();
                if (holderDies) {
                    // A dead process hears of nobody's death.
                    for (auto& obituary : state->obituaries) discarded.push_back(obituary);
                    state->obituaries.clear();
                    silenced.push_back(std::move(proxy));
                } else {
                    state->obituariesSent = true;
                    notices.push_back({std::move(proxy), std::move(state->obituaries)});
                    state->obituaries.clear();
                }
            }
        }
    }
    dying->mState->queue->stop();

    for (const Notice& notice : notices) {
        // Heard on the recipient's side, outside any call.
        HostProcess::Scope scope(notice.proxy->mState->owner);
        for (const auto& obituary : notice.obituaries) {
            sp<IBinder::DeathRecipient> recipient = obituary.recipient.promote();
            if (recipient != nullptr) recipient->binderDied(wp<IBinder>(notice.proxy));
        }
    }
}

}  // namespace android
