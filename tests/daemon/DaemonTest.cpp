/*
 * imageeffectd with real processes: the daemon runs on a socket of its own, apps are
 * imageeffect processes (some with another uid), and the recording plug-in (RecorderPlugin.cpp)
 * writes from inside the daemon what its modules were asked to do.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "Fnv1a.h"

namespace {

using namespace daemontest;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool outputHas(const Child& child, const std::string& what, size_t times = 1) {
    return waitFor([&] { return countOf(child.out(), what) >= times; });
}

std::string hex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08x", value);
    return text;
}

class DaemonTest : public ::testing::Test {
protected:
    DaemonWorld world;
};

// ---------------------------------------------------------------------------------------
// An app that is killed: the death watch unloads its plug-ins, the daemon goes on.

TEST_F(DaemonTest, KilledAppHasItsPluginsUnloadedAndTheDaemonServesOn) {
    ASSERT_TRUE(world.startDaemon());
    Child app = world.startApp({"load", "recorder0", "recorder1"});
    // Both plug-ins are inside their frames when the kill comes.
    ASSERT_TRUE(outputHas(app, "recorder0: event 200 \"frame ", 5)) << app.all();
    ASSERT_TRUE(outputHas(app, "recorder1: event 200 \"frame ", 5)) << app.all();
    EXPECT_EQ(2u, world.opens());
    EXPECT_EQ(0u, world.closes());

    app.signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, app.wait());
    ASSERT_TRUE(world.settled()) << world.recorderLog() << world.daemonLog();
    EXPECT_EQ(2u, world.closes());
    EXPECT_TRUE(running(world.daemon().pid())) << world.daemonLog();

    // Nothing is left loaded, and the next app is served.
    std::string out, err;
    EXPECT_EQ(0, world.runApp({"dump"}, &out, &err)) << err;
    EXPECT_EQ(std::string::npos, out.find("Client[")) << out;
    EXPECT_EQ(0, world.runApp({"type", "recorder2"}, &out, &err)) << err;
    EXPECT_NE(std::string::npos, out.find("recorder2: type recorder")) << out;
}

// ---------------------------------------------------------------------------------------
// The permission gate sees the uid and pid the kernel gives.

struct PermissionCase {
    const char* what;
    int uid;
    std::vector<std::string> args;
    int status;
    /* In the app's output (stdout and stderr); %d is the app's pid. */
    const char* appSays;
    /* In the daemon's log, or null; %d is the app's pid. */
    const char* daemonLogs;
};

std::string withPid(const char* format, pid_t pid) {
    char text[256];
    snprintf(text, sizeof(text), format, int(pid));
    return text;
}

TEST_F(DaemonTest, PermissionsFollowTheCallersRealUid) {
    const PermissionCase cases[] = {
            {"a uid without the camera permission cannot load", 65534, {"type", "recorder0"}, 4,
             "permission denied: uid 65534 does not hold android.permission.CAMERA",
             "Permission Denial: can't use the camera pid=%d, uid=65534"},
            {"nor unload", 65534, {"unload", "recorder0"}, 4,
             "permission denied: uid 65534 does not hold android.permission.CAMERA",
             "Permission Denial: can't use the camera pid=%d, uid=65534"},
            {"nor set the mode", 65534, {"mode", "night"}, 4,
             "permission denied: uid 65534 does not hold android.permission.CAMERA",
             "Permission Denial: can't use the camera pid=%d, uid=65534"},
            {"the permission file grants uid 10061 the camera", 10061, {"type", "recorder0"}, 0,
             "recorder0: type recorder0", nullptr},
            // Past the gate: the service itself answers that nothing is loaded under it.
            {"which unloading needs", 10061, {"unload", "recorder0"}, 1,
             "no plug-in 'recorder0' is loaded: nothing to unload", nullptr},
            {"and setting the mode", 10061, {"mode", "night"}, 0, "night: mode set", nullptr},
            {"but not the dump", 10061, {"dump"}, 4,
             "Permission Denial: can't dump ImageEffectService from pid=%d, uid=10061", nullptr},
            {"the system uid holds every permission", 1000, {"dump", "--stats"}, 0,
             "== Plug-in statistics ==", nullptr},
            {"and so does root", -1, {"type", "recorder1"}, 0, "recorder1: type recorder1",
             nullptr},
    };
    ASSERT_TRUE(world.startDaemon());
    for (const PermissionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t opensBefore = world.opens();
        SpawnOptions options;
        options.uid = c.uid;
        Child app = world.startApp(c.args, options);
        const pid_t pid = app.pid();
        EXPECT_EQ(c.status, app.wait()) << app.all();
        EXPECT_NE(std::string::npos, app.all().find(withPid(c.appSays, pid))) << app.all();
        if (c.daemonLogs != nullptr) {
            EXPECT_EQ(1u, countOf(world.daemonLog(), withPid(c.daemonLogs, pid)))
                    << world.daemonLog();
        }
        // A refused load never reached a module.
        if (c.status != 0 && c.args[0] == "type") {
            EXPECT_EQ(opensBefore, world.opens());
        }
    }
    ASSERT_TRUE(world.settled());
}

