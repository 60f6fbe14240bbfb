/*
 * The socket transport between real processes: this test process serves the service
 * manager and a hub service; binder_peer children (fork + exec) connect and talk to it. Every
 * child has a watchdog alarm and is waited for with a deadline.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <binder/HostSocketTransport.h>
#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "PeerProtocol.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace android {
namespace test {
namespace {

using std::chrono::seconds;

/* How long a test waits for something another process does before it fails. */
constexpr seconds kPatience(30);

size_t openFdCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

/* Waits until `done` holds, re-checking it every few milliseconds; false past kPatience. */
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(5000);
    }
    return true;
}

/* A binder_peer child. */
class Peer {
public:
    Peer(const std::string& path, const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> all = {BINDER_PEER_PATH, path};
        all.insert(all.end(), args.begin(), args.end());
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& arg : all) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        mOut = out[0];
    }

    ~Peer() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
    }

    pid_t pid() const { return mPid; }

    /* The exit status, or -1 when it did not end in time (it is killed then) or was killed. */
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(mPid, &status, WNOHANG);
            if (done == mPid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
                mReaped = true;
                return -1;
            }
            usleep(5000);
        }
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /* Whether the child printed `line` (within kPatience). */
    bool waitForLine(const std::string& line) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (seen.find(line + "\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd in{mOut, POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[256];
            const ssize_t got = read(mOut, buffer, sizeof(buffer));
            if (got <= 0) return false;
            seen.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    void signal(int number) { kill(mPid, number); }

private:
    pid_t mPid = -1;
    int mOut = -1;
    bool mReaped = false;
};

/* Counts its own destruction. */
class Tracked : public BBinder {
public:
    explicit Tracked(std::function<void()> onGone) : mOnGone(std::move(onGone)) {}
    ~Tracked() override { mOnGone(); }

private:
    const std::function<void()> mOnGone;
};

class DeathCounter : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mDeaths;
    }
    int deaths() {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeaths;
    }

private:
    std::mutex mLock;
    int mDeaths = 0;
};

/* The test process's service. Everything it records is guarded by mLock. */
class Hub : public BBinder {
public:
    struct Call {
        pid_t pid;
        uid_t uid;
        bool granted;
    };

    std::mutex mLock;
    std::vector<Call> mCalls;
    std::map<int32_t, std::vector<int32_t>> mRecorded;
    sp<IBinder> mKept;
    sp<DeathCounter> mDeaths = new DeathCounter();
    int mObjectsMade = 0;
    int mObjectsGone = 0;
    bool mFdMatched = false;
    sp<IBinder> mSame = new BBinder();
    sp<MemoryHeapBase> mHeap;

    std::vector<int32_t> recorded(int32_t lane) {
        std::lock_guard<std::mutex> lock(mLock);
        return mRecorded[lane];
    }
    size_t recordedCount() {
        std::lock_guard<std::mutex> lock(mLock);
        return mRecorded[0].size() + mRecorded[1].size();
    }
    sp<IBinder> kept() {
        std::lock_guard<std::mutex> lock(mLock);
        return mKept;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case HUB_ECHO: return echo(data, reply);
            case HUB_WHO: return who(reply);
            case HUB_KEEP: return keep(data);
            case HUB_CALL_BACK: return callBack(data, reply);
            case HUB_NESTED: return reply->writeInt32(data.readInt32() * 10);
            case HUB_RECORD: return record(data);
            case HUB_MAKE_OBJECT: return makeObject(reply);
            case HUB_SAME_TWICE:
                reply->writeStrongBinder(mSame);
                return reply->writeStrongBinder(mSame);
            case HUB_MEMORY: return memory(reply);
            case HUB_TAKE_FD: return takeFd(data, reply);
            case HUB_GIVE_BACK: return reply->writeStrongBinder(kept());
            default: return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    status_t echo(const Parcel& data, Parcel* reply) {
        const int32_t n = data.readInt32();
        String16 text;
        String8 other;
        sp<IBinder> binder;
        if (data.readString16(&text) != NO_ERROR || data.readString8(&other) != NO_ERROR ||
            data.readStrongBinder(&binder) != NO_ERROR) {
            return BAD_VALUE;
        }
        std::string reversed(other.c_str());
        std::reverse(reversed.begin(), reversed.end());
        text.append(String16("!"));
        reply->writeInt32(n + 1);
        reply->writeString16(text);
        reply->writeString8(String8(reversed.c_str()));
        reply->writeStrongBinder(binder);
        return reply->writeInt32(getpid());
    }

    status_t who(Parcel* reply) {
        int32_t pid = 0;
        int32_t uid = 0;
        const bool granted = checkCallingPermission(String16(kCameraPermission), &pid, &uid);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mCalls.push_back({pid, static_cast<uid_t>(uid), granted});
        }
        reply->writeInt32(pid);
        return reply->writeInt32(uid);
    }

