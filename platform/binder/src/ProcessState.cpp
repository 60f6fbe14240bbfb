#include <binder/ProcessState.h>

#include <binder/IInterface.h>
#include <binder/IServiceManager.h>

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

void ProcessState::startThreadPool() {}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t /*maxThreads*/) {
    return NO_ERROR;
}

void ProcessState::giveThreadPoolName() {}

}  // namespace android
