/*
 * SIGINT and SIGTERM as something to wait for, and the bounds a program keeps whatever its
 * calls do. The signals are blocked in every thread (the mask is inherited, so this is built
 * before the process starts any thread) and read from a signalfd by a watcher thread of its
 * own, so nothing runs in a signal handler and a stop signal is seen even while every other
 * thread is stuck in a call. The watcher also ends the process when a deadline passes: the
 * one a one-shot command sets for its calls, or the one a stop signal starts for the orderly
 * stop.
 */
#ifndef IMAGEEFFECT_DAEMON_STOPSIGNALS_H
#define IMAGEEFFECT_DAEMON_STOPSIGNALS_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

#include <utils/Mutex.h>

namespace android {
namespace daemon {

/* SIGCHLD back to its default. An ignored SIGCHLD, inherited from whoever started the
 * program, makes the kernel reap its children (probes, workers, checked modules) before it
 * can wait for them and read how they ended. StopSignals does it as it is made. */
void keepChildrenToWaitFor();

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /* False when the signals cannot be watched (the reason in *error). */
    bool ready(std::string* error) const;
    /* Waits until CLOCK_MONOTONIC reaches deadlineNs or a stop signal comes. True once a
     * stop signal came; its number is then in signal(). */
    bool waitUntil(int64_t deadlineNs);
    /* Readable once a stop signal came, for a caller with more to wait on. */
    int fd() const { return mStopFd; }
    /* Whether a stop signal came, without waiting. */
    bool take() const { return mSignal.load() != 0; }
    int signal() const { return mSignal.load(); }

    /* From now on a stop signal ends the process at once, by that signal: for a command that
     * has nothing to tidy and may be inside a call that never returns (`on` false: the
     * bound of boundStop applies again). */
    void endAtOnce(bool on = true);
    /* What holds the process up, as lines of text into out (NUL-terminated, cut to size);
     * the length written. Called on the watcher thread when a deadline passes, while other
     * threads may hold any lock: it must neither lock nor allocate. */
    using Culprits = size_t (*)(char* out, size_t size);
    /* Once a stop signal came, the process has this long to end on its own; then `line`
     * (a "%s" in it is the signal's name) and what `culprits` names, if given, go to stderr
     * and it exits with `status`. */
    void boundStop(int64_t graceNs, std::string line, int status, Culprits culprits = nullptr);
    /* For a program that a stop signal ends the way it always did (its default action, or a
     * handler installed for it), but that must not hang on a call that never returns: from
     * now on, a stop signal that comes while busy() holds waits up to graceNs for it to stop
     * holding, then takes its course; if it still holds, `line` (with "%s" as in boundStop)
     * and what `culprits` names go to stderr and the process exits with `status`. */
    using Busy = bool (*)();
    void endAsBeforeUnless(Busy busy, int64_t graceNs, std::string line, int status,
                           Culprits culprits);
    /* For a program that finishes its work in hand on a stop signal (its last item, what it
     * has written so far) but must not hang on a call that never returns: from now on the
     * first stop signal is only taken (take(), fd(), waitUntil() see it); from then on,
     * busy() holding for graceNs without a break ends the process with `line` (with "%s" as
     * in boundStop), what `culprits` names, and `status`. A second stop signal ends the
     * process at once, by that signal. */
    void stopOrderlyUnless(Busy busy, int64_t graceNs, std::string line, int status,
                           Culprits culprits);
    /* Until disarm(), CLOCK_MONOTONIC reaching deadlineNs ends the process: `line` to
     * stderr, then exit with `status`. */
    void armDeadline(int64_t deadlineNs, std::string line, int status);
    void disarm();

private:
    struct Deadline {
        int64_t atNs = 0;  // 0: none
        std::string line;
        int status = 0;
        Culprits culprits = nullptr;
    };

    void watch();
    /* The signal as the process would have taken it without this object: its default
     * action, or the handler in place, called here; an ignored one is dropped. */
    static void deliverAsBefore(int number);
    /* While a held signal waits for busy() to let go: delivers it once it does. */
    void releaseHeldSignal();
    /* While an orderly stop runs: starts or ends the bound of a busy spell; true while the
     * stop runs, so the watcher keeps looking. */
    bool watchOrderlyStop();
    /* A stop signal in the orderly mode; false when the mode is not on. */
    bool onOrderlySignal(int number);
    /* Reads the signalfd; true when a stop signal was read. */
    bool readSignal();
    void onSignal(int number);
    void wake();
    [[noreturn]] static void endWith(const Deadline& due);
    [[noreturn]] static void dieOf(int number);

    int mSignalFd = -1;
    int mStopFd = -1;
    int mWakeFd = -1;
    int mError = 0;
    std::atomic<int> mSignal{0};
    /* Guards the deadlines and what a signal does; a leaf lock, held only to read or set
     * them, never across a wait or a write. */
    Mutex mLock;
    Deadline mCall GUARDED_BY(mLock);
    Deadline mStop GUARDED_BY(mLock);
    int64_t mGraceNs GUARDED_BY(mLock) = 0;
    bool mEndAtOnce GUARDED_BY(mLock) = false;
    Busy mBusy GUARDED_BY(mLock) = nullptr;
    /* stopOrderlyUnless: after the first signal, mHeld.atNs is when the busy spell that
     * began is overdue (0 while not busy). */
    bool mOrderly GUARDED_BY(mLock) = false;
    /* A signal held while busy, and the deadline of its wait (mHeld.atNs 0: none). */
    int mHeldSignal GUARDED_BY(mLock) = 0;
    Deadline mHeld GUARDED_BY(mLock);
    bool mQuit GUARDED_BY(mLock) = false;
    std::thread mWatcher;
};

int64_t monotonicNs();

}  // namespace daemon
}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_STOPSIGNALS_H
