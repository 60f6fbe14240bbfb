#include "StopSignals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

namespace android {
namespace daemon {

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

StopSignals::StopSignals() : mFd(-1), mError(0), mSignal(0) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
        mError = errno;
        return;
    }
    mFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (mFd < 0) mError = errno;
}

StopSignals::~StopSignals() {
    if (mFd >= 0) close(mFd);
}

bool StopSignals::ready(std::string* error) const {
    if (mFd >= 0) return true;
    *error = std::string("cannot watch SIGINT and SIGTERM: ") + strerror(mError);
    return false;
}

bool StopSignals::take() {
    if (mSignal != 0) return true;
    struct signalfd_siginfo info;
    const ssize_t got = read(mFd, &info, sizeof(info));
    if (got == ssize_t(sizeof(info))) mSignal = int(info.ssi_signo);
    return mSignal != 0;
}

bool StopSignals::waitUntil(int64_t deadlineNs) {
    for (;;) {
        if (take()) return true;
        const int64_t left = deadlineNs - monotonicNs();
        if (left <= 0) return false;
        struct pollfd watch = {mFd, POLLIN, 0};
        struct timespec timeout = {time_t(left / 1000000000), long(left % 1000000000)};
        if (ppoll(&watch, 1, &timeout, nullptr) < 0 && errno != EINTR) return false;
    }
}

}  // namespace daemon
}  // namespace android
