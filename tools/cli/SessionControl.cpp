#include "SessionControl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include <android-base/parseint.h>

namespace android {
namespace cli {

namespace {

using android::base::unique_fd;

/* How long a session waits for the request of a one-shot that connected: it sends it at once,
 * so this only bounds one that connects and says nothing. */
constexpr int kRequestWaitMs = 1000;
/* Of an answer, what the error lines may take; the output has the rest. */
constexpr size_t kMaxReplyErrorBytes = 4096;
constexpr size_t kReplyHeaderBytes = 8;

bool permittedUid(uid_t uid) {
    return uid == geteuid() || uid == 0;
}

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* The folder, opened without following a symbolic link; -errno on failure. */
int openFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

/* Nobody but its owner may reach what is in it, and the owner is this user. */
bool privateAndOurs(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string ownerText(const struct stat& st) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", unsigned(st.st_mode & 07777));
    return "it belongs to uid " + std::to_string(st.st_uid) + ", mode " + mode +
           "; it must be yours and 0700";
}

/* The session's side: makes the folder, or narrows one of ours to 0700. */
bool prepareFolder(const std::string& folder, std::string* why) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + folder + ": " + strerror(errno);
        return false;
    }
    const int opened = openFolder(folder);
    if (opened < 0) {
        *why = "cannot open " + folder + " (a symbolic link is refused): " + strerror(-opened);
        return false;
    }
    unique_fd fd(opened);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = "cannot read " + folder + ": " + strerror(errno);
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "refusing the sessions folder " + folder + ": " + ownerText(st);
        return false;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) {
        *why = "cannot make " + folder + " private: " + strerror(errno);
        return false;
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

/* Removes what is at path if it is a socket (of a session that is gone). */
void removeStaleSocket(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

bool peerUid(int fd, struct ucred* peer) {
    socklen_t size = sizeof(*peer);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0 && size == sizeof(*peer);
}

/* Waits until fd is readable or the time is up; false at the bound. */
bool readableWithin(int fd, int timeoutMs) {
    const int64_t end = monotonicMs() + timeoutMs;
    for (;;) {
        struct pollfd watch = {fd, POLLIN, 0};
        const int64_t left = end - monotonicMs();
        const int ready = poll(&watch, 1, left > 0 ? int(left) : 0);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

/* The pids of the sessions whose sockets are in the folder. */
std::vector<pid_t> sessionPids(int folderFd) {
    std::vector<pid_t> pids;
    const int listing = dup(folderFd);
    if (listing < 0) return pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listing), closedir);
    if (dir == nullptr) {
        close(listing);
        return pids;
    }
    while (const struct dirent* entry = readdir(dir.get())) {
        pid_t pid = 0;
        if (android::base::ParseInt(entry->d_name, &pid, pid_t(1))) pids.push_back(pid);
    }
    return pids;
}

/* What one session answered. */
enum class Asked { NotHeld, Answered, Gone, NoAnswer };

Asked askSession(const std::string& path, const std::vector<std::string>& words, int timeoutMs,
                 SessionReply* reply) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) return Asked::Gone;
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Asked::Gone;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Nobody listens: the session ended without removing its socket (it was killed).
        if (errno == ECONNREFUSED) removeStaleSocket(path);
        // A full backlog is a session that takes no requests, as one that does not answer.
        return errno == EAGAIN ? Asked::NoAnswer : Asked::Gone;
    }
    // Only a session of this user (or root's) is told anything, or believed.
    struct ucred peer {};
    if (!peerUid(fd.get(), &peer) || !permittedUid(peer.uid)) return Asked::Gone;
    if (!sendSessionRequest(fd.get(), words)) return Asked::Gone;
    if (!readableWithin(fd.get(), timeoutMs)) return Asked::NoAnswer;
    std::string bytes(kMaxSessionReplyBytes + 1, '\0');
    const ssize_t got = recv(fd.get(), &bytes[0], bytes.size(), 0);
    // Closed without an answer: the session ended meanwhile, and its plug-ins with it.
    if (got <= 0) return Asked::Gone;
    bytes.resize(size_t(got));
    if (!decodeReply(bytes, reply)) return Asked::Gone;
    return reply->status == kNotHeld ? Asked::NotHeld : Asked::Answered;
}

void putUint32(std::string* out, uint32_t value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

uint32_t getUint32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

}  // namespace

std::string sessionsFolder(const std::string& socketPath) {
    return socketPath + ".sessions-" + std::to_string(geteuid());
}

std::string encodeRequest(const std::vector<std::string>& words) {
    std::string bytes;
    for (const std::string& word : words) {
        bytes += word;
        bytes += '\0';
    }
    return bytes;
}