// ---------------------------------------------------------------------------------------
// Many apps at once; afterwards every Open has its Close and the daemon is back where it was.

constexpr int kApps = 32;
/* What the daemon logs for each death registration of an app binder that died. */
const char kDeathLine[] = "java clients' binder died";
constexpr int kRounds = 4;

/* kApps apps load, set, get, unload and load again while frames flow. The seed picks the
 * schedule: short pauses between the rounds handed to the apps, and which apps are killed
 * instead of quitting: some in the middle of their commands, some after all of them. */
void churn(DaemonWorld& world, unsigned seed, bool everyDeathSeen) {
    std::mt19937 random(seed);
    struct App {
        std::string name;
        Child child;
        // Killed once this many rounds are through; kRounds + 1: quits.
        int killAfter;
    };
    std::vector<App> apps;
    for (int i = 0; i < kApps; ++i) {
        const std::string name = "recorder" + std::to_string(i % 4);
        SpawnOptions options;
        options.pipeStdin = true;
        const int fate = int(random() % 8);
        // They load, replace and unload each other's names on purpose: each session stays
        // when another takes its plug-in.
        apps.push_back({name, world.startApp({"load", "--stay", name}, options),
                        fate == 0 ? int(random() % kRounds) : fate == 1 ? kRounds : kRounds + 1});
    }
    const size_t deathsBefore = countOf(world.daemonLog(), kDeathLine);
    size_t killedInRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (App& app : apps) {
            if (app.child.exited()) continue;
            const std::string script =
                    "set " + app.name + " notify_every=" + std::to_string(round + 2) +
                    " round=" + std::to_string(round) + "\nget " + app.name + "\ntype " +
                    app.name + "\nunload " + app.name + "\nload " + app.name + "\n";
            EXPECT_TRUE(app.child.send(script)) << app.name;
            if (random() % 4 == 0) usleep(useconds_t(random() % 2000));
            if (app.killAfter == round) {
                // In the middle of its commands: once the daemon has served this round's
                // unload and load too, so the plug-in its death must unload is one loaded
                // after an unload, and rounds are still to come.
                EXPECT_TRUE(outputHas(app.child, ": loaded, type recorder", size_t(round) + 2))
                        << app.child.all();
                app.child.signal(SIGKILL);
                EXPECT_EQ(128 + SIGKILL, app.child.wait());
                // Only these apps die during the rounds: each death is seen by the daemon,
                // when every load registers for it. Under the per-app scope an app whose
                // plug-in another app's load replaced has withdrawn its registration.
                ++killedInRounds;
                if (everyDeathSeen) {
                    EXPECT_TRUE(waitFor([&] {
                        return countOf(world.daemonLog(), kDeathLine) >=
                               deathsBefore + killedInRounds;
                    })) << world.daemonLog();
                }
            }
        }
    }
    for (App& app : apps) {
        if (app.killAfter > kRounds) app.child.send("quit\n");
    }
    for (App& app : apps) {
        if (app.child.exited()) continue;
        SCOPED_TRACE("app " + std::to_string(app.child.pid()));
        if (app.killAfter == kRounds) {
            // Killed with its last load in place: the first, then one per round.
            EXPECT_TRUE(outputHas(app.child, ": loaded, type recorder", kRounds + 1))
                    << app.child.all();
            app.child.signal(SIGKILL);
            EXPECT_EQ(128 + SIGKILL, app.child.wait());
        } else {
            EXPECT_EQ(0, app.child.wait()) << app.child.all();
            EXPECT_EQ(size_t(kRounds), countOf(app.child.out(), ": type recorder"))
                    << app.child.all();
        }
    }
}

/* A seed, and the death scope the daemon runs with. */
struct Churn {
    unsigned seed;
    const char* deathScope;
};

class ManyApps : public DaemonTest, public ::testing::WithParamInterface<Churn> {};

