#define LOG_TAG "HostBinder"

#include <binder/HostSocketTransport.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <android-base/unique_fd.h>
#include <binder/HostProcess.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/Mutex.h>

#include "PeerAccounts.h"
#include "SocketAcceptor.h"
#include "SocketConnection.h"
#include "SocketHandshake.h"
#include "SocketPlaces.h"
#include "SocketTransport.h"
#include "ThreadPool.h"

namespace android {

namespace {

/* Each connection has a reader and a writer thread: past this many (open, or with their
 * handshake under way), newcomers are turned away rather than the process running out of
 * threads. */
constexpr size_t kMaxConnections = 512;
/* Per user, for users other than this process's own and root: one user cannot take every
 * place, nor hold many handshakes open at once. */
constexpr size_t kMaxConnectionsPerUid = 64;
constexpr size_t kMaxHandshakesPerUid = 16;
/* How long a client waits for the daemon's side of the handshake (and for a place in a full
 * backlog); longer than the serving side waits for the client's. */
constexpr std::chrono::seconds kClientHandshakeTimeout{10};

enum class Mode {
    NONE,
    CLAIMED,  // a serve or a connect is under way
    SERVING,
    CLIENT,
};

/* The process's socket transport. Lock: `lock` guards every field; nothing is called on a
 * connection, and no thread is joined, while it is held (so it is never held with a
 * connection's locks, nor with the pool's); a leaf. The peer connections (connectPeer) are
 * kept apart from `connections`: they belong to no mode, and the acceptor's caps do not
 * count them. */
struct TransportState {
    Mutex lock;
    Mode mode GUARDED_BY(lock) = Mode::NONE;
    int listenFd GUARDED_BY(lock) = -1;
    int wakeFds[2] GUARDED_BY(lock) = {-1, -1};  // wakes the acceptor for shutdown
    std::string path GUARDED_BY(lock);
    std::thread acceptor GUARDED_BY(lock);
    std::set<std::shared_ptr<SocketConnection>> connections GUARDED_BY(lock);
    std::set<std::shared_ptr<SocketConnection>> peers GUARDED_BY(lock);
    sp<IServiceManager> remoteManager GUARDED_BY(lock);
    // Uids besides our own and root whose daemon a client talks to.
    std::set<uid_t> trustedUids GUARDED_BY(lock);
};

TransportState& state() {
    // Never destroyed: pool threads may still use it while the program exits.
    static TransportState* const sState = new TransportState();
    return *sState;
}

/* Claims the transport for one serve or connect: the check and the claim are one step under
 * the lock, so two threads cannot both pass. False (logged) when it is in use. */
bool claim() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    if (s.mode == Mode::NONE) {
        s.mode = Mode::CLAIMED;
        return true;
    }
    ALOGE("the socket transport is in use already; shut it down first");
    return false;
}

void releaseClaim() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    if (s.mode == Mode::CLAIMED) s.mode = Mode::NONE;
}

/* A connect that failed: the reason goes to the caller, or to the log when it asks none. */
status_t failConnect(std::string* whyNot, status_t status, const std::string& reason) {
    if (whyNot != nullptr) {
        *whyNot = reason;
    } else {
        ALOGE("%s", reason.c_str());
    }
    return status;
}

/* Whether a process listens at the address (a full backlog counts as listening). */
bool someoneListens(const sockaddr_un& address) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const bool listens =
            connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
            errno == EAGAIN;
    close(probe);
    return listens;
}

/* Binds, replacing a stale socket (nobody listening) but nothing else. */
status_t bindReplacingStale(int fd, const std::string& path, const sockaddr_un& address) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return NO_ERROR;
        }
        if (errno != EADDRINUSE || attempt > 0) break;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            ALOGE("%s exists and is not a socket; not replacing it", path.c_str());
            return ALREADY_EXISTS;
        }
        if (someoneListens(address)) {
            ALOGE("another process already serves at %s", path.c_str());
            return ALREADY_EXISTS;
        }
        if (unlink(path.c_str()) != 0) break;
        ALOGI("replaced the stale socket %s", path.c_str());
    }
    const status_t status = -errno;
    ALOGE("cannot bind %s: %s", path.c_str(), strerror(errno));
    return status;
}

/* Everything serving needs before the acceptor starts: the permission file read, the
 * folder checked, the socket bound and listening, the acceptor's wake pipe. */
