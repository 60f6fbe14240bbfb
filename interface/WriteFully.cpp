#include "WriteFully.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <utils/Timers.h>

// glibc names the thread of a SIGEV_THREAD_ID timer only by the union's member; bionic
// has the macro.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace android {

namespace {

/* This thread's innermost dump output; each links to the one it is nested in. */
thread_local DumpOutput* tInnermost = nullptr;

/* The pipe behind fd opened again, write-only and non-blocking: a description of this
 * process's own, whose flags nobody else sees or changes. -1 with errno on failure (ENXIO:
 * nobody reads; EACCES: the pipe is another user's and this process may not open it). */
int reopenNonBlocking(int fd) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

/* The signal that ends a write which waits past its budget. A handler that does nothing,
 * installed without SA_RESTART, makes the blocked write return (EINTR, or the bytes it had
 * written); without one the signal would end the process. */
const int kWriteDeadlineSignal = SIGRTMIN + 3;

void ignoreDeadline(int) {}

void installDeadlineHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = ignoreDeadline;
        sigemptyset(&action.sa_mask);
        sigaction(kWriteDeadlineSignal, &action, nullptr);
    });
}

/*
 * A write that cannot outlast a deadline, for descriptors that nothing else makes
 * non-blocking (a terminal, a pipe this process may not open again): poll finding room
 * does not mean the write finds it too (a terminal stopped meanwhile, a pipe filled by its
 * other writer), and a blocking write waits for good. A timer of this thread's signals it
 * when the time is up.
 */
ssize_t writeWithDeadline(int fd, const char* data, size_t size, int64_t timeoutNs) {
    installDeadlineHandler();
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kWriteDeadlineSignal;
    event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        errno = EIO;  // no way to bound the write: the rest of the dump is dropped
        return -1;
    }
    sigset_t deadline, before;
    sigemptyset(&deadline);
    sigaddset(&deadline, kWriteDeadlineSignal);
    pthread_sigmask(SIG_UNBLOCK, &deadline, &before);
    struct itimerspec when;
    memset(&when, 0, sizeof(when));
    when.it_value.tv_sec = timeoutNs / 1000000000;
    when.it_value.tv_nsec = timeoutNs % 1000000000;
    timer_settime(timer, 0, &when, nullptr);
    const ssize_t written = ::write(fd, data, size);
    const int writeErrno = errno;
    timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = writeErrno;
    return written;
}

}  // namespace

DumpOutput::DumpOutput(int fd, int64_t waitBudgetNs)
    : mFd(fd), mOutFd(fd), mWay(Way::Dropping), mWaitLeftNs(waitBudgetNs), mOuter(tInnermost) {
    mWay = chooseWay();
    tInnermost = this;
}

DumpOutput::~DumpOutput() {
    tInnermost = mOuter;
    if (mOwnFd >= 0) close(mOwnFd);
}

DumpOutput* DumpOutput::current(int fd) {
    for (DumpOutput* output = tInnermost; output != nullptr; output = output->mOuter) {
        if (output->mFd == fd) return output;
    }
    return nullptr;
}

DumpOutput::Way DumpOutput::chooseWay() {
    struct stat st;
    if (mFd < 0 || fstat(mFd, &st) != 0) return Way::Dropping;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Way::Write;
    if (S_ISSOCK(st.st_mode)) return Way::Send;
    if (S_ISFIFO(st.st_mode)) {
        mOwnFd = reopenNonBlocking(mFd);
        if (mOwnFd >= 0) {
            mOutFd = mOwnFd;
            return Way::Write;
        }
        if (errno == ENXIO) return Way::Dropping;
    }
    return Way::PollThenWrite;
}

ssize_t DumpOutput::writeOnce(const char* data, size_t size) {
    switch (mWay) {
        case Way::Write:
            return ::write(mOutFd, data, size);
        case Way::Send:
            return send(mOutFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Way::PollThenWrite: {
            if (!waitForRoom()) return 0;
            const int64_t start = systemTime(SYSTEM_TIME_MONOTONIC);
            const size_t piece = size < PIPE_BUF ? size : PIPE_BUF;
            const ssize_t written =
                    writeWithDeadline(mOutFd, data, piece, std::max<int64_t>(mWaitLeftNs, 1));
            mWaitLeftNs -= systemTime(SYSTEM_TIME_MONOTONIC) - start;
            if (written <= 0 && mWaitLeftNs <= 0) {
                // The deadline ended it: the reader took nothing in time.
                mTimedOut = true;
                return 0;
            }
            return written;
        }
        case Way::Dropping:
            break;
    }
    return 0;
}

bool DumpOutput::waitForRoom() {
    while (mWaitLeftNs > 0) {
        struct pollfd watch = {mOutFd, POLLOUT, 0};
        const int64_t start = systemTime(SYSTEM_TIME_MONOTONIC);
        const int ready = poll(&watch, 1, int((mWaitLeftNs + 999999) / 1000000));
        mWaitLeftNs -= systemTime(SYSTEM_TIME_MONOTONIC) - start;
        if (ready < 0 && errno != EINTR) return false;
        // Room, or an error or hang-up that the write then reports.
        if (ready > 0) return true;
    }
    mTimedOut = true;
    return false;
}

bool DumpOutput::write(const char* data, size_t size) {
    while (size > 0 && mWay != Way::Dropping) {
        const ssize_t written = writeOnce(data, size);
        if (written > 0) {
            data += written;
            size -= size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom()) continue;
        // Out of time, the reader gone, or another error: the rest of the dump goes too.
        mWay = Way::Dropping;
    }
    mDropped += size;
    return mDropped == 0;
}

bool writeFully(int fd, const char* data, size_t size) {
    DumpOutput* output = DumpOutput::current(fd);
    if (output != nullptr) return output->write(data, size);
    DumpOutput own(fd);
    return own.write(data, size);
}

}  // namespace android
