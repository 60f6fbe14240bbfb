/*
 * Serving the service manager against a hostile local user: who may register a service,
 * the version handshake, the caps per user on connections and handshakes, running out of
 * descriptors, what a client trusts before it talks, the permission file's strict modes, and
 * serve/connect calls racing. The hostile user is a binder_peer child that drops to uid
 * 65534; daemons of other users are binder_peer children too.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/HostSocketTransport.h>
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "EpisodeLog.h"
#include "PeerProcess.h"
#include "PeerProtocol.h"
#include "RawSocket.h"
#include "SocketHandshake.h"
#include "SocketTransport.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace android {
namespace test {
namespace {

// Puts a service manager on a Unix socket under the hands of three kinds of client: binder_peer
// children run through Peer, bare sockets held by RawClient, and the transport's own calls made in
// this process. The ServingTest fixture serves from this process between SetUp and TearDown; the
// plain TESTs serve, connect or start a daemon child themselves. The transport is state of the
// whole process, so each use has to end in shutdown before the next one begins. Checks pair what a
// client was told, as a status or printed line, with the stderr lines counted in a StderrCapture.
// Folders and children are given to other uids, so the tests count on running as root.
constexpr uid_t kNobody = 65534;
// The same uid as kNobody, as text for the children's arguments; the two have to change together.
constexpr char kNobodyText[] = "65534";
constexpr char kAddService[] = "imageeffect.permission.ADD_SERVICE";

/* A fresh folder under /tmp (0755, so that other users reach what is in it), removed with
 * everything in it. */
class Scratch {
public:
    Scratch() {
        // An array and not a literal, because mkdtemp writes the name it chose over the X's. It
        // makes the folder 0700, which would keep uid 65534 out, hence the chmod.
        char folder[] = "/tmp/imageeffect-serving-test.XXXXXX";
        if (mkdtemp(folder) != nullptr) mPath = folder;
        chmod(mPath.c_str(), 0755);
    }
    ~Scratch() {
        // FTW_DEPTH hands over what a folder holds before the folder itself, so remove() finds
        // each folder empty. FTW_PHYS does not follow symbolic links: a link a test made is
        // removed itself, and its target is not visited through it. A failed remove ends the walk,
        // since its nonzero result is the callback's.
        nftw(mPath.c_str(),
             [](const char* name, const struct stat*, int, FTW*) { return remove(name); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return mPath; }
    /* A folder in it, of `uid` with `mode`. */
    std::string folder(const std::string& name, uid_t uid, mode_t mode) const {
        const std::string path = mPath + "/" + name;
        // Made private first, then given its owner, then its mode. The mode goes through chmod
        // because the umask would cut the one passed to mkdir: a wanted 01777 could come out as
        // 0755.
        mkdir(path.c_str(), 0700);
        chown(path.c_str(), uid, uid);
        chmod(path.c_str(), mode);
        return path;
    }

private:
    std::string mPath;
};

void writeFile(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text can be read once the function returns. A new file's mode is left to the umask; tests
    // that depend on the mode set it afterwards.
    std::ofstream(path, std::ios::trunc) << text;
}

/* The threads of this process. */
size_t taskCount() {
    size_t count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    while (tasks != nullptr && readdir(tasks.get()) != nullptr) ++count;
    return count - 2;  // . and ..
}

/* The processor time a process has used so far, in seconds. */
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so fields are counted from the last ')'. In "12 (a b) S 1" the text after ") "
    // starts at S, which is field 3. Gives -1 when there is no such text, as for a process that is
    // gone.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both counters are in clock ticks: at 100 ticks a second, a utime of 30 and a stime of 20
    // make 0.5.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* A raw connection to a socket, without the transport's client. */
class RawClient {
public:
    explicit RawClient(const std::string& path) : mFd(connectUnix(path)) {}
    ~RawClient() {
        if (mFd >= 0) close(mFd);
    }
    bool connected() const { return mFd >= 0; }
    bool send(const std::vector<uint8_t>& bytes) {
        return sendAll(mFd, bytes.data(), bytes.size());
    }
    /* The daemon's HELLO (within kPatience); false when none came. */
    bool receiveHello(wire::Hello* hello) {
        HelloReader reader;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        HelloReader::Progress progress;
        // The loop goes on only while the HELLO is incomplete. A poll that times out after 100 ms
        // just leads to another try, so the deadline is looked at about ten times a second on a
        // silent socket; a poll error or the deadline gives false. When the reader stops for a
        // reason other than DONE, the hello is still copied out but the answer is false.
        while ((progress = reader.readAvailable(mFd)) == HelloReader::Progress::MORE) {
            pollfd in{mFd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&in, 1, 100) < 0) {
                return false;
            }
        }
        *hello = reader.hello();
        return progress == HelloReader::Progress::DONE;
    }
    /* Whether the other side closed the connection (within kPatience). */
    bool closedByPeer() { return test::closedByPeer(mFd, kPatience); }

private:
    const int mFd;
};

/* This test process serves at a scratch folder; its permission file grants uid 10062 the
 * right to add services. */
class ServingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Raw clients of this process share its pid: episodes of earlier tests are not ours.
        EpisodeLog::instance().clear();
        mPath = mScratch.path() + "/servicemanager";
        mPermissions = mScratch.path() + "/permissions";
        // Has to be written before serveServiceManager, which checks the file as it starts. A line
        // is a uid, a space and the permission's name.
        writeFile(mPermissions, std::string("10062 ") + kAddService + "\n");
        // A fatal failure here makes gtest skip the test's body, so no test runs against a daemon
        // that is not there; TearDown is called all the same.
        ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, mPermissions), NO_ERROR);
    }
    void TearDown() override { HostSocketTransport::shutdown(); }

    /* What a binder_peer `connect-why` printed, and its exit status. */
    struct Outcome {
        // One of the PeerExit values, 0 when the child was served, or -1 when it was killed.
        int exit;
        std::string text;
    };
    static Outcome connectWhy(const std::string& path, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"connect-why"};
        all.insert(all.end(), args.begin(), args.end());
        Peer peer(path, all);
        // Read to its end before waiting: a child with more to say than the pipe holds would block
        // in its write and could not exit. Each of the two steps has its own kPatience.
        std::string text = peer.output();
        return {peer.wait(), text};
    }

    // Destroyed after TearDown has run, so the folder with the socket and the permission file
    // outlives the daemon that uses them.
    Scratch mScratch;
    std::string mPath;
    std::string mPermissions;
};

