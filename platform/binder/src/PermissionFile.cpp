#define LOG_TAG "HostBinder"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <binder/HostProcess.h>
#include <log/log.h>

#include "SocketPlaces.h"
#include "SocketTransport.h"

namespace android {

namespace {

struct Grant {
    uid_t uid;
    std::string permission;
};

/* Why a file or folder of the permission file cannot be trusted, or "" when it can: only
 * root or this process's user may own it, and nobody but its owner may write it. */
std::string untrustedBecause(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return "it belongs to " + describeUid(st.st_uid) + ", not to root or " +
               describeUid(geteuid());
    }
    if (othersMayWrite(st)) return "others may write it (mode " + modeText(st.st_mode) + ")";
    return "";
}

status_t refuse(const std::string& path, const std::string& what, const std::string& why,
                status_t status = PERMISSION_DENIED) {
    ALOGE("refusing the permission file %s: %s%s; nobody but root and the system uid holds "
          "a permission",
          path.c_str(), what.c_str(), why.c_str());
    return status;
}

status_t checkFolder(const std::string& path, const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        return refuse(path, "", std::string("cannot read its folder: ") + strerror(errno));
    }
    const std::string why = untrustedBecause(st);
    return why.empty() ? NO_ERROR : refuse(path, "its folder " + folder + ": ", why);
}

/* Reads at most one byte past the bound, so that a file growing meanwhile is still caught. */
status_t readBounded(const std::string& path, int fd, std::string* text) {
    std::vector<char> buffer(SocketTransport::kMaxPermissionFile + 1);
    size_t total = 0;
    while (total < buffer.size()) {
        const ssize_t got = read(fd, buffer.data() + total, buffer.size() - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse(path, "", std::string("cannot read it: ") + strerror(errno));
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    if (total > SocketTransport::kMaxPermissionFile) {
        return refuse(path, "", "larger than 1 MiB", BAD_VALUE);
    }
    text->assign(buffer.data(), total);
    return NO_ERROR;
}

/* Opens the file as it is after following any links, checking it and the folders of both
 * the path given and the file it names. */
status_t openChecked(const std::string& path, const std::string& resolved, int* out) {
    status_t status = checkFolder(path, folderOf(path));
    if (status == NO_ERROR && folderOf(resolved) != folderOf(path)) {
        status = checkFolder(path, folderOf(resolved));
    }
    if (status != NO_ERROR) return status;
    // Not blocking: a FIFO in its place would stall serving.
    const int fd = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(path, "", std::string("cannot open it: ") + strerror(errno));
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot read its status: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        why = untrustedBecause(st);
    }
    if (why.empty() && st.st_size > static_cast<off_t>(SocketTransport::kMaxPermissionFile)) {
        close(fd);
        return refuse(path, "", "larger than 1 MiB", BAD_VALUE);
    }
    if (!why.empty()) {
        close(fd);
        return refuse(path, "", why);
    }
    *out = fd;
    return NO_ERROR;
}

bool isNullDevice(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

/* One "uid permission" per line, '#' starts a comment; a malformed line is skipped with a
 * warning naming its number. */
std::vector<Grant> parse(const std::string& path, const std::string& text) {
    std::vector<Grant> grants;
    std::istringstream lines(text);
    std::string line;
    size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream fields(line);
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
        grants.push_back({static_cast<uid_t>(uid), std::move(permission)});
    }
    return grants;
}

}  // namespace

status_t SocketTransport::loadPermissions(const std::string& path) {
    HostPermissions::clear();
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), free);
    if (resolved == nullptr && (errno == ENOENT || errno == ENOTDIR)) {
        ALOGW("no permission file at %s (%s): only root and the system uid hold permissions",
              path.c_str(), strerror(errno));
        return NO_ERROR;
    }
    if (resolved == nullptr) {
        return refuse(path, "", std::string("cannot resolve it: ") + strerror(errno));
    }
    if (isNullDevice(resolved.get())) {
        // Anyone may write it, and it stays empty: the way to say "nobody".
        ALOGI("the permission file %s is the null device: only root and the system uid hold "
              "permissions",
              path.c_str());
        return NO_ERROR;
    }
    int fd = -1;
    status_t status = openChecked(path, resolved.get(), &fd);
    if (status != NO_ERROR) return status;
    std::string text;
    status = readBounded(path, fd, &text);
    close(fd);
    if (status != NO_ERROR) return status;
    const std::vector<Grant> grants = parse(path, text);
    for (const Grant& grant : grants) {
        HostPermissions::grant(grant.uid, String16(grant.permission.c_str()));
    }
    ALOGI("%zu permissions granted from %s", grants.size(), path.c_str());
    return NO_ERROR;
}

}  // namespace android
