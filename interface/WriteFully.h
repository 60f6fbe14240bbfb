/*
 * Writes to a descriptor that another process handed over, as dumps need. A short write goes
 * on where it stopped and a signal's interruption is retried, but nothing waits for a reader
 * beyond a bound: the caller may have passed the write end of a pipe that nobody reads, and
 * the thread writing is one of the service's few binder threads.
 *
 * The descriptor's open file description is shared with the process that sent it, so its
 * flags are left as they are: a socket is written with MSG_DONTWAIT, a pipe through a
 * descriptor of its own opened again non-blocking (/proc/self/fd), a regular file as it is
 * (it does not block); anything else (a terminal, a pipe this process may not open again)
 * waits for room with poll and writes at most PIPE_BUF at a time, each write cut short by a
 * timer of the thread's (a signal, SIGRTMIN + 3) when the budget is spent: poll's room may be
 * gone by the time the write comes (a terminal stopped, a pipe filled by its other writer).
 */
#ifndef IMAGEEFFECT_WRITEFULLY_H
#define IMAGEEFFECT_WRITEFULLY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace android {

/* How long, in all, the writes of one dump may wait for their reader. */
constexpr int64_t kDumpWaitBudgetNs = 2000000000;

/*
 * The output of one dump: while it lives, writeFully(fd, ...) on this thread writes through
 * it, so every write of the dump shares one waiting budget, also those of code that knows
 * only the descriptor (a plug-in's parameters). Once the budget is spent or the reader has
 * gone, the rest is dropped and counted.
 */
class DumpOutput {
public:
    DumpOutput(int fd, int64_t waitBudgetNs = kDumpWaitBudgetNs);
    ~DumpOutput();
    DumpOutput(const DumpOutput&) = delete;
    DumpOutput& operator=(const DumpOutput&) = delete;

    /* False when some of the bytes were dropped, these or earlier ones. */
    bool write(const char* data, size_t size);
    /* The bytes not written. */
    size_t dropped() const { return mDropped; }
    /* True when the bytes were dropped because the reader did not take them in time, not
     * because it went away. */
    bool timedOut() const { return mTimedOut; }
    int fd() const { return mFd; }

    /* The output of this thread's innermost dump to fd, or null. */
    static DumpOutput* current(int fd);

private:
    enum class Way { Write, Send, PollThenWrite, Dropping };

    Way chooseWay();
    ssize_t writeOnce(const char* data, size_t size);
    /* Waits for room within the budget; false when it is spent. */
    bool waitForRoom();

    const int mFd;
    int mOwnFd = -1;
    int mOutFd;
    Way mWay;
    int64_t mWaitLeftNs;
    size_t mDropped = 0;
    bool mTimedOut = false;
    DumpOutput* const mOuter;
};

/* Writes the whole buffer through this thread's dump output for fd, or through one of its
 * own with the default budget. False when bytes were dropped. */
bool writeFully(int fd, const char* data, size_t size);

}  // namespace android

#endif  // IMAGEEFFECT_WRITEFULLY_H
