/*
 * Load sessions of imageeffect and the one-shot commands that reach them, with a real daemon
 * and real app processes: a one-shot set, get or type for a plug-in that a session holds runs
 * in that session on its instance (the recording plug-in is opened once), one without a
 * session loads its own and says so, a session refuses another uid and leaves no socket that
 * misleads, and a session whose plug-in goes under it says so and ends with status 6.
 */
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "SessionControl.h"

namespace {

using namespace daemontest;

constexpr int kPluginGone = 6;
constexpr uid_t kOtherUid = 65534;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool outputHas(const Child& child, const std::string& what, size_t times = 1) {
    return waitFor([&] { return countOf(child.out(), what) >= times; });
}

/* The control socket a session of the test's uid (root) listens on. */
std::string sessionSocket(DaemonWorld& world, pid_t session) {
    return android::cli::sessionsFolder(world.socketPath()) + "/" + std::to_string(session);
}

/* What the daemon logs for each load it registers. */
std::string loadsLogged(DaemonWorld& world, const std::string& name) {
    return std::to_string(countOf(world.daemonLog(), "client(" + name + ") linkToDeath"));
}

/* A load session that has its plug-ins and listens for one-shots. */
Child startSession(DaemonWorld& world, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.pipeStdin = true;
    std::vector<std::string> load = {"load"};
    load.insert(load.end(), args.begin(), args.end());
    Child session = world.startApp(load, options);
    const bool listening = waitFor([&] {
        return !running(session.pid()) || exists(sessionSocket(world, session.pid()));
    });
    EXPECT_TRUE(listening && running(session.pid())) << session.all();
    return session;
}

/* In a child of its own: connects to the control socket as the test's uid (root), becomes
 * uid, and only then sends the request, so the kernel's uid for the connection and the one
 * for the request differ. Its exit status is the status the session answered, 100 when it
 * answered nothing. The test process has no other thread, so the child may allocate. */
int requestAsAnotherUid(const std::string& socketPath, uid_t uid,
                        const std::vector<std::string>& words) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const pid_t child = fork();
    if (child == 0) {
        alarm(kWaitSeconds);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(101);
        }
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(102);
        }
        if (!android::cli::sendSessionRequest(fd, words)) _exit(103);
        std::string bytes(android::cli::kMaxSessionReplyBytes, '\0');
        const ssize_t got = recv(fd, &bytes[0], bytes.size(), 0);
        android::cli::SessionReply reply;
        if (got <= 0) _exit(100);
        bytes.resize(size_t(got));
        _exit(android::cli::decodeReply(bytes, &reply) ? reply.status : 104);
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SessionTest : public ::testing::Test {
protected:
    DaemonWorld world;
};

// ---------------------------------------------------------------------------------------
// One-shots through a session, and without one.

