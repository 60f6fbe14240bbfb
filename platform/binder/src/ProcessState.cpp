#include <binder/ProcessState.h>

#include <binder/IInterface.h>
#include <binder/IServiceManager.h>

#include "SocketTransport.h"
#include "ThreadPool.h"

namespace android {

sp<ProcessState> ProcessState::self() {
    static const sp<ProcessState>* const sSelf = new sp<ProcessState>(new ProcessState());
    return *sSelf;
}

ProcessState::ProcessState() {}

ProcessState::~ProcessState() {}

sp<IBinder> ProcessState::getContextObject(const sp<IBinder>& /*caller*/) {
    return IInterface::asBinder(defaultServiceManager());
}

void ProcessState::startThreadPool() {
    // The in-process transport runs calls on the callers' threads: nothing to start.
    if (SocketTransport::poolInUse()) ThreadPool::instance().start();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    // Kept for the socket transport, which may start later; the in-process one ignores it.
    ThreadPool::instance().setMaxThreads(maxThreads);
    return NO_ERROR;
}

void ProcessState::giveThreadPoolName() {}

}  // namespace android
