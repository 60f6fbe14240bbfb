/*
 * One connection of the socket transport: this process and one peer process over a
 * Unix-domain stream socket (private to the library; README.md has the whole picture).
 *
 * Threads: reading is a turn one thread holds at a time, a frame at a time. A thread waiting
 * for a reply takes it when nobody holds it, so its reply needs no handoff; the reader
 * threads read only while no caller holds or wants it, one of them waiting for the socket at
 * a time. A reader thread that reads a two-way call for the pool serves it itself when the
 * pool admits it in place (ThreadPool::beginHere) and the connection's other reader thread
 * is free to take the read turn on: the call goes straight to the thread that read it, as
 * the driver hands a transaction to a waiting thread, with no wake-up between. The second
 * reader starts with the first call for the pool, so a connection that never calls costs
 * two threads; there are never more than two. Whoever reads routes a frame: a reply
 * to the thread waiting for it; a call that is part of a call chain this process is waiting in (its
 * parentId names the waiting call) to that waiting thread, so a callback during a call is
 * served even with a pool of one; other two-way calls to the pool, as the peer's work (a peer
 * has a share of the pool's threads, ThreadPool.h); one-way calls to the process-wide lane
 * of their target object (OneWayLanes.h), served one at a time in order whoever sent them.
 * Before a call is read past its header it is charged to its peer's pid (PeerAccounts.h):
 * one past the peer's cap is skipped unread and answered FAILED_TRANSACTION (a one-way call
 * is dropped and its bytes acknowledged). Frames go out from the sending thread itself when
 * the socket takes them at once, and otherwise from a writer thread, so no thread of ours
 * blocks on a peer that does not read.
 *
 * Death: when the socket closes for any reason (the peer exited or was killed, a bad frame,
 * shutdown), the reader marks the connection dead, wakes every waiting call (DEAD_OBJECT),
 * and posts one piece of pool work that sends each proxy's obituaries, releases the
 * references the peer held on this process's objects, joins the reader and writer and
 * closes the socket. The socket goes with the death, not with the last reference to the
 * connection: a proxy of a dead peer that the program keeps holds no descriptor. Its
 * two-way calls that no thread has begun are dropped then (nobody could take the answer);
 * one-way calls received before are still served.
 *
 * Locks, never nested in each other (but for the leaves) and never held while anything
 * outside the connection is called or a reference that might be the last is dropped:
 *  - mLock guards the topology: mAlive, the exported objects (mNodes,
 *    mNodeIds), the peer's proxies (mProxies and each proxy's `acquired` count), the
 *    waiting calls, the two-way calls queued for the pool (mQueued), the one-way byte
 *    counts, the read turn (mReading, mStreamOver, mTurnWanted), the reader threads'
 *    count, waits and which of them serve in place (mReaders, mReaderWaits, mServingHere).
 *  - mOutLock guards the outbox and the one-way budget. A sending thread writes under it
 *    (without blocking: MSG_DONTWAIT), so frames go out whole and in order.
 *  - mReapLock guards the threads (mReader, mSecondReader, mWriter) and the reap's state:
 *    filing them (start, startSecondReader) and joining them (reap). mLock is taken under
 *    it there (the one nesting of the three), never the other way round.
 *  - mFdLock, a leaf (taken under mLock or mOutLock, nothing under it), guards the number
 *    in mFd against reuse: close() shuts the socket down and releaseSocket() closes it under
 *    it. The readers and the writer use mFd without it: it is closed only after they are
 *    joined (a reader left serving a call in place touches it no more: the stream is over),
 *    and senders write only while the outbox is open (mOutLock), which it no longer is
 *    then. A caller that reads takes the readers' waits off it (readerWaitsLocked) under
 *    mLock, before releaseSocket() could close them.
 * HostTransport::transportLock() (taken alone) guards a proxy's death state and obituaries,
 * as for the in-process transport. EpisodeLog's lock, a leaf too, is asked under mLock
 * (badPeerLocked) or under none.
 *
 * Sources, by what they do: SocketConnection.cpp (making, closing, death),
 * SocketConnectionFrames.cpp (reading and writing frames, the read turn, the writer),
 * SocketConnectionObjects.cpp (binders and descriptors to and from a frame, reference
 * counts) and SocketConnectionRouting.cpp (where a received frame goes, serving it, a call's
 * wait for its reply).
 */