TEST_F(SessionTest, OneShotsOfASessionsPluginRunOnItsInstance) {
    ASSERT_TRUE(world.startDaemon());
    Child session = startSession(world, {"recorder0", "--set", "recorder0:round=7"});
    ASSERT_TRUE(outputHas(session, "recorder0: parameters: round=7")) << session.all();

    struct OneShot {
        std::vector<std::string> args;
        const char* prints;
    };
    const OneShot oneShots[] = {
            {{"get", "recorder0"}, "recorder0: parameters: round=7\n"},
            {{"set", "recorder0", "round=8", "notify_every=3"},
             "recorder0: parameters: notify_every=3;round=8\n"},
            {{"get", "recorder0"}, "recorder0: parameters: notify_every=3;round=8\n"},
            {{"type", "recorder0"}, "recorder0: type recorder0\n"},
    };
    for (const OneShot& oneShot : oneShots) {
        SCOPED_TRACE(oneShot.args[0]);
        std::string out, err;
        EXPECT_EQ(0, world.runApp(oneShot.args, &out, &err)) << out << err;
        // Exactly what the session's command printed, and nothing about loading.
        EXPECT_EQ(oneShot.prints, out) << err;
        EXPECT_EQ("", err);
        EXPECT_TRUE(outputHas(session, "recorder0: " + oneShot.args[0] + " for pid ")) <<
                session.all();
    }
    // Its own terminal sees what the one-shots set: one instance, loaded once.
    ASSERT_TRUE(session.send("get recorder0\n"));
    EXPECT_TRUE(outputHas(session, "recorder0: parameters: notify_every=3;round=8"))
            << session.all();
    EXPECT_EQ(1u, world.opens()) << world.recorderLog();
    EXPECT_EQ("1", loadsLogged(world, "recorder0")) << world.daemonLog();
    // A usage error is the one-shot's own: it never reaches the session.
    std::string out, err;
    EXPECT_EQ(2, world.runApp({"set", "recorder0", "round"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos, err.find("'round' is not key=value")) << err;

    EXPECT_TRUE(running(session.pid())) << session.all();
    ASSERT_TRUE(session.send("quit\n"));
    EXPECT_EQ(0, session.wait()) << session.all();
    EXPECT_FALSE(exists(sessionSocket(world, session.pid())));
    ASSERT_TRUE(world.settled()) << world.recorderLog();
}

TEST_F(SessionTest, AOneShotWithoutASessionLoadsItsOwnAndSaysSo) {
    ASSERT_TRUE(world.startDaemon());
    // A session that holds another plug-in takes nothing for this one, and loses nothing.
    Child session = startSession(world, {"recorder0"});
    std::string out, err;
    EXPECT_EQ(0, world.runApp({"set", "recorder1", "round=3"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos, out.find("recorder1: loaded, type recorder1")) << out;
    EXPECT_NE(std::string::npos, out.find("recorder1: parameters: round=3")) << out;
    EXPECT_EQ(1u, countOf(err, "imageeffect: no session holds recorder1: loaded it for this "
                               "command and unloaded it\n"))
            << err;
    // Loaded, set and unloaded as the one-shot left; the session's plug-in is still there.
    EXPECT_TRUE(waitFor([&] { return countOf(world.recorderLog(), "close recorder1") == 1; }))
            << world.recorderLog();
    EXPECT_EQ(1u, countOf(world.recorderLog(), "open recorder1"));
    EXPECT_EQ(0u, countOf(world.recorderLog(), "close recorder0")) << world.recorderLog();
    EXPECT_EQ(0u, countOf(session.out(), "recorder1")) << session.all();

    // With no session at all, the same.
    ASSERT_TRUE(session.send("quit\n"));
    EXPECT_EQ(0, session.wait()) << session.all();
    EXPECT_EQ(0, world.runApp({"get", "recorder0"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos, out.find("recorder0: parameters: (none)")) << out;
    EXPECT_EQ(1u, countOf(err, "no session holds recorder0: loaded it for this command"))
            << err;
    ASSERT_TRUE(world.settled()) << world.recorderLog();
    EXPECT_EQ(2u, countOf(world.recorderLog(), "open recorder0"));
}

// ---------------------------------------------------------------------------------------
// Who may drive a session, and the sockets of sessions that are gone.

TEST_F(SessionTest, ASessionTakesNoCommandFromAnotherUid) {
    ASSERT_TRUE(world.startDaemon());
    Child session = startSession(world, {"recorder0", "--set", "recorder0:round=7"});
    const std::string control = sessionSocket(world, session.pid());

    // Its folder keeps every other user out before any socket is reached.
    struct stat st = {};
    ASSERT_EQ(0, lstat(android::cli::sessionsFolder(world.socketPath()).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    // A process that connected as root and then became another user is that user.
    EXPECT_EQ(4, requestAsAnotherUid(control, kOtherUid, {"set", "recorder0", "round=99"}));
    EXPECT_TRUE(waitFor([&] {
        return countOf(session.err(), "refused a command from pid ") == 1 &&
               countOf(session.err(), ": uid 65534 may not drive this session") == 1;
    })) << session.all();
    // Root's own request, the same way, is served.
    EXPECT_EQ(0, requestAsAnotherUid(control, 0, {"get", "recorder0"}));

    std::string out, err;
    EXPECT_EQ(0, world.runApp({"get", "recorder0"}, &out, &err)) << out << err;
    EXPECT_EQ("recorder0: parameters: round=7\n", out) << err;
    EXPECT_TRUE(running(session.pid())) << session.all();
    ASSERT_TRUE(session.send("quit\n"));
    EXPECT_EQ(0, session.wait()) << session.all();
}

TEST_F(SessionTest, TheSocketOfASessionThatIsGoneIsRemovedAndOneThatIsStuckIsNotLoadedOver) {
    ASSERT_TRUE(world.startDaemon());
    Child killed = startSession(world, {"recorder0", "--set", "recorder0:round=7"});
    const std::string stale = sessionSocket(world, killed.pid());
    killed.signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, killed.wait());
    ASSERT_TRUE(world.settled()) << world.recorderLog();
    // Killed, it could not remove its socket.
    ASSERT_TRUE(exists(stale));

    // The one-shot finds nobody there, removes the socket and loads its own.
    std::string out, err;
    EXPECT_EQ(0, world.runApp({"get", "recorder0"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos, out.find("recorder0: parameters: (none)")) << out;
    EXPECT_EQ(1u, countOf(err, "no session holds recorder0")) << err;
    EXPECT_FALSE(exists(stale));

    // A session started afterwards is reached as ever.
    Child session = startSession(world, {"recorder0", "--set", "recorder0:round=9"});
    EXPECT_EQ(0, world.runApp({"get", "recorder0"}, &out, &err)) << out << err;
    EXPECT_EQ("recorder0: parameters: round=9\n", out) << err;

    // One that is there but does not answer is not taken for gone: the one-shot gives up
    // within its timeout rather than load the name, which would replace the session's.
    const size_t opens = world.opens();
    session.signal(SIGSTOP);
    EXPECT_EQ(1, world.runApp({"--timeout", "1", "get", "recorder0"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos,
              err.find("did not answer within 1000 ms; not loading 'recorder0', which a "
                       "session may hold"))
            << err;
    EXPECT_EQ(opens, world.opens()) << world.recorderLog();
    session.signal(SIGCONT);

    // Nor does a request it cannot read cost it anything.
    const std::string socketPath = sessionSocket(world, session.pid());
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const std::string oversized(android::cli::kMaxSessionRequestBytes + 1, 'x');
    for (const std::string& bytes : {oversized, std::string("get\0recorder0", 13)}) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(ssize_t(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        char reply[16];
        // Closed without an answer.
        EXPECT_EQ(0, recv(fd, reply, sizeof(reply), 0));
        close(fd);
    }
    EXPECT_EQ(0, world.runApp({"get", "recorder0"}, &out, &err)) << out << err;
    EXPECT_EQ("recorder0: parameters: round=9\n", out) << err;
    ASSERT_TRUE(session.send("quit\n"));
    EXPECT_EQ(0, session.wait()) << session.all();
}

// ---------------------------------------------------------------------------------------
// A session whose plug-in goes under it says so and ends; its own unload and load do not.

struct Loss {
    const char* what;
    std::vector<std::string> daemonArgs;
    /* Run to its end while the session holds recorder0. */
    std::vector<std::string> oneShot;
    /* Or a session of its own, left running (its load replaces the first session's). */
    std::vector<std::string> otherSession;
    /* Or this typed into the session. */
    const char* typed;
    /* After "imageeffect: this session's plug-in NAME: plug-in NAME ", for one of its
     * plug-ins (an app's death takes both: either may be told first). */
    const char* why;
};

TEST(SessionLoss, ASessionWhosePluginGoesUnderItSaysSoAndEndsWithItsStatus) {
    const Loss losses[] = {
            {"an unload of its name", {}, {"unload", "recorder0"}, {}, nullptr,
             "unloaded by pid "},
            {"another app's load of its name", {}, {}, {"recorder0"}, nullptr,
             "replaced by a load from pid "},
            {"another app's death, which unloads every plug-in", {"--death-scope", "all"},
             {"type", "recorder2"}, {}, nullptr,
             "unloaded: an app died, and the service unloads every plug-in when one does; "
             "leaving"},
            {"its worker's crash", {}, {}, {}, "set recorder0 frame_crash=1\n",
             "lost: SIGSEGV in ProcessFrame; leaving"},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.what);
        DaemonWorld world;
        ASSERT_TRUE(world.startDaemon(loss.daemonArgs));
        Child session = startSession(world, {"recorder0", "recorder1"});
        Child other;
        if (!loss.oneShot.empty()) {
            std::string out, err;
            EXPECT_EQ(0, world.runApp(loss.oneShot, &out, &err)) << out << err;
        }
        if (!loss.otherSession.empty()) other = startSession(world, loss.otherSession);
        if (loss.typed != nullptr) {
            ASSERT_TRUE(session.send(loss.typed));
        }

        EXPECT_EQ(kPluginGone, session.wait()) << session.all() << world.daemonLog();
        size_t told = 0;
        for (const std::string name : {"recorder0", "recorder1"}) {
            told += countOf(session.err(), "imageeffect: this session's plug-in " + name +
                                                   ": plug-in " + name + " " + loss.why);
        }
        EXPECT_LE(1u, told) << session.all();
        EXPECT_EQ(told, countOf(session.err(), "imageeffect: this session's plug-in "))
                << session.all();
        EXPECT_FALSE(exists(sessionSocket(world, session.pid())));
        if (!loss.otherSession.empty()) {
            // The one that replaced it goes on, and is what one-shots reach now.
            std::string out, err;
            EXPECT_EQ(0, world.runApp({"type", "recorder0"}, &out, &err)) << out << err;
            EXPECT_EQ("recorder0: type recorder0\n", out) << err;
            EXPECT_TRUE(other.send("quit\n"));
            EXPECT_EQ(0, other.wait()) << other.all();
        }
        // A crashed module never closes: every other one does.
        if (loss.typed == nullptr) {
            ASSERT_TRUE(world.settled()) << world.recorderLog();
        }
    }
}

TEST_F(SessionTest, ASessionWithStaySaysSoAndGoesOnWithTheOthers) {
    ASSERT_TRUE(world.startDaemon());
    Child session = startSession(world, {"--stay", "recorder0", "recorder1"});
    std::string out, err;
    EXPECT_EQ(0, world.runApp({"unload", "recorder0"}, &out, &err)) << out << err;
    EXPECT_TRUE(waitFor([&] {
        return countOf(session.err(), "imageeffect: this session's plug-in recorder0: plug-in "
                                      "recorder0 unloaded by pid ") == 1 &&
               countOf(session.err(), "; staying\n") == 1;
    })) << session.all();
    const size_t events = countOf(session.out(), "recorder1: event 200");
    EXPECT_TRUE(outputHas(session, "recorder1: event 200", events + 3)) << session.all();
    EXPECT_EQ(0, world.runApp({"type", "recorder1"}, &out, &err)) << out << err;
    EXPECT_EQ("recorder1: type recorder1\n", out) << err;
    // It answers no more for the plug-in it lost.
    EXPECT_EQ(0, world.runApp({"type", "recorder0"}, &out, &err)) << out << err;
    EXPECT_EQ(1u, countOf(err, "no session holds recorder0")) << out << err;
    EXPECT_TRUE(running(session.pid())) << session.all();
    ASSERT_TRUE(session.send("quit\n"));
    EXPECT_EQ(0, session.wait()) << session.all();
}

TEST_F(SessionTest, ASessionsOwnUnloadAndLoadDoNotEndIt) {
    ASSERT_TRUE(world.startDaemon());
    Child session = startSession(world, {"recorder0"});
    ASSERT_TRUE(session.send("unload recorder0\nload recorder0\nload recorder0\n"
                             "type recorder0\n"));
    ASSERT_TRUE(outputHas(session, "recorder0: type recorder0")) << session.all();
    EXPECT_EQ(3u, countOf(world.recorderLog(), "open recorder0"));
    EXPECT_TRUE(running(session.pid())) << session.all();
    EXPECT_EQ(0u, countOf(session.err(), "leaving")) << session.all();
    ASSERT_TRUE(session.send("quit\n"));
    EXPECT_EQ(0, session.wait()) << session.all();
}

// ---------------------------------------------------------------------------------------
// Unloading a name that is not loaded.

TEST_F(SessionTest, AnUnloadOfANameThatIsNotLoadedSaysSo) {
    ASSERT_TRUE(world.startDaemon());
    std::string out, err;
    EXPECT_EQ(1, world.runApp({"unload", "recorder0"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos,
              err.find("imageeffect: no plug-in 'recorder0' is loaded: nothing to unload"))
            << err;
    EXPECT_EQ("", out);

    // Loaded, the same unload works; a session's own unload of an unknown name is told too,
    // and the session goes on.
    Child session = startSession(world, {"recorder0"});
    ASSERT_TRUE(session.send("unload recorder3\ntype recorder0\n"));
    ASSERT_TRUE(outputHas(session, "recorder0: type recorder0")) << session.all();
    EXPECT_EQ(1u, countOf(session.err(), "no plug-in 'recorder3' is loaded")) << session.all();
    EXPECT_EQ(0, world.runApp({"unload", "recorder0"}, &out, &err)) << out << err;
    EXPECT_EQ("recorder0: unloaded\n", out);
    EXPECT_EQ(kPluginGone, session.wait()) << session.all();
}

}  // namespace
