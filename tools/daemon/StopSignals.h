/*
 * SIGINT and SIGTERM as something to wait for. The signals are blocked in every thread (the
 * mask is inherited, so this is built before the process starts any thread) and read from a
 * signalfd by the one thread that waits, so nothing runs in a signal handler.
 */
#ifndef IMAGEEFFECT_DAEMON_STOPSIGNALS_H
#define IMAGEEFFECT_DAEMON_STOPSIGNALS_H

#include <stdint.h>

#include <string>

namespace android {
namespace daemon {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /* False when the signalfd could not be made (the reason in *error). */
    bool ready(std::string* error) const;
    /* Waits until CLOCK_MONOTONIC reaches deadlineNs or a stop signal comes. True once a
     * stop signal came; its number is then in signal(). */
    bool waitUntil(int64_t deadlineNs);
    /* The descriptor to poll for a stop signal, for a caller with more to wait on. */
    int fd() const { return mFd; }
    /* Reads a pending stop signal, if any, without waiting. */
    bool take();
    int signal() const { return mSignal; }

private:
    int mFd;
    int mError;
    int mSignal;
};

int64_t monotonicNs();

}  // namespace daemon
}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_STOPSIGNALS_H
