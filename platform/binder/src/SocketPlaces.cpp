// Builds the path of the Unix socket and decides from ownership and mode bits whether its
// surroundings can be relied on. The serving side uses prepareServingFolder(), which may create or
// narrow the folder; a client uses checkSocketPlace(), which changes nothing. Both open the folder
// without following a link and judge the opened descriptor, and both can accept a sticky folder of
// root's although others may write in it. Failures come back as status values, with the reason
// logged on the serving side and put in whyNot on the client side.
#define LOG_TAG "HostBinder"

#include "SocketPlaces.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <log/log.h>

namespace android {

namespace {

const char kSocketName[] = "servicemanager";

std::string getenvOrEmpty(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

// An unknown uid makes getpwuid_r return 0 with found left null, so both are tested. An entry too
// large for the buffer is treated like a missing one: the result is empty and callers fall back to
// the number.
std::string nameOfUid(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return "";
}

// Root must own it because the owner of a sticky folder can also remove or rename other users'
// entries in it.
bool stickyRootFolder(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

/* Opens a folder without following a symbolic link; -errno on failure (ELOOP or ENOTDIR for
 * a link). */
int openFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

status_t fail(std::string* whyNot, status_t status, const std::string& reason) {
    if (whyNot != nullptr) *whyNot = reason;
    return status;
}

}  // namespace

// The mask drops the file type, so 041777 gives "1777"; at most four octal digits are left, which
// fit the buffer with their terminator.
std::string modeText(mode_t mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool othersMayWrite(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// "/run/a/sock" gives "/run/a", "/sock" gives "/" and "sock" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string describeUid(uid_t uid) {
    const std::string name = nameOfUid(uid);
    std::string text = "uid " + std::to_string(uid);
    return name.empty() ? text : text + " (" + name + ")";
}

std::string userName() {
    const std::string name = nameOfUid(geteuid());
    return name.empty() ? std::to_string(geteuid()) : name;
}

std::string perUserSocketPath() {
    const std::string runtime = getenvOrEmpty("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime + "/imageeffect/" + kSocketName;
    return "/tmp/imageeffect-" + userName() + "/" + kSocketName;
}

status_t socketAddress(const std::string& path, sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // One byte stays free for the terminating zero that the memset supplies: with a sun_path of
    // 108 bytes, a path of 107 fits and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        ALOGE("socket path '%s' is empty or longer than %zu bytes", path.c_str(),
              sizeof(address->sun_path) - 1);
        return BAD_VALUE;
    }
    memcpy(address->sun_path, path.c_str(), path.size());
    return NO_ERROR;
}

status_t prepareServingFolder(const std::string& folder, bool privateFolder) {
    // Applied to a new folder or a private one; an existing shared folder of ours keeps the mode
    // it has.
    const mode_t wanted = privateFolder ? 0700 : 0755;
    const bool created = mkdir(folder.c_str(), wanted) == 0;
    if (!created && errno != EEXIST) {
        const status_t status = -errno;
        ALOGE("cannot create the socket folder %s: %s", folder.c_str(), strerror(errno));
        return status;
    }
    // fstat and fchmod below work on this descriptor, so the folder checked is the one changed
    // even if the name comes to mean another meanwhile.
    const int fd = openFolder(folder);
    if (fd < 0) {
        ALOGE("cannot open the socket folder %s (a symbolic link is refused): %s",
              folder.c_str(), strerror(-fd));
        return PERMISSION_DENIED;
    }
    struct stat st {};
    status_t status = NO_ERROR;
    if (fstat(fd, &st) != 0) {
        status = -errno;
    } else {
        const bool ours = st.st_uid == geteuid();
        const bool sharedTmp = !privateFolder && stickyRootFolder(st);
        // Root's /tmp of mode 1777 passes for a shared socket but not for a private one. A private
        // folder of ours at 0755 goes on to be narrowed to 0700, while one at 0775 is refused, as
        // others could already have written in it.
        if (!(ours || sharedTmp) || (othersMayWrite(st) && !sharedTmp)) {
            ALOGE("refusing the socket folder %s: it belongs to %s, mode %s; it must be %s "
                  "and writable by nobody else",
                  folder.c_str(), describeUid(st.st_uid).c_str(), modeText(st.st_mode).c_str(),
                  privateFolder ? "this user's own" : "this user's (or a sticky one of root's)");
            status = PERMISSION_DENIED;
        } else if (ours && (created || privateFolder) && (st.st_mode & 0777) != wanted &&
                   fchmod(fd, wanted) != 0) {
            // The umask narrowed a new folder (every user must reach a shared socket), or a
            // private one of ours was open to others.
            status = -errno;
        }
    }
    close(fd);
    return status;
}

status_t checkSocketPlace(const std::string& path, const std::function<bool(uid_t)>& trusted,
                          std::string* whyNot) {
    const std::string folder = folderOf(path);
    const int fd = openFolder(folder);
    if (fd == -ENOENT) {
        return fail(whyNot, NAME_NOT_FOUND, "no daemon listens at " + path +
                                                    " (its folder does not exist)");
    }
    if (fd < 0) {
        return fail(whyNot, PERMISSION_DENIED,
                    "cannot open the socket folder " + folder + " (" + strerror(-fd) +
                            "; a symbolic link is refused); not connecting to " + path);
    }
    struct stat st {};
    // errno is kept before close() can overwrite it; 0 means fstat succeeded.
    const int statError = fstat(fd, &st) != 0 ? errno : 0;
    close(fd);
    if (statError != 0) {
        return fail(whyNot, -statError, "cannot read the socket folder " + folder + ": " +
                                                strerror(statError));
    }
    if (!trusted(st.st_uid)) {
        return fail(whyNot, PERMISSION_DENIED,
                    "the socket folder " + folder + " belongs to " + describeUid(st.st_uid) +
                            ", not to you, root or a uid you trust; not connecting to " + path);
    }
    // A trusted owner and no other writers settle it: the socket itself is not looked at and may
    // even be missing.
    if (!othersMayWrite(st)) return NO_ERROR;
    if (!stickyRootFolder(st)) {
        return fail(whyNot, PERMISSION_DENIED,
                    "the socket folder " + folder + " may be written by others (mode " +
                            modeText(st.st_mode) + "); not connecting to " + path);
    }
    // In a sticky folder only the socket's owner can replace it.
    struct stat socketSt {};
    // With lstat a symbolic link is judged as itself, so it fails the socket test below even when
    // it leads to a socket.
    if (lstat(path.c_str(), &socketSt) != 0) {
        return fail(whyNot, NAME_NOT_FOUND, "no daemon listens at " + path);
    }
    if (!S_ISSOCK(socketSt.st_mode) || !trusted(socketSt.st_uid)) {
        return fail(whyNot, PERMISSION_DENIED,
                    path + " is " + (S_ISSOCK(socketSt.st_mode) ? "a socket" : "not a socket") +
                            " of " + describeUid(socketSt.st_uid) +
                            " in a folder anyone may write in, not one of you, root or a uid "
                            "you trust; not connecting");
    }
    return NO_ERROR;
}

}  // namespace android