TEST_P(ManyApps, ComeAndGoAndTheDaemonIsBackWhereItStarted) {
    const Churn churnOf = GetParam();
    const bool everyDeathSeen = strcmp(churnOf.deathScope, "all") == 0;
    ASSERT_TRUE(world.startDaemon({"--death-scope", churnOf.deathScope}));
    const pid_t daemon = world.daemon().pid();
    // The first churn grows the heap, the thread pool and the loader's caches to what this
    // load needs; the second must then leave them as it found them.
    churn(world, churnOf.seed, everyDeathSeen);
    ASSERT_TRUE(world.settled()) << world.recorderLog();
    const size_t fdsBefore = openFdCount(daemon);
    const long kbBefore = residentKb(daemon);
    const size_t opensBefore = world.opens();
    ASSERT_GT(fdsBefore, 0u);

    churn(world, churnOf.seed + 100, everyDeathSeen);
    ASSERT_TRUE(world.settled()) << world.recorderLog();
    EXPECT_GE(world.opens() - opensBefore, size_t(kApps));
    EXPECT_EQ(world.opens(), world.closes());
    EXPECT_TRUE(waitFor([&] { return openFdCount(daemon) <= fdsBefore; }))
            << "fds " << fdsBefore << " then " << openFdCount(daemon);
    // Sanitizer builds keep freed memory in quarantine and shadow: a wider margin there.
    // Under ThreadSanitizer the runtime's own memory grows as the daemon works, without
    // stopping: a dlopen and dlclose of the recording plug-in alone, 160 times as in one
    // churn, adds about 1.3 MB there and nothing in a plain build; over six churns the
    // daemon grew by 7 to 54 MB per churn there (58 MB once on a loaded 2-core run), while
    // the plain build's daemon stayed within 0.3 MB. The margin there catches only a gross
    // leak (a lost frame is 460 kB); the plain and AddressSanitizer builds hold the tight ones.
    const long marginKb = IMAGEEFFECT_TEST_THREAD_SANITIZED ? 96 * 1024
                          : IMAGEEFFECT_TEST_SANITIZED      ? 48 * 1024
                                                            : 8 * 1024;
    EXPECT_LE(residentKb(daemon), kbBefore + marginKb) << "VmRSS before " << kbBefore << " kB";
    EXPECT_TRUE(running(daemon)) << world.daemonLog();
    std::string out;
    EXPECT_EQ(0, world.runApp({"dump"}, &out));
    EXPECT_EQ(std::string::npos, out.find("Client[")) << out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ManyApps,
                         ::testing::Values(Churn{1u, "all"}, Churn{2u, "all"}, Churn{3u, "app"},
                                           Churn{4u, "app"}),
                         [](const ::testing::TestParamInfo<Churn>& info) {
                             return std::to_string(info.param.seed) + "_" +
                                    info.param.deathScope;
                         });

// ---------------------------------------------------------------------------------------
// Peers that misbehave cost their own connection only.

struct BadPeer {
    const char* what;
    std::string bytes;
    /* Whether the daemon must close the connection on its own. */
    bool daemonCloses;
};

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random() & 0xff);
    return bytes;
}

/* A process that connects to the socket, sends the bytes and then reads until the daemon
 * closes (or, when it need not, closes itself). Exit 0: it went as expected. */
int runBadPeer(const std::string& socketPath, const BadPeer& peer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(2);
        }
        // Bounded: a daemon that never closes fails the case instead of hanging it.
        struct timeval timeout = {kWaitSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (send(fd, peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL) < 0 && !peer.daemonCloses) {
            _exit(3);
        }
        if (!peer.daemonCloses) _exit(0);
        char buffer[512];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) _exit(0);
            if (got < 0) _exit(4);
        }
    }
    int status = 0;
    if (pid < 0) return -1;
    const bool done = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DaemonTest, PeersSendingGarbageCostOnlyTheirConnection) {
    const BadPeer peers[] = {
            {"random bytes", randomBytes(4096, 1), true},
            {"all bits set: every length past its bound", std::string(4096, '\xff'), true},
            {"zeros", std::string(4096, '\0'), true},
            {"more random bytes, another seed", randomBytes(65536, 2), true},
            {"a few bytes of a message, then gone", randomBytes(5, 3), false},
            {"connected and gone at once", std::string(), false},
    };
    ASSERT_TRUE(world.startDaemon());
    Child good = world.startApp({"load", "recorder0"});
    ASSERT_TRUE(outputHas(good, "recorder0: event 200", 3)) << good.all();
    for (const BadPeer& peer : peers) {
        SCOPED_TRACE(peer.what);
        EXPECT_EQ(0, runBadPeer(world.socketPath(), peer)) << world.daemonLog();
        ASSERT_TRUE(running(world.daemon().pid())) << world.daemonLog();
        // The good app's events go on, and the daemon answers a new app.
        const size_t events = countOf(good.out(), "recorder0: event 200");
        EXPECT_TRUE(outputHas(good, "recorder0: event 200", events + 3)) << good.all();
        std::string out;
        EXPECT_EQ(0, world.runApp({"dump"}, &out));
        EXPECT_NE(std::string::npos, out.find("Client[recorder0]")) << out;
    }
    EXPECT_EQ(1u, world.opens());
}

