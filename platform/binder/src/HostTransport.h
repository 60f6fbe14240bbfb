/*
 * The in-process transport behind BpBinder, Parcel and IPCThreadState (private to the
 * library). It keeps which modelled process owns each object and which proxies each process
 * holds, runs synchronous calls on the caller's thread acting in the callee's process, and
 * queues one-way calls for the callee process's own thread.
 *
 * Locks, the platform's annotated Mutex (scripts/check-thread-safety.sh checks them):
 * transportLock() guards the topology: every process's alive flag and proxy table, the
 * registry of processes, and every proxy's target, death state and registrations. It is a
 * leaf: nothing is called, and no strong reference that might be the last is dropped, while
 * it is held. OneWayQueue::mLock guards a queue; the transport lock is never taken under it.
 */
#ifndef HOST_BINDER_TRANSPORT_H
#define HOST_BINDER_TRANSPORT_H

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/HostProcess.h>
#include <binder/Parcel.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

class SocketConnection;

/* The one-way calls waiting for a process, and the thread that serves them. Owned jointly by
 * the process and the thread, so the thread never touches a destroyed process. */
class OneWayQueue : public std::enable_shared_from_this<OneWayQueue> {
public:
    struct Call {
        sp<HostProcess> process;
        sp<BBinder> target;
        uint32_t code = 0;
        uint32_t flags = 0;
        pid_t callerPid = 0;
        uid_t callerUid = 0;
        Parcel data;
    };

    explicit OneWayQueue(std::string threadName);

    /* DEAD_OBJECT once stopped. Starts the thread on first use. */
    status_t enqueue(std::unique_ptr<Call> call);
    /* Waits until every call queued so far has been served (or the queue stopped). */
    void flush();
    /* Drops what is queued; the thread ends after the call it may be serving. */
    void stop();
    /* After stop(): waits for the thread to end, or lets it go when called on it. */
    void release();

private:
    void serve();

    const std::string mThreadName;
    Mutex mLock;  // guards everything below
    Condition mChanged;
    std::deque<std::unique_ptr<Call>> mCalls GUARDED_BY(mLock);
    bool mStopped GUARDED_BY(mLock) = false;
    std::thread mThread GUARDED_BY(mLock);
    std::thread::id mThreadId GUARDED_BY(mLock);
    uint64_t mQueued GUARDED_BY(mLock) = 0;
    uint64_t mServed GUARDED_BY(mLock) = 0;
};

class HostTransport {
public:
    /* The transport lock (see the top of this file). */
    static Mutex& transportLock();

    static HostProcess* currentProcess();
    static void setCurrentProcess(HostProcess* process);
    static void registerProcess(HostProcess::State* state);
    static void unregisterProcess(HostProcess::State* state);

    static const sp<HostProcess>& processOf(const BBinder* binder) { return binder->mHostProcess; }
    static BpBinder::State* stateOf(const BpBinder* proxy) { return proxy->mState; }

    /* What the reading process gets for a binder written into a Parcel. */
    static sp<IBinder> translate(const sp<IBinder>& binder, const sp<HostProcess>& into);

    static status_t transact(BpBinder* proxy, uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags);
    static void serveOneWay(OneWayQueue::Call& call);

    static void kill(HostProcess* dying);

    /* The calling thread's caller identity. */
    struct Identity {
        bool hasCaller;
        pid_t pid;
        uid_t uid;
    };
    static Identity callingIdentity();
    static void setCallingIdentity(const Identity& identity);

private:
    struct Registry;
    static Registry& registry();
};

struct HostProcess::State {
    State(pid_t p, uid_t u, const char* n);

    const pid_t pid;
    const uid_t uid;
    const std::string name;
    const std::shared_ptr<OneWayQueue> queue;

    bool alive GUARDED_BY(HostTransport::transportLock()) = true;
    /* This process's proxies, by the object they stand for. Entries are only for live
     * proxies whose target is held, so an address cannot be reused under an entry. */
    std::map<BBinder*, wp<BpBinder>> proxies GUARDED_BY(HostTransport::transportLock());
};

struct BpBinder::State {
    struct Obituary {
        wp<IBinder::DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    State(const sp<HostProcess>& o, const sp<BBinder>& t) : owner(o), key(t.get()), target(t) {}
    /* A proxy for handle h of the peer at the other end of a socket connection. */
    State(const std::shared_ptr<SocketConnection>& c, uint32_t h)
        : owner(HostProcess::self()), key(nullptr), connection(c), handle(h) {}

    /* Whether calls answer DEAD_OBJECT. */
    bool isDeadLocked() const REQUIRES(HostTransport::transportLock()) {
        return connection != nullptr ? remoteDead : target == nullptr;
    }

    const sp<HostProcess> owner;
    BBinder* const key;

    /* The socket kind: the connection and the peer's handle; null for the in-process kind. */
    const std::shared_ptr<SocketConnection> connection;
    const uint32_t handle = 0;
    uint32_t acquired = 0;  // guarded by the connection's mLock: times the handle arrived
    bool remoteDead GUARDED_BY(HostTransport::transportLock()) = false;

    sp<BBinder> target GUARDED_BY(HostTransport::transportLock());  // null once dead
    std::vector<Obituary> obituaries GUARDED_BY(HostTransport::transportLock());
    bool obituariesSent GUARDED_BY(HostTransport::transportLock()) = false;
    bool descriptorCached GUARDED_BY(HostTransport::transportLock()) = false;
    // Never changed again once cached.
    String16 descriptor GUARDED_BY(HostTransport::transportLock());
};

/* While it lives, the thread acts in the callee's process on behalf of the caller. */
class CallFrame {
public:
    CallFrame(const sp<HostProcess>& callee, pid_t callerPid, uid_t callerUid);

private:
    HostProcess::Scope mScope;
};

}  // namespace android

#endif  // HOST_BINDER_TRANSPORT_H