#ifndef HOST_BINDER_SOCKET_CONNECTION_H
#define HOST_BINDER_SOCKET_CONNECTION_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <android-base/unique_fd.h>
#include <binder/Parcel.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "ParcelWire.h"
#include "PeerAccounts.h"
#include "ThreadPool.h"
#include "WireFormat.h"

namespace android {

class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
public:
    /* What may wait in the one-way direction at once: sent and not yet served by the peer,
     * counted as the peer charges it (PeerAccounts::chargeOf). Past it a one-way call answers
     * FAILED_TRANSACTION, as a full async buffer does. No more than the peer lets one process
     * have pending, so that the sender learns of a full buffer rather than the receiver
     * dropping what it sent. */
    static constexpr size_t kOneWayBudget = PeerAccounts::kBytesPerPid;
    /* What may wait in the outbox for a peer that does not read before the connection is
     * given up. */
    static constexpr size_t kMaxOutbox = 8 * wire::kMaxBody;

    /* Takes the connected socket; the peer is who the kernel says (SO_PEERCRED). Null when
     * the credentials cannot be read (the socket is closed then). */
    static std::shared_ptr<SocketConnection> create(int fd);
    /* Takes the connected socket of a peer the handshake named (connectPeer). */
    static std::shared_ptr<SocketConnection> create(int fd, pid_t peerPid, uid_t peerUid);
    ~SocketConnection();

    /* Calls of the peer that may wait here at once for a thread (or be served): a process
     * has one per thread blocked in a call to us, so more is a flood. */
    static constexpr size_t kMaxPendingCalls = 256;

    /* Starts the reader and the writer. `onGone` runs on a pool thread after the death work.
     * False (the connection closed, nothing to reap) when the threads cannot be made. */
    bool start(std::function<void(const std::shared_ptr<SocketConnection>&)> onGone);

    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }

    /* Serving side: `object` answers handle 0, the peer's first proxy; it is never
     * released. */
    void setContextObject(const sp<IBinder>& object);
    /* Client side: the proxy for the peer's handle 0. */
    sp<IBinder> contextObject();

    status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
    /* From ~BpBinder: forgets the proxy and gives its references back to the peer. */
    void releaseProxy(BpBinder* proxy);

    /* This process stops serving the peer (shutdown): calls received and not yet begun
     * are dropped instead of served, as a dying process drops its buffer; calls being
     * served finish. */
    void abandon();
    /* Closes the socket; the reader then runs the death. Returns at once. */
    void close();
    /* Joins the reader and the writer (after close; never from either). */
    void reap();
    /* Closes the socket for good (after death and reap): the descriptor comes back at once,
     * however long proxies of this connection live on. */
    void releaseSocket();

