/*
 * IPCThreadState: the calling thread's view of the transaction it serves, above all who
 * called (pid and uid). Outside any transaction the caller is the process itself.
 */
#ifndef ANDROID_IPC_THREAD_STATE_H
#define ANDROID_IPC_THREAD_STATE_H

#include <stdint.h>
#include <sys/types.h>

#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/Errors.h>

namespace android {

class IPCThreadState {
public:
    /* The calling thread's state; never null. */
    static IPCThreadState* self();
    static IPCThreadState* selfOrNull();

    sp<ProcessState> process();

    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    /* Makes the calls this thread makes, and its own permission checks, speak for this
     * process instead of the caller. The token holds the caller: uid high, pid low. */
    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    /* Nothing is buffered on the host. */
    void flushCommands();

    /* The calling thread serves the process's thread pool (socket transport), until
     * HostSocketTransport::shutdown(); with the in-process transport there is nothing to
     * serve and it returns at once. */
    void joinThreadPool(bool isMain = true);

private:
    IPCThreadState();
    ~IPCThreadState();
    IPCThreadState(const IPCThreadState&) = delete;
    IPCThreadState& operator=(const IPCThreadState&) = delete;

    /* Set while the thread serves a transaction, or after clearCallingIdentity. */
    bool mHasCaller;
    pid_t mCallingPid;
    uid_t mCallingUid;

    friend class HostTransport;
};

}  // namespace android

#endif  // ANDROID_IPC_THREAD_STATE_H
