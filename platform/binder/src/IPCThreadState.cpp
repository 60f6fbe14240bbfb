/*
 * Keeps, for each thread, who is calling it. HostTransport writes the identity when a call frame
 * begins; without a caller the getters fall back to the process the thread acts for. Clearing and
 * restoring the identity must be paired on the same thread.
 */
#include <binder/IPCThreadState.h>

#include <binder/HostProcess.h>

#include "HostTransport.h"
#include "SocketTransport.h"
#include "ThreadPool.h"

namespace android {

namespace {

// The modelled process set on this thread, or the real one if none is set.
HostProcess* actingProcess() {
    HostProcess* current = HostTransport::currentProcess();
    return current != nullptr ? current : HostProcess::self().get();
}

}  // namespace

IPCThreadState* IPCThreadState::self() {
    static thread_local IPCThreadState sState;
    return &sState;
}

IPCThreadState* IPCThreadState::selfOrNull() {
    return self();
}

IPCThreadState::IPCThreadState() : mHasCaller(false), mCallingPid(0), mCallingUid(0) {}

IPCThreadState::~IPCThreadState() {}

sp<ProcessState> IPCThreadState::process() {
    return ProcessState::self();
}

pid_t IPCThreadState::getCallingPid() const {
    return mHasCaller ? mCallingPid : actingProcess()->pid();
}

uid_t IPCThreadState::getCallingUid() const {
    return mHasCaller ? mCallingUid : actingProcess()->uid();
}

// Packs the uid into the upper and the pid into the lower 32 bits: uid 1000 and pid 42 give 1000 *
// 2^32 + 42. The token must be built before the fields are overwritten.
int64_t IPCThreadState::clearCallingIdentity() {
    const int64_t token = (static_cast<int64_t>(getCallingUid()) << 32) |
                          static_cast<uint32_t>(getCallingPid());
    const HostProcess* process = actingProcess();
    mHasCaller = true;
    mCallingPid = process->pid();
    mCallingUid = process->uid();
    return token;
}

void IPCThreadState::restoreCallingIdentity(int64_t token) {
    // Stays true even if there was no caller before; the token then holds the acting process's own
    // ids.
    mHasCaller = true;
    mCallingPid = static_cast<pid_t>(static_cast<int32_t>(token & 0xffffffff));
    mCallingUid = static_cast<uid_t>(static_cast<uint64_t>(token) >> 32);
}

void IPCThreadState::flushCommands() {}

void IPCThreadState::joinThreadPool(bool /*isMain*/) {
    // Without a pool in use this returns at once instead of blocking.
    if (!SocketTransport::poolInUse()) return;
    ThreadPool::instance().join();
}

}  // namespace android