bool registered(const char* name) {
    // Goes by the list of names and does not look the service up, so the answer is about the name
    // alone, whatever state the binder behind it is in.
    const Vector<String16> names = defaultServiceManager()->listServices();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == String16(name)) return true;
    }
    return false;
}

TEST_F(ServingTest, OnlyTheServingProcessAndGrantedUidsAddServicesAndDeadOwnersNamesGo) {
    const sp<IBinder> hub = new BBinder();
    ASSERT_EQ(defaultServiceManager()->addService(String16("test.hub"), hub), NO_ERROR);
    struct Case {
        const char* name;
        // "-" leaves the child root, as this test is; otherwise the child takes on this uid.
        const char* uid;
        const char* service;
        status_t expected;
    };
    // The order matters, as all rows share one daemon. The refused rows come first because each
    // checks that test.hub is still this process's hub. The last row replaces it, and the death of
    // that child then removes the name, which is why the hub is added once more after the loop.
    const std::vector<Case> cases = {
            {"another user replaces the service", kNobodyText, "test.hub", PERMISSION_DENIED},
            {"another user adds a name", kNobodyText, "test.new", PERMISSION_DENIED},
            {"root in another process (no blanket grant)", "-", "test.hub", PERMISSION_DENIED},
            {"a uid granted the permission", "10062", "test.guest", NO_ERROR},
            {"a granted uid replaces the service", "10062", "test.hub", NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture;
        // The child is told the status to expect and compares it itself, so exit status 0 in the
        // refused rows means that addService answered PERMISSION_DENIED. In the granted rows it
        // prints "added" and stays alive, holding its service, until it is killed below.
        Peer peer(mPath, {"add-service", c.uid, c.service, std::to_string(c.expected)});
        if (c.expected != NO_ERROR) {
            EXPECT_EQ(peer.wait(), 0);
            const std::string log = capture.stop();
            EXPECT_EQ(countOf(log, "may not add or replace"), 1u) << log;
            // The log names the uid the daemon saw, which for a child that stayed root is 0.
            const std::string uid = c.uid[0] == '-' ? "0" : c.uid;
            EXPECT_EQ(countOf(log, "pid " + std::to_string(peer.pid()) + " uid " + uid), 1u)
                    << log;
            // Inside the serving process the lookup gives back the very object that was added, so
            // comparing pointers shows that the refused call left the entry alone.
            EXPECT_EQ(defaultServiceManager()->checkService(String16("test.hub")), hub);
            EXPECT_FALSE(registered("test.new"));
            continue;
        }
        ASSERT_TRUE(peer.waitForLine("added"));
        const sp<IBinder> theirs = defaultServiceManager()->checkService(String16(c.service));
        ASSERT_NE(theirs, nullptr);
        // A local BBinder has no remoteBinder. A non-null one shows that the name now leads to the
        // child's object, also in the row where test.hub was this process's own.
        EXPECT_NE(theirs->remoteBinder(), nullptr);
        // Its owner dies: the name goes with it, not left behind as a dead proxy.
        peer.signal(SIGKILL);
        // A child ended by a signal has no exit status, for which Peer::wait gives -1.
        EXPECT_EQ(peer.wait(), -1);
        // Polled, because the daemon learns of the death through the closed connection, which may
        // be after waitpid has already reported it here.
        EXPECT_TRUE(eventually([&] { return !registered(c.service); }));
        EXPECT_EQ(defaultServiceManager()->checkService(String16(c.service)), nullptr);
        EXPECT_EQ(countOf(capture.stop(), "is gone with its process"), 1u);
    }
    // The serving process itself puts its service back.
    EXPECT_EQ(defaultServiceManager()->addService(String16("test.hub"), hub), NO_ERROR);
    EXPECT_EQ(defaultServiceManager()->checkService(String16("test.hub")), hub);
}

TEST_F(ServingTest, AskingForAnAbsentServiceOverAndOverLogsOneLine) {
    StderrCapture capture;
    // One child makes 300 lookups of the same name. The log is counted after it has ended, when it
    // can ask no more.
    Peer peer(mPath, {"ask-absent", kNobodyText, "300"});
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(countOf(capture.stop(), "service 'test.absent' is not registered"), 1u);
}

TEST_F(ServingTest, HandshakeOfAnotherVersionOrNoneEndsTheConnectionWithOneLine) {
    struct Case {
        const char* name;
        std::vector<uint8_t> first;  // the client's first bytes
        const char* line;            // what the daemon logs about it
    };
    // What a version 1 client sends first: a call's header straight away, with no HELLO before it.
    // The daemon can still name the version, because it reads it from the header.
    wire::Header olderCall;
    olderCall.version = 1;
    olderCall.command = wire::TRANSACT;
    std::vector<uint8_t> olderFrame(wire::kHeaderSize);
    wire::encodeHeader(olderCall, olderFrame.data());
    const std::vector<Case> cases = {
            {"a newer version", wire::encodeHello(wire::HELLO_ACCEPTED, "", 3),
             "speaks wire version 3 (this process speaks 2)"},
            {"version 1, which has no handshake", olderFrame,
             "speaks wire version 1 (this process speaks 2)"},
            {"garbage", std::vector<uint8_t>(64, 0xee), "bad magic in its handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row as well: the three clients share this process's pid, and a line
        // held back as part of an earlier episode would leave the count at 0.
        EpisodeLog::instance().clear();
        StderrCapture capture;
        RawClient client(mPath);
        ASSERT_TRUE(client.connected());
        wire::Hello theirs;
        ASSERT_TRUE(client.receiveHello(&theirs));  // the daemon states its version first
        EXPECT_EQ(theirs.version, wire::kVersion);
        EXPECT_EQ(theirs.code, static_cast<uint32_t>(wire::HELLO_ACCEPTED));
        ASSERT_TRUE(client.send(c.first));
        EXPECT_TRUE(client.closedByPeer());
        // Polled, as the client can see the connection close before the daemon's thread has
        // written its line. text() reads the capture while it goes on.
        EXPECT_TRUE(eventually([&] { return countOf(capture.text(), c.line) == 1; }))
                << capture.text();
        EXPECT_EQ(SocketTransport::connectionCount(), 0u);  // no connection was made of it
    }
    // Everyone else is served meanwhile.
    EXPECT_EQ(connectWhy(mPath, {"-"}).exit, 0);
}

/* A daemon of this test's own making at `path`: it takes one connection, reads the client's
 * HELLO and answers with `answer` (nothing when empty); then it closes the connection at
 * once (`closes`) or holds it until the client goes. */
class FakeDaemon {
public:
    FakeDaemon(const std::string& path, std::vector<uint8_t> answer, bool closes) {
        mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // The socket file of the row before is still at this path, and bind fails on a name that
        // exists.
        unlink(path.c_str());
        bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // Listening starts before the thread does, so a client may connect as soon as the
        // constructor returns; it waits in the queue until accept4 takes it.
        listen(mListen, 4);
        mThread = std::thread([this, answer = std::move(answer), closes] {
            const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            uint8_t hello[wire::kHeaderSize];
            // The client's HELLO is taken off the socket before anything else. Closing with it
            // unread could give the client a reset where the test wants a plain end of stream.
            recv(fd, hello, sizeof(hello), MSG_WAITALL);
            if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            char byte;
            while (!closes && recv(fd, &byte, 1, 0) > 0) {
            }
            close(fd);
        });
    }
    // Shutting the listener down wakes an accept4 that no client ever reached, so join returns.
    // With a client connected and `closes` false, join waits until that client has closed its end.
    // The descriptor is closed last, when the thread can no longer be using its number.
    ~FakeDaemon() {
        ::shutdown(mListen, SHUT_RDWR);
        mThread.join();
        close(mListen);
    }

private:
    int mListen = -1;
    std::thread mThread;
};

TEST(ServingClientTest, ClientNamesBothVersionsOrTheDaemonsReasonWhenTheHandshakeFails) {
    Scratch scratch;
    const std::string path = scratch.path() + "/servicemanager";
    // A version 1 REPLY header in the place of a HELLO. The client is expected to name version 1,
    // so it has to judge the version and not stop at the unexpected command.
    wire::Header olderReply;
    olderReply.version = 1;
    olderReply.command = wire::REPLY;
    std::vector<uint8_t> olderFrame(wire::kHeaderSize);
    wire::encodeHeader(olderReply, olderFrame.data());
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        bool closes;  // the daemon closes right after its answer
        status_t status;
        std::string why;
    };
    // The silent daemon, with an empty answer and the connection held open, makes its row last the
    // client's full 10 s.
    const std::vector<Case> cases = {
            {"a newer daemon", wire::encodeHello(wire::HELLO_ACCEPTED, "", 3), false, BAD_VALUE,
             "imageeffect speaks wire version 2, the daemon at " + path + " speaks 3"},
            {"an older daemon's frame", olderFrame, false, BAD_VALUE,
             "imageeffect speaks wire version 2, the daemon at " + path + " speaks 1"},
            {"an older daemon closes without a handshake", {}, true, DEAD_OBJECT,
             "the daemon at " + path + " closed the connection without a handshake"},
            {"turned away",
             wire::encodeHello(wire::HELLO_USER_LIMIT, "uid 0 has 64 connections open"), false,
             FAILED_TRANSACTION,
             "the daemon at " + path + " turned this process away: uid 0 has 64 connections open"},
            {"not our protocol", std::vector<uint8_t>(wire::kHeaderSize, 0x41), false, BAD_VALUE,
             "does not speak imageeffect's handshake (bad magic)"},
            {"a daemon that never answers", {}, false, TIMED_OUT,
             "the daemon at " + path + " did not answer the handshake within 10 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        status_t status;
        {
            FakeDaemon daemon(path, c.answer, c.closes);
            status = HostSocketTransport::connectToServiceManager(path, &whyNot);
            HostSocketTransport::shutdown();  // had it connected, the daemon would wait
        }
        EXPECT_EQ(status, c.status);
        // The reason is looked for inside the message, so the client may say more around it.
        EXPECT_NE(whyNot.find(c.why), std::string::npos) << whyNot;
    }
}

TEST_F(ServingTest, IdleConnectionsOfOneUserLockNobodyOutAndCostNoThreads) {
    const size_t threadsBefore = taskCount();
    StderrCapture capture;
    // Opens 520 connections as uid 65534. The last argument tells whether they complete their
    // handshake: not here, where the cap of 16 opening ones applies, but in the next test, where
    // the cap of 64 open ones does.
    Peer flood(mPath, {"idle-flood", kNobodyText, "520", "0"});
    std::string line;
    ASSERT_TRUE(flood.nextLine(&line));
    // 16 + 504 = 520: each connection was either taken or told why not, none left hanging.
    EXPECT_EQ(line, "accepted 16 refused 504");
    ASSERT_TRUE(flood.nextLine(&line));
    EXPECT_EQ(line, "reason uid 65534 has 16 connections opening at once, the most one user may");
    // Handshakes under way cost a descriptor each, no thread.
    EXPECT_LE(taskCount(), threadsBefore + 1);

    // The owner's (root's) client is served; one more of that user hears the true reason.
    const Outcome own = connectWhy(mPath, {"-"});
    EXPECT_EQ(own.exit, 0) << own.text;
    EXPECT_EQ(countOf(own.text, "served"), 1u);
    // Relies on the 16 handshakes still being open. The daemon closes them after 5 s, so slow
    // steps added before this one would find the places free again and the child would be served.
    const Outcome theirs = connectWhy(mPath, {kNobodyText});
    EXPECT_EQ(theirs.exit, PEER_NO_CONNECTION);
    EXPECT_EQ(countOf(theirs.text, "turned this process away: uid 65534 has 16 connections "
                                   "opening at once"),
              1u)
            << theirs.text;

    // Handshakes not done within their bound are closed.
    ASSERT_TRUE(flood.nextLine(&line));
    EXPECT_EQ(line, "closed 16");
    const std::string log = capture.stop();
    // 504 refusals make one line. The count goes by the flood's pid because the connect-why child,
    // another process of the same uid, was turned away as well.
    EXPECT_EQ(countOf(log, "turning pid " + std::to_string(flood.pid()) + " uid 65534 away"), 1u)
            << log;
    EXPECT_EQ(countOf(log, "did not complete its handshake within 5 s"), 1u) << log;
}

TEST_F(ServingTest, ConnectionsOfOneUserAreCappedAndTheirThreadsWithThem) {
    const size_t threadsBefore = taskCount();
    StderrCapture capture;
    Peer flood(mPath, {"idle-flood", kNobodyText, "520", "1"});
    std::string line;
    ASSERT_TRUE(flood.nextLine(&line));
    EXPECT_EQ(line, "accepted 64 refused 456");
    ASSERT_TRUE(flood.nextLine(&line));
    EXPECT_EQ(line, "reason uid 65534 has 64 connections open, the most one user may");
    // Polled, since a client may know it was accepted before the daemon has counted the
    // connection.
    EXPECT_TRUE(eventually([] { return SocketTransport::connectionCount() == 64; }));
    // Two threads per connection (reader and writer): bounded by the cap, not by the flood.
    EXPECT_LE(taskCount(), threadsBefore + 2 * 64 + 1);

    const Outcome own = connectWhy(mPath, {"-"});
    EXPECT_EQ(own.exit, 0) << own.text;
    const Outcome theirs = connectWhy(mPath, {kNobodyText});
    EXPECT_EQ(theirs.exit, PEER_NO_CONNECTION);
    EXPECT_EQ(countOf(theirs.text, "turned this process away: uid 65534 has 64 connections open"),
              1u)
            << theirs.text;
    flood.signal(SIGKILL);
    EXPECT_EQ(flood.wait(), -1);
    // The kernel closes the killed child's sockets together. A count of 0 shows that all 64 places
    // came back, and that the root client's connection went with its process.
    EXPECT_TRUE(eventually([] { return SocketTransport::connectionCount() == 0; }));
    EXPECT_EQ(countOf(capture.stop(), "turning pid " + std::to_string(flood.pid())), 1u);
}

TEST(ServingDescriptorsTest, OutOfDescriptorsTheAcceptorBacksOffWithOneLineAndServesAgain) {
    Scratch scratch;
    const std::string path = scratch.path() + "/servicemanager";
    // The daemon's log comes here: its stderr is this capture.
    StderrCapture capture;
    // Has to be started after the capture, as a child inherits the stderr in place at its fork. It
    // prints "full" once it has no descriptors left and gives some up again on SIGUSR1.
    Peer daemon(path, {"serve-full"});
    ASSERT_TRUE(daemon.waitForLine("full"));
    // Taken once the daemon is full, so that neither its start nor the using up of descriptors
    // counts as time spent in the acceptor.
    const double cpuBefore = cpuSeconds(daemon.pid());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("newcomer " + std::to_string(i));
        RawClient client(path);
        // Says only that somebody listens: the kernel completes a Unix connect into the listener's
        // queue before it is accepted. The HELLO below is what shows the daemon at work.
        ASSERT_TRUE(client.connected());
        wire::Hello hello;
        ASSERT_TRUE(client.receiveHello(&hello));
        EXPECT_EQ(hello.code, static_cast<uint32_t>(wire::HELLO_OUT_OF_DESCRIPTORS));
        EXPECT_EQ(hello.text, "the daemon is out of file descriptors; try again later");
        EXPECT_TRUE(client.closedByPeer());
    }
    // One more, and a second to see: an acceptor that leaves a newcomer at the listener
    // wakes for it again at once, burning a core and logging a line each turn.
    RawClient waiting(path);
    usleep(1000 * 1000);
    const double cpu = cpuSeconds(daemon.pid()) - cpuBefore;
    // An acceptor spinning through the whole second would use close to 1 s of processor time. Half
    // of that leaves room for the five newcomers before it.
    EXPECT_LT(cpu, 0.5) << "the acceptor spun";
    // Still one line, with six newcomers having come by now.
    EXPECT_EQ(countOf(capture.text(), "cannot accept a connection"), 1u) << capture.text();

    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.waitForLine("freed"));
    // Served by the same daemon process, so the acceptor has to recover by itself once descriptors
    // are free.
    Peer client(path, {"connect-why", "-"});
    const std::string text = client.output();
    EXPECT_EQ(client.wait(), 0) << text;
    EXPECT_EQ(countOf(text, "served"), 1u) << text;
    capture.stop();
}

