/*
 * Host only: binder between real processes of the workstation, over Unix-domain sockets.
 *
 * A process that calls neither serveServiceManager nor connectToServiceManager keeps the
 * in-process transport (modelled processes, see HostProcess.h); connectPeer adds private
 * connections in any mode without changing it. Once one of the two succeeds, defaultServiceManager() is the
 * service manager of the serving process, local or reached over a socket, and binders that
 * cross a connection become proxies (BpBinder) of the peer's objects, with the caller's pid
 * and uid taken from the kernel (SO_PEERCRED) for every call the peer makes.
 *
 * Not part of the device's libbinder: only host programs and tests include it.
 */
#ifndef HOST_BINDER_HOSTSOCKETTRANSPORT_H
#define HOST_BINDER_HOSTSOCKETTRANSPORT_H

#include <sys/types.h>

#include <string>

#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android {

class IBinder;

class HostSocketTransport {
public:
    /* Where the service manager listens: $IMAGEEFFECT_SERVICE_SOCKET when set, else
     * $XDG_RUNTIME_DIR/imageeffect/servicemanager, else /tmp/imageeffect-<user>/servicemanager.
     * The folder of the last two is private: served there, it is made 0700 and must be the
     * user's own. */
    static std::string defaultServiceManagerPath();

    /* The permission file (one "uid permission" per line, '#' starts a comment):
     * $IMAGEEFFECT_PERMISSIONS when set, else /etc/imageeffect/permissions. */
    static std::string defaultPermissionsPath();

    /* Serving mode: this process runs the service manager and listens at `path` for other
     * processes (creating its folder, 0755 or for the per-user default 0700, replacing a
     * stale socket, refusing with ALREADY_EXISTS when another process already serves there).
     * checkPermission answers from the file at `permissionsPath` (a missing file grants
     * nobody but root and the system uid). PERMISSION_DENIED when the folder is a symbolic
     * link, another user's, or writable by others, and when the permission file or its
     * folder may be written by anyone but its owner or belongs to anyone but root or this
     * process's user; BAD_VALUE for a permission file over 1 MiB; INVALID_OPERATION when
     * this process serves or is connected already (or another thread is about to).
     * Each connection begins with a handshake that the acceptor completes before the
     * connection's threads start; users other than this process's own and root have at most
     * 64 connections and 16 handshakes under way at once, and a handshake not done within
     * 5 s is closed. Only this process (and uids the permission file grants
     * imageeffect.permission.ADD_SERVICE) may add or replace a service. */
    static status_t serveServiceManager(const std::string& path,
                                        const std::string& permissionsPath);

    /* Client mode: connects to the service manager at `path`; defaultServiceManager() is its
     * proxy from then on. Before connecting it checks that the socket's folder is this
     * user's, root's or a trusted uid's and writable by nobody else (or, in a sticky folder
     * of root's such as /tmp, that the socket is such a user's), and before sending anything
     * that the process listening runs as one of those uids. On failure `whyNot`, when given,
     * holds one sentence saying why (naming the owner, both wire versions, or the reason the
     * daemon gave); without it the reason is logged. Statuses: NAME_NOT_FOUND when nothing
     * listens there; PERMISSION_DENIED for an untrusted folder, socket or daemon; BAD_VALUE
     * when the daemon speaks another wire version (or no handshake at all); FAILED_TRANSACTION
     * when it turned this process away; TIMED_OUT when it did not answer within 10 s;
     * DEAD_OBJECT when it closed without a handshake; INVALID_OPERATION when this process
     * serves or is connected already. */
    static status_t connectToServiceManager(const std::string& path,
                                            std::string* whyNot = nullptr);

    /* A client trusts the daemon of this uid too (besides its own user and root): a shared
     * daemon another user runs. */
    static void trustServiceUid(uid_t uid);

    /* A private connection to one peer process over a connected Unix-domain stream socket
     * (one end of a socketpair that this process made or was given at start; ownership of
     * fd passes to the transport, which closes it on failure too and makes it close-on-exec).
     * `local` (a local object) is what the peer reaches as the connection's root (its handle
     * 0); *remote receives the proxy of the peer's root. Both ends call it: each sends its
     * credentials (SCM_CREDENTIALS, checked by the kernel) and waits at most 10 s for the
     * peer's; they are the calling pid and uid of the peer's calls. Works in every mode of
     * this process (in-process transport, serving or connected to a service manager) and
     * leaves that mode as it is; any number of them at once. Calls on the connection are
     * served by this process's pool, started on demand whether or not a thread joined it;
     * they may arrive before this call returns. A thread waiting for the peer's reply serves
     * the calls the peer makes back on its behalf (nested calls, any depth), as binder's
     * driver does. When the peer dies or closes its end, calls in flight fail with
     * DEAD_OBJECT, the obituaries of the peer's objects are sent and the connection's
     * threads and socket go. shutdown() ends these connections too.
     * BAD_VALUE when fd is not a connected Unix stream socket, `local` is not a local object
     * or either pointer is null, or the peer's handshake is of another version or without
     * credentials; TIMED_OUT when the peer does not greet within 10 s; DEAD_OBJECT when it
     * closed first. */
    static status_t connectPeer(int fd, const sp<IBinder>& local, sp<IBinder>* remote);

    /* Stops serving: closes the listening socket and removes it, closes every connection,
     * peer connections included and in every mode (peers see this process die), and lets threads in joinThreadPool() return. Calls the
     * peers sent that no thread has begun to serve are dropped. When it returns, no pool
     * thread is inside a call it serves, a death notice or any other work of the
     * transport, and none will begin one: what those calls use may be destroyed then.
     * Called from a pool thread (inside a call it serves), it waits for all the others.
     * It waits for calls being served as long as they take. Idempotent; the process may
     * serve or connect again afterwards. */
    static void shutdown();
};

}  // namespace android

#endif  // HOST_BINDER_HOSTSOCKETTRANSPORT_H
