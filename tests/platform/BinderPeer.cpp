/*
 * binder_peer: the other process of the socket transport tests. It connects to the test
 * process's service manager, talks to its hub service in one of a few ways (see usage())
 * and exits with 0 when everything answered as expected, a PeerExit status otherwise. A
 * watchdog alarm ends it if a test forgets it.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <binder/HostSocketTransport.h>
#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include "PeerProtocol.h"
#include "RawSocket.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace android {
namespace test {
namespace {

constexpr unsigned kWatchdogSeconds = 60;

int usage() {
    fprintf(stderr,
            "usage: binder_peer PATH MODE [ARG]\n"
            "  echo | same | callback | memory | hold | drop | fetch-kept | join\n"
            "  oneway COUNT | cycle COUNT | parallel COUNT | churn SEED | crowd SEED | who [UID] | serve\n"
            "  linger SEED | linger-shutdown SEED\n"
            "  connect-why UID [TRUSTED_UID] | add-service UID NAME EXPECTED | serve-stay UID\n"
            "  serve-full | idle-flood UID COUNT SPEAK | ask-absent UID COUNT\n"
            "  wait-calls UID COUNT BYTES [GO] | ping UID | ordered UID COUNT SEED\n"
            "  drop-oneway UID COUNT | flood UID bytes|fds CONNECTIONS CALLS\n");
    return PEER_USAGE;
}

/* Answers the hub's call backs: PEER_PING_BACK calls the hub again, from inside the call. */
class Callback : public BBinder {
public:
    explicit Callback(const sp<IBinder>& hub) : mHub(hub) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        if (code == PEER_NOTIFY) return NO_ERROR;
        if (code == PEER_WHERE) return reply->writeInt32(gettid() == getpid() ? 1 : 0);
        if (code != PEER_PING_BACK) return BBinder::onTransact(code, data, reply, flags);
        const int32_t depth = data.readInt32();
        Parcel request;
        Parcel answer;
        request.writeInt32(depth);
        status_t status = mHub->transact(HUB_NESTED, request, &answer);
        if (status != NO_ERROR) return status;
        return reply->writeInt32(answer.readInt32() + 1);
    }

private:
    const sp<IBinder> mHub;
};

/* A line the test waits for on the peer's output. */
void announce(const char* word) {
    printf("%s\n", word);
    fflush(stdout);
}

/* Says the word, then stays until the test kills the peer (or the watchdog does). */
[[noreturn]] void announceAndStay(const char* word) {
    announce(word);
    for (;;) pause();
}

sp<IBinder> hub() {
    return defaultServiceManager()->checkService(String16(kHubName));
}