status_t openListener(const std::string& path, const std::string& permissionsPath,
                      int* listenFd, int wakeFds[2]) {
    sockaddr_un address;
    status_t status = socketAddress(path, &address);
    if (status == NO_ERROR) status = SocketTransport::loadPermissions(permissionsPath);
    // The per-user default folder is private; one named explicitly is for every user.
    const std::string folder = folderOf(path);
    if (status == NO_ERROR) {
        status = prepareServingFolder(folder, folder == folderOf(perUserSocketPath()));
    }
    if (status != NO_ERROR) return status;

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    status = bindReplacingStale(fd, path, address);
    // Every local user may connect, as every app reaches binder: the gate is the permission
    // check on the uid the kernel reports (and the folder, for the private default).
    if (status == NO_ERROR && chmod(path.c_str(), 0666) != 0) status = -errno;
    if (status == NO_ERROR && listen(fd, SOMAXCONN) != 0) status = -errno;
    if (status == NO_ERROR && pipe2(wakeFds, O_CLOEXEC) != 0) status = -errno;
    if (status != NO_ERROR) {
        close(fd);
        return status;
    }
    *listenFd = fd;
    return NO_ERROR;
}

void forget(const std::shared_ptr<SocketConnection>& connection) {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    s.connections.erase(connection);
}

void forgetPeer(const std::shared_ptr<SocketConnection>& connection) {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    s.peers.erase(connection);
}

/* Starts a connection that is filed already; unfiles it when it cannot start. */
bool startFiled(const std::shared_ptr<SocketConnection>& connection) {
    if (connection->start(forget)) return true;
    forget(connection);
    return false;
}

/* The acceptor's verdict on a newcomer of `uid`. Names uids by number only: no user
 * database lookup per newcomer. */
SocketAcceptor::Verdict admit(uid_t uid, size_t pendingOfUid, size_t pendingInAll) {
    size_t open = 0;
    size_t openOfUid = 0;
    {
        TransportState& s = state();
        Mutex::Autolock lock(s.lock);
        open = s.connections.size();
        for (const auto& connection : s.connections) {
            if (connection->peerUid() == uid) ++openOfUid;
        }
    }
    if (open + pendingInAll >= kMaxConnections) {
        return {wire::HELLO_TOO_MANY_CONNECTIONS,
                "the daemon has " + std::to_string(open + pendingInAll) +
                        " connections open or opening, as many as it takes"};
    }
    if (!PeerAccounts::capsUid(uid)) return {wire::HELLO_ACCEPTED, ""};
    const std::string who = "uid " + std::to_string(uid);
    if (pendingOfUid >= kMaxHandshakesPerUid) {
        return {wire::HELLO_USER_LIMIT, who + " has " + std::to_string(pendingOfUid) +
                                                " connections opening at once, the most one "
                                                "user may"};
    }
    if (openOfUid + pendingOfUid >= kMaxConnectionsPerUid) {
        return {wire::HELLO_USER_LIMIT, who + " has " + std::to_string(openOfUid + pendingOfUid) +
                                                " connections open, the most one user may"};
    }
    return {wire::HELLO_ACCEPTED, ""};
}

/* Makes a SocketConnection of a socket whose handshake the acceptor completed. */
void adoptAccepted(int fd, const sp<IBinder>& manager) {
    std::shared_ptr<SocketConnection> connection = SocketConnection::create(fd);
    if (connection == nullptr) return;
    connection->setContextObject(manager);
    TransportState& s = state();
    bool filed = false;
    {
        Mutex::Autolock lock(s.lock);
        filed = s.mode == Mode::SERVING;  // not when the transport stopped meanwhile
        if (filed) s.connections.insert(connection);
    }
    if (!filed || !startFiled(connection)) connection->close();
}

/* Made before its thread starts, so that its reserve descriptor is there when serving
 * begins. */
std::unique_ptr<SocketAcceptor> makeAcceptor(int listenFd, int wakeFd) {
    const sp<IBinder> manager = IInterface::asBinder(defaultServiceManager());
    return std::make_unique<SocketAcceptor>(listenFd, wakeFd, admit,
                                            [manager](int fd) { adoptAccepted(fd, manager); });
}

bool trustedServiceUid(uid_t uid, const std::set<uid_t>& trusted) {
    return uid == geteuid() || uid == 0 || trusted.count(uid) != 0;
}

