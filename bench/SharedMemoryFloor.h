/*
 * The floor of an isolated plug-in's walk: a packet's round trip to another process that maps
 * the frame's shared memory, with nothing in it that such a round trip could leave out.
 *
 * The arena is a memfd: one page of mailbox, then a 1920x1080 NV21 frame (Y, then V,U). The
 * peer (imageeffect_bench_peer, fork + exec as a worker is started) maps it once. Per round
 * the host reads the plane addresses out of the packet's frame header, checks that each
 * plane lies inside the arena and sends the packet's 72 bytes with the planes' offsets; the
 * peer checks the offsets against its mapping, writes its own addresses into its copy of the
 * packet (what a module in it would be handed), counts the round as the no-op module counts
 * a frame, and answers with the 72 bytes, into which the host puts its own addresses back.
 * Nothing touches the pixels, as the no-op module does not.
 *
 * Two ways to carry it, measured side by side:
 *   Socket  the 88 bytes over a Unix stream socket pair, the 72 back: a write and a blocking
 *           read on each side, as the binder socket transport between host and worker has.
 *   Futex   the bytes in the mailbox, the other side woken with FUTEX_WAKE on a sequence
 *           word and waited for with FUTEX_WAIT: also one wake and one wait a side, without
 *           a socket buffer; the least a blocking handoff between processes can do. (An
 *           eventfd pair does the same through two descriptors' reads and writes, a spin
 *           loop burns a CPU for each idle plug-in; neither is a fairer floor.)
 */
#ifndef IMAGEEFFECT_BENCH_SHAREDMEMORYFLOOR_H
#define IMAGEEFFECT_BENCH_SHAREDMEMORYFLOOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"

namespace bench {

enum class FloorChannel { Socket, Futex };

/* What the host and the peer agree on: the arena's layout and the messages. */
namespace floorwire {

constexpr uint32_t kFrameWidth = 1920;
constexpr uint32_t kFrameHeight = 1080;
constexpr size_t kMailboxBytes = 4096;
constexpr size_t kLumaBytes = size_t(kFrameWidth) * kFrameHeight;
constexpr size_t kChromaBytes = kLumaBytes / 2;
constexpr size_t kArenaBytes = kMailboxBytes + kLumaBytes + kChromaBytes;
constexpr size_t kPacketBytes = 72;
constexpr int kPlanes = 2;

static_assert(sizeof(QZ_Media_Plugin_Packet) == kPacketBytes, "a packet is 72 bytes");

/* The host's message: the packet and where its planes are in the arena. */
struct Request {
    uint8_t packet[kPacketBytes];
    uint64_t planeOffset[kPlanes];
};

/* The arena's first page. Each word the other side waits on has a cache line of its own. */
struct Mailbox {
    alignas(64) std::atomic<uint32_t> requestSequence;
    alignas(64) std::atomic<uint32_t> replySequence;
    alignas(64) Request request;
    alignas(64) uint8_t reply[kPacketBytes];
    /* Written by the peer only, after each round: the rounds it served. */
    alignas(64) std::atomic<uint64_t> rounds;
    /* Set by the host before its last wake: the peer leaves. */
    std::atomic<uint32_t> stop;
};

static_assert(sizeof(Mailbox) <= kMailboxBytes, "the mailbox fits in its page");
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                      std::atomic<uint64_t>::is_always_lock_free,
              "the words are shared between processes, which only lock-free atomics can be");

/* The bytes plane i of a frame spans. */
inline uint64_t planeExtent(const IEPlugInFrame& frame, int plane) {
    return uint64_t(frame.stride[plane]) * IEPlugInFrame_PlaneRows(&frame, plane);
}

/* The peer's descriptors, as it is started with them. */
constexpr int kPeerArenaFd = 3;
constexpr int kPeerSocketFd = 4;

}  // namespace floorwire

/* The host's side of the floor: the arena, the peer and the round trip. */
class SharedMemoryFloor {
public:
    explicit SharedMemoryFloor(FloorChannel channel) : mChannel(channel) {}
    ~SharedMemoryFloor();
    SharedMemoryFloor(const SharedMemoryFloor&) = delete;
    SharedMemoryFloor& operator=(const SharedMemoryFloor&) = delete;

    /* Creates the arena, fills the frame and starts the peer. Empty, or why it could not. */
    std::string start();
    /* Only the arena with its frame, no peer: for a case that copies into it. */
    std::string createArena();

    /* The frame in the arena, the next frame number in its header. */
    QZ_Media_Plugin_Packet packet();

    /* One round trip of the packet; false once the peer does not answer (see error()). */
    bool roundTrip(QZ_Media_Plugin_Packet* packet) {
        return mChannel == FloorChannel::Futex ? roundTripFutex(packet) : roundTripSocket(packet);
    }

    /* The rounds the peer has served: after the last round trip, the number it made. */
    uint64_t peerRounds() const;
    const std::string& error() const { return mError; }

private:
    bool prepareRequest(const QZ_Media_Plugin_Packet& packet, floorwire::Request* request);
    void finishReply(const uint8_t* reply, QZ_Media_Plugin_Packet* packet);
    bool roundTripSocket(QZ_Media_Plugin_Packet* packet);
    bool roundTripFutex(QZ_Media_Plugin_Packet* packet);
    bool waitForReply(uint32_t sequence);
    bool startPeer();
    void stopPeer();
    bool failRound(const char* why);

    const FloorChannel mChannel;
    int mArenaFd = -1;
    int mSocket = -1;
    pid_t mPeer = -1;
    uint8_t* mArena = nullptr;
    floorwire::Mailbox* mMailbox = nullptr;
    uint32_t mSequence = 0;
    uint64_t mFrameNumber = 0;
    std::string mError;
};

}  // namespace bench

#endif  // IMAGEEFFECT_BENCH_SHAREDMEMORYFLOOR_H
