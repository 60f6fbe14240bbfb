/*
 * Host only: the modelled processes of the in-process binder transport.
 *
 * On a workstation every "process" lives inside the one real process. A HostProcess gives a
 * thread a process identity (pid, uid) for as long as it acts in it: binder objects created
 * while a thread acts in a process belong to that process, transactions it makes come from
 * that process, and binders it reads out of a Parcel are translated for it (its own objects
 * come back as themselves, everybody else's as proxies). Threads act in HostProcess::self(),
 * the real process, unless told otherwise.
 *
 * Not part of the device's libbinder: only tests and host programs include it.
 */
#ifndef HOST_BINDER_HOSTPROCESS_H
#define HOST_BINDER_HOSTPROCESS_H

#include <sys/types.h>

#include <functional>

#include <binder/IBinder.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class HostProcess : public virtual RefBase {
public:
    /* The real process: getpid() and getuid(). Never dies. */
    static sp<HostProcess> self();
    /* The process the calling thread acts in. */
    static sp<HostProcess> current();
    /* A new modelled process. pid and uid are what callees see. */
    static sp<HostProcess> create(pid_t pid, uid_t uid, const char* name = nullptr);

    pid_t pid() const;
    uid_t uid() const;
    const char* name() const;
    bool isAlive() const;

    /* While a Scope lives, the constructing thread acts in the process, outside any call
     * (its caller is the process itself). Scopes nest; the previous process and caller come
     * back when the scope ends. */
    class Scope {
    public:
        explicit Scope(const sp<HostProcess>& process);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        sp<HostProcess> mProcess;
        HostProcess* mPrevious;
        /* The thread's caller identity outside the scope: a scope starts outside any call. */
        bool mPreviousHasCaller;
        pid_t mPreviousCallingPid;
        uid_t mPreviousCallingUid;
    };

    /* Runs fn on the calling thread, acting in this process. */
    void run(const std::function<void()>& fn);

    /* Hands a binder to this process, as a Parcel would: its own object comes back as
     * itself, anybody else's as this process's proxy for it (one proxy per object). */
    sp<IBinder> import(const sp<IBinder>& binder);

    /* Ends the process: every linkToDeath registration on a proxy of one of its objects gets
     * exactly one binderDied, delivered on the calling thread (acting in the recipient's
     * process) before kill() returns; later transactions to its objects and linkToDeath on
     * them answer DEAD_OBJECT; queued one-way calls are dropped; proxies let go of its
     * objects, and the proxies it holds itself die too (without notices). The real process
     * cannot be killed. */
    void kill();

    /* Waits until every one-way transaction queued for this process so far has been served on
     * its thread. Returns at once when called on that thread. */
    void flush();

    ~HostProcess() override;

private:
    HostProcess(pid_t pid, uid_t uid, const char* name);
    struct State;
    State* mState;
    friend class BpBinder;
    friend class BBinder;
    friend class HostTransport;
};

/* The permission table that checkPermission answers from. Root (uid 0) and the system uid
 * (1000) hold every permission, as on a device; nobody else holds one unless granted. */
class HostPermissions {
public:
    static void grant(uid_t uid, const String16& permission);
    static void revoke(uid_t uid, const String16& permission);
    static void clear();
};

}  // namespace android

#endif  // HOST_BINDER_HOSTPROCESS_H