void setSendTimeout(int fd, std::chrono::seconds timeout) {
    timeval value{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

/* Reads a HELLO until it is whole, broken or cut off, or kClientHandshakeTimeout has
 * passed, which MORE then means. */
HelloReader::Progress readHelloWithin(int fd, HelloReader* reader) {
    const auto deadline = std::chrono::steady_clock::now() + kClientHandshakeTimeout;
    HelloReader::Progress progress;
    while ((progress = reader->readAvailable(fd)) == HelloReader::Progress::MORE) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        pollfd in{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&in, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return HelloReader::Progress::MORE;
    }
    return progress;
}

/* Reads the daemon's HELLO within kClientHandshakeTimeout and judges it. */
status_t readDaemonHello(int fd, const std::string& path, std::string* whyNot) {
    const std::string versionText = std::to_string(wire::kVersion);
    HelloReader reader;
    const HelloReader::Progress progress = readHelloWithin(fd, &reader);
    if (progress == HelloReader::Progress::MORE) {
        return failConnect(whyNot, TIMED_OUT,
                           "the daemon at " + path + " did not answer the handshake within " +
                                   std::to_string(kClientHandshakeTimeout.count()) + " s");
    }
    const uint16_t stated = progress == HelloReader::Progress::DONE ? reader.hello().version
                                                                     : reader.statedVersion();
    if (stated != 0 && stated != wire::kVersion) {
        return failConnect(whyNot, BAD_VALUE,
                           "imageeffect speaks wire version " + versionText + ", the daemon at " +
                                   path + " speaks " + std::to_string(stated));
    }
    if (progress == HelloReader::Progress::CLOSED) {
        return failConnect(whyNot, DEAD_OBJECT,
                           reader.started()
                                   ? "the daemon at " + path +
                                             " closed the connection in its handshake"
                                   : "the daemon at " + path +
                                             " closed the connection without a handshake "
                                             "(imageeffect speaks wire version " +
                                             versionText + "; version 1 had no handshake)");
    }
    if (progress == HelloReader::Progress::BROKEN) {
        return failConnect(whyNot, BAD_VALUE,
                           "the daemon at " + path + " does not speak imageeffect's handshake (" +
                                   wire::refusalName(reader.refusal()) + ")");
    }
    if (reader.hello().code != wire::HELLO_ACCEPTED) {
        return failConnect(whyNot, FAILED_TRANSACTION,
                           "the daemon at " + path + " turned this process away: " +
                                   reader.hello().text);
    }
    return NO_ERROR;
}

/* Connects to the daemon at `path` and completes the handshake, trusting nothing it has not
 * checked: the socket's place before connecting, the peer's uid before sending anything,
 * the version and the verdict before any frame. */
status_t connectAndGreet(const std::string& path, int* out, std::string* whyNot) {
    std::set<uid_t> trustedUids;
    {
        TransportState& s = state();
        Mutex::Autolock lock(s.lock);
        trustedUids = s.trustedUids;
    }
    const auto trusted = [&trustedUids](uid_t uid) {
        return trustedServiceUid(uid, trustedUids);
    };
    std::string reason;
    status_t status = checkSocketPlace(path, trusted, &reason);
    if (status != NO_ERROR) return failConnect(whyNot, status, reason);
    sockaddr_un address;
    status = socketAddress(path, &address);
    if (status != NO_ERROR) return failConnect(whyNot, status, "the socket path is too long");

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failConnect(whyNot, -errno, std::string("no socket: ") + strerror(errno));
    // A full backlog makes connect wait; not for ever.
    setSendTimeout(fd, kClientHandshakeTimeout);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        if (error == ENOENT || error == ECONNREFUSED) {
            return failConnect(whyNot, NAME_NOT_FOUND, "no daemon listens at " + path);
        }
        return failConnect(whyNot, error == EAGAIN ? TIMED_OUT : -error,
                           "cannot connect to " + path + ": " + strerror(error));
    }
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        close(fd);
        return failConnect(whyNot, UNKNOWN_ERROR, "cannot read who serves at " + path);
    }
    if (!trusted(peer.uid)) {
        close(fd);
        return failConnect(whyNot, PERMISSION_DENIED,
                           "the daemon at " + path + " runs as " + describeUid(peer.uid) +
                                   ", not as you, root or a uid you trust; not talking to it");
    }
    // A daemon that turned us away may have closed already: its reason is still there to
    // read, so a failed send is not the end.
    sendHello(fd, wire::HELLO_ACCEPTED, "");
    status = readDaemonHello(fd, path, whyNot);
    if (status != NO_ERROR) {
        close(fd);
        return status;
    }
    setSendTimeout(fd, std::chrono::seconds(0));
    *out = fd;
    return NO_ERROR;
}

/* Whether fd is a connected Unix-domain stream socket; it is made blocking (the connection's
 * reader waits in recvmsg) and close-on-exec (a worker started later must not hold this
 * end: the peer would never see it close). */
