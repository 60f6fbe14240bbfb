// Runs the accept loop of a listening socket: one poll waits on a wake descriptor, the listener
// and the connections still in their handshake. A newcomer is accepted without blocking, judged by
// mAdmit from its credentials, greeted, and kept in mPending until its own hello arrives. It then
// goes to mAdopt, or is closed if the hello is bad, declines or comes too late. The pending list
// and the pause state are used without a lock, so they belong to the thread in run().
#define LOG_TAG "HostBinder"

#include "SocketAcceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <log/log.h>

#include "EpisodeLog.h"

namespace android {

namespace {

using std::chrono::milliseconds;

// The pause after a failed accept doubles up to the longest: 10, 20, 40, 80, 160, 320, 640, then
// 1000 ms, where it stays until an accept succeeds.
constexpr milliseconds kFirstPause{10};
constexpr milliseconds kLongestPause{1000};
/* The key of the acceptor's own lines in the episode log: they are no peer's. */
constexpr pid_t kNoPeer = 0;

// Sockets are accepted non-blocking so that a slow handshake cannot stall the loop; this undoes it
// before adoption. On false the caller closes the connection.
bool setBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

SocketAcceptor::SocketAcceptor(int listenFd, int wakeFd, Admit admit, Adopt adopt)
    : mListenFd(listenFd),
      mWakeFd(wakeFd),
      mAdmit(std::move(admit)),
      mAdopt(std::move(adopt)),
      mPause(kFirstPause) {
    // Opened up front, while descriptors are still to be had, for outOfDescriptors() to spend
    // later.
    regainReserve();
}

// Closes the connections whose handshake was cut short and the reserve; the listener and the wake
// descriptor are left open.
SocketAcceptor::~SocketAcceptor() {
    for (const Pending& pending : mPending) close(pending.fd);
    if (mReserveFd >= 0) close(mReserveFd);
}

// Returns when the wake descriptor reports any event, or when poll fails with something other than
// EINTR.
void SocketAcceptor::run() {
    pthread_setname_np(pthread_self(), "binder:accept");
    std::vector<pollfd> fds;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Must come before fds is built, because it erases from mPending and the two are matched
        // by index below.
        expire(now);
        if (mPaused && now >= mPausedUntil) mPaused = false;
        if (mReserveFd < 0) regainReserve();
        // poll skips a negative descriptor and reports no events for it, so a paused listener
        // keeps its slot and pending entry i stays at fds[i + 2].
        fds.assign({{mWakeFd, POLLIN, 0}, {mPaused ? -1 : mListenFd, POLLIN, 0}});
        for (const Pending& pending : mPending) fds.push_back({pending.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), pollTimeoutMs(now)) < 0) {
            if (errno == EINTR) continue;
            ALOGE("waiting for connections failed: %s", strerror(errno));
            return;
        }
        if (fds[0].revents != 0) return;
        // Backwards, so that erasing keeps the earlier entries in step with their pollfd.
        for (size_t i = mPending.size(); i-- > 0;) {
            // Any event counts, hangups and errors too, so that the reader gets to notice a closed
            // peer. Once advance() answers true the descriptor has been adopted or closed, and
            // only the entry is left to remove.
            if (fds[i + 2].revents != 0 && advance(mPending[i])) {
                mPending.erase(mPending.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        // Last, because it may append to mPending an entry that has no pollfd in this round. One
        // connection is taken per round; others still waiting make the next poll return at once.
        if ((fds[1].revents & POLLIN) != 0) acceptOne();
    }
}

void SocketAcceptor::acceptOne() {
    const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        mPause = kFirstPause;
        welcome(fd);
        return;
    }
    // Saved before logging or closing can overwrite errno.
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
        outOfDescriptors(error);
    } else if (error != EINTR && error != EAGAIN && error != ECONNABORTED) {
        size_t leftOut = 0;
        if (EpisodeLog::instance().shouldLog(kNoPeer, "accept failed", &leftOut)) {
            ALOGW("accept failed: %s; pausing%s", strerror(error),
                  EpisodeLog::leftOutNote(leftOut).c_str());
        }
        // Without the pause a lasting error would leave the listener readable and the loop
        // spinning. EINTR, EAGAIN and ECONNABORTED skip it, as they pass by themselves.
        mPaused = true;
        mPausedUntil = Clock::now() + mPause;
        mPause = std::min(mPause * 2, kLongestPause);
    }
}

// Spends the reserve descriptor to accept one newcomer, tell it why it is turned away and close
// it, then opens the reserve again. Pauses the listener if no reserve is held at the end, also
// when there was none to begin with.
void SocketAcceptor::outOfDescriptors(int error) {
    size_t leftOut = 0;
    if (EpisodeLog::instance().shouldLog(kNoPeer, "out of descriptors", &leftOut)) {
        ALOGE("cannot accept a connection: %s; turning newcomers away until descriptors are "
              "free%s",
              strerror(error), EpisodeLog::leftOutNote(leftOut).c_str());
    }
    if (mReserveFd >= 0) {
        // The newcomer waiting at the listener keeps it readable: take it with the reserve,
        // so that poll does not wake again at once for it.
        close(mReserveFd);
        mReserveFd = -1;
        const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            sendHello(fd, wire::HELLO_OUT_OF_DESCRIPTORS,
                      "the daemon is out of file descriptors; try again later");
            close(fd);
        }
        regainReserve();
    }
    if (mReserveFd < 0) {
        // Someone took the freed descriptor: stop listening for a while instead.
        mPaused = true;
        mPausedUntil = Clock::now() + mPause;
        mPause = std::min(mPause * 2, kLongestPause);
    }
}

