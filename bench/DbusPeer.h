/*
 * The D-Bus yardstick of the binder round trip: a method call with a reply of getType's
 * size over a private peer-to-peer connection (dbus_server_listen on a Unix socket in a
 * folder of the run, dbus_connection_open_private), with no bus daemon in between. The
 * serving side is a process of its own (this program again, so that it starts clean of the
 * benchmark's threads); it answers one connection with libdbus's own blocking dispatch.
 */
#ifndef IMAGEEFFECT_BENCH_DBUSPEER_H
#define IMAGEEFFECT_BENCH_DBUSPEER_H

#include <string>

struct DBusConnection;  // libdbus's

namespace bench {

/* The argument that makes the benchmark program the D-Bus peer: PROGRAM --dbus-peer ADDRESS. */
constexpr char kDbusPeerArgument[] = "--dbus-peer";

/* The peer's loop: listens at `address`, serves one connection until it closes; the exit
 * status. */
int runDbusPeer(const char* address);

/* The calling side: one connection to the peer at `address`. */
class DbusCaller {
public:
    /* Connects, retrying until `seconds` have passed (the peer may not listen yet). */
    bool connect(const std::string& address, int seconds, std::string* whyNot);
    /* One GetType call and its reply; false when it failed or answered another type. */
    bool getType(const char* expected);
    /* Closes the connection (the peer then ends). */
    void close();
    ~DbusCaller() { close(); }

private:
    DBusConnection* mConnection = nullptr;
};

/* The type the peer answers: as long as the plug-in's that BM_GetTypeAcrossProcesses asks. */
constexpr char kDbusPeerType[] = "bench_noop00";

}  // namespace bench

#endif  // IMAGEEFFECT_BENCH_DBUSPEER_H