bool decodeRequest(const std::string& bytes, std::vector<std::string>* words) {
    if (bytes.empty() || bytes.size() > kMaxSessionRequestBytes || bytes.back() != '\0') {
        return false;
    }
    words->clear();
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find('\0', start);
        words->push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

std::string encodeReply(const SessionReply& reply) {
    const std::string err = reply.err.substr(0, kMaxReplyErrorBytes);
    const std::string out =
            reply.out.substr(0, kMaxSessionReplyBytes - kReplyHeaderBytes - err.size());
    std::string bytes;
    putUint32(&bytes, uint32_t(reply.status));
    putUint32(&bytes, uint32_t(out.size()));
    return bytes + out + err;
}

bool decodeReply(const std::string& bytes, SessionReply* reply) {
    if (bytes.size() < kReplyHeaderBytes || bytes.size() > kMaxSessionReplyBytes) return false;
    const uint32_t outSize = getUint32(bytes, 4);
    if (outSize > bytes.size() - kReplyHeaderBytes) return false;
    reply->status = int32_t(getUint32(bytes, 0));
    reply->out = bytes.substr(kReplyHeaderBytes, outSize);
    reply->err = bytes.substr(kReplyHeaderBytes + outSize);
    return true;
}

bool sendSessionRequest(int fd, const std::vector<std::string>& words) {
    const std::string bytes = encodeRequest(words);
    if (bytes.size() > kMaxSessionRequestBytes) return false;
    // The kernel then attaches this process's pid and uid to what it sends.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return false;
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           ssize_t(bytes.size());
}

bool ControlSocket::listen(const std::string& socketPath, std::string* why) {
    const std::string folder = sessionsFolder(socketPath);
    if (!prepareFolder(folder, why)) return false;
    const std::string path = folder + "/" + std::to_string(getpid());
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        *why = path + " is too long for a socket's name";
        return false;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return false;
    }
    // Left by an earlier process of this pid, which is gone: the pid is ours now.
    removeStaleSocket(path);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 8) != 0) {
        *why = "cannot listen at " + path + ": " + strerror(errno);
        return false;
    }
    mListen = std::move(fd);
    mPath = path;
    return true;
}

bool ControlSocket::take(SessionRequest* request) {
    if (mListen.get() < 0) return false;
    unique_fd connection(accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return false;
    struct ucred peer {};
    const int on = 1;
    if (!peerUid(connection.get(), &peer) ||
        setsockopt(connection.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        !readableWithin(connection.get(), kRequestWaitMs)) {
        return false;
    }
    std::string bytes(kMaxSessionRequestBytes + 1, '\0');
    struct iovec part = {&bytes[0], bytes.size()};
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    memset(&control, 0, sizeof(control));
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof(control.space);
    const ssize_t got = recvmsg(connection.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
    bytes.resize(size_t(got));
    // The uid of whoever sent the request, now: a process that connected as root and then
    // became another user is that user.
    const struct cmsghdr* credentials = CMSG_FIRSTHDR(&message);
    if (credentials == nullptr || credentials->cmsg_level != SOL_SOCKET ||
        credentials->cmsg_type != SCM_CREDENTIALS ||
        credentials->cmsg_len != CMSG_LEN(sizeof(struct ucred))) {
        return false;
    }
    struct ucred sender {};
    memcpy(&sender, CMSG_DATA(credentials), sizeof(sender));
    if (!decodeRequest(bytes, &request->words)) return false;
    request->pid = sender.pid;
    request->uid = permittedUid(peer.uid) ? sender.uid : peer.uid;
    request->permitted = permittedUid(peer.uid) && permittedUid(sender.uid);
    request->connection = std::move(connection);
    return true;
}

void ControlSocket::answer(const SessionRequest& request, const SessionReply& reply) {
    const std::string bytes = encodeReply(reply);
    // A one-shot that went away meanwhile costs the session nothing: its failure is ignored.
    (void)send(request.connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ControlSocket::close() {
    if (mListen.get() < 0) return;
    mListen.reset();
    unlink(mPath.c_str());
}

Routed askSessions(const std::string& socketPath, const std::vector<std::string>& words,
                   int timeoutMs, SessionReply* reply, std::string* why) {
    const std::string folder = sessionsFolder(socketPath);
    const int opened = openFolder(folder);
    // No session of this user has run against this service yet.
    if (opened == -ENOENT) return Routed::NotHeld;
    if (opened < 0) {
        *why = "cannot open the sessions folder " + folder + " (a symbolic link is refused): " +
               strerror(-opened);
        return Routed::Failed;
    }
    unique_fd fd(opened);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !privateAndOurs(st)) {
        *why = "not asking the sessions in " + folder + ": " + ownerText(st);
        return Routed::Failed;
    }
    for (pid_t pid : sessionPids(fd.get())) {
        const std::string path = folder + "/" + std::to_string(pid);
        const Asked asked = askSession(path, words, timeoutMs, reply);
        if (asked == Asked::Answered) return Routed::Answered;
        if (asked == Asked::NoAnswer) {
            *why = "the session of pid " + std::to_string(pid) + " did not answer within " +
                   std::to_string(timeoutMs) + " ms";
            return Routed::Failed;
        }
    }
    return Routed::NotHeld;
}

}  // namespace cli
}  // namespace android
