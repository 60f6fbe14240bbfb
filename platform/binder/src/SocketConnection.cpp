/* SocketConnection: making, starting and closing a connection, and its death (the reading,
 * objects and routing parts live in SocketConnection{Frames,Objects,Routing}.cpp). */
#define LOG_TAG "HostBinder"

#include "SocketConnection.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <log/log.h>

#include "EpisodeLog.h"
#include "HostTransport.h"
#include "ThreadPool.h"

namespace android {

thread_local const SocketConnection* SocketConnection::tReaderOf = nullptr;

std::shared_ptr<SocketConnection> SocketConnection::create(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof(peer)) {
        ALOGE("cannot read the peer's credentials: %s", strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return create(fd, peer.pid, peer.uid);
}

std::shared_ptr<SocketConnection> SocketConnection::create(int fd, pid_t peerPid, uid_t peerUid) {
    return std::shared_ptr<SocketConnection>(new SocketConnection(fd, peerPid, peerUid));
}

SocketConnection::SocketConnection(int fd, pid_t pid, uid_t uid)
    : mFd(fd), mPeerPid(pid), mPeerUid(uid) {}

SocketConnection::~SocketConnection() {
    reap();
    releaseSocket();
}

bool SocketConnection::start(std::function<void(const std::shared_ptr<SocketConnection>&)> onGone) {
    mOnGone = std::move(onGone);
    // The threads use `this` only until reap() joins them; the owner keeps the connection
    // alive until then (see onGone). A peer may be gone before both threads are filed:
    // reap() waits for that.
    base::unique_fd waits[2] = {makeReaderWait(), makeReaderWait()};
    {
        Mutex::Autolock topology(mLock);
        for (size_t reader = 0; reader < 2; ++reader) {
            mReaderWaits[reader] = std::move(waits[reader]);
        }
    }
    Mutex::Autolock lock(mReapLock);
    try {
        mWriter = std::thread([this] {
            pthread_setname_np(pthread_self(), "binder:writer");
            writeLoop();
        });
        mReader = std::thread([this] {
            pthread_setname_np(pthread_self(), "binder:reader");
            readLoop(0);
        });
    } catch (const std::system_error& error) {
        std::string leftOut;
        if (episodeStarts("cannot start connection threads", &leftOut)) {
            ALOGE("cannot start the threads of a connection from pid %d: %s%s", mPeerPid,
                  error.what(), leftOut.c_str());
        }
        {
            Mutex::Autolock topology(mLock);
            mAlive = false;
        }
        {
            Mutex::Autolock out(mOutLock);
            mOutClosed = true;
            mOutChanged.broadcast();
        }
        close();
        if (mWriter.joinable()) mWriter.join();  // it sees the closed outbox and ends
        return false;
    }
    return true;
}

void SocketConnection::setContextObject(const sp<IBinder>& object) {
    BBinder* local = object != nullptr ? object->localBinder() : nullptr;
    if (local == nullptr) return;
    Mutex::Autolock lock(mLock);
    Node& node = mNodes[0];
    node.object = local;
    node.permanent = true;
    mNodeIds[local] = 0;
}

sp<IBinder> SocketConnection::contextObject() {
    Mutex::Autolock lock(mLock);
    sp<BpBinder> proxy = proxyForLocked(0);
    // The peer's handle 0 is permanent: it counts no references.
    proxy->mState->acquired = 0;
    return proxy;
}

void SocketConnection::abandon() {
    mAbandoned = true;
}

void SocketConnection::close() {
    Mutex::Autolock lock(mFdLock);
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

void SocketConnection::releaseSocket() {
    {
        // The readers are joined: nothing waits on their waits any more.
        Mutex::Autolock topology(mLock);
        for (base::unique_fd& wait : mReaderWaits) wait.reset();
    }
    Mutex::Autolock lock(mFdLock);
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

void SocketConnection::startSecondReader() {
    Mutex::Autolock lock(mReapLock);
    if (mReaped || mSecondReader.joinable()) return;
    {
        Mutex::Autolock topology(mLock);
        if (mStreamOver) return;
        ++mReaders;  // before it runs: the first reader may count on it at once
    }
    try {
        mSecondReader = std::thread([this] {
            pthread_setname_np(pthread_self(), "binder:reader");
            readLoop(1);
        });
    } catch (const std::system_error&) {
        // Calls keep going to the pool, as with one reader.
        Mutex::Autolock topology(mLock);
        --mReaders;
    }
}

bool SocketConnection::claimDeath() {
    Mutex::Autolock lock(mLock);
    const bool first = !mDeathClaimed;
    mDeathClaimed = true;
    return first;
}

void SocketConnection::reap() {
    // Joined without the lock, which a reader serving a call in place may want meanwhile
    // (startSecondReader); whoever reaps later waits until the first one has joined them.
    std::thread threads[3];
    {
        Mutex::Autolock lock(mReapLock);
        if (mReaped) {
            // A reader of this one (a call it serves shut the transport down) must not wait
            // for its own join.
            while (!mJoined && tReaderOf != this) mReapDone.wait(mReapLock);
            return;
        }
        mReaped = true;
        threads[0] = std::move(mReader);
        threads[1] = std::move(mSecondReader);
        threads[2] = std::move(mWriter);
        Mutex::Autolock topology(mLock);
        // A reader serving a call in place ends once the call returns (the stream is over)
        // and touches nothing of the socket then; it holds the connection meanwhile.
        for (size_t reader = 0; reader < 2; ++reader) {
            if (mServingHere[reader] && threads[reader].joinable()) threads[reader].detach();
        }
    }
    for (std::thread& thread : threads) {
        if (!thread.joinable()) continue;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a reader's own call shut the transport down
        } else {
            thread.join();
        }
    }
    Mutex::Autolock lock(mReapLock);
    mJoined = true;
    mReapDone.broadcast();
}

void SocketConnection::badPeer(const std::string& rule, const std::string& detail) {
    Mutex::Autolock lock(mLock);
    badPeerLocked(rule, detail);
}

void SocketConnection::badPeerLocked(const std::string& rule, const std::string& detail) {
    // One line per connection: whatever follows is the consequence of this one. And one per
    // episode of the peer process, however often it connects again to break the rule.
    std::string leftOut;
    if (!mBadPeerLogged && episodeStarts(rule.c_str(), &leftOut)) {
        ALOGE("peer pid %d uid %u: %s%s; closing its connection%s", mPeerPid, mPeerUid,
              rule.c_str(), detail.c_str(), leftOut.c_str());
    }
    mBadPeerLogged = true;
    close();
}

bool SocketConnection::episodeStarts(const char* kind, std::string* leftOut) const {
    size_t suppressed = 0;
    if (!EpisodeLog::instance().shouldLog(mPeerPid, kind, &suppressed)) return false;
    *leftOut = EpisodeLog::leftOutNote(suppressed);
    return true;
}

void SocketConnection::die() {
    struct Notice {
        sp<BpBinder> proxy;
        std::vector<BpBinder::State::Obituary> obituaries;
    };
    std::vector<sp<BpBinder>> proxies;
    std::vector<sp<BBinder>> released;
    // Nobody can take their answers: dropped, and what they hold (their bytes, descriptors
    // and objects) goes with them.
    auto dropped = std::make_shared<std::deque<std::unique_ptr<Incoming>>>();
    {
        Mutex::Autolock lock(mLock);
        mAlive = false;
        *dropped = takeQueuedLocked();
        for (auto& entry : mWaiters) entry.second->changed.broadcast();
        for (auto& entry : mProxies) {
            sp<BpBinder> proxy = entry.second.promote();
            if (proxy != nullptr) proxies.push_back(std::move(proxy));
        }
        mProxies.clear();
        for (auto& entry : mNodes) released.push_back(std::move(entry.second.object));
        mNodes.clear();
        mNodeIds.clear();
        // One-way calls the peer sent before it went are still served, in order, as the
        // driver delivers what is in the buffer: the lanes drain by themselves.
    }
    {
        Mutex::Autolock lock(mOutLock);
        mOutClosed = true;
        mOutChanged.broadcast();
    }
    std::vector<Notice> notices;
    {
        Mutex::Autolock lock(HostTransport::transportLock());
        for (sp<BpBinder>& proxy : proxies) {
            BpBinder::State* state = proxy->mState;
            state->remoteDead = true;
            state->obituariesSent = true;
            notices.push_back({proxy, std::move(state->obituaries)});
            state->obituaries.clear();
        }
    }
    proxies.clear();

    std::shared_ptr<SocketConnection> self = shared_from_this();
    // Everything that may call out, or drop a last reference, runs on a pool thread.
    ThreadPool::instance().post([self, dropped, notices = std::move(notices),
                                 released = std::move(released)]() mutable {
        dropped->clear();
        for (const Notice& notice : notices) {
            for (const auto& obituary : notice.obituaries) {
                sp<IBinder::DeathRecipient> recipient = obituary.recipient.promote();
                if (recipient != nullptr) recipient->binderDied(wp<IBinder>(notice.proxy));
            }
        }
        notices.clear();
        released.clear();
        self->reap();
        // Nothing reads or writes the socket any more (the outbox is closed): it goes now,
        // before the transport forgets the connection, so that a process with no
        // connection left holds no socket of one.
        self->releaseSocket();
        if (self->mOnGone) self->mOnGone(self);
    });
}

}  // namespace android