TEST_F(DaemonTest, AnAppThatStopsReadingCostsOnlyItsConnection) {
    // Fast frames, and the stopped app's plug-in raising 8 events of 2000 bytes per frame:
    // its one-way budget in the daemon runs out within a fraction of a second.
    ASSERT_TRUE(world.startDaemon({"--fps", "1000", "--death-scope", "all"}));
    Child good = world.startApp({"load", "recorder0"});
    Child stalled = world.startApp({"load", "recorder1", "--set", "recorder1:events_per_frame=8",
                                    "--set", "recorder1:text_bytes=2000"});
    ASSERT_TRUE(outputHas(good, "recorder0: event 200", 3)) << good.all();
    ASSERT_TRUE(outputHas(stalled, "recorder1: event 200", 3)) << stalled.all();

    stalled.signal(SIGSTOP);
    const std::string backlog = "peer pid " + std::to_string(stalled.pid()) +
                                " uid 0 is not taking one-way calls";
    ASSERT_TRUE(waitFor([&] { return countOf(world.daemonLog(), backlog) > 0; }))
            << world.daemonLog();
    // Past that point the frames, and the good app's events, go on; the daemon answers.
    const size_t events = countOf(good.out(), "recorder0: event 200");
    EXPECT_TRUE(outputHas(good, "recorder0: event 200", events + 500)) << good.all();
    std::string out;
    EXPECT_EQ(0, world.runApp({"dump"}, &out));
    EXPECT_NE(std::string::npos, out.find("Client[recorder1]")) << out;
    // Said once, not once per event.
    EXPECT_EQ(1u, countOf(world.daemonLog(), backlog));

    stalled.signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, stalled.wait());
    // Its death unloads every plug-in, the good app's too, as the service does for any app.
    ASSERT_TRUE(world.settled()) << world.recorderLog();
    EXPECT_EQ(2u, world.closes());
    EXPECT_TRUE(running(world.daemon().pid())) << world.daemonLog();
    EXPECT_EQ(0, world.runApp({"type", "recorder2"}, &out));
}

// ---------------------------------------------------------------------------------------
// Hostile apps of an unprivileged uid: what they do costs them, not the others.

constexpr int kHostileUid = 65534;

/* Waits until none of the children runs, within one bound for all. */
bool allExited(std::vector<Child>& children) {
    return waitFor([&] {
        for (const Child& child : children) {
            if (running(child.pid())) return false;
        }
        return true;
    });
}

class UnreadDumps : public DaemonTest, public ::testing::WithParamInterface<unsigned> {};

/* More peers than the daemon has binder threads (16), each making dump calls that the
 * service refuses, with the refusal's text to write into a descriptor whose buffer is full
 * and that nobody reads: a pipe, a socket, or a terminal whose output the peer stops and
 * starts in short pulses (so that some of the writes begin when poll has found room and then
 * find none). The seed staggers the peers' starts. */
TEST_P(UnreadDumps, ReturnWithinTheirBoundWhileOthersAreServed) {
    constexpr int kPeers = 20;
    constexpr int kDumpsEach = 2;
    std::mt19937 random(GetParam());
    ASSERT_TRUE(world.startDaemon());
    for (const char* kind : {"pipe", "socket", "tty"}) {
        SCOPED_TRACE(std::string("full ") + kind);
        SpawnOptions hostile;
        hostile.uid = kHostileUid;
        std::vector<Child> peers;
        for (int i = 0; i < kPeers; ++i) {
            peers.push_back(world.startPeer({"dump-unread", kind, std::to_string(kDumpsEach)},
                                            hostile));
            usleep(useconds_t(random() % 20000));
        }
        for (const Child& peer : peers) {
            EXPECT_TRUE(outputHas(peer, "calling dump 0")) << peer.all();
        }
        // While the dumps wait for readers that never read, another app is served.
        std::string out, err;
        EXPECT_EQ(0, world.runApp({"--timeout", "30", "type", "recorder0"}, &out, &err))
                << out << err;
        EXPECT_TRUE(allExited(peers)) << world.daemonLog();
        for (Child& peer : peers) {
            const pid_t pid = peer.pid();
            EXPECT_EQ(0, peer.wait(1)) << peer.all();
            EXPECT_EQ(size_t(kDumpsEach), countOf(peer.out(), "dump returned after"))
                    << peer.all();
            // Told once for the peer, not once per dump (a terminal's pulses may let a whole
            // dump through, and then there is nothing to tell).
            const size_t told = countOf(world.daemonLog(), "dump for pid=" + std::to_string(pid) +
                                                                   ", uid=65534: its reader "
                                                                   "took nothing for 2000 ms");
            if (std::string(kind) == "tty") {
                EXPECT_GE(1u, told) << world.daemonLog();
            } else {
                EXPECT_EQ(1u, told) << world.daemonLog();
            }
        }
    }
    world.daemon().signal(SIGTERM);
    EXPECT_EQ(0, world.daemon().wait()) << world.daemonLog();
}

INSTANTIATE_TEST_SUITE_P(Seeds, UnreadDumps, ::testing::Values(1u, 2u));

TEST_F(DaemonTest, APeerRefusedAThousandTimesIsLoggedOnce) {
    ASSERT_TRUE(world.startDaemon());
    SpawnOptions hostile;
    hostile.uid = kHostileUid;
    Child peer = world.startPeer({"refused-loads", "1000"}, hostile);
    const pid_t pid = peer.pid();
    EXPECT_EQ(0, peer.wait()) << peer.all();
    EXPECT_NE(std::string::npos, peer.out().find("1000 loads refused")) << peer.all();
    EXPECT_EQ(1u, countOf(world.daemonLog(), "Permission Denial: can't use the camera pid=" +
                                                     std::to_string(pid) + ", uid=65534"))
            << world.daemonLog();
    // Another peer is another episode.
    Child second = world.startPeer({"refused-loads", "3"}, hostile);
    const pid_t secondPid = second.pid();
    EXPECT_EQ(0, second.wait()) << second.all();
    EXPECT_EQ(1u, countOf(world.daemonLog(), "Permission Denial: can't use the camera pid=" +
                                                     std::to_string(secondPid)));
}

