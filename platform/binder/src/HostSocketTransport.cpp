#define LOG_TAG "HostBinder"

#include <binder/HostSocketTransport.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <binder/HostProcess.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/Mutex.h>

#include "SocketConnection.h"
#include "SocketTransport.h"
#include "ThreadPool.h"

namespace android {

namespace {

const char kSocketName[] = "servicemanager";
/* Each connection has a reader and a writer thread: past this many, newcomers are turned
 * away (with one warning until one goes) rather than the process running out of threads. */
constexpr size_t kMaxConnections = 512;

enum class Mode { NONE, SERVING, CLIENT };

/* The process's socket transport. Lock: `lock` guards every field; nothing is called on a
 * connection, and no thread is joined, while it is held (so it is never held with a
 * connection's locks, nor with the pool's). */
struct TransportState {
    Mutex lock;
    Mode mode GUARDED_BY(lock) = Mode::NONE;
    int listenFd GUARDED_BY(lock) = -1;
    int wakeFds[2] GUARDED_BY(lock) = {-1, -1};  // wakes the acceptor for shutdown
    std::string path GUARDED_BY(lock);
    std::thread acceptor GUARDED_BY(lock);
    std::set<std::shared_ptr<SocketConnection>> connections GUARDED_BY(lock);
    // A newcomer was turned away since the last connection went.
    bool refusing GUARDED_BY(lock) = false;
    sp<IServiceManager> remoteManager GUARDED_BY(lock);
};

TransportState& state() {
    // Never destroyed: pool threads may still use it while the program exits.
    static TransportState* const sState = new TransportState();
    return *sState;
}

/* Whether the process neither serves nor is connected; logs why not. A process is one or
 * the other until shutdown(). */
bool unused() {
    if (!SocketTransport::active()) return true;
    ALOGE("the socket transport is in use already; shut it down first");
    return false;
}

std::string getenvOrEmpty(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

std::string userName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return std::to_string(geteuid());
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

/* The socket's folder must be ours (or root's with the sticky bit, as /tmp) and nobody
 * else's to write in, so that nobody can swap the socket under us; a symbolic link is not
 * followed. Creates the folder (0755, the last component only) when it is missing. */
status_t prepareFolder(const std::string& folder) {
    const bool created = mkdir(folder.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) {
        const status_t status = -errno;
        ALOGE("cannot create the socket folder %s: %s", folder.c_str(), strerror(errno));
        return status;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ALOGE("cannot open the socket folder %s (a symbolic link is refused): %s",
              folder.c_str(), strerror(errno));
        return PERMISSION_DENIED;
    }
    struct stat st {};
    status_t status = NO_ERROR;
    if (fstat(fd, &st) != 0) {
        status = -errno;
    } else {
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        const bool ours = st.st_uid == geteuid();
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!(ours || (st.st_uid == 0 && sticky)) || (othersWrite && !sticky)) {
            ALOGE("refusing the socket folder %s: owned by uid %u, mode %03o", folder.c_str(),
                  st.st_uid, st.st_mode & 0777);
            status = PERMISSION_DENIED;
        } else if (created && fchmod(fd, 0755) != 0) {
            status = -errno;  // the umask narrowed it; every user must reach the socket
        }
    }
    close(fd);
    return status;
}

status_t socketAddress(const std::string& path, sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        ALOGE("socket path '%s' is empty or longer than %zu bytes", path.c_str(),
              sizeof(address->sun_path) - 1);
        return BAD_VALUE;
    }
    memcpy(address->sun_path, path.c_str(), path.size());
    return NO_ERROR;
}

/* Whether a process listens at the address. */
bool someoneListens(const sockaddr_un& address) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool listens =
            connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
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

void forget(const std::shared_ptr<SocketConnection>& connection) {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    if (s.connections.erase(connection) > 0) s.refusing = false;
}

/* Starts a connection and files it; false when the transport stopped meanwhile, has as
 * many connections as it takes, or the connection cannot start. */
bool adopt(const std::shared_ptr<SocketConnection>& connection) {
    TransportState& s = state();
    {
        Mutex::Autolock lock(s.lock);
        if (s.mode == Mode::NONE) return false;
        if (s.connections.size() >= kMaxConnections) {
            if (!s.refusing) {
                ALOGW("%zu connections open; turning pid %d away (and later ones, quietly, "
                      "until one goes)", s.connections.size(), connection->peerPid());
            }
            s.refusing = true;
            return false;
        }
        s.connections.insert(connection);
    }
    if (connection->start(forget)) return true;
    forget(connection);
    return false;
}

void acceptLoop(int listenFd, int wakeFd) {
    pthread_setname_np(pthread_self(), "binder:accept");
    const sp<IBinder> manager = IInterface::asBinder(defaultServiceManager());
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ALOGE("waiting for connections failed: %s", strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                ALOGW("accept failed: %s", strerror(errno));
            }
            continue;
        }
        std::shared_ptr<SocketConnection> connection = SocketConnection::create(fd);
        if (connection == nullptr) continue;
        connection->setContextObject(manager);
        if (!adopt(connection)) connection->close();
    }
}

}  // namespace

// ---- the library's view ----------------------------------------------------------------