private:
    struct Incoming;
    struct Waiter;
    /* What a reader thread's read left it to do. */
    struct OnReader {
        size_t reader;                   // the reader thread's index
        std::unique_ptr<Incoming> call;  // a two-way call it serves in place
        sp<BBinder> released;            // an object the peer let go of, to drop in place
        bool pooled = false;             // a two-way call went to the pool
    };
    struct Node {
        sp<BBinder> object;
        uint64_t sent = 0;  // references the peer holds: one per time it was sent
        bool permanent = false;
    };
    struct OutFrame {
        std::vector<uint8_t> bytes;
        std::vector<base::unique_fd> fds;  // closed once sent (or dropped)
        // The handles flatten() counted a reference on, one per object: given back when the
        // frame is refused (takeBack), by the death when it is dropped with the outbox.
        std::vector<uint32_t> counted;
        size_t sent = 0;
    };

    // ---- life and death (SocketConnection.cpp)
    SocketConnection(int fd, pid_t pid, uid_t uid);
    /* Closes the connection of a peer that broke a rule, logging the first such rule (the
     * rule names the episode, `detail` is only printed after it). */
    void badPeer(const std::string& rule, const std::string& detail = std::string());
    void badPeerLocked(const std::string& rule, const std::string& detail = std::string())
            REQUIRES(mLock);
    /* Whether a line of `kind` about this peer starts an episode (EpisodeLog); `leftOut` is
     * then what the line ends with (how many of the last episode were not logged). */
    bool episodeStarts(const char* kind, std::string* leftOut) const;
    void die();

    // ---- frame input and output (SocketConnectionFrames.cpp)
    enum class ReadResult {
        OK,       // a frame read and routed
        NOTHING,  // no frame waiting (asked not to wait)
        END,      // the stream is over
        BROKEN,   // the peer broke a rule (logged, the socket closed)
        REFUSED,  // a call past its peer's cap, read and refused (readFrame only)
    };
    /* A reader thread: reads whenever no caller does and serves the calls admitted in place;
     * the first one to see the stream over runs the death. */
    void readLoop(size_t index);
    /* Starts the second reader thread, once (not after reap()). */
    void startSecondReader();
    /* Serves a two-way call the reader thread read and the pool admitted in place. */
    void serveOnReader(size_t reader, std::unique_ptr<Incoming> call);
    /* Drops an object the peer let go of (its destructor may call anything): in place when
     * the pool admits it and the other reader is free, as a call; else on a pool thread. */
    void dropReleased(size_t reader, sp<BBinder> released);
    /* Whether the calling reader is the one to run the death (the first to ask). */
    bool claimDeath();
    /* Waits until a frame may be there and nobody else reads or wants to; takes the read
     * turn then. False once the stream is over. */
    bool takeReadTurn(int epoll);
    /* A reader thread's wait for the socket: an epoll instance of its own with the socket
     * registered exclusively, so that a frame wakes one waiting reader rather than each (a
     * reader serving a call in place is not waiting, and the other one gets it). Invalid
     * when it cannot be had (out of descriptors): that reader polls, and every reader wakes
     * then, all but one going back to waiting. */
    base::unique_fd makeReaderWait();
    bool watchSocket(int epoll);
    /* Returns once a frame may be there, or the socket is closed. */
    void waitForSocket(int epoll);
    /* Takes the readers' waits off the socket while a caller reads it, or puts them back
     * (each a system call, cheaper than waking a reader that finds the turn taken). */
    void readerWaitsLocked(bool watching) REQUIRES(mLock);
    /* Whether the reader thread may read another frame at once: no caller wants the turn. */
    bool keepReadTurn();
    void endReadTurnLocked(ReadResult result) REQUIRES(mLock);
    /* A caller with nothing in its inbox: reads a frame itself when nobody else reads, or
     * waits until its inbox fills, the turn is free or the connection is dead. */
    void readOrWaitLocked(Waiter& waiter) REQUIRES(mLock);
    /* Reads one frame (holding the read turn) and routes it; without `wait`, NOTHING when
     * no frame has begun to arrive. A two-way call admitted in place goes to
     * `onReader->call` instead of the pool (only a reader thread passes one). */
    ReadResult readAndRoute(bool wait, OnReader* onReader = nullptr);
    /* Reads a frame; a call past its peer's cap is skipped and refused (REFUSED), one
     * within it is charged into `charge`. */
    ReadResult readFrame(wire::Header* header, std::vector<uint8_t>* body,
                         std::vector<base::unique_fd>* fds, PeerAccounts::Charge* charge,
                         bool wait);
    /* Reads and drops `size` bytes of a body. */
    ReadResult skipExact(size_t size, std::vector<base::unique_fd>* fds);
    ReadResult readExact(uint8_t* out, size_t size, std::vector<base::unique_fd>* fds,
                         bool frameStart, bool wait);
    /* Sends the frame or refuses it; a refused frame is taken back (takeBack). */
    status_t send(OutFrame&& frame, bool oneWay);
    enum class SendRefusal {
        NONE,     // sent, or queued for the writer
        CLOSED,   // the outbox is closed: the connection is dying
        BUDGET,   // a one-way frame past the one-way budget
        BROKEN,   // the socket failed
        BACKLOG,  // the outbox is full: the peer does not read
    };
    /* Writes the frame or queues it in the outbox. */
    SendRefusal queue(OutFrame& frame, bool oneWay);
    void sendControl(uint16_t command, uint32_t target, uint32_t code);
    void sendReply(uint64_t transactionId, status_t status, const Parcel& reply);
    /* Writes what the socket takes now; false when the socket is broken. */
    bool writeSomeLocked(OutFrame& frame) REQUIRES(mOutLock);
    void writeLoop();

    // ---- translation of objects (SocketConnectionObjects.cpp)
    /* Flattens a Parcel into a frame: handles for the binders, the descriptors duplicated. */
    status_t flatten(const wire::Header& base, const Parcel& parcel, OutFrame* out);
    /* Undoes what flatten() counted, for a frame the peer will never receive: each handle
     * loses the reference, and a node left with none goes (its object is dropped on the
     * calling thread, outside the lock). */
    void takeBack(OutFrame& frame);
    /* Takes `count` references off a node; the object, when that was its last, for the
     * caller to drop outside the lock. */
    sp<BBinder> dropReferencesLocked(std::map<uint32_t, Node>::iterator node, uint64_t count)
            REQUIRES(mLock);
    /* Translates the objects of a received frame into `into`, which takes the descriptors
     * they name out of `fds`; false (and a log line) for an unknown handle. */
    bool translateLocked(const wire::Body& body, std::vector<base::unique_fd>& fds,
                         Incoming* into) REQUIRES(mLock);
    sp<BpBinder> proxyForLocked(uint32_t handle) REQUIRES(mLock);
    bool routeRelease(const wire::Header& header, OnReader* onReader);

    // ---- routing of calls and replies (SocketConnectionRouting.cpp)
    /* Charges a call (only calls: replies answer this process's own) of `frameBytes` to the
     * peer, before its body is read; answers what it would take past its cap. */
    PeerAccounts::Refusal admit(const wire::Header& header, size_t frameBytes,
                                PeerAccounts::Charge* charge);
    /* Answers a call that admit() refused: FAILED_TRANSACTION, or for a one-way call its
     * bytes given back to the sender's budget; one log line per episode. */
    void refuse(const wire::Header& header, size_t frameBytes, PeerAccounts::Refusal refusal);
    /* Hands the frame on; the descriptors it hands on are moved out of `fds`; the body may
     * be taken. */
    bool route(const wire::Header& header, std::vector<uint8_t>& body,
               std::vector<base::unique_fd>& fds, PeerAccounts::Charge charge,
               OnReader* onReader);
    bool routeTransaction(std::unique_ptr<Incoming> call, OnReader* onReader);
    /* Whether the reading thread may serve a call itself: the other reader thread is free to
     * read meanwhile and the pool admits it. Counts it as served on a reader then. */
    bool admitOnReader(size_t reader);
    bool routeOneWay(std::unique_ptr<Incoming> call);
    bool routeReply(std::unique_ptr<Incoming> reply);
    bool routeOneWayDone(const wire::Header& header);
    /* The pool's key for this peer's work. */
    ThreadPool::Key poolKey() const;
    void serve(Incoming& call);
    /* Serves the oldest queued two-way call, if its peer's death has not dropped it. */
    void serveQueued();
    void serveOneWay(Incoming& call);
    void acknowledgeOneWay();
    /* What is to be acknowledged now (taken), or 0 while a batch builds up. */
    size_t takeAcknowledgedLocked() REQUIRES(mLock);
    void sendAcknowledged(size_t acknowledged);
    /* The two-way calls no thread has begun, for the death to drop. */
    std::deque<std::unique_ptr<Incoming>> takeQueuedLocked() REQUIRES(mLock);

    // Lock order: mLock, mOutLock and mReapLock are never held together, but for mLock
    // taken under mReapLock (filing and reaping a reader thread); mFdLock is taken
    // last, under mLock or mOutLock (see the top of this file).
    Mutex mFdLock ACQUIRED_AFTER(mLock, mOutLock);
    int mFd;  // -1 once released; see mFdLock (the reader and writer use it without)
    const pid_t mPeerPid;
    const uid_t mPeerUid;
    std::function<void(const std::shared_ptr<SocketConnection>&)> mOnGone;

    Mutex mLock;
    bool mAlive GUARDED_BY(mLock) = true;
    // See abandon(); read by every call served, without a lock.
    std::atomic<bool> mAbandoned{false};
    bool mBadPeerLogged GUARDED_BY(mLock) = false;
    std::map<uint32_t, Node> mNodes GUARDED_BY(mLock);
    std::map<BBinder*, uint32_t> mNodeIds GUARDED_BY(mLock);
    uint32_t mNextHandle GUARDED_BY(mLock) = 1;
    std::map<uint32_t, wp<BpBinder>> mProxies GUARDED_BY(mLock);
    // Each waiter's inbox is guarded by mLock too.
    std::map<uint64_t, Waiter*> mWaiters GUARDED_BY(mLock);
    uint64_t mNextTransaction GUARDED_BY(mLock) = 1;
    // Two-way calls routed to the pool that no thread has begun, oldest first.
    std::deque<std::unique_ptr<Incoming>> mQueued GUARDED_BY(mLock);
    // Two-way calls received and not yet answered.
    size_t mPendingCalls GUARDED_BY(mLock) = 0;
    // One-way charges (PeerAccounts::chargeOf) received and not yet served.
    size_t mOneWayPending GUARDED_BY(mLock) = 0;
    size_t mOneWayUnacknowledged GUARDED_BY(mLock) = 0;
    // The read turn: one thread at a time reads the socket, a frame at a time.
    bool mReading GUARDED_BY(mLock) = false;     // a thread holds the turn
    // The end (or a broken frame) was read: nobody reads again.
    bool mStreamOver GUARDED_BY(mLock) = false;
    // Callers waiting for the turn (the reader threads yield to them).
    size_t mTurnWanted GUARDED_BY(mLock) = 0;
    // Reader threads started, and those of them serving a call in place.
    size_t mReaders GUARDED_BY(mLock) = 1;
    size_t mReadersServing GUARDED_BY(mLock) = 0;
    // Which reader threads (by index) serve a call in place: reap() does not wait for those
    // (the call may be the one that shuts the transport down, or wait for what does), and
    // they keep the connection alive themselves until they end.
    bool mServingHere[2] GUARDED_BY(mLock) = {false, false};
    bool mDeathClaimed GUARDED_BY(mLock) = false;
    Condition mReadFree;  // the reader threads wait here for the turn
    // Each reader thread's wait for the socket (makeReaderWait), by its index; both made
    // when the connection starts (so that what a connection holds does not change with its
    // first call), closed with the socket.
    base::unique_fd mReaderWaits[2] GUARDED_BY(mLock);

    Mutex mOutLock;
    Condition mOutChanged;
    std::deque<OutFrame> mOutbox GUARDED_BY(mOutLock);
    size_t mOutBytes GUARDED_BY(mOutLock) = 0;
    size_t mOneWayInFlight GUARDED_BY(mOutLock) = 0;
    bool mOutClosed GUARDED_BY(mOutLock) = false;

    Mutex mReapLock ACQUIRED_BEFORE(mLock);
    std::thread mReader GUARDED_BY(mReapLock);
    std::thread mSecondReader GUARDED_BY(mReapLock);
    std::thread mWriter GUARDED_BY(mReapLock);
    bool mReaped GUARDED_BY(mReapLock) = false;  // no thread is started after reap()
    bool mJoined GUARDED_BY(mReapLock) = false;  // the first reap() has joined them
    Condition mReapDone;
    // The connection whose reader thread this is (null on every other thread).
    static thread_local const SocketConnection* tReaderOf;
};