TEST_F(DaemonTest, APluginThatFailsEveryFrameIsLoggedOnce) {
    ASSERT_TRUE(world.startDaemon());
    Child app = world.startApp({"load", "recorder0", "--set", "recorder0:frame_result=-5"});
    // Many failed frames (the events come after the result is set).
    ASSERT_TRUE(outputHas(app, "recorder0: event 200 \"frame 50\"")) << app.all();
    EXPECT_EQ(1u, countOf(world.daemonLog(), "a plug-in set result -5")) << world.daemonLog();
}

// ---------------------------------------------------------------------------------------
// A daemon that takes the connection and never answers: every command still ends.

struct StuckCommand {
    const char* what;
    std::vector<std::string> args;
    /* Sent once the command is under way; 0: none, the timeout ends it. */
    int signal;
    int status;
    /* On its stderr, or null; %s is the socket. */
    const char* says;
};

TEST_F(DaemonTest, CommandsEndWhenTheDaemonDoesNotAnswer) {
    ASSERT_TRUE(world.startDaemon());
    // A session that began while the daemon answered.
    SpawnOptions withInput;
    withInput.pipeStdin = true;
    Child session = world.startApp({"--timeout", "2", "load", "recorder0"}, withInput);
    ASSERT_TRUE(outputHas(session, "recorder0: loaded")) << session.all();

    world.daemon().signal(SIGSTOP);
    const StuckCommand commands[] = {
            {"a dump past its timeout", {"--timeout", "1", "dump"}, 0, 3,
             "imageeffect: the daemon at %s did not answer within 1 s"},
            {"a type past its timeout", {"--timeout", "0.5", "type", "recorder1"}, 0, 3,
             "imageeffect: the daemon at %s did not answer within 0.5 s"},
            {"SIGTERM to a stuck dump", {"--timeout", "600", "dump"}, SIGTERM, 128 + SIGTERM,
             nullptr},
            {"SIGINT to a stuck unload", {"--timeout", "600", "unload", "recorder0"}, SIGINT,
             128 + SIGINT, nullptr},
            {"SIGINT to a load session still starting", {"--timeout", "600", "load", "recorder2"},
             SIGINT, 128 + SIGINT, nullptr},
    };
    for (const StuckCommand& c : commands) {
        SCOPED_TRACE(c.what);
        Child app = world.startApp(c.args);
        if (c.signal != 0) {
            usleep(300000);
            app.signal(c.signal);
        }
        EXPECT_EQ(c.status, app.wait()) << app.all();
        if (c.says != nullptr) {
            char says[512];
            snprintf(says, sizeof(says), c.says, world.socketPath().c_str());
            EXPECT_NE(std::string::npos, app.err().find(says)) << app.all();
        }
    }
    // The session's call never returns; SIGTERM ends it within its timeout.
    ASSERT_TRUE(session.send("get recorder0\n"));
    usleep(300000);
    session.signal(SIGTERM);
    EXPECT_EQ(3, session.wait()) << session.all();
    EXPECT_NE(std::string::npos,
              session.err().find("leaving on Terminated took longer than 2 s"))
            << session.all();

    world.daemon().signal(SIGCONT);
    std::string out;
    EXPECT_EQ(0, world.runApp({"dump"}, &out)) << world.daemonLog();
}

TEST_F(DaemonTest, AStopThatCannotEndEndsTheDaemonWithinItsBound) {
    // In the daemon's own process (an isolated one would be killed at its deadline).
    ASSERT_TRUE(world.startDaemon({"--no-isolate"}));
    // The plug-in's frame never returns, so the camera's thread never sees the signal and
    // the orderly stop cannot unload it.
    Child app = world.startApp({"load", "recorder0", "--set", "recorder0:frame_sleep_ms=600000"});
    ASSERT_TRUE(waitFor([&] { return countOf(world.recorderLog(), "sleep recorder0") > 0; }))
            << app.all() << world.recorderLog();
    world.daemon().signal(SIGTERM);
    EXPECT_EQ(3, world.daemon().wait()) << world.daemonLog();
    EXPECT_NE(std::string::npos,
              world.daemonLog().find("imageeffectd: the stop on Terminated did not end within "
                                     "10 s: ending without it, exit status 3"))
            << world.daemonLog();
    // And which plug-in it could not unload, and why.
    EXPECT_NE(std::string::npos,
              world.daemonLog().find("imageeffectd: not unloaded: plug-in recorder0 is inside "
                                     "IEPlugIn_ProcessFrame (for at least "))
            << world.daemonLog();
    EXPECT_EQ(3, app.wait()) << app.all();
}