bool SocketTransport::active() {
    TransportState& s = state();
    Mutex::Autolock lock(s.lock);
    return s.mode != Mode::NONE;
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

void SocketTransport::loadPermissions(const std::string& path) {
    HostPermissions::clear();
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        ALOGW("no permission file at %s (%s): only root and the system uid hold permissions",
              path.c_str(), strerror(errno));
        return;
    }
    char* line = nullptr;
    size_t capacity = 0;
    size_t number = 0;
    size_t granted = 0;
    while (getline(&line, &capacity, file) >= 0) {
        ++number;
        std::string text(line);
        const size_t comment = text.find('#');
        if (comment != std::string::npos) text.erase(comment);
        std::istringstream fields(text);
        std::string uidText;
        std::string permission;
        std::string extra;
        if (!(fields >> uidText)) continue;  // blank
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = strtoul(uidText.c_str(), &end, 10);
        if (!(fields >> permission) || (fields >> extra) || uidText[0] == '-' ||
            errno != 0 || end == nullptr || *end != '\0' || uid >= UINT32_MAX) {
            ALOGW("%s line %zu: expected 'uid permission'; line skipped", path.c_str(), number);
            continue;
        }
        HostPermissions::grant(static_cast<uid_t>(uid), String16(permission.c_str()));
        ++granted;
    }
    free(line);
    fclose(file);
    ALOGI("%zu permissions granted from %s", granted, path.c_str());
}

// ---- the public face -------------------------------------------------------------------

std::string HostSocketTransport::defaultServiceManagerPath() {
    const std::string explicitPath = getenvOrEmpty("IMAGEEFFECT_SERVICE_SOCKET");
    if (!explicitPath.empty()) return explicitPath;
    const std::string runtime = getenvOrEmpty("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime + "/imageeffect/" + kSocketName;
    return "/tmp/imageeffect-" + userName() + "/" + kSocketName;
}

std::string HostSocketTransport::defaultPermissionsPath() {
    const std::string explicitPath = getenvOrEmpty("IMAGEEFFECT_PERMISSIONS");
    return !explicitPath.empty() ? explicitPath : "/etc/imageeffect/permissions";
}

status_t HostSocketTransport::serveServiceManager(const std::string& path,
                                                  const std::string& permissionsPath) {
    if (!unused()) return INVALID_OPERATION;
    TransportState& s = state();
    sockaddr_un address;
    status_t status = socketAddress(path, &address);
    if (status == NO_ERROR) status = prepareFolder(folderOf(path));
    if (status != NO_ERROR) return status;

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    status = bindReplacingStale(fd, path, address);
    // Every local user may connect, as every app reaches binder: the gate is the permission
    // check on the uid the kernel reports.
    if (status == NO_ERROR && chmod(path.c_str(), 0666) != 0) status = -errno;
    if (status == NO_ERROR && listen(fd, SOMAXCONN) != 0) status = -errno;
    int wakeFds[2] = {-1, -1};
    if (status == NO_ERROR && pipe2(wakeFds, O_CLOEXEC) != 0) status = -errno;
    if (status != NO_ERROR) {
        close(fd);
        return status;
    }
    SocketTransport::loadPermissions(permissionsPath);
    defaultServiceManager();  // created before the first peer can ask for it

    Mutex::Autolock lock(s.lock);
    s.mode = Mode::SERVING;
    s.listenFd = fd;
    s.wakeFds[0] = wakeFds[0];
    s.wakeFds[1] = wakeFds[1];
    s.path = path;
    s.acceptor = std::thread(acceptLoop, fd, wakeFds[0]);
    ALOGI("serving the service manager at %s", path.c_str());
    return NO_ERROR;
}

void HostSocketTransport::trustServiceUid(uid_t /*uid*/) {}

status_t HostSocketTransport::connectToServiceManager(const std::string& path,
                                                      std::string* /*whyNot*/) {
    if (!unused()) return INVALID_OPERATION;
    TransportState& s = state();
    sockaddr_un address;
    status_t status = socketAddress(path, &address);
    if (status != NO_ERROR) return status;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        if (error == ENOENT || error == ECONNREFUSED) return NAME_NOT_FOUND;
        ALOGE("cannot connect to %s: %s", path.c_str(), strerror(error));
        return -error;
    }
    std::shared_ptr<SocketConnection> connection = SocketConnection::create(fd);
    if (connection == nullptr) return UNKNOWN_ERROR;
    {
        Mutex::Autolock lock(s.lock);
        if (s.mode != Mode::NONE) {
            connection->close();  // another thread won the race
            return INVALID_OPERATION;
        }
        s.mode = Mode::CLIENT;
    }
    if (!adopt(connection)) {
        Mutex::Autolock lock(s.lock);
        s.mode = Mode::NONE;
        return UNKNOWN_ERROR;
    }
    const sp<IServiceManager> manager = interface_cast<IServiceManager>(connection->contextObject());
    Mutex::Autolock lock(s.lock);
    s.remoteManager = manager;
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
    Mode mode;
    {
        Mutex::Autolock lock(s.lock);
        mode = s.mode;
        s.mode = Mode::NONE;
        acceptor = std::move(s.acceptor);
        listenFd = s.listenFd;
        s.listenFd = -1;
        wakeFds[0] = s.wakeFds[0];
        wakeFds[1] = s.wakeFds[1];
        s.wakeFds[0] = s.wakeFds[1] = -1;
        path = std::move(s.path);
        s.path.clear();
        connections.swap(s.connections);
        remoteManager = std::move(s.remoteManager);
        s.remoteManager.clear();
    }
    if (mode == Mode::NONE) return;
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