/* A received TRANSACT or REPLY, its objects translated already (in arrival order, so that a
 * RELEASE after it cannot take away what it names). */
struct SocketConnection::Incoming {
    wire::Header header;
    std::vector<uint8_t> payload;
    std::vector<ParcelObject> objects;  // FD objects hold -1 until assembled
    std::vector<base::unique_fd> fds;   // the FD objects' descriptors, in their order
    sp<BBinder> target;                 // TRANSACT
    size_t frameBytes = 0;
    PeerAccounts::Charge charge;        // TRANSACT: what it holds of its peer's caps

    /* Moves payload and objects into `out`, which owns the descriptors from then on (also
     * when it answers an error). */
    status_t assembleInto(Parcel* out) {
        std::vector<ParcelObject> taken = std::move(objects);
        objects.clear();
        size_t next = 0;
        for (ParcelObject& object : taken) {
            if (object.kind == ParcelObject::FD) object.fd = fds[next++].release();
        }
        fds.clear();
        return HostParcelAccess::assemble(out, payload.data(), payload.size(), std::move(taken));
    }
};

/* A thread waiting for a reply; nested calls of its call chain are queued for it too. */
struct SocketConnection::Waiter {
    Condition changed;
    std::deque<std::unique_ptr<Incoming>> inbox;  // guarded by mLock
};

}  // namespace android

#endif  // HOST_BINDER_SOCKET_CONNECTION_H