TEST_F(DaemonTest, AnIsolatedPluginStuckInAFrameIsLostAtItsDeadlineAndTheStopEnds) {
    ASSERT_TRUE(world.startDaemon());
    Child app = world.startApp({"load", "recorder0", "--set", "recorder0:frame_sleep_ms=600000"});
    ASSERT_TRUE(outputHas(app, "recorder0: event 1000 \"plug-in recorder0 lost: ProcessFrame "
                               "past its deadline of 1000 ms (worker killed)\""))
            << app.all() << world.daemonLog();
    EXPECT_EQ(1u, countOf(world.daemonLog(), "plug-in recorder0 lost: ProcessFrame past its "
                                             "deadline of 1000 ms (worker killed)"))
            << world.daemonLog();
    // The session says its plug-in is gone, and ends with the status that says so.
    EXPECT_EQ(6, app.wait()) << app.all();
    world.daemon().signal(SIGTERM);
    EXPECT_EQ(0, world.daemon().wait()) << world.daemonLog();
}

TEST_F(DaemonTest, OneAppsCrashingIsolatedPluginCostsTheOtherAppsNothing) {
    ASSERT_TRUE(world.startDaemon());
    SpawnOptions commands;
    commands.pipeStdin = true;
    Child first = world.startApp({"load", "recorder0"}, commands);
    // It stays after its loss (a session would leave at once, and its death could unload
    // the plug-in before the daemon's own unload records the loss in the dump's list).
    Child crashing = world.startApp({"load", "--stay", "recorder1"}, commands);
    Child last = world.startApp({"load", "recorder2"}, commands);
    ASSERT_TRUE(outputHas(first, "recorder0: event 200", 3)) << first.all();
    ASSERT_TRUE(outputHas(last, "recorder2: event 200", 3)) << last.all();
    ASSERT_TRUE(outputHas(crashing, "recorder1: event 200")) << crashing.all();
    const pid_t daemon = world.daemon().pid();

    ASSERT_TRUE(crashing.send("set recorder1 frame_crash=1\n"));
    ASSERT_TRUE(outputHas(crashing, "recorder1: event 1000 \"plug-in recorder1 lost: SIGSEGV "
                                    "in ProcessFrame\""))
            << crashing.all() << world.daemonLog();
    // The others go on getting frames, from the same daemon.
    const size_t firstSeen = countOf(first.out(), "recorder0: event 200");
    const size_t lastSeen = countOf(last.out(), "recorder2: event 200");
    EXPECT_TRUE(outputHas(first, "recorder0: event 200", firstSeen + 5)) << first.all();
    EXPECT_TRUE(outputHas(last, "recorder2: event 200", lastSeen + 5)) << last.all();
    EXPECT_TRUE(running(daemon));
    EXPECT_EQ(1u, countOf(world.daemonLog(), "plug-in recorder1 lost: SIGSEGV in ProcessFrame"))
            << world.daemonLog();
    std::string out;
    ASSERT_TRUE(waitFor([&] {
        out.clear();
        world.runApp({"dump", "--stats"}, &out);
        return out.find("Client[recorder1]") == std::string::npos;
    })) << out;
    EXPECT_NE(std::string::npos, out.find("Client[recorder0]")) << out;
    EXPECT_NE(std::string::npos, out.find("Client[recorder2]")) << out;
    EXPECT_NE(std::string::npos, out.find("lost: SIGSEGV in ProcessFrame")) << out;
    for (Child* app : {&first, &crashing, &last}) app->send("quit\n");
    EXPECT_EQ(0, first.wait()) << first.all();
    EXPECT_EQ(0, last.wait()) << last.all();
}

// ---------------------------------------------------------------------------------------
// Shared memory across processes: app to plug-in, and plug-in back to app.

TEST_F(DaemonTest, PostedMemoryArrivesWithTheSameBytes) {
    const size_t sizes[] = {1, 4095, 4096, 100001, 1 << 20};
    ASSERT_TRUE(world.startDaemon());
    SpawnOptions options;
    options.pipeStdin = true;
    Child app = world.startApp({"load", "recorder0", "--set", "recorder0:notify_every=0"},
                               options);
    ASSERT_TRUE(outputHas(app, "recorder0: parameters: notify_every=0")) << app.all();
    int what = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        ++what;
        const std::string bytes = randomBytes(size, unsigned(size));
        const std::string file = world.path("post-" + std::to_string(what) + ".bin");
        writeFile(file, bytes);
        const std::string hash = hex8(android::fnv1a(bytes.data(), bytes.size()));
        const std::string length = std::to_string(size) + " bytes (fnv1a " + hash + ")";
        ASSERT_TRUE(app.send("post recorder0 " + std::to_string(what) + " " + file +
                             " 11 -22\n"));
        // The way back: a copy the plug-in made in the daemon, sent as memory of its own.
        // It is a one-way call the plug-in makes before the post returns: the app's pool
        // thread may print it before the app's main thread prints the post, or after.
        ASSERT_TRUE(outputHas(app, "recorder0: data " + std::to_string(what) + ", " + length +
                                           ", ext1=11 ext2=-22"))
                << app.all();
        EXPECT_TRUE(outputHas(app, "recorder0: posted " + length)) << app.all();
        // What the module itself read from the app's memory.
        EXPECT_EQ(1u, countOf(world.recorderLog(), "post recorder0 " + std::to_string(what) +
                                                           " " + std::to_string(size) + " " +
                                                           hash + "\n"))
                << world.recorderLog();
    }
}

