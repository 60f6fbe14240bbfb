/*
 * Turns SIGINT and SIGTERM into a flag and a descriptor that threads can wait on, and ends the
 * process when a time limit passes. The constructor blocks the signals and starts a watcher
 * thread, whose loop reads them, picks the nearest deadline and sleeps until something is due.
 * onSignal sends each signal down one of three paths: orderly stop, held while busy, or plain
 * stop. The setters change the shared state under mLock, and the modes should be set before the
 * signal they are meant for. Nothing here drains mStopFd, so it stays readable for every waiter
 * once a stop is announced.
 */
#include "StopSignals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

namespace android {
namespace daemon {

namespace {

sigset_t stopSet() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

void signalEvent(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) < 0) {
        // An eventfd only fails a write when its count would overflow: it is readable then.
    }
}

}  // namespace

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void keepChildrenToWaitFor() {
    signal(SIGCHLD, SIG_DFL);
}

StopSignals::StopSignals() {
    keepChildrenToWaitFor();
    const sigset_t stop = stopSet();
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
        mError = errno;
        return;
    }
    mSignalFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mSignalFd < 0 || mStopFd < 0 || mWakeFd < 0) {
        mError = errno;
        return;
    }
    // Started last, when all three descriptors exist: a joinable mWatcher is what ready() and the
    // destructor take as the sign of success.
    mWatcher = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    if (mWatcher.joinable()) {
        {
            Mutex::Autolock lock(mLock);
            mQuit = true;
        }
        // mQuit is set before the wake, so the watcher sees it on its next round. The descriptors
        // are closed only after the join, because the watcher polls them until then.
        wake();
        mWatcher.join();
    }
    for (int fd : {mSignalFd, mStopFd, mWakeFd}) {
        if (fd >= 0) close(fd);
    }
}

bool StopSignals::ready(std::string* error) const {
    if (mWatcher.joinable()) return true;
    *error = std::string("cannot watch SIGINT and SIGTERM: ") + strerror(mError);
    return false;
}

// The time left is worked out anew each round, so an interrupted wait does not stretch the
// deadline; 2.5 s left gives {2, 500000000}. The signal is checked first, so it wins even when the
// deadline has passed too.
bool StopSignals::waitUntil(int64_t deadlineNs) {
    for (;;) {
        if (take()) return true;
        const int64_t left = deadlineNs - monotonicNs();
        if (left <= 0) return false;
        struct pollfd watch = {mStopFd, POLLIN, 0};
        struct timespec timeout = {time_t(left / 1000000000), long(left % 1000000000)};
        if (ppoll(&watch, 1, &timeout, nullptr) < 0 && errno != EINTR) return false;
    }
}

void StopSignals::endAtOnce(bool on) {
    Mutex::Autolock lock(mLock);
    mEndAtOnce = on;
}

// Only stores the terms: the clock starts in onSignal, and a graceNs of 0 sets no bound.
void StopSignals::boundStop(int64_t graceNs, std::string line, int status, Culprits culprits) {
    Mutex::Autolock lock(mLock);
    mGraceNs = graceNs;
    mStop.line = std::move(line);
    mStop.status = status;
    mStop.culprits = culprits;
}

void StopSignals::endAsBeforeUnless(Busy busy, int64_t graceNs, std::string line, int status,
                                    Culprits culprits) {
    Mutex::Autolock lock(mLock);
    mBusy = busy;
    mGraceNs = graceNs;
    mHeld = Deadline{0, std::move(line), status, culprits};
}

void StopSignals::stopOrderlyUnless(Busy busy, int64_t graceNs, std::string line, int status,
                                    Culprits culprits) {
    Mutex::Autolock lock(mLock);
    mOrderly = true;
    mBusy = busy;
    mGraceNs = graceNs;
    mHeld = Deadline{0, std::move(line), status, culprits};
}

void StopSignals::armDeadline(int64_t deadlineNs, std::string line, int status) {
    {
        Mutex::Autolock lock(mLock);
        mCall = Deadline{deadlineNs, std::move(line), status};
    }
    // The watcher may be asleep with no timeout or until a later deadline, so it has to look
    // again.
    wake();
}

// Needs no wake: at worst the watcher gets up at the old time, finds atNs 0 and goes back to
// sleep.
void StopSignals::disarm() {
    Mutex::Autolock lock(mLock);
    mCall.atNs = 0;
}

void StopSignals::wake() {
    signalEvent(mWakeFd);
}

bool StopSignals::readSignal() {
    struct signalfd_siginfo info;
    const ssize_t got = read(mSignalFd, &info, sizeof(info));
    if (got != ssize_t(sizeof(info))) return false;
    onSignal(int(info.ssi_signo));
    return true;
}

bool StopSignals::onOrderlySignal(int number) {
    {
        Mutex::Autolock lock(mLock);
        if (!mOrderly) return false;
    }
    int expected = 0;
    if (!mSignal.compare_exchange_strong(expected, number)) dieOf(number);
    {
        Mutex::Autolock lock(mLock);
        const size_t name = mHeld.line.find("%s");
        if (name != std::string::npos) mHeld.line.replace(name, 2, strsignal(number));
    }
    // Comes after the block above has released mLock, which watchOrderlyStop takes itself.
    watchOrderlyStop();
    signalEvent(mStopFd);
    return true;
}

// With a grace of 10 s, a busy spell first seen at 100 s is due at 110 s; found idle at 105 s, the
// bound is dropped, and a new spell seen at 106 s is due at 116 s.
bool StopSignals::watchOrderlyStop() {
    Mutex::Autolock lock(mLock);
    if (!mOrderly || mSignal.load() == 0) return false;
    // Runs with mLock held, so busy() must not call back into a method that takes it.
    if (!mBusy()) {
        mHeld.atNs = 0;
    } else if (mHeld.atNs == 0) {
        mHeld.atNs = monotonicNs() + mGraceNs;
    }
    return true;
}