TEST(ServingClientTest, ClientTalksOnlyToDaemonsOfItsOwnUserRootOrAUidItNames) {
    Scratch scratch;
    struct Case {
        const char* name;
        uid_t folderUid;
        mode_t folderMode;
        const char* daemonUid;  // "-": root, as this test; nullptr: no daemon
        // Runs when the daemon is up and before the client looks. Some states cannot be set up
        // earlier: uid 65534 could not create its socket in a 0755 folder of root's, so that
        // folder changes owner once the socket is in it.
        std::function<void(const std::string& folder)> afterServing;
        std::vector<std::string> client;  // connect-why's arguments
        bool symlinked;                   // the client names the folder through a link
        const char* expected;             // in the client's output
    };
    const auto none = [](const std::string&) {};
    // In the row that hands the folder back to root the folder itself passes, so the refusal has
    // to come from the uid the daemon runs as. The sticky bit keeps others from removing or
    // renaming a socket but not from making their own, so in such a folder the socket's owner
    // decides: root's is served, uid 65534's is not.
    const std::vector<Case> cases = {
            {"root's daemon, root's folder", 0, 0755, "-", none, {"-"}, false, "served"},
            {"another user reaches root's daemon", 0, 0755, "-", none, {kNobodyText}, false,
             "served"},
            {"a folder of another user", kNobody, 0755, kNobodyText, none, {"-"}, false,
             "belongs to uid 65534 (nobody), not to you, root or a uid you trust"},
            {"a folder of a uid the client trusts", kNobody, 0755, kNobodyText, none,
             {"-", kNobodyText}, false, "served"},
            {"another user's daemon in a folder of root's", kNobody, 0755, kNobodyText,
             [](const std::string& folder) { chown(folder.c_str(), 0, 0); }, {"-"}, false,
             "runs as uid 65534 (nobody), not as you, root or a uid you trust"},
            {"a folder others may write in", 0, 0755, "-",
             [](const std::string& folder) { chmod(folder.c_str(), 0777); }, {"-"}, false,
             "may be written by others (mode 0777)"},
            {"root's socket in a sticky folder of root's", 0, 01777, "-", none, {"-"}, false,
             "served"},
            {"another user's socket in a sticky folder of root's", 0, 01777, kNobodyText, none,
             {"-"}, false, "is a socket of uid 65534 (nobody) in a folder anyone may write in"},
            {"the folder through a symbolic link", 0, 0755, "-", none, {"-"}, true,
             "a symbolic link is refused"},
            {"nothing listens", 0, 0755, nullptr, none, {"-"}, false, "no daemon listens at"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder =
                scratch.folder("case" + std::to_string(index++), c.folderUid, c.folderMode);
        // Lives for one row: its destructor kills the daemon at the end of the turn. Left empty in
        // the row where nothing listens.
        std::unique_ptr<Peer> daemon;
        if (c.daemonUid != nullptr) {
            daemon = std::make_unique<Peer>(folder + "/servicemanager",
                                            std::vector<std::string>{"serve-stay", c.daemonUid});
            ASSERT_TRUE(daemon->waitForLine("serving"));
        }
        c.afterServing(folder);
        std::string named = folder;
        if (c.symlinked) {
            // The link stands beside the folder, as case8-link next to case8, so the folder and
            // its daemon are good and only the way to them differs.
            named = folder + "-link";
            ASSERT_EQ(symlink(folder.c_str(), named.c_str()), 0);
        }
        std::vector<std::string> args = {"connect-why"};
        args.insert(args.end(), c.client.begin(), c.client.end());
        Peer client(named + "/servicemanager", args);
        const std::string text = client.output();
        // The expected text also picks the exit status: "served" goes with 0, a reason for refusal
        // with PEER_NO_CONNECTION.
        const bool served = std::string(c.expected) == "served";
        EXPECT_EQ(client.wait(), served ? 0 : PEER_NO_CONNECTION) << text;
        EXPECT_EQ(countOf(text, c.expected), 1u) << text;
    }
}

TEST(ServingClientTest, PerUserDefaultFolderIsPrivateAndRefusedWhenAnotherUserMadeIt) {
    Scratch scratch;
    const std::string runtime = scratch.folder("runtime", 0, 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Cleared so that a value from the caller's environment does not stand in for the path that is
    // to follow from XDG_RUNTIME_DIR.
    unsetenv("IMAGEEFFECT_SERVICE_SOCKET");
    const std::string path = HostSocketTransport::defaultServiceManagerPath();
    const std::string folder = runtime + "/imageeffect";
    ASSERT_EQ(path, folder + "/servicemanager");
    struct stat st {};

    // Made 0700, whatever the umask; one of ours that others could read is narrowed.
    for (mode_t before : {mode_t{0}, mode_t{0755}}) {
        SCOPED_TRACE(before);
        // 0 stands for a folder that is not there yet, so in the first round serving has to create
        // it. The second round widens the same folder to 0755 and serving has to narrow it.
        if (before != 0) chmod(folder.c_str(), before);
        ASSERT_EQ(HostSocketTransport::serveServiceManager(path, "/nonexistent"), NO_ERROR);
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Without it the second round's serve would find the transport taken and answer
        // INVALID_OPERATION.
        HostSocketTransport::shutdown();
    }

    // Another user made it first: the daemon refuses to serve there, the client to talk.
    chown(folder.c_str(), kNobody, kNobody);
    StderrCapture capture;
    // As root this process could create the socket there regardless of the owner, so the refusal
    // comes from the transport's own check and not from the kernel.
    EXPECT_EQ(HostSocketTransport::serveServiceManager(path, "/nonexistent"), PERMISSION_DENIED);
    EXPECT_EQ(countOf(capture.stop(), "it belongs to uid 65534"), 1u);
    std::string whyNot;
    EXPECT_EQ(HostSocketTransport::connectToServiceManager(path, &whyNot), PERMISSION_DENIED);
    EXPECT_NE(whyNot.find("the socket folder " + folder + " belongs to uid 65534 (nobody)"),
              std::string::npos)
            << whyNot;
    // The folder it names goes away with scratch, and later tests in this process should not
    // inherit it.
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(ServingRaceTest, RacingServeAndConnectCallsClaimTheTransportOnce) {
    Scratch scratch;
    const std::string daemonPath = scratch.path() + "/daemon";
    // Gives the connecting threads a real daemon in another process, so that a connect which
    // claims the transport first can succeed.
    Peer daemon(daemonPath, {"serve-stay", "-"});
    ASSERT_TRUE(daemon.waitForLine("serving"));
    constexpr int kThreads = 6;
    for (unsigned round = 1; round <= 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> ready{0};
        // Each thread writes its own element and the vector is read only after the joins, so no
        // lock is needed.
        std::vector<status_t> results(kThreads, UNKNOWN_ERROR);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A seed of its own for each round and thread, so a run repeats the same delays:
                // round 2, thread 3 starts from 2 * 7919 + 3 = 15841.
                unsigned state = round * 7919u + static_cast<unsigned>(t);
                ++ready;
                // Holds the threads until the last one has started; otherwise the early ones would
                // be done before the others begin. The random 0 to 299 microseconds after it vary
                // who comes first.
                while (ready < kThreads) {
                }
                usleep(rand_r(&state) % 300);
                const std::string own =
                        scratch.path() + "/sm" + std::to_string(round) + "-" + std::to_string(t);
                // Even threads serve and odd ones connect. Each server has a path of its own, so
                // that losing comes from the transport being claimed already and not from two
                // sockets at one path.
                results[t] = t % 2 == 0
                                     ? HostSocketTransport::serveServiceManager(own, "/nonexistent")
                                     : HostSocketTransport::connectToServiceManager(daemonPath);
            });
        }
        for (std::thread& thread : threads) thread.join();
        int won = 0;
        for (status_t result : results) {
            if (result == NO_ERROR) {
                ++won;
            } else {
                // The losers have to be turned away for this very reason. An UNKNOWN_ERROR left
                // from the start, or a failed connection, fails the test.
                EXPECT_EQ(result, INVALID_OPERATION);
            }
        }
        EXPECT_EQ(won, 1);
        EXPECT_TRUE(SocketTransport::active());
        // Frees the claim for the next round, which needs an unclaimed transport to have exactly
        // one winner again.
        HostSocketTransport::shutdown();
        EXPECT_FALSE(SocketTransport::active());
    }
}

