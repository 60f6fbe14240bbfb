/*
 * Where the socket transport's socket lives, and who may own what lies on the way to it
 * (private to the library).
 *
 * The serving side makes sure nobody else can swap the socket under it; a client makes sure,
 * before it connects, that nobody but a user it trusts can have put the socket there. The
 * per-user default folder is private (0700, the user's own); a folder named explicitly is
 * open to every user (0755), so that other users can reach a shared daemon.
 */
#ifndef HOST_BINDER_SOCKET_PLACES_H
#define HOST_BINDER_SOCKET_PLACES_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <functional>
#include <string>

#include <utils/Errors.h>

namespace android {

/* "0755": a file's permission bits, for the messages that refuse it. */
std::string modeText(mode_t mode);

/* Whether anybody but the owner may write the file or folder (its group or others). */
bool othersMayWrite(const struct stat& st);

/* The folder part of a path ("." when there is none). */
std::string folderOf(const std::string& path);

/* "uid 65534 (nobody)", for the messages that name an owner. */
std::string describeUid(uid_t uid);

/* The name of the effective user, or its number when it has none. */
std::string userName();

/* The per-user default socket path, whatever $IMAGEEFFECT_SERVICE_SOCKET says:
 * $XDG_RUNTIME_DIR/imageeffect/servicemanager, else /tmp/imageeffect-<user>/servicemanager. */
std::string perUserSocketPath();

/* Fills a Unix socket address; BAD_VALUE (logged) when the path does not fit. */
status_t socketAddress(const std::string& path, sockaddr_un* address);

/* Serving side: creates the folder when it is missing (the last component only) and checks
 * that it is ours (or, unless private, root's with the sticky bit, as /tmp) and nobody
 * else's to write in; a symbolic link is not followed. A private folder is made 0700 (an
 * existing one of ours is narrowed to it), another 0755. PERMISSION_DENIED (logged) when
 * it cannot be trusted. */
status_t prepareServingFolder(const std::string& folder, bool privateFolder);

/* Client side, before connecting: whether the socket at `path` can only have been put there
 * by a user `trusted` accepts. Its folder must be such a user's and writable by nobody else,
 * or a sticky folder of root's (as /tmp) in which the socket itself is such a user's (nobody
 * else can replace it then). Otherwise PERMISSION_DENIED and a sentence naming the owner in
 * `whyNot`; NAME_NOT_FOUND when there is no such folder or socket. */
status_t checkSocketPlace(const std::string& path, const std::function<bool(uid_t)>& trusted,
                          std::string* whyNot);

}  // namespace android

#endif  // HOST_BINDER_SOCKET_PLACES_H
