/*
 * Implements both ends of a private D-Bus connection used to time one method call and its reply.
 * The peer listens, polls the server's watches by hand until one connection arrives, closes the
 * listener and then answers GetType calls from a message filter until the caller disconnects.
 * DbusCaller retries until the peer is listening, then makes blocking calls and compares the
 * returned string. Closing the caller's connection is what ends the peer's loop.
 */
#include "DbusPeer.h"

#include <poll.h>
#include <string.h>
#include <time.h>

#include <vector>

#include <dbus/dbus.h>

namespace bench {
namespace {

constexpr char kPath[] = "/org/imageeffect/Bench";
constexpr char kInterface[] = "org.imageeffect.Bench";
constexpr char kMethod[] = "GetType";
// Applies to each call, so a peer that stops answering makes getType() return false after ten
// seconds instead of hanging the run.
constexpr int kCallTimeoutMs = 10000;

/* The peer's state: the listener's watches (the server needs a main loop of its caller's to
 * accept) and the one connection it serves. */
struct Peer {
    // Borrowed from libdbus, which owns them; removeWatch() takes each one out before it goes
    // away.
    std::vector<DBusWatch*> watches;
    DBusConnection* connection = nullptr;
};

dbus_bool_t addWatch(DBusWatch* watch, void* data) {
    static_cast<Peer*>(data)->watches.push_back(watch);
    return TRUE;
}

void removeWatch(DBusWatch* watch, void* data) {
    std::vector<DBusWatch*>& watches = static_cast<Peer*>(data)->watches;
    for (auto at = watches.begin(); at != watches.end(); ++at) {
        if (*at == watch) {
            watches.erase(at);
            return;
        }
    }
}

void newConnection(DBusServer*, DBusConnection* connection, void* data) {
    Peer* peer = static_cast<Peer*>(data);
    if (peer->connection != nullptr) return;  // one caller; the others are refused (dropped)
    // libdbus drops a new connection when this callback returns unless a reference was taken, so
    // this one keeps it alive; runDbusPeer() releases it.
    peer->connection = dbus_connection_ref(connection);
}

DBusHandlerResult answer(DBusConnection* connection, DBusMessage* message, void*) {
    if (!dbus_message_is_method_call(message, kInterface, kMethod)) {
        // Leaves other messages, the disconnect signal among them, to libdbus's own handling.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusMessage* reply = dbus_message_new_method_return(message);
    const char* type = kDbusPeerType;
    if (reply != nullptr &&
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &type, DBUS_TYPE_INVALID)) {
        // Queues the message with a reference of its own, so ours can be dropped straight after.
        dbus_connection_send(connection, reply, nullptr);
    }
    if (reply != nullptr) dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

/* Runs the listener's watches until a connection has come. */
bool acceptOne(Peer& peer) {
    while (peer.connection == nullptr) {
        // Rebuilt on each pass, since handling a watch may add, remove or disable others.
        std::vector<pollfd> fds;
        for (DBusWatch* watch : peer.watches) {
            if (dbus_watch_get_enabled(watch)) {
                fds.push_back({dbus_watch_get_unix_fd(watch), POLLIN, 0});
            }
        }
        // With no descriptors and no timeout poll() would wait forever, so an empty set counts as
        // failure.
        if (fds.empty() || poll(fds.data(), fds.size(), -1) < 0) return false;
        // A copy, because dbus_watch_handle() may call addWatch() or removeWatch() and so change
        // the vector being walked.
        const std::vector<DBusWatch*> watches = peer.watches;
        for (DBusWatch* watch : watches) {
            for (const pollfd& fd : fds) {
                if (fd.fd == dbus_watch_get_unix_fd(watch) && (fd.revents & POLLIN)) {
                    dbus_watch_handle(watch, DBUS_WATCH_READABLE);
                }
            }
        }
    }
    return true;
}

}  // namespace

int runDbusPeer(const char* address) {
    DBusError error;
    dbus_error_init(&error);
    DBusServer* server = dbus_server_listen(address, &error);
    if (server == nullptr) {
        dbus_error_free(&error);
        return 1;
    }
    Peer peer;
    dbus_server_set_new_connection_function(server, newConnection, &peer, nullptr);
    if (!dbus_server_set_watch_functions(server, addWatch, removeWatch, nullptr, &peer,
                                         nullptr) ||
        !acceptOne(peer)) {
        dbus_server_disconnect(server);
        dbus_server_unref(server);
        return 1;
    }
    // The accepted connection does not depend on the listener and goes on working.
    dbus_server_disconnect(server);  // no second caller
    dbus_connection_add_filter(peer.connection, answer, nullptr, nullptr);
    // The filter does all the work during dispatch, so the body is empty. The call blocks without
    // limit and returns false once the disconnect has been processed.
    while (dbus_connection_read_write_dispatch(peer.connection, -1)) {
    }
    dbus_connection_close(peer.connection);
    dbus_connection_unref(peer.connection);
    dbus_server_unref(server);
    return 0;
}

// Makes ten tries a second: 5 seconds gives 50 tries with 100 ms between them, plus the time the
// tries take. Read `whyNot` only on false, as earlier failed tries leave their text in it even
// when a later one succeeds.
bool DbusCaller::connect(const std::string& address, int seconds, std::string* whyNot) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared through libdbus's cache, which is what allows close()
        // to close it.
        mConnection = dbus_connection_open_private(address.c_str(), &error);
        if (mConnection != nullptr) {
            // Keeps the loss of the peer from ending the whole benchmark process.
            dbus_connection_set_exit_on_disconnect(mConnection, FALSE);
            return true;
        }
        *whyNot = error.message != nullptr ? error.message : "no connection";
        dbus_error_free(&error);
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

bool DbusCaller::getType(const char* expected) {
    // No destination name, as there is no bus to route by one.
    DBusMessage* call = dbus_message_new_method_call(nullptr, kPath, kInterface, kMethod);
    if (call == nullptr) return false;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(mConnection, call, kCallTimeoutMs, &error);
    dbus_message_unref(call);
    if (reply == nullptr) {
        dbus_error_free(&error);
        return false;
    }
    const char* type = nullptr;
    // `type` points into the reply, so it is compared before the reply is released, and only when
    // the arguments were read, since it is null otherwise.
    const bool ok = dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &type,
                                          DBUS_TYPE_INVALID) &&
                    strcmp(type, expected) == 0;
    dbus_error_free(&error);
    dbus_message_unref(reply);
    return ok;
}

// May be called more than once, and the destructor relies on that. A private connection has to be
// closed before its last reference is dropped.
void DbusCaller::close() {
    if (mConnection == nullptr) return;
    dbus_connection_close(mConnection);
    dbus_connection_unref(mConnection);
    mConnection = nullptr;
}

}  // namespace bench
