/*
 * The serving process's acceptor (private to the library): one thread that takes new
 * connections and completes their handshakes before any connection thread starts.
 *
 * A newcomer is judged at once, by the uid the kernel reports: turned away, it gets a HELLO
 * saying why and is closed; let in, it gets our HELLO and waits in the pending set until its
 * own HELLO has arrived (read with poll, without blocking, a piece at a time), for at most
 * kHandshakeTimeout. So a connection that never speaks costs a descriptor for a while, not
 * two threads for ever. Only then is it handed over (adopt) to become a SocketConnection.
 *
 * Out of descriptors (EMFILE, ENFILE), the acceptor gives up a descriptor it keeps in reserve
 * to take the waiting newcomer, tells it why and closes it, so the listener does not stay
 * readable; when the reserve cannot be had back it stops accepting for a pause that grows
 * to at most a second. One log line per episode; it accepts again as soon as descriptors
 * are free.
 *
 * Everything here belongs to the acceptor's thread: no lock.
 */
#ifndef HOST_BINDER_SOCKET_ACCEPTOR_H
#define HOST_BINDER_SOCKET_ACCEPTOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "SocketHandshake.h"

namespace android {

class SocketAcceptor {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHandshakeTimeout{5};

    /* The verdict on a newcomer: a wire::HelloCode and, when turned away, the reason. */
    struct Verdict {
        uint32_t code;
        std::string reason;
    };
    /* Judges a newcomer of `uid`, given the handshakes under way here of that uid and in
     * all. */
    using Admit = std::function<Verdict(uid_t uid, size_t pendingOfUid, size_t pendingInAll)>;
    /* Takes over a socket whose handshake is complete (in blocking mode again). */
    using Adopt = std::function<void(int fd)>;

    /* `listenFd` and `wakeFd` stay the caller's; run() returns once `wakeFd` is readable. */
    SocketAcceptor(int listenFd, int wakeFd, Admit admit, Adopt adopt);
    /* Closes the pending connections and the reserve. */
    ~SocketAcceptor();
    SocketAcceptor(const SocketAcceptor&) = delete;
    SocketAcceptor& operator=(const SocketAcceptor&) = delete;

    void run();

private:
    struct Pending {
        int fd;
        pid_t pid;
        uid_t uid;
        Clock::time_point deadline;
        HelloReader reader;
    };

    void acceptOne();
    void outOfDescriptors(int error);
    void welcome(int fd);
    /* Reads what arrived of a pending handshake; true when it is over (handed over or
     * closed). */
    bool advance(Pending& pending);
    void expire(Clock::time_point now);
    int pollTimeoutMs(Clock::time_point now) const;
    size_t pendingOf(uid_t uid) const;
    void regainReserve();

    const int mListenFd;
    const int mWakeFd;
    const Admit mAdmit;
    const Adopt mAdopt;
    std::vector<Pending> mPending;
    int mReserveFd = -1;  // /dev/null, given up to take a newcomer when out of descriptors
    bool mPaused = false;
    Clock::time_point mPausedUntil;
    std::chrono::milliseconds mPause;
};

}  // namespace android

#endif  // HOST_BINDER_SOCKET_ACCEPTOR_H
