// Gives each process object a pid, uid, name and work queue, kept in a State that stays registered
// with HostTransport for the object's lifetime. Code runs as such a process inside a Scope, which
// makes it the current one and, on ending, puts back the process and caller it found. When no
// process is set, current() falls back to the single lasting object for the real process.
#define LOG_TAG "HostBinder"

#include <binder/HostProcess.h>

#include <errno.h>
#include <unistd.h>

#include <log/log.h>

#include "HostTransport.h"

namespace android {

namespace {

HostProcess* selfProcess() {
    // Created on first use and never destroyed, like the real process it stands for.
    static HostProcess* const sSelf = [] {
        sp<HostProcess> process = HostProcess::create(getpid(), getuid(),
                                                      program_invocation_short_name);
        // This extra reference outlives the local sp, so the raw pointer returned stays valid.
        process->incStrong(&sSelf);
        return process.get();
    }();
    return sSelf;
}

}  // namespace

sp<HostProcess> HostProcess::self() {
    return selfProcess();
}

sp<HostProcess> HostProcess::current() {
    HostProcess* current = HostTransport::currentProcess();
    return current != nullptr ? current : selfProcess();
}

sp<HostProcess> HostProcess::create(pid_t pid, uid_t uid, const char* name) {
    return new HostProcess(pid, uid, name);
}

HostProcess::HostProcess(pid_t pid, uid_t uid, const char* name)
    : mState(new State(pid, uid, name)) {
    HostTransport::registerProcess(mState);
}

HostProcess::~HostProcess() {
    // The state is deleted last, since every step before it still uses it.
    HostTransport::unregisterProcess(mState);
    mState->queue->stop();
    mState->queue->release();
    delete mState;
}

pid_t HostProcess::pid() const {
    return mState->pid;
}

uid_t HostProcess::uid() const {
    return mState->uid;
}

const char* HostProcess::name() const {
    return mState->name.c_str();
}

bool HostProcess::isAlive() const {
    Mutex::Autolock lock(HostTransport::transportLock());
    return mState->alive;
}

void HostProcess::run(const std::function<void()>& fn) {
    Scope scope(this);
    fn();
}

sp<IBinder> HostProcess::import(const sp<IBinder>& binder) {
    return HostTransport::translate(binder, this);
}

void HostProcess::kill() {
    // Compared by object, not pid: another HostProcess created with this pid can still be killed.
    if (this == selfProcess()) {
        ALOGE("the real process (pid %d) cannot be killed", pid());
        return;
    }
    HostTransport::kill(this);
}

void HostProcess::flush() {
    mState->queue->flush();
}

// A null process means the real one.
HostProcess::Scope::Scope(const sp<HostProcess>& process)
    : mProcess(process != nullptr ? process : HostProcess::self()),
      mPrevious(HostTransport::currentProcess()) {
    const HostTransport::Identity previous = HostTransport::callingIdentity();
    mPreviousHasCaller = previous.hasCaller;
    mPreviousCallingPid = previous.pid;
    mPreviousCallingUid = previous.uid;
    // Code in the scope starts with no caller, not the one being served outside it. Nested scopes
    // must end in reverse order to restore correctly.
    HostTransport::setCallingIdentity({false, 0, 0});
    HostTransport::setCurrentProcess(mProcess.get());
}

HostProcess::Scope::~Scope() {
    HostTransport::setCurrentProcess(mPrevious);
    HostTransport::setCallingIdentity(
            {mPreviousHasCaller, mPreviousCallingPid, mPreviousCallingUid});
}

}  // namespace android