void SocketAcceptor::welcome(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof(peer)) {
        ALOGE("cannot read a newcomer's credentials: %s", strerror(errno));
        close(fd);
        return;
    }
    // The newcomer is not in mPending yet, so neither count includes it.
    const Verdict verdict = mAdmit(peer.uid, pendingOf(peer.uid), mPending.size());
    if (verdict.code != wire::HELLO_ACCEPTED) {
        size_t leftOut = 0;
        if (EpisodeLog::instance().shouldLog(peer.pid, "turned away", &leftOut)) {
            ALOGW("turning pid %d uid %u away: %s%s", peer.pid, peer.uid,
                  verdict.reason.c_str(), EpisodeLog::leftOutNote(leftOut).c_str());
        }
        sendHello(fd, verdict.code, verdict.reason);
        close(fd);
        return;
    }
    if (!sendHello(fd, wire::HELLO_ACCEPTED, "")) {
        close(fd);  // gone already
        return;
    }
    // The deadline is set once for the whole handshake and not renewed by later reads, so sending
    // a byte at a time gains a peer no time.
    mPending.push_back({fd, peer.pid, peer.uid, Clock::now() + kHandshakeTimeout, HelloReader()});
}

// Answers false while the hello is incomplete and true once the connection is settled, whichever
// way, so that run() drops the entry.
bool SocketAcceptor::advance(Pending& pending) {
    const HelloReader::Progress progress = pending.reader.readAvailable(pending.fd);
    if (progress == HelloReader::Progress::MORE) return false;
    const wire::Hello& hello = pending.reader.hello();
    std::string fault;
    if (progress == HelloReader::Progress::BROKEN) {
        // A stated version other than ours explains an unreadable hello better than the reader's
        // refusal does; 0 counts as none stated.
        const uint16_t version = pending.reader.statedVersion();
        fault = version != 0 && version != wire::kVersion
                        ? "speaks wire version " + std::to_string(version) +
                                  " (this process speaks " + std::to_string(wire::kVersion) + ")"
                        : std::string(wire::refusalName(pending.reader.refusal())) +
                                  " in its handshake";
    } else if (progress == HelloReader::Progress::DONE && hello.version != wire::kVersion) {
        fault = "speaks wire version " + std::to_string(hello.version) +
                " (this process speaks " + std::to_string(wire::kVersion) + ")";
    }
    if (!fault.empty()) {
        size_t leftOut = 0;
        if (EpisodeLog::instance().shouldLog(pending.pid, "handshake", &leftOut)) {
            ALOGE("peer pid %d uid %u %s; closing its connection%s", pending.pid, pending.uid,
                  fault.c_str(), EpisodeLog::leftOutNote(leftOut).c_str());
        }
    }
    // A client that closes, or declines (a code of its own), just goes.
    if (progress == HelloReader::Progress::DONE && fault.empty() &&
        hello.code == wire::HELLO_ACCEPTED && setBlocking(pending.fd)) {
        // From here the descriptor is the adopter's: the entry is erased without closing it.
        mAdopt(pending.fd);
    } else {
        close(pending.fd);
    }
    return true;
}

// A deadline equal to now has passed, in step with pollTimeoutMs(), which answers 0 for it.
void SocketAcceptor::expire(Clock::time_point now) {
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        size_t leftOut = 0;
        if (EpisodeLog::instance().shouldLog(it->pid, "handshake timeout", &leftOut)) {
            ALOGW("peer pid %d uid %u did not complete its handshake within %lld s; closing its "
                  "connection%s",
                  it->pid, it->uid, static_cast<long long>(kHandshakeTimeout.count()),
                  EpisodeLog::leftOutNote(leftOut).c_str());
        }
        close(it->fd);
        it = mPending.erase(it);
    }
}

// Time until the earliest of the pause's end and the handshake deadlines, or -1 to wait without
// limit when there is neither. With 0.4 ms left it answers 1; cut down to 0, poll would return at
// once, again and again, until the deadline.
int SocketAcceptor::pollTimeoutMs(Clock::time_point now) const {
    bool any = mPaused;
    Clock::time_point next = mPausedUntil;
    for (const Pending& pending : mPending) {
        if (!any || pending.deadline < next) next = pending.deadline;
        any = true;
    }
    if (!any) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the deadline has passed when poll returns.
    return static_cast<int>(std::chrono::ceil<milliseconds>(next - now).count());
}

size_t SocketAcceptor::pendingOf(uid_t uid) const {
    return static_cast<size_t>(std::count_if(mPending.begin(), mPending.end(),
                                             [uid](const Pending& p) { return p.uid == uid; }));
}

// Overwrites mReserveFd without closing it, so call it only while no reserve is held. On failure
// it stays negative and run() tries again each round.
void SocketAcceptor::regainReserve() {
    mReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace android