    status_t keep(const Parcel& data) {
        sp<IBinder> binder;
        status_t status = data.readStrongBinder(&binder);
        if (status != NO_ERROR) return status;
        status = binder->linkToDeath(mDeaths);
        std::lock_guard<std::mutex> lock(mLock);
        mKept = binder;
        return status;
    }

    status_t callBack(const Parcel& data, Parcel* reply) {
        sp<IBinder> callback;
        status_t status = data.readStrongBinder(&callback);
        if (status != NO_ERROR) return status;
        Parcel request;
        Parcel answer;
        request.writeInt32(data.readInt32());
        status = callback->transact(PEER_PING_BACK, request, &answer);
        if (status != NO_ERROR) return status;
        return reply->writeInt32(answer.readInt32());
    }

    status_t record(const Parcel& data) {
        const int32_t lane = data.readInt32();
        const int32_t sequence = data.readInt32();
        std::lock_guard<std::mutex> lock(mLock);
        mRecorded[lane].push_back(sequence);
        return NO_ERROR;
    }

    status_t makeObject(Parcel* reply) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            ++mObjectsMade;
        }
        sp<IBinder> object = new Tracked([this] {
            std::lock_guard<std::mutex> lock(mLock);
            ++mObjectsGone;
        });
        return reply->writeStrongBinder(object);
    }

    status_t memory(Parcel* reply) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(kMemorySize, 0, "hub");
        uint8_t* bytes = static_cast<uint8_t*>(heap->getBase());
        for (size_t i = 0; i < kMemorySize; ++i) bytes[i] = memoryByte(i);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mHeap = heap;
        }
        sp<IMemory> region = new MemoryBase(heap, 0, kMemorySize);
        return reply->writeStrongBinder(IInterface::asBinder(region));
    }

    status_t takeFd(const Parcel& data, Parcel* reply) {
        const int fd = data.readFileDescriptor();
        if (fd < 0) return fd;
        std::vector<uint8_t> bytes(kMemorySize);
        const bool matched = pread(fd, bytes.data(), bytes.size(), 0) ==
                                     static_cast<ssize_t>(bytes.size()) &&
                             [&] {
                                 for (size_t i = 0; i < kMemorySize; ++i) {
                                     if (bytes[i] != memoryByte(i)) return false;
                                 }
                                 return true;
                             }();
        {
            std::lock_guard<std::mutex> lock(mLock);
            mFdMatched = matched;
        }
        return reply->writeInt32(matched ? 1 : 0);
    }
};

class SocketTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/imageeffect-socket-test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mFolder = folder;
        // Other users must reach the socket (a child drops to uid 65534).
        ASSERT_EQ(chmod(mFolder.c_str(), 0755), 0);
        mPath = mFolder + "/servicemanager";
        mPermissions = mFolder + "/permissions";
        writeFile(mPermissions, "# the sample app may use the camera\n10061 " +
                                        std::string(kCameraPermission) + "\n");
        ASSERT_EQ(HostSocketTransport::serveServiceManager(mPath, mPermissions), NO_ERROR);
        mHub = new Hub();
        mLane = new Hub();
        ASSERT_EQ(defaultServiceManager()->addService(String16(kHubName), mHub), NO_ERROR);
        ASSERT_EQ(defaultServiceManager()->addService(String16(kLaneName), mLane), NO_ERROR);
    }

    void TearDown() override {
        HostSocketTransport::shutdown();
        unlink(mPermissions.c_str());
        rmdir(mFolder.c_str());
    }

    static void writeFile(const std::string& path, const std::string& text) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    int runPeer(const std::vector<std::string>& args) {
        Peer peer(mPath, args);
        return peer.wait();
    }

    std::string mFolder;
    std::string mPath;
    std::string mPermissions;
    sp<Hub> mHub;
    sp<Hub> mLane;
};