TEST(ServingPermissionFileTest, FileOrFolderOthersMayWriteOrOwnIsRefusedAndSizeBounded) {
    Scratch scratch;
    const std::string path = scratch.path() + "/servicemanager";
    const std::string grant = "10061 android.permission.CAMERA\n";
    struct Case {
        const char* name;
        // Makes the file in `folder` (a fresh 0755 folder of root's); answers its path.
        std::function<std::string(const std::string& folder)> make;
        status_t expected;
        const char* line;  // in the one refusal line
    };
    const auto file = [&](mode_t mode, uid_t uid) {
        // Captures by value: the inner function is stored in the table and called after file() has
        // returned, when its mode and uid parameters are gone.
        return [=](const std::string& folder) {
            const std::string name = folder + "/permissions";
            writeFile(name, grant);
            chmod(name.c_str(), mode);
            chown(name.c_str(), uid, uid);
            return name;
        };
    };
    const std::vector<Case> cases = {
            {"root's, 0644", file(0644, 0), NO_ERROR, nullptr},
            {"root's, 0600", file(0600, 0), NO_ERROR, nullptr},
            {"anyone may write it", file(0666, 0), PERMISSION_DENIED,
             "others may write it (mode 0666)"},
            {"its group may write it", file(0664, 0), PERMISSION_DENIED,
             "others may write it (mode 0664)"},
            {"another user's", file(0644, kNobody), PERMISSION_DENIED,
             "it belongs to uid 65534 (nobody), not to root"},
            {"in a folder anyone may write in",
             [&](const std::string& folder) {
                 chmod(folder.c_str(), 0777);
                 // The file itself is good, so only the folder can be the cause of the refusal.
                 return file(0644, 0)(folder);
             },
             PERMISSION_DENIED, "its folder"},
            {"in a sticky folder anyone may write in",
             [&](const std::string& folder) {
                 // The sticky bit does not help here, unlike for the folder of a socket, where
                 // root's socket in a 01777 folder is accepted.
                 chmod(folder.c_str(), 01777);
                 return file(0644, 0)(folder);
             },
             PERMISSION_DENIED, "others may write it (mode 1777)"},
            {"in another user's folder",
             [&](const std::string& folder) {
                 chown(folder.c_str(), kNobody, kNobody);
                 return file(0644, 0)(folder);
             },
             PERMISSION_DENIED, "its folder"},
            {"a link to a good file",
             [&](const std::string& folder) {
                 // The link is followed, and what counts is the file it leads to, together with
                 // that file's folder; the next row turns on the latter.
                 const std::string target = file(0644, 0)(folder);
                 symlink(target.c_str(), (folder + "/link").c_str());
                 return folder + "/link";
             },
             NO_ERROR, nullptr},
            {"a link to a file in a folder anyone may write in",
             [&](const std::string& folder) {
                 const std::string open = folder + "/open";
                 mkdir(open.c_str(), 0777);
                 // Repeated after mkdir because the umask cuts the mode given there, which could
                 // leave the folder closed to others and the row without its point.
                 chmod(open.c_str(), 0777);
                 const std::string target = file(0644, 0)(open);
                 symlink(target.c_str(), (folder + "/link").c_str());
                 return folder + "/link";
             },
             PERMISSION_DENIED, "/open: others may write it"},
            {"a FIFO (serving does not wait on it)",
             [&](const std::string& folder) {
                 // Opening a FIFO to read normally blocks until a writer comes, and none does
                 // here, so a plain open would hang the test.
                 mkfifo((folder + "/permissions").c_str(), 0644);
                 return folder + "/permissions";
             },
             PERMISSION_DENIED, "not a regular file"},
            {"exactly 1 MiB",
             [&](const std::string& folder) {
                 std::string text = grant;
                 // Padded with empty lines up to the exact limit. The grant stays in front and has
                 // to take effect, as checkPermission is asked about it below.
                 text.resize(SocketTransport::kMaxPermissionFile, '\n');
                 writeFile(folder + "/permissions", text);
                 return folder + "/permissions";
             },
             NO_ERROR, nullptr},
            {"one byte past 1 MiB",
             [&](const std::string& folder) {
                 std::string text = grant;
                 text.resize(SocketTransport::kMaxPermissionFile + 1, '\n');
                 writeFile(folder + "/permissions", text);
                 return folder + "/permissions";
             },
             BAD_VALUE, "larger than 1 MiB"},
    };
    const String16 camera("android.permission.CAMERA");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string permissions =
                c.make(scratch.folder("case" + std::to_string(index++), 0, 0755));
        StderrCapture capture;
        EXPECT_EQ(HostSocketTransport::serveServiceManager(path, permissions), c.expected);
        const std::string log = capture.stop();
        EXPECT_EQ(SocketTransport::active(), c.expected == NO_ERROR);
        // All rows share this path, so it also shows that shutdown removed the socket of a row
        // served before: the 0666 row comes right after a served one and must find none.
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.expected == NO_ERROR) << "the socket";
        // uid 10061 is the one the file grants the camera to. After a refusal the grant must not
        // have been taken over in part either.
        EXPECT_EQ(checkPermission(camera, 1, 10061), c.expected == NO_ERROR);
        EXPECT_EQ(countOf(log, "refusing the permission file"), c.expected == NO_ERROR ? 0u : 1u)
                << log;
        if (c.line != nullptr) {
            EXPECT_EQ(countOf(log, c.line), 1u) << log;
        }
        HostSocketTransport::shutdown();
    }
    // No file at all, or the null device (anyone may write it, it stays empty), still
    // means: nobody but root and the system uid.
    for (const std::string& nothing : {scratch.path() + "/absent", std::string("/dev/null")}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(HostSocketTransport::serveServiceManager(path, nothing), NO_ERROR);
        EXPECT_FALSE(checkPermission(camera, 1, 10061));
        EXPECT_TRUE(checkPermission(camera, 1, 0));
        EXPECT_TRUE(checkPermission(camera, 1, 1000));
        HostSocketTransport::shutdown();
    }
}

}  // namespace
}  // namespace test
}  // namespace android
