/*
 * ProcessState: the process's binder set-up. The in-process transport runs on the threads
 * of the callers and of the modelled processes, so the thread pool calls do nothing there.
 * With the socket transport (HostSocketTransport.h) the pool is real: it serves the calls,
 * one-way calls and death notices that peers send; it grows on demand up to the maximum
 * (15 by default, plus the threads that join it), so a process that never starts it is
 * served all the same.
 */
#ifndef ANDROID_PROCESS_STATE_H
#define ANDROID_PROCESS_STATE_H

#include <stddef.h>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    /* The service manager. */
    sp<IBinder> getContextObject(const sp<IBinder>& caller);

    /* Starts the first pool thread (socket transport only). */
    void startThreadPool();
    /* The most threads the pool starts by itself; joined threads come on top. */
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    void giveThreadPoolName();

private:
    ProcessState();
    ~ProcessState() override;
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;
};

}  // namespace android

#endif  // ANDROID_PROCESS_STATE_H