TEST_F(SocketTransportTest, TwoWayCallCarriesStringsIntsAndBinders) {
    EXPECT_EQ(runPeer({"echo"}), 0);
}

TEST_F(SocketTransportTest, SameObjectArrivesAsTheSameProxy) {
    EXPECT_EQ(runPeer({"same"}), 0);
}

TEST_F(SocketTransportTest, CallbackDuringACallCompletesWithPoolsOfOne) {
    ProcessState::self()->setThreadPoolMaxThreadCount(1);
    EXPECT_EQ(runPeer({"callback"}), 0);
    ProcessState::self()->setThreadPoolMaxThreadCount(15);
}

TEST_F(SocketTransportTest, OneWayCallsToOneObjectArriveInOrder) {
    constexpr int kCount = 500;
    EXPECT_EQ(runPeer({"oneway", std::to_string(kCount)}), 0);
    ASSERT_TRUE(eventually([&] {
        return mHub->recorded(0).size() == kCount && mLane->recorded(1).size() == kCount;
    }));
    for (const auto& lane : {mHub->recorded(0), mLane->recorded(1)}) {
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(lane[i], i);
    }
}

TEST_F(SocketTransportTest, CallerIdentityIsTheKernelsAndGatesPermission) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uid_t uid;
        bool granted;
    };
    const std::vector<Case> cases = {
            {"root", {"who"}, 0, true},
            {"granted app", {"who", "10061"}, 10061, true},
            {"nobody", {"who", "65534"}, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(mPath, c.args);
        const pid_t pid = peer.pid();
        ASSERT_EQ(peer.wait(), 0);
        std::lock_guard<std::mutex> lock(mHub->mLock);
        ASSERT_FALSE(mHub->mCalls.empty());
        EXPECT_EQ(mHub->mCalls.back().pid, pid);
        EXPECT_EQ(mHub->mCalls.back().uid, c.uid);
        EXPECT_EQ(mHub->mCalls.back().granted, c.granted);
    }
}

TEST_F(SocketTransportTest, PeerKilledSendsObituaryOnceThenDeadObjectAndReleasesObjects) {
    Peer peer(mPath, {"hold"});
    ASSERT_TRUE(peer.waitForLine("ready"));
    const sp<IBinder> kept = mHub->kept();
    ASSERT_NE(kept, nullptr);
    {
        Parcel data;
        Parcel reply;
        EXPECT_EQ(kept->transact(IBinder::PING_TRANSACTION, data, &reply), NO_ERROR);
    }
    EXPECT_EQ(mHub->mDeaths->deaths(), 0);
    peer.signal(SIGKILL);
    EXPECT_EQ(peer.wait(), -1);
    ASSERT_TRUE(eventually([&] { return mHub->mDeaths->deaths() > 0; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mHub->mLock);
        return mHub->mObjectsGone == 1;
    }));
    Parcel data;
    Parcel reply;
    EXPECT_EQ(kept->transact(IBinder::PING_TRANSACTION, data, &reply), DEAD_OBJECT);
    EXPECT_FALSE(kept->isBinderAlive());
    EXPECT_EQ(kept->linkToDeath(new DeathCounter()), DEAD_OBJECT);
    EXPECT_EQ(mHub->mDeaths->deaths(), 1);
}

TEST_F(SocketTransportTest, SharedMemoryAndDescriptorsCrossWithTheSameBytes) {
    EXPECT_EQ(runPeer({"memory"}), 0);
    std::lock_guard<std::mutex> lock(mHub->mLock);
    EXPECT_TRUE(mHub->mFdMatched);
}

TEST_F(SocketTransportTest, ManyConnectsAndDisconnectsLeakNoDescriptor) {
    // One connection first, so that every lazily made thread and descriptor exists.
    ASSERT_EQ(runPeer({"cycle", "1"}), 0);
    const size_t before = openFdCount();
    ASSERT_EQ(runPeer({"cycle", "40"}), 0);
    EXPECT_TRUE(eventually([&] { return openFdCount() == before; }))
            << "before " << before << ", now " << openFdCount();
}

}  // namespace
}  // namespace test
}  // namespace android