// ---------------------------------------------------------------------------------------
// Starting, stopping, and the errors a user sees.

TEST_F(DaemonTest, SigtermUnloadsThePluginsRemovesTheSocketAndExitsZero) {
    ASSERT_TRUE(world.startDaemon());
    Child app = world.startApp({"load", "recorder0", "recorder3"});
    ASSERT_TRUE(outputHas(app, "recorder3: event 200", 2)) << app.all();
    ASSERT_TRUE(exists(world.socketPath()));
    // It runs itself again to put the plug-in folders on the loader's path; it must keep its
    // name, or `pkill imageeffectd` finds nothing to stop.
    EXPECT_EQ("imageeffectd\n", readFile("/proc/" + std::to_string(world.daemon().pid()) +
                                          "/comm"));

    world.daemon().signal(SIGTERM);
    EXPECT_EQ(0, world.daemon().wait()) << world.daemonLog();
    EXPECT_EQ(2u, world.opens());
    EXPECT_EQ(2u, world.closes()) << world.recorderLog();
    EXPECT_FALSE(exists(world.socketPath()));
    EXPECT_NE(std::string::npos, world.daemonLog().find("stopping on ")) << world.daemonLog();
    // The app's session sees the daemon go and ends with the status that says so.
    EXPECT_EQ(3, app.wait()) << app.all();
    EXPECT_NE(std::string::npos, app.err().find("the daemon at " + world.socketPath() +
                                                " went away"))
            << app.all();
}

struct CwdCase {
    const char* what;
    std::vector<std::string> environment;
};

TEST_F(DaemonTest, APluginInTheDaemonsCurrentFolderIsNotLoaded) {
    const CwdCase cases[] = {
            {"the programs' and libraries' run paths", {}},
            {"an inherited LD_LIBRARY_PATH with empty and relative entries",
             {"LD_LIBRARY_PATH=:plugins::"}},
    };
    // A module anyone could leave in a folder the daemon is started from.
    const std::string folder = world.path("cwd");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, mkdir((folder + "/plugins").c_str(), 0755));
    const std::string module = readFile(std::string(IMAGEEFFECT_RECORDER_PLUGIN_DIR) +
                                        "/libplugin_recorder0.so");
    ASSERT_FALSE(module.empty());
    writeFile(folder + "/libplugin_cwdonly.so", module);
    writeFile(folder + "/plugins/libplugin_cwdonly.so", module);
    for (const CwdCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(world.startDaemon({}, folder, c.environment));
        std::string out, err;
        EXPECT_EQ(5, world.runApp({"type", "cwdonly"}, &out, &err)) << out << err;
        EXPECT_EQ(0u, world.opens()) << world.recorderLog();
        // The folders it names still are searched.
        EXPECT_EQ(0, world.runApp({"type", "recorder1"}, &out, &err)) << out << err;
        world.daemon().signal(SIGTERM);
        EXPECT_EQ(0, world.daemon().wait()) << world.daemonLog();
        unlink(world.path("recorder.log").c_str());
    }
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameSocketIsRefused) {
    ASSERT_TRUE(world.startDaemon());
    Child second;
    ASSERT_TRUE(second.start({IMAGEEFFECT_DAEMON_PROGRAM, "--socket", world.socketPath(),
                              "--permissions", world.path("permissions")},
                             world.path("second.out"), world.path("second.err"), {}));
    EXPECT_EQ(1, second.wait()) << second.all();
    EXPECT_NE(std::string::npos, second.err().find("already serves at " + world.socketPath()))
            << second.all();
    // The first one serves on.
    std::string out;
    EXPECT_EQ(0, world.runApp({"dump"}, &out));
}

struct AppError {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
};

