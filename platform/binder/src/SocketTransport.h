/*
 * What the rest of the library asks of the socket transport (private to the library).
 */
#ifndef HOST_BINDER_SOCKET_TRANSPORT_H
#define HOST_BINDER_SOCKET_TRANSPORT_H

#include <stddef.h>

#include <string>

#include <binder/IServiceManager.h>

namespace android {

class SocketTransport {
public:
    /* Whether serveServiceManager or connectToServiceManager succeeded (and no shutdown
     * since). */
    static bool active();
    /* The proxy of the serving process's service manager in client mode; null otherwise. */
    static sp<IServiceManager> remoteServiceManager();
    /* The connections this process serves or is connected by, counting a dead one until its
     * death work has run (obituaries sent, socket closed); not those a shutdown closed. */
    static size_t connectionCount();
    /* The peer connections (connectPeer) open, counting a dead one until its death work has
     * run; not those a shutdown closed. */
    static size_t peerConnectionCount();
    /* Whether the pool serves anyone: active(), or a peer connection is open. */
    static bool poolInUse();
    /* The most bytes a permission file may have. */
    static constexpr size_t kMaxPermissionFile = 1u << 20;
    /* Reads a permission file into the permission table (replacing what it held); a missing
     * file leaves it empty, a malformed line is skipped with a warning naming it. As sshd's
     * strict modes: PERMISSION_DENIED (one line, the table left empty) for a file, or a
     * folder of it, that anyone but its owner may write, or that belongs to anyone but root
     * or this process's user, or that is not a regular file; BAD_VALUE for one larger than
     * kMaxPermissionFile. */
    static status_t loadPermissions(const std::string& path);
};

}  // namespace android

#endif  // HOST_BINDER_SOCKET_TRANSPORT_H