bool adoptPeerSocket(int fd) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return false;
    }
    length = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    sockaddr_un address{};
    socklen_t addressLength = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void setPassCredentials(int fd, bool on) {
    const int value = on ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, sizeof(value));
}

/* The peer connection's handshake: each side sends its HELLO with its credentials and reads
 * the other's within kClientHandshakeTimeout. The peer is who its credentials say, as the
 * kernel checked them. */
status_t greetPeer(int fd, ucred* peer) {
    setPassCredentials(fd, true);
    if (!sendHelloWithCredentials(fd)) {
        ALOGE("cannot send the handshake to a peer: %s", strerror(errno));
        return DEAD_OBJECT;
    }
    HelloReader reader;
    reader.wantCredentials();
    const HelloReader::Progress progress = readHelloWithin(fd, &reader);
    if (progress == HelloReader::Progress::MORE) {
        ALOGE("a peer did not send its handshake within %lld s",
              static_cast<long long>(kClientHandshakeTimeout.count()));
        return TIMED_OUT;
    }
    // Later frames need no credentials: the identity is the handshake's.
    setPassCredentials(fd, false);
    if (progress == HelloReader::Progress::CLOSED) {
        ALOGE("a peer closed the connection before its handshake");
        return DEAD_OBJECT;
    }
    const uint16_t stated = progress == HelloReader::Progress::DONE ? reader.hello().version
                                                                     : reader.statedVersion();
    if (progress == HelloReader::Progress::BROKEN || stated != wire::kVersion ||
        reader.hello().code != wire::HELLO_ACCEPTED) {
        ALOGE("a peer's handshake is refused: %s (it speaks wire version %u, this process %u)",
              progress == HelloReader::Progress::BROKEN ? wire::refusalName(reader.refusal())
                                                        : "not an accepting HELLO",
              stated, wire::kVersion);
        return BAD_VALUE;
    }
    *peer = reader.credentials();
    return NO_ERROR;
}

}  // namespace

// ---- the library's view ----------------------------------------------------------------

bool SocketTransport::active() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    return s.mode == Mode::SERVING || s.mode == Mode::CLIENT;
}

sp<IServiceManager> SocketTransport::remoteServiceManager() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    return s.remoteManager;
}

size_t SocketTransport::connectionCount() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    return s.connections.size();
}

size_t SocketTransport::peerConnectionCount() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    return s.peers.size();
}

bool SocketTransport::poolInUse() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    return s.mode == Mode::SERVING || s.mode == Mode::CLIENT || !s.peers.empty();
}

// ---- the public face -------------------------------------------------------------------

std::string HostSocketTransport::defaultServiceManagerPath() {
    const char* explicitPath = getenv("IMAGEEFFECT_SERVICE_SOCKET");
    if (explicitPath != nullptr && explicitPath[0] != '\0') return explicitPath;
    return perUserSocketPath();
}

std::string HostSocketTransport::defaultPermissionsPath() {
    const char* explicitPath = getenv("IMAGEEFFECT_PERMISSIONS");
    return explicitPath != nullptr && explicitPath[0] != '\0' ? explicitPath
                                                              : "/etc/imageeffect/permissions";
}

status_t HostSocketTransport::serveServiceManager(const std::string& path,
                                                  const std::string& permissionsPath) {
    if (!claim()) return INVALID_OPERATION;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    const status_t status = openListener(path, permissionsPath, &listenFd, wakeFds);
    if (status != NO_ERROR) {
        releaseClaim();
        return status;
    }
    // The service manager is made here, before the first peer can ask for it.
    std::unique_ptr<SocketAcceptor> acceptor = makeAcceptor(listenFd, wakeFds[0]);

    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    try {
        s.acceptor = std::thread([run = std::move(acceptor)] { run->run(); });
    } catch (const std::system_error& error) {
        ALOGE("cannot start the acceptor: %s", error.what());
        for (int fd : {listenFd, wakeFds[0], wakeFds[1]}) close(fd);
        unlink(path.c_str());
        s.mode = Mode::NONE;
        return UNKNOWN_ERROR;
    }
    s.mode = Mode::SERVING;
    s.listenFd = listenFd;
    s.wakeFds[0] = wakeFds[0];
    s.wakeFds[1] = wakeFds[1];
    s.path = path;
    ALOGI("serving the service manager at %s", path.c_str());
    return NO_ERROR;
}