TEST_F(DaemonTest, AppErrorsAreToldWithTheirStatus) {
    const AppError errors[] = {
            {"a plug-in that is not there", {"type", "nosuch"}, 5,
             "could not load plug-in 'nosuch' (libplugin_nosuch.so)"},
            {"an unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
            {"get without a name", {"get"}, 2, "usage: get NAME"},
            {"set without key=value", {"set", "recorder0", "radius"}, 2,
             "'radius' is not key=value"},
            {"load without a name", {"load"}, 2, "load needs at least one plug-in name"},
            {"post outside a load session", {"post", "recorder0", "1", "/dev/null"}, 2,
             "unknown command 'post'"},
            {"a timeout of zero", {"--timeout", "0", "dump"}, 2,
             "--timeout wants seconds above 0, not '0'"},
            {"a timeout that is no number", {"--timeout", "soon", "dump"}, 2,
             "--timeout wants seconds above 0, not 'soon'"},
            {"a uid that is no number", {"--trust-uid", "alice", "dump"}, 2,
             "--trust-uid wants a uid, not 'alice'"},
            {"a negative uid", {"--trust-uid", "-1", "dump"}, 2,
             "--trust-uid wants a uid, not '-1'"},
    };
    ASSERT_TRUE(world.startDaemon());
    for (const AppError& e : errors) {
        SCOPED_TRACE(e.what);
        std::string out, err;
        EXPECT_EQ(e.status, world.runApp(e.args, &out, &err)) << out << err;
        EXPECT_NE(std::string::npos, err.find(e.says)) << err;
    }
    ASSERT_TRUE(world.settled());
}

struct DaemonError {
    std::vector<std::string> args;
    int status;
    const char* says;
};

TEST_F(DaemonTest, DaemonCommandLineErrorsStopItBeforeItServes) {
    const DaemonError errors[] = {
            {{"--fps", "0"}, 2, "--fps wants a whole number from 1 to 1000, not '0'"},
            {{"--fps", "12x"}, 2, "--fps wants a whole number"},
            {{"--size", "1x1"}, 2, "--size wants WIDTHxHEIGHT"},
            {{"--size", "640"}, 2, "--size wants WIDTHxHEIGHT"},
            {{"--quality", "101"}, 2, "--quality wants 1 to 100"},
            {{"--bogus"}, 2, "unknown option --bogus"},
            {{"--socket"}, 2, "--socket needs a value"},
            {{"blur"}, 2, "plug-ins are loaded by apps"},
            {{"--plugin-dir", "/nonexistent-plugins"}, 2, "/nonexistent-plugins"},
            {{"-i", "/nonexistent.png"}, 1, "/nonexistent.png"},
    };
    for (const DaemonError& e : errors) {
        SCOPED_TRACE(e.args[0] + (e.args.size() > 1 ? " " + e.args[1] : ""));
        std::vector<std::string> argv = {IMAGEEFFECT_DAEMON_PROGRAM, "--socket",
                                         world.socketPath()};
        // The option under test comes last, so that a --socket without a value is one.
        argv.insert(argv.end(), e.args.begin(), e.args.end());
        Child daemon;
        ASSERT_TRUE(daemon.start(argv, world.path("bad.out"), world.path("bad.err"), {}));
        EXPECT_EQ(e.status, daemon.wait()) << daemon.all();
        EXPECT_NE(std::string::npos, daemon.err().find(e.says)) << daemon.all();
        EXPECT_FALSE(exists(world.socketPath()));
    }
}

TEST_F(DaemonTest, AppWithoutADaemonNamesTheSocket) {
    std::string out, err;
    EXPECT_EQ(3, world.runApp({"dump"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos, err.find("no daemon listens at " + world.socketPath())) << err;
}

struct TrustCase {
    const char* what;
    std::vector<std::string> options;
    int status;
    const char* says;
};

TEST_F(DaemonTest, AnAppUsesOnlyADaemonItTrusts) {
    // A daemon of uid 10061, in a folder of its own, and an app of uid 65534.
    constexpr int kOtherUid = 10061;
    const std::string folder = world.path("other");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chown(folder.c_str(), kOtherUid, kOtherUid));
    const std::string socket = folder + "/servicemanager";
    SpawnOptions asOther;
    asOther.uid = kOtherUid;
    Child daemon;
    ASSERT_TRUE(daemon.start({IMAGEEFFECT_DAEMON_PROGRAM, "--socket", socket, "--permissions",
                              world.path("no-permissions"), "--output", folder + "/stills",
                              "--size", "64x48", "--fps", "10"},
                             world.path("other.out"), world.path("other.err"), asOther));
    ASSERT_TRUE(waitFor([&] { return countOf(daemon.err(), "serving 'imageeffect' at") > 0; }))
            << daemon.all();

    const TrustCase cases[] = {
            {"another user's daemon", {}, 3, "10061"},
            {"trusted with --trust-uid", {"--trust-uid", "10061"}, 4,
             "Permission Denial: can't dump ImageEffectService"},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--socket", socket};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("dump");
        SpawnOptions app;
        app.uid = kHostileUid;
        std::string out, err;
        EXPECT_EQ(c.status, world.runApp(args, &out, &err, app)) << out << err;
        EXPECT_NE(std::string::npos, (out + err).find(c.says)) << out << err;
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(0, daemon.wait()) << daemon.all();
}

TEST_F(DaemonTest, EitherProgramsHelpSaysHowToUseIt) {
    struct Help {
        const char* program;
        std::vector<const char*> mentions;
    };
    const Help helps[] = {
            {IMAGEEFFECT_DAEMON_PROGRAM, {"--socket PATH", "--permissions FILE", "--fps N"}},
            {IMAGEEFFECT_CLI_PROGRAM,
             {"load NAME...", "dump [ARG]...", "--socket PATH", "--timeout SECONDS",
              "--trust-uid UID"}},
    };
    for (const Help& help : helps) {
        SCOPED_TRACE(help.program);
        Child child;
        ASSERT_TRUE(child.start({help.program, "--help"}, world.path("help.out"),
                                world.path("help.err"), {}));
        EXPECT_EQ(0, child.wait());
        for (const char* mention : help.mentions) {
            EXPECT_NE(std::string::npos, child.out().find(mention)) << child.out();
        }
    }
}

}  // namespace
