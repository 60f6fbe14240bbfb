/*
 * ProcessState: the process's binder set-up. On the host the transport runs on the
 * threads of the callers and of the modelled processes, so there is no thread pool to run.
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

    void startThreadPool();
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
