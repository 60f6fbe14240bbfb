/*
 * The control socket of a load session. A plug-in object reaches only the process that
 * loaded it, and a second load of a name replaces the first: so a one-shot get, set or type
 * for a plug-in that a session of the same user holds is sent to that session, which runs it
 * on its own plug-in object and sends back the output and the exit status.
 *
 * Each session listens on a SOCK_SEQPACKET socket named by its pid in the user's sessions
 * folder beside the service socket (<socket>.sessions-<uid>: the user's own, 0700, no
 * symbolic link, as the daemon keeps its private socket folder). A request is one message:
 * the command's words, each ended by a NUL. The answer is one message: the exit status
 * (int32; kNotHeld when the session does not hold the plug-in), the size of the output
 * (uint32), the output, then the error lines. Both are bounded. A session takes requests from
 * its own uid and root only: the uid the kernel gives for the connection (SO_PEERCRED) and
 * the one it gives for the request itself (SCM_CREDENTIALS) must both be one of them. A
 * socket whose session is gone refuses connections: whoever finds one removes it.
 */
#ifndef IMAGEEFFECT_CLI_SESSIONCONTROL_H
#define IMAGEEFFECT_CLI_SESSIONCONTROL_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>

namespace android {
namespace cli {

constexpr size_t kMaxSessionRequestBytes = 16 * 1024;
constexpr size_t kMaxSessionReplyBytes = 64 * 1024;
/* The answer's status from a session that does not hold the plug-in. */
constexpr int32_t kNotHeld = -1;

/* This user's sessions folder for the service at socketPath. */
std::string sessionsFolder(const std::string& socketPath);

struct SessionReply {
    int32_t status = kNotHeld;
    std::string out;
    std::string err;
};

/* What a session was sent, with who sent it as the kernel tells. */
struct SessionRequest {
    android::base::unique_fd connection;
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    /* Both uids the kernel gave are this process's own or root's. */
    bool permitted = false;
    std::vector<std::string> words;
};

std::string encodeRequest(const std::vector<std::string>& words);
bool decodeRequest(const std::string& bytes, std::vector<std::string>* words);
/* Output and errors cut to what fits in one answer. */
std::string encodeReply(const SessionReply& reply);
bool decodeReply(const std::string& bytes, SessionReply* reply);

/* Sends one request on a connected control socket, with the sender's credentials. */
bool sendSessionRequest(int fd, const std::vector<std::string>& words);

/* A session's side: the socket it listens on while it runs. */
class ControlSocket {
public:
    ControlSocket() = default;
    ~ControlSocket() { close(); }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    /* Makes the folder (or checks it) and listens at <folder>/<pid>; false with why. */
    bool listen(const std::string& socketPath, std::string* why);
    /* Readable when a one-shot connected; -1 when not listening. */
    int fd() const { return mListen.get(); }
    /* Takes one connection and its request (waiting a moment for it); false when there is
     * none to answer. */
    bool take(SessionRequest* request);
    static void answer(const SessionRequest& request, const SessionReply& reply);
    /* Stops listening and removes the socket. */
    void close();

private:
    android::base::unique_fd mListen;
    std::string mPath;
};

/* How a one-shot's request went. */
enum class Routed {
    /* No session of this user holds the plug-in. */
    NotHeld,
    /* A session ran it: *reply holds its answer. */
    Answered,
    /* A session did not answer in time, or the folder cannot be trusted: *why says so. */
    Failed,
};

/* Offers the command (words[0] the command, words[1] the plug-in) to this user's sessions of
 * the service at socketPath, waiting at most timeoutMs for each; removes the sockets of
 * sessions that are gone. */
Routed askSessions(const std::string& socketPath, const std::vector<std::string>& words,
                   int timeoutMs, SessionReply* reply, std::string* why);

}  // namespace cli
}  // namespace android

#endif  // IMAGEEFFECT_CLI_SESSIONCONTROL_H