status_t HostSocketTransport::connectToServiceManager(const std::string& path,
                                                      std::string* whyNot) {
    if (!claim()) {
        return failConnect(whyNot, INVALID_OPERATION,
                           "this process serves or is connected already");
    }
    int fd = -1;
    const status_t status = connectAndGreet(path, &fd, whyNot);
    std::shared_ptr<SocketConnection> connection =
            status == NO_ERROR ? SocketConnection::create(fd) : nullptr;
    if (connection == nullptr) {
        releaseClaim();
        return status != NO_ERROR ? status
                                  : failConnect(whyNot, UNKNOWN_ERROR,
                                                "cannot read who serves at " + path);
    }
    TransportState& s = state();
    {
        Mutex::Autolock lock(s.lock);
        s.mode = Mode::CLIENT;
        s.connections.insert(connection);
    }
    if (!startFiled(connection)) {
        Mutex::Autolock lock(s.lock);
        if (s.mode == Mode::CLIENT) s.mode = Mode::NONE;
        return failConnect(whyNot, UNKNOWN_ERROR, "cannot start the connection's threads");
    }
    const sp<IServiceManager> manager = interface_cast<IServiceManager>(connection->contextObject());
    Mutex::Autolock lock(s.lock);
    s.remoteManager = manager;
    return NO_ERROR;
}

void HostSocketTransport::trustServiceUid(uid_t uid) {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    s.trustedUids.insert(uid);
}

status_t HostSocketTransport::connectPeer(int fd, const sp<IBinder>& local,
                                         sp<IBinder>* remote) {
    base::unique_fd owned(fd >= 0 ? fd : -1);  // the transport's from here, on failure too
    if (local == nullptr || local->localBinder() == nullptr || remote == nullptr ||
        fd < 0 || !adoptPeerSocket(fd)) {
        return BAD_VALUE;
    }
    ucred peer{};
    const status_t status = greetPeer(fd, &peer);
    if (status != NO_ERROR) return status;
    std::shared_ptr<SocketConnection> connection =
            SocketConnection::create(owned.release(), peer.pid, peer.uid);
    connection->setContextObject(local);
    {
        TransportState& s = state();
        Mutex::Autolock lock(s.lock);
        s.peers.insert(connection);
    }
    // Its proxy before the threads: a peer that dies at once leaves it there, dead.
    sp<IBinder> root = connection->contextObject();
    if (!connection->start(forgetPeer)) {
        forgetPeer(connection);
        return UNKNOWN_ERROR;
    }
    *remote = std::move(root);
    return NO_ERROR;
}

void HostSocketTransport::shutdown() {
    TransportState& s = state();
    std::thread acceptor;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    std::string path;
    std::set<std::shared_ptr<SocketConnection>> connections;
    sp<IServiceManager> remoteManager;
    {
        Mutex::Autolock lock(s.lock);
        // Peer connections end in every mode: no pool thread serves one afterwards.
        connections.swap(s.peers);
        // A serve or connect under way finishes as if this shutdown came first.
        const bool modeEnds = s.mode == Mode::SERVING || s.mode == Mode::CLIENT;
        if (!modeEnds && connections.empty()) return;
        if (modeEnds) {
            s.mode = Mode::NONE;
            acceptor = std::move(s.acceptor);
            listenFd = s.listenFd;
            s.listenFd = -1;
            wakeFds[0] = s.wakeFds[0];
            wakeFds[1] = s.wakeFds[1];
            s.wakeFds[0] = s.wakeFds[1] = -1;
            path = std::move(s.path);
            s.path.clear();
            connections.insert(s.connections.begin(), s.connections.end());
            s.connections.clear();
            remoteManager = std::move(s.remoteManager);
            s.remoteManager.clear();
        }
    }
    // Peers see this process die; what they sent and this process has not begun to serve
    // is dropped.
    for (const auto& connection : connections) {
        connection->abandon();
        connection->close();
    }
    if (wakeFds[1] >= 0) {
        const char wake = 1;
        while (write(wakeFds[1], &wake, 1) < 0 && errno == EINTR) {
        }
    }
    if (acceptor.joinable()) acceptor.join();
    if (listenFd >= 0) {
        close(listenFd);
        unlink(path.c_str());
    }
    for (int fd : wakeFds) {
        if (fd >= 0) close(fd);
    }
    // Once the readers are joined nothing posts pool work for these connections but their
    // death work; the pool's quiet then means every call being served has returned and no
    // dropped call can still start.
    for (const auto& connection : connections) connection->reap();
    connections.clear();
    remoteManager.clear();
    ThreadPool::instance().quiesce();
    ThreadPool::instance().leaveJoined();
}

}  // namespace android