void StopSignals::onSignal(int number) {
    if (onOrderlySignal(number)) return;
    bool asBefore = false;
    {
        Mutex::Autolock lock(mLock);
        // In this mode mSignal stays 0, so take() and waitUntil() do not report the signal.
        if (mBusy != nullptr) {
            if (mHeldSignal != 0) return;  // the first one's wait holds
            if (mBusy()) {
                mHeldSignal = number;
                mHeld.atNs = monotonicNs() + mGraceNs;
                const size_t name = mHeld.line.find("%s");
                if (name != std::string::npos) mHeld.line.replace(name, 2, strsignal(number));
                return;
            }
            asBefore = true;
        }
    }
    if (asBefore) {
        // Called without mLock, since the program's own handler may run in there and use this
        // object.
        deliverAsBefore(number);
        return;
    }
    // A second signal while the first stop runs changes nothing: the first one's bound holds.
    int expected = 0;
    // The number is stored before mStopFd is signalled, so a thread woken by the descriptor finds
    // take() true.
    if (!mSignal.compare_exchange_strong(expected, number)) return;
    bool endNow = false;
    {
        Mutex::Autolock lock(mLock);
        endNow = mEndAtOnce;
        if (mGraceNs > 0) {
            mStop.atNs = monotonicNs() + mGraceNs;
            const size_t name = mStop.line.find("%s");
            if (name != std::string::npos) mStop.line.replace(name, 2, strsignal(number));
        }
    }
    if (endNow) dieOf(number);
    signalEvent(mStopFd);
}

void StopSignals::releaseHeldSignal() {
    int number = 0;
    {
        Mutex::Autolock lock(mLock);
        if (mHeldSignal == 0 || mBusy()) return;
        number = mHeldSignal;
        // Cleared before delivery: a handler may return and the process go on, and the next signal
        // is then judged afresh.
        mHeldSignal = 0;
        mHeld.atNs = 0;
    }
    deliverAsBefore(number);
}

// The action is looked up at delivery, so a handler installed late still counts. It runs as an
// ordinary call on the watcher thread, with a null context, and an ignored signal falls through
// all the branches.
void StopSignals::deliverAsBefore(int number) {
    struct sigaction current;
    if (sigaction(number, nullptr, &current) != 0) dieOf(number);
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction != nullptr) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = number;
        info.si_code = SI_USER;
        current.sa_sigaction(number, &info, nullptr);
    } else if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler != SIG_DFL &&
               current.sa_handler != SIG_IGN) {
        current.sa_handler(number);
    } else if (current.sa_handler == SIG_DFL) {
        dieOf(number);
    }
}

void StopSignals::watch() {
    // How often a held signal looks whether the process is still busy.
    constexpr int64_t kBusyCheckNs = 20 * 1000 * 1000;
    for (;;) {
        // First, so that a held signal let go now is not also taken for overdue below.
        releaseHeldSignal();
        const bool stopping = watchOrderlyStop();
        Deadline due;
        bool holding = stopping;
        {
            Mutex::Autolock lock(mLock);
            if (mQuit) return;
            // The soonest of those that are set.
            for (const Deadline* d : {&mCall, &mStop, &mHeld}) {
                // Copied, so that it can be used after the lock is released. With mCall at 30 s
                // and mStop at 12 s, due is the one at 12 s.
                if (d->atNs != 0 && (due.atNs == 0 || d->atNs < due.atNs)) due = *d;
            }
            holding = holding || mHeldSignal != 0;
        }
        const int64_t now = monotonicNs();
        if (due.atNs != 0 && now >= due.atNs) endWith(due);
        struct pollfd watch[2] = {{mSignalFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        // -1 means sleep until a descriptor wakes the loop. While holding, the sleep is capped at
        // 20 ms, even with a deadline 10 s off, because nothing announces that busy() has let go.
        int64_t left = due.atNs != 0 ? due.atNs - now : -1;
        if (holding && (left < 0 || left > kBusyCheckNs)) left = kBusyCheckNs;
        struct timespec timeout = {time_t(left / 1000000000), long(left % 1000000000)};
        if (ppoll(watch, 2, left < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if (watch[1].revents & POLLIN) {
            uint64_t count;
            if (read(mWakeFd, &count, sizeof(count)) < 0) {
                // Another wake-up read it first: nothing is lost, the loop looks again.
            }
        }
        if (watch[0].revents & POLLIN) readSignal();
    }
}

void StopSignals::endWith(const Deadline& due) {
    // Plain writes, no stdio: a thread stuck inside a stdio call may hold its lock.
    if (write(STDERR_FILENO, due.line.data(), due.line.size()) < 0) {
        // Nowhere left to tell it: the exit status still does.
    }
    if (due.culprits != nullptr) {
        static char culprits[4096];
        const size_t length = due.culprits(culprits, sizeof(culprits));
        if (write(STDERR_FILENO, culprits, length) < 0) {
            // As above.
        }
    }
    // Skips exit handlers and static destructors, which could block on what the stuck thread
    // holds.
    _exit(due.status);
}

void StopSignals::dieOf(int number) {
    ::signal(number, SIG_DFL);
    // raise() on a blocked signal would only leave it pending, so this one is unblocked after its
    // default action is back. The parent then sees a death by signal; the exit below is the
    // fallback, 130 for SIGINT (2).
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);
}

}  // namespace daemon
}  // namespace android
