/*
 * binder_peer_worker: the worker process of the peer connection tests. It is started with
 * one end of a socketpair, speaks binder over it through HostSocketTransport::connectPeer,
 * serves its root (see PeerConnectionProtocol.h) from the pool and ends once the host's root
 * dies. A watchdog alarm ends it if a test forgets it.
 *
 *   binder_peer_worker FD pool            in-process transport, never joins the pool
 *   binder_peer_worker FD join            in-process transport, a pool of no thread but
 *                                         the main one, which joins it
 *   binder_peer_worker FD client PATH     connected to the service manager at PATH first
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <binder/Binder.h>
#include <binder/HostSocketTransport.h>
#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "PeerConnectionProtocol.h"

namespace android {
namespace test {
namespace {

constexpr unsigned kWatchdogSeconds = 60;

class WorkerRoot : public BBinder {
public:
    /* The host may call before connectPeer has returned its root to this process. */
    void setHost(const sp<IBinder>& host) {
        std::lock_guard<std::mutex> lock(mLock);
        mHost = host;
        mHostKnown.notify_all();
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case WORKER_ECHO:
                reply->writeInt32(data.readInt32() + 1);
                reply->writeInt32(getpid());
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                return reply->writeInt32(static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
            case WORKER_NESTED: return nested(data, reply);
            case WORKER_MEMORY: return memory(data, reply);
            case WORKER_BLOCK:
                printf("inside\n");
                fflush(stdout);
                for (;;) pause();
            case WORKER_VIA_HOST: {
                Parcel request;
                Parcel answer;
                const status_t status = host()->transact(HOST_OTHER, request, &answer);
                if (status != NO_ERROR) return status;
                return reply->writeInt32(answer.readInt32());
            }
            case WORKER_ASK_FROM_OWN_THREAD: return askFromOwnThread(reply);
            default: return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    sp<IBinder> host() {
        std::unique_lock<std::mutex> lock(mLock);
        mHostKnown.wait(lock, [this] { return mHost != nullptr; });
        return mHost;
    }

    status_t askFromOwnThread(Parcel* reply) {
        status_t status = UNKNOWN_ERROR;
        int32_t who = 0;
        std::thread([&] {
            Parcel request;
            Parcel answer;
            status = host()->transact(HOST_WHO, request, &answer);
            who = answer.readInt32();
        }).join();
        if (status != NO_ERROR) return status;
        return reply->writeInt32(who);
    }

    status_t nested(const Parcel& data, Parcel* reply) {
        Parcel request;
        Parcel answer;
        request.writeInt32(data.readInt32());
        const status_t status = host()->transact(HOST_NESTED, request, &answer);
        if (status != NO_ERROR) return status;
        reply->writeInt32(answer.readInt32() + 1);
        return reply->writeInt32(gettid());
    }

    status_t memory(const Parcel& data, Parcel* reply) {
        const sp<IMemory> region = interface_cast<IMemory>(data.readStrongBinder());
        if (region == nullptr || region->size() != kPeerMemorySize) return BAD_VALUE;
        const uint8_t* bytes = static_cast<const uint8_t*>(region->pointer());
        if (bytes == nullptr) return NO_MEMORY;
        int32_t same = 1;
        for (size_t i = 0; i < kPeerMemorySize; ++i) {
            if (bytes[i] != peerByte(i)) same = 0;
        }
        const int fd = memfd_create("worker", MFD_CLOEXEC);
        if (fd < 0) return -errno;
        uint8_t next[kPeerMemorySize];
        for (size_t i = 0; i < kPeerMemorySize; ++i) next[i] = static_cast<uint8_t>(peerByte(i) + 1);
        if (write(fd, next, sizeof(next)) != static_cast<ssize_t>(sizeof(next))) {
            close(fd);
            return -errno;
        }
        reply->writeInt32(same);
        return reply->writeFileDescriptor(fd, true);
    }

    std::mutex mLock;
    std::condition_variable mHostKnown;
    sp<IBinder> mHost;  // guarded by mLock
};

/* The host's end is the worker's: it leaves with the host. The transport is shut down
 * from the obituary (the connection's threads are joined, joinThreadPool returns), then
 * main returns. */
class HostWatch : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& /*who*/) override {
        HostSocketTransport::shutdown();
        std::lock_guard<std::mutex> lock(mLock);
        mGone = true;
        mChanged.notify_all();
    }
    void waitForHostGone() {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [this] { return mGone; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mGone = false;  // guarded by mLock
};

int run(int fd, const std::string& mode, const char* path) {
    if (mode == "client") {
        if (path == nullptr) return WORKER_USAGE;
        if (HostSocketTransport::connectToServiceManager(path) != NO_ERROR) {
            return WORKER_NO_CONNECTION;
        }
    } else if (mode != "pool" && mode != "join") {
        return WORKER_USAGE;
    }
    // Only the joined thread serves: a joinThreadPool that returned would serve nothing.
    if (mode == "join") ProcessState::self()->setThreadPoolMaxThreadCount(0);
    const sp<IServiceManager> managerBefore = defaultServiceManager();
    const sp<WorkerRoot> root = new WorkerRoot();
    sp<IBinder> host;
    if (HostSocketTransport::connectPeer(fd, root, &host) != NO_ERROR) return WORKER_NO_PEER;
    if (defaultServiceManager() != managerBefore) return WORKER_MODE_CHANGED;
    root->setHost(host);
    const sp<HostWatch> watch = new HostWatch();
    if (host->linkToDeath(watch) != NO_ERROR) {
        HostSocketTransport::shutdown();
        return WORKER_HOST_GONE;
    }
    if (mode == "join") IPCThreadState::self()->joinThreadPool();
    watch->waitForHostGone();
    return WORKER_HOST_GONE;
}

}  // namespace
}  // namespace test
}  // namespace android

int main(int argc, char** argv) {
    alarm(android::test::kWatchdogSeconds);
    if (argc < 3) return android::test::WORKER_USAGE;
    return android::test::run(atoi(argv[1]), argv[2], argc > 3 ? argv[3] : nullptr);
}