int echo(const sp<IBinder>& service) {
    sp<IBinder> token = new BBinder();
    Parcel data;
    Parcel reply;
    data.writeInt32(41);
    data.writeString16(String16("hello"));
    data.writeString8(String8("abc"));
    data.writeStrongBinder(token);
    if (service->transact(HUB_ECHO, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    String16 text;
    String8 reversed;
    sp<IBinder> back;
    if (reply.readInt32() != 42 || reply.readString16(&text) != NO_ERROR ||
        text != String16("hello!") || reply.readString8(&reversed) != NO_ERROR ||
        reversed != String8("cba") || reply.readStrongBinder(&back) != NO_ERROR ||
        back != token || reply.readInt32() == getpid()) {
        return PEER_WRONG_ANSWER;
    }
    return 0;
}

int same(const sp<IBinder>& service) {
    Parcel data;
    Parcel first;
    Parcel second;
    if (service->transact(HUB_SAME_TWICE, data, &first) != NO_ERROR ||
        service->transact(HUB_SAME_TWICE, data, &second) != NO_ERROR) {
        return PEER_CALL_FAILED;
    }
    const sp<IBinder> a = first.readStrongBinder();
    const sp<IBinder> b = first.readStrongBinder();
    const sp<IBinder> c = second.readStrongBinder();
    if (a == nullptr || a != b || a != c || a->remoteBinder() == nullptr) return PEER_WRONG_ANSWER;
    // The service manager's answer is a proxy too, and the same one each time.
    if (hub() != service) return PEER_WRONG_ANSWER;
    return 0;
}

int callback(const sp<IBinder>& service) {
    // A pool of one: the call back must be served by the thread that waits for its reply.
    ProcessState::self()->setThreadPoolMaxThreadCount(1);
    sp<IBinder> own = new Callback(service);
    Parcel data;
    Parcel reply;
    data.writeStrongBinder(own);
    data.writeInt32(3);
    if (service->transact(HUB_CALL_BACK, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    // The hub's HUB_NESTED answers 30, the callback 31.
    return reply.readInt32() == 31 ? 0 : PEER_WRONG_ANSWER;
}

int oneway(const sp<IBinder>& service, int count) {
    const sp<IBinder> lane = defaultServiceManager()->checkService(String16(kLaneName));
    if (lane == nullptr) return PEER_NO_SERVICE;
    for (int i = 0; i < count; ++i) {
        for (int target = 0; target < 2; ++target) {
            Parcel data;
            data.writeInt32(target);
            data.writeInt32(i);
            const sp<IBinder>& to = target == 0 ? service : lane;
            if (to->transact(HUB_RECORD, data, nullptr, IBinder::FLAG_ONEWAY) != NO_ERROR) {
                return PEER_CALL_FAILED;
            }
        }
    }
    // A two-way call after them: the process stays until the hub answers.
    Parcel data;
    Parcel reply;
    return service->transact(HUB_WHO, data, &reply) == NO_ERROR ? 0 : PEER_CALL_FAILED;
}

int who(const sp<IBinder>& service) {
    Parcel data;
    Parcel reply;
    if (service->transact(HUB_WHO, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    const int32_t pid = reply.readInt32();
    const int32_t uid = reply.readInt32();
    return pid == getpid() && uid == static_cast<int32_t>(getuid()) ? 0 : PEER_WRONG_ANSWER;
}

int hold(const sp<IBinder>& service) {
    sp<IBinder> own = new Callback(service);
    Parcel keep;
    Parcel kept;
    keep.writeStrongBinder(own);
    if (service->transact(HUB_KEEP, keep, &kept) != NO_ERROR) return PEER_CALL_FAILED;
    Parcel data;
    Parcel reply;
    if (service->transact(HUB_MAKE_OBJECT, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    sp<IBinder> object = reply.readStrongBinder();
    if (object == nullptr) return PEER_WRONG_ANSWER;
    announceAndStay("ready");
}

/* Receives one object twice, drops it while staying connected: the hub's object must go. */
int drop(const sp<IBinder>& service) {
    {
        Parcel data;
        Parcel first;
        Parcel second;
        if (service->transact(HUB_MAKE_OBJECT, data, &first) != NO_ERROR ||
            service->transact(HUB_OBJECT_AGAIN, data, &second) != NO_ERROR) {
            return PEER_CALL_FAILED;
        }
        const sp<IBinder> object = first.readStrongBinder();
        if (object == nullptr || object != second.readStrongBinder()) return PEER_WRONG_ANSWER;
    }
    announceAndStay("dropped");
}

/* Threads receive the hub's kept object and drop it again, with pauses drawn from `seed`;
 * then the hub forgets it: the object must go once the last proxy here is gone. */
int churn(const sp<IBinder>& service, unsigned seed) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    {
        Parcel data;
        Parcel reply;
        data.writeInt32(1);  // the hub keeps it meanwhile
        if (service->transact(HUB_MAKE_OBJECT, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned state = seed * 7919u + static_cast<unsigned>(t);
            for (int round = 0; round < kRounds; ++round) {
                Parcel data;
                Parcel reply;
                if (service->transact(HUB_OBJECT_AGAIN, data, &reply) != NO_ERROR ||
                    reply.readStrongBinder() == nullptr) {
                    ++failures;
                    return;
                }
                usleep(rand_r(&state) % 50);
                reply.freeData();  // drops this thread's reference
                usleep(rand_r(&state) % 50);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (failures != 0) return PEER_WRONG_ANSWER;
    Parcel data;
    Parcel reply;
    if (service->transact(HUB_FORGET, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    announceAndStay("dropped");
}

/* Threads call the hub at once, with pauses drawn from `seed`, each call with an answer of
 * its own: a plain call, or one the hub calls back into (served by the waiting thread or the
 * pool, whoever reads it). Each thread must get its own answers, none may hang. */
int crowd(const sp<IBinder>& service, unsigned seed) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    sp<IBinder> own = new Callback(service);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned state = seed * 104729u + static_cast<unsigned>(t);
            for (int round = 0; round < kRounds && failures == 0; ++round) {
                const int32_t depth = t * 1000 + round;
                const bool callBack = rand_r(&state) % 2 == 0;
                Parcel data;
                Parcel reply;
                if (callBack) data.writeStrongBinder(own);
                data.writeInt32(depth);
                const status_t status =
                        service->transact(callBack ? HUB_CALL_BACK : HUB_NESTED, data, &reply);
                const int32_t expected = depth * 10 + (callBack ? 1 : 0);
                if (status != NO_ERROR || reply.readInt32() != expected) ++failures;
                if (rand_r(&state) % 4 == 0) usleep(rand_r(&state) % 200);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return failures == 0 ? 0 : PEER_WRONG_ANSWER;
}

class DeathFlag : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& /*who*/) override { mDied = true; }
    bool died() const { return mDied; }

private:
    std::atomic<bool> mDied{false};
};

/* One-way calls that linger in the hub and in the lane, each for a time drawn from `seed`;
 * with `shutdownFromCall` the hub is then asked to shut its transport down from inside a
 * call. Ends once the test process's transport is gone (its death is heard). */
int linger(const sp<IBinder>& service, unsigned seed, bool shutdownFromCall) {
    constexpr int kCalls = 8;
    const sp<IBinder> lane = defaultServiceManager()->checkService(String16(kLaneName));
    if (lane == nullptr) return PEER_NO_SERVICE;
    sp<DeathFlag> death = new DeathFlag();
    if (service->linkToDeath(death) != NO_ERROR) return PEER_CALL_FAILED;
    unsigned state = seed * 2654435761u;
    for (int i = 0; i < kCalls; ++i) {
        Parcel data;
        data.writeInt32(static_cast<int32_t>(1000 + rand_r(&state) % 4000));
        const sp<IBinder>& to = i % 2 == 0 ? service : lane;
        const status_t status = to->transact(HUB_LINGER, data, nullptr, IBinder::FLAG_ONEWAY);
        // The test may shut down once two calls linger, before the rest are sent.
        if (status == DEAD_OBJECT && !shutdownFromCall) break;
        if (status != NO_ERROR) return PEER_CALL_FAILED;
    }
    if (shutdownFromCall) {
        Parcel data;
        Parcel reply;
        if (service->transact(HUB_SHUTDOWN, data, &reply) != DEAD_OBJECT) {
            return PEER_WRONG_ANSWER;
        }
    }
    for (int wait = 0; wait < 10000 && !death->died(); ++wait) usleep(5000);
    return death->died() ? 0 : PEER_STILL_ALIVE;
}

/* Asks for another process's binder, which the hub may not pass on. */
int fetchKept(const sp<IBinder>& service) {
    Parcel data;
    Parcel reply;
    return service->transact(HUB_GIVE_BACK, data, &reply) == INVALID_OPERATION
                   ? 0
                   : PEER_WRONG_ANSWER;
}

/* Hands the hub a callback and serves the pool on the main thread only, joining it
 * `delayUs` after saying so: the hub's calls that come meanwhile must wait for the join. */
int join(const sp<IBinder>& service, int delayUs) {
    ProcessState::self()->setThreadPoolMaxThreadCount(0);
    sp<IBinder> own = new Callback(service);
    Parcel keep;
    Parcel kept;
    keep.writeStrongBinder(own);
    if (service->transact(HUB_KEEP, keep, &kept) != NO_ERROR) return PEER_CALL_FAILED;
    // Our own object comes back as itself.
    Parcel data;
    Parcel reply;
    if (service->transact(HUB_GIVE_BACK, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    if (reply.readStrongBinder() != own) return PEER_WRONG_ANSWER;
    announce("ready");
    if (delayUs > 0) usleep(static_cast<useconds_t>(delayUs));
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

/* `count` threads call HUB_BLOCK at once. */
int parallel(const sp<IBinder>& service, int count) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            Parcel data;
            Parcel reply;
            if (service->transact(HUB_BLOCK, data, &reply) != NO_ERROR) ++failed;
        });
    }
    for (std::thread& thread : threads) thread.join();
    return failed == 0 ? 0 : PEER_CALL_FAILED;
}

int memory(const sp<IBinder>& service) {
    Parcel data;
    Parcel reply;
    if (service->transact(HUB_MEMORY, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    sp<IMemory> region = interface_cast<IMemory>(reply.readStrongBinder());
    if (region == nullptr || region->size() != kMemorySize) return PEER_WRONG_ANSWER;
    const uint8_t* bytes = static_cast<const uint8_t*>(region->pointer());
    if (bytes == nullptr) return PEER_WRONG_ANSWER;
    for (size_t i = 0; i < kMemorySize; ++i) {
        if (bytes[i] != memoryByte(i)) return PEER_WRONG_ANSWER;
    }
    // And the other way: a descriptor of ours, read by the hub.
    const int fd = memfd_create("peer", MFD_CLOEXEC);
    if (fd < 0) return PEER_CALL_FAILED;
    for (size_t i = 0; i < kMemorySize; ++i) {
        const uint8_t byte = memoryByte(i);
        if (write(fd, &byte, 1) != 1) return PEER_CALL_FAILED;
    }
    Parcel send;
    Parcel answer;
    send.writeFileDescriptor(fd, true);
    if (service->transact(HUB_TAKE_FD, send, &answer) != NO_ERROR) return PEER_CALL_FAILED;
    return answer.readInt32() == 1 ? 0 : PEER_WRONG_ANSWER;
}

int connectAndRun(const std::string& path, const std::string& mode, int count) {
    if (HostSocketTransport::connectToServiceManager(path) != NO_ERROR) {
        return PEER_NO_CONNECTION;
    }
    const sp<IBinder> service = hub();
    if (service == nullptr) return PEER_NO_SERVICE;
    if (mode == "echo") return echo(service);
    if (mode == "same") return same(service);
    if (mode == "callback") return callback(service);
    if (mode == "oneway") return oneway(service, count);
    if (mode == "who") return who(service);
    if (mode == "hold") return hold(service);
    if (mode == "memory") return memory(service);
    if (mode == "drop") return drop(service);
    if (mode == "churn") return churn(service, static_cast<unsigned>(count));
    if (mode == "crowd") return crowd(service, static_cast<unsigned>(count));
    if (mode == "fetch-kept") return fetchKept(service);
    if (mode == "join") return join(service, count);
    if (mode == "parallel") return parallel(service, count);
    if (mode == "linger") return linger(service, static_cast<unsigned>(count), false);
    if (mode == "linger-shutdown") return linger(service, static_cast<unsigned>(count), true);
    return usage();
}

/* Connects, calls and disconnects `count` times; this process's descriptors must come back
 * to where they were. */
int cycle(const std::string& path, int count) {
    const size_t before = openFdCount();
    for (int i = 0; i < count; ++i) {
        if (HostSocketTransport::connectToServiceManager(path) != NO_ERROR) {
            return PEER_NO_CONNECTION;
        }
        {
            const sp<IBinder> service = hub();
            if (service == nullptr) return PEER_NO_SERVICE;
            const int result = echo(service);
            if (result != 0) return result;
        }
        HostSocketTransport::shutdown();
    }
    // The last connection's descriptor goes with its death work, on a pool thread.
    for (int wait = 0; wait < 2000 && openFdCount() != before; ++wait) usleep(5000);
    return openFdCount() == before ? 0 : PEER_FD_LEAK;
}

int serve(const std::string& path) {
    const status_t status = HostSocketTransport::serveServiceManager(path, "/nonexistent");
    HostSocketTransport::shutdown();
    if (status == ALREADY_EXISTS) return PEER_ALREADY_SERVED;
    return status == NO_ERROR ? 0 : PEER_SERVE_FAILED;
}


// ---- modes of the serving tests (ServingTest.cpp) -------------------------------------
// They take their own arguments after the mode; UID "-" means: stay who you are.

/* Drops to `uid` (and its group, no others), as an app of another user runs. */
bool dropTo(const char* uid) {
    if (strcmp(uid, "-") == 0) return true;
    const uid_t id = static_cast<uid_t>(atoi(uid));
    return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

/* connect-why UID [TRUSTED_UID]: connects and prints "status S: WHY"; when connected, asks
 * the service manager for its services and prints "served". */
int connectWhy(const std::string& path, int argc, char** argv) {
    if (argc > 4) HostSocketTransport::trustServiceUid(static_cast<uid_t>(atoi(argv[4])));
    std::string whyNot;
    const status_t status = HostSocketTransport::connectToServiceManager(path, &whyNot);
    printf("status %d: %s\n", status, whyNot.c_str());
    fflush(stdout);
    if (status != NO_ERROR) return PEER_NO_CONNECTION;
    if (IInterface::asBinder(defaultServiceManager())->pingBinder() != NO_ERROR) {
        return PEER_CALL_FAILED;
    }
    defaultServiceManager()->listServices();
    announce("served");
    return 0;
}

/* add-service UID NAME EXPECTED: registers an object of its own under NAME; 0 when the
 * status is EXPECTED (and then, if it was accepted, says "added" and stays). */
int addService(const std::string& path, int argc, char** argv) {
    if (argc < 6) return usage();
    if (HostSocketTransport::connectToServiceManager(path) != NO_ERROR) return PEER_NO_CONNECTION;
    const status_t status =
            defaultServiceManager()->addService(String16(argv[4]), new BBinder());
    if (status != atoi(argv[5])) return PEER_WRONG_ANSWER;
    if (status == NO_ERROR) announceAndStay("added");
    return 0;
}

/* ask-absent UID COUNT: asks the service manager COUNT times for a service nobody added. */
int askAbsent(const std::string& path, int argc, char** argv) {
    if (argc < 5) return usage();
    if (HostSocketTransport::connectToServiceManager(path) != NO_ERROR) return PEER_NO_CONNECTION;
    for (int i = atoi(argv[4]); i > 0; --i) {
        if (defaultServiceManager()->getService(String16("test.absent")) != nullptr) {
            return PEER_WRONG_ANSWER;
        }
    }
    return 0;
}

/* serve-stay UID: serves at the path (granting nobody), says "serving" and stays. */
int serveStay(const std::string& path) {
    const status_t status = HostSocketTransport::serveServiceManager(path, "/nonexistent");
    if (status != NO_ERROR) return PEER_SERVE_FAILED;
    announceAndStay("serving");
}

volatile sig_atomic_t gFree = 0;

/* serve-full: serves at the path, then fills its descriptor table (under a lowered limit)
 * and says "full"; on SIGUSR1 it closes what it filled it with, says "freed" and stays. */
int serveFull(const std::string& path) {
    signal(SIGUSR1, [](int) { gFree = 1; });
    if (HostSocketTransport::serveServiceManager(path, "/nonexistent") != NO_ERROR) {
        return PEER_SERVE_FAILED;
    }
    const rlimit limit{openFdCount() + 64, openFdCount() + 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return PEER_USAGE;
    std::vector<int> filler;
    for (int fd; (fd = dup(STDOUT_FILENO)) >= 0;) filler.push_back(fd);
    announce("full");
    while (gFree == 0) usleep(1000);
    for (int fd : filler) close(fd);
    announceAndStay("freed");
}

/* idle-flood UID COUNT SPEAK: opens COUNT connections, reads the daemon's verdict on each
 * and prints "accepted A refused R" and the last refusal's text as "reason TEXT"; with SPEAK
 * it completes each accepted handshake, without it it never sends a byte and prints
 * "closed N" once the daemon has closed every accepted one. Then stays. */
int idleFlood(const std::string& path, int argc, char** argv) {
    if (argc < 6) return usage();
    const int count = atoi(argv[4]);
    const bool speak = atoi(argv[5]) != 0;
    const std::vector<uint8_t> ours = wire::encodeHello(wire::HELLO_ACCEPTED, "");
    std::vector<int> accepted;
    std::string reason;
    // The daemon's verdict on a connection; false when it sent none.
    const auto verdict = [&](int fd) {
        uint8_t bytes[wire::kHeaderSize + wire::kMaxHelloText];
        const ssize_t got = recv(fd, bytes, sizeof(bytes), 0);
        wire::Hello hello;
        if (got <= 0 || wire::decodeHello(bytes, static_cast<size_t>(got), &hello) !=
                                wire::Refusal::NONE) {
            return false;
        }
        if (hello.code == wire::HELLO_ACCEPTED) {
            accepted.push_back(fd);
        } else {
            reason = hello.text;
        }
        return true;
    };
    // Silent, all at once: they wait in the daemon's handshakes together. Speaking, one at
    // a time: each is a whole connection before the next comes.
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = connectUnix(path);
        if (fd < 0) return PEER_NO_CONNECTION;
        sockets.push_back(fd);
        if (!speak) continue;
        // A turned-away one may be closed before this arrives; its verdict is there still.
        sendAll(fd, ours.data(), ours.size());
        if (!verdict(fd)) return PEER_CALL_FAILED;
    }
    for (int fd : sockets) {
        if (!speak && !verdict(fd)) return PEER_WRONG_ANSWER;
    }
    printf("accepted %zu refused %zu\nreason %s\n", accepted.size(),
           sockets.size() - accepted.size(), reason.c_str());
    fflush(stdout);
    if (!speak) {
        size_t closed = 0;
        for (int fd : accepted) {
            char byte;
            if (recv(fd, &byte, 1, 0) == 0) ++closed;
        }
        printf("closed %zu\n", closed);
        fflush(stdout);
    }
    for (;;) pause();
}

/* The serving tests' modes; -1 when `mode` is none of them. */
int servingMode(const std::string& path, const std::string& mode, int argc, char** argv) {
    const bool mine = mode == "connect-why" || mode == "add-service" || mode == "serve-stay" ||
                      mode == "serve-full" || mode == "idle-flood" || mode == "ask-absent";
    if (!mine) return -1;
    if (argc > 3 && !dropTo(argv[3])) return PEER_USAGE;
    if (mode == "connect-why") return connectWhy(path, argc, argv);
    if (mode == "add-service") return addService(path, argc, argv);
    if (mode == "serve-stay") return serveStay(path);
    if (mode == "ask-absent") return askAbsent(path, argc, argv);
    if (mode == "serve-full") return serveFull(path);
    return idleFlood(path, argc, argv);
}

// ---- modes of the hostile-peer tests (HostilePeerTest.cpp) ----------------------------
// They take their own arguments after the mode; the first is a UID as for the serving
// tests' modes ("-" stays who it is).

sp<IBinder> guard() {
    return defaultServiceManager()->checkService(String16(kGuardName));
}

volatile sig_atomic_t gGo = 0;

/* wait-calls UID COUNT BYTES [GO]: COUNT threads call GUARD_WAIT at once, each with BYTES of
 * payload; prints "refused R" (the calls answered FAILED_TRANSACTION) once all returned.
 * With GO it says "ready" first and calls only once SIGUSR1 comes. */
int waitCalls(const sp<IBinder>& service, int count, size_t bytes, bool go) {
    if (go) {
        announce("ready");
        while (gGo == 0) usleep(1000);
    }
    std::atomic<int> refused{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            Parcel data;
            Parcel reply;
            std::vector<uint8_t> payload(bytes, 0x5a);
            if (bytes > 0) data.write(payload.data(), payload.size());
            const status_t status = service->transact(GUARD_WAIT, data, &reply);
            if (status == FAILED_TRANSACTION) {
                ++refused;
            } else if (status != NO_ERROR) {
                ++failed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    printf("refused %d\n", refused.load());
    fflush(stdout);
    return failed == 0 ? 0 : PEER_CALL_FAILED;
}

int ping(const sp<IBinder>& service) {
    Parcel data;
    Parcel reply;
    if (service->transact(GUARD_PING, data, &reply) != NO_ERROR) return PEER_CALL_FAILED;
    return reply.readInt32() == getpid() ? 0 : PEER_WRONG_ANSWER;
}

/* A one-way GUARD_ORDERED; a full one-way budget is waited out (the receiver gives it back
 * as it serves or drops calls), for at most the watchdog's time. */
status_t sendOrdered(const sp<IBinder>& service, int32_t sequence, int32_t micros,
                     size_t padding) {
    Parcel data;
    data.writeInt32(sequence);
    data.writeInt32(micros);
    if (padding > 0) {
        const std::vector<uint8_t> bytes(padding, 0x33);
        data.write(bytes.data(), bytes.size());
    }
    status_t status;
    while ((status = service->transact(GUARD_ORDERED, data, nullptr, IBinder::FLAG_ONEWAY)) ==
           FAILED_TRANSACTION) {
        usleep(1000);
    }
    return status;
}

/* ordered UID COUNT SEED: COUNT one-way GUARD_ORDERED calls in sequence, each staying a time
 * drawn from SEED, with pauses drawn from it between them. */
int ordered(const sp<IBinder>& service, int count, unsigned seed) {
    unsigned state = seed * 2246822519u + static_cast<unsigned>(getpid());
    for (int i = 0; i < count; ++i) {
        const int32_t micros = static_cast<int32_t>(rand_r(&state) % 400);
        if (sendOrdered(service, i, micros, 0) != NO_ERROR) return PEER_CALL_FAILED;
        if (rand_r(&state) % 3 == 0) usleep(rand_r(&state) % 200);
    }
    return ping(service);
}

/* drop-oneway UID COUNT: one thread's GUARD_WAIT of the largest payload takes what this
 * process may have pending in the guard's; meanwhile COUNT one-way calls of 4 KiB (sequence
 * 0..COUNT-1) go out and a ping after them, says "sent", and once the wait returns one more
 * (sequence COUNT) and a ping. */
int dropOneWay(const sp<IBinder>& service, int count) {
    std::atomic<status_t> waited{NO_ERROR};
    std::thread big([&] {
        Parcel data;
        Parcel reply;
        const std::vector<uint8_t> payload(wire::kMaxPayload - 64, 0x5a);
        data.write(payload.data(), payload.size());
        waited = service->transact(GUARD_WAIT, data, &reply);
    });
    for (;;) {
        Parcel data;
        Parcel reply;
        if (service->transact(GUARD_PENDING, data, &reply) != NO_ERROR) {
            big.join();
            return PEER_CALL_FAILED;
        }
        if (reply.readInt64() >= static_cast<int64_t>(wire::kMaxPayload - 64)) break;
        usleep(1000);
    }
    for (int i = 0; i < count; ++i) {
        if (sendOrdered(service, i, 0, 4096) != NO_ERROR) {
            big.join();
            return PEER_CALL_FAILED;
        }
    }
    // Frames of one connection are read in order: once this answer is back, the guard's
    // process has read (and dropped) every one-way call before it.
    if (ping(service) != 0) {
        big.join();
        return PEER_CALL_FAILED;
    }
    announce("sent");
    big.join();
    if (waited != NO_ERROR) return PEER_CALL_FAILED;
    if (sendOrdered(service, count, 0, 0) != NO_ERROR) return PEER_CALL_FAILED;
    return ping(service);
}

/* A raw connection to the serving process that has said HELLO both ways; -1 on failure. */
int rawConnect(const std::string& path) {
    const int fd = connectUnix(path);
    if (fd < 0) return -1;
    const std::vector<uint8_t> ours = wire::encodeHello(wire::HELLO_ACCEPTED, "");
    uint8_t bytes[wire::kHeaderSize + wire::kMaxHelloText];
    wire::Hello theirs;
    if (!sendAll(fd, ours.data(), ours.size())) {
        close(fd);
        return -1;
    }
    const ssize_t got = recv(fd, bytes, sizeof(bytes), 0);
    if (got <= 0 || wire::decodeHello(bytes, static_cast<size_t>(got), &theirs) !=
                            wire::Refusal::NONE ||
        theirs.code != wire::HELLO_ACCEPTED) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends a whole frame, the descriptors riding with its first byte. */
bool rawSend(int fd, const wire::Header& header, const std::vector<uint8_t>& payload,
             const std::vector<wire::ObjectEntry>& objects, const std::vector<int>& fds) {
    const std::vector<uint8_t> bytes = frameBytes(header, payload, objects);
    return sendAll(fd, bytes.data(), bytes.size(), fds);
}

/* The guard's handle on a raw connection (asked of the service manager); 0 on failure. */
uint32_t rawGuardHandle(int fd) {
    Parcel request;
    request.writeInterfaceToken(IServiceManager::descriptor);
    request.writeString16(String16(kGuardName));
    wire::Header ask;
    ask.command = wire::TRANSACT;
    ask.code = IServiceManager::CHECK_SERVICE_TRANSACTION;
    ask.transactionId = 1;
    ask.payloadSize = static_cast<uint32_t>(request.dataSize());
    wire::Header answer;
    std::vector<uint8_t> body;
    if (!rawSend(fd, ask, std::vector<uint8_t>(request.data(), request.data() + request.dataSize()),
                 {}, {}) ||
        !receiveFrame(fd, &answer, &body) || answer.command != wire::REPLY ||
        answer.objectCount != 1) {
        return 0;
    }
    wire::ObjectEntry entry;
    memcpy(&entry, body.data() + answer.payloadSize, sizeof(entry));
    return entry.kind == wire::SENDER_BINDER ? entry.value : 0;
}

/* flood UID KIND CONNECTIONS CALLS: opens CONNECTIONS raw connections and sends CALLS
 * two-way GUARD_WAIT calls on each, in turn, each carrying the largest payload (KIND
 * "bytes") or 16 descriptors (KIND "fds"); then reads the answers up to that of the last
 * call and prints "refused R" (those answered FAILED_TRANSACTION). Then stays. */
int flood(const std::string& path, int argc, char** argv) {
    if (argc < 7) return usage();
    const bool fds = strcmp(argv[4], "fds") == 0;
    const int connections = atoi(argv[5]);
    const int calls = atoi(argv[6]);
    std::vector<int> sockets;
    std::vector<uint32_t> handles;
    for (int i = 0; i < connections; ++i) {
        const int fd = rawConnect(path);
        if (fd < 0) return PEER_NO_CONNECTION;
        const uint32_t handle = rawGuardHandle(fd);
        if (handle == 0) return PEER_NO_SERVICE;
        sockets.push_back(fd);
        handles.push_back(handle);
    }
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::vector<int> carried(fds ? wire::kMaxFds : 0, nothing);
    std::vector<wire::ObjectEntry> objects;
    for (uint32_t i = 0; i < carried.size(); ++i) {
        objects.push_back({i * wire::kObjectSpan, wire::FD, i, 0});
    }
    const std::vector<uint8_t> payload(fds ? wire::kMaxFds * wire::kObjectSpan : wire::kMaxPayload,
                                       0);
    for (int call = 0; call < calls; ++call) {
        for (int i = 0; i < connections; ++i) {
            wire::Header header;
            header.command = wire::TRANSACT;
            header.target = handles[i];
            header.code = GUARD_WAIT;
            header.transactionId = 2 + static_cast<uint64_t>(call);
            header.payloadSize = static_cast<uint32_t>(payload.size());
            header.objectCount = static_cast<uint32_t>(objects.size());
            header.fdCount = static_cast<uint32_t>(carried.size());
            if (!rawSend(sockets[i], header, payload, objects, carried)) return PEER_CALL_FAILED;
        }
    }
    // The last call of each connection is one past the cap too: once its answer is there,
    // every answer before it is (a connection's frames are read, and answered, in order).
    // Ten seconds at most, for a process that refuses nothing.
    const uint64_t last = 1 + static_cast<uint64_t>(calls);
    int refused = 0;
    for (int fd : sockets) {
        for (;;) {
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 10000) <= 0) break;
            wire::Header answer;
            std::vector<uint8_t> body;
            if (!receiveFrame(fd, &answer, &body)) return PEER_CALL_FAILED;
            if (answer.command != wire::REPLY) continue;
            if (answer.code == static_cast<uint32_t>(FAILED_TRANSACTION)) ++refused;
            if (answer.transactionId == last) break;
        }
    }
    printf("refused %d\n", refused);
    fflush(stdout);
    for (;;) pause();
}

/* The hostile-peer tests' modes; -1 when `mode` is none of them. */
int hostileMode(const std::string& path, const std::string& mode, int argc, char** argv) {
    const bool mine = mode == "wait-calls" || mode == "ping" || mode == "ordered" ||
                      mode == "drop-oneway" || mode == "flood";
    if (!mine) return -1;
    if (argc < 4 || !dropTo(argv[3])) return PEER_USAGE;
    if (mode == "flood") return flood(path, argc, argv);
    signal(SIGUSR1, [](int) { gGo = 1; });
    if (HostSocketTransport::connectToServiceManager(path) != NO_ERROR) return PEER_NO_CONNECTION;
    const sp<IBinder> service = guard();
    if (service == nullptr) return PEER_NO_SERVICE;
    const int first = argc > 4 ? atoi(argv[4]) : 0;
    const int second = argc > 5 ? atoi(argv[5]) : 0;
    if (mode == "wait-calls") {
        return waitCalls(service, first, static_cast<size_t>(second), argc > 6 && atoi(argv[6]));
    }
    if (mode == "ping") return ping(service);
    if (mode == "ordered") return ordered(service, first, static_cast<unsigned>(second));
    return dropOneWay(service, first);
}

int run(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string path = argv[1];
    const std::string mode = argv[2];
    const int serving = servingMode(path, mode, argc, argv);
    if (serving >= 0) return serving;
    const int hostile = hostileMode(path, mode, argc, argv);
    if (hostile >= 0) return hostile;
    const int count = argc > 3 ? atoi(argv[3]) : 0;
    if (mode == "cycle") return cycle(path, count);
    if (mode == "serve") return serve(path);
    if (mode == "who" && argc > 3) {
        // Drops to an unprivileged user first, as an app runs.
        const uid_t uid = static_cast<uid_t>(count);
        if (setgid(uid) != 0 || setuid(uid) != 0) return PEER_USAGE;
    }
    return connectAndRun(path, mode, count);
}

}  // namespace
}  // namespace test
}  // namespace android

int main(int argc, char** argv) {
    alarm(android::test::kWatchdogSeconds);
    const int result = android::test::run(argc, argv);
    // Disconnects first, so that no pool thread is busy while the program ends.
    android::HostSocketTransport::shutdown();
    return result;
}
