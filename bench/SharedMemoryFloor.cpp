/*
 * Runs the host's half of a packet round trip to a forked peer over one shared mapping, carried by
 * a socket or by futex words. The arena has to exist before the peer starts, because the child
 * inherits its descriptor, and the peer has to report ready before a round is sent. A round turns
 * plane addresses into arena offsets, sends them, waits, then restores the host's addresses in the
 * returned packet. One request is in flight at a time, so the mailbox needs no queue. Failures
 * leave their reason in mError.
 */
#include "SharedMemoryFloor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "BenchFrame.h"
#include "BenchIo.h"

extern char** environ;

namespace bench {

using namespace floorwire;

namespace {

/* How long the host waits for one answer before it calls the peer stuck. */
constexpr time_t kAnswerSeconds = 10;

/* Makes fd the child's descriptor `target`, open across exec. Only calls that are safe
 * between fork and exec. */
bool inheritAs(int fd, int target) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand; a real dup2 yields a descriptor without it.
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// The plain operations are used, not the FUTEX_PRIVATE_FLAG ones: those match waiters within one
// address space, and the peer waits from another.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

SharedMemoryFloor::~SharedMemoryFloor() {
    // The peer goes first, since stopping it writes to the mailbox that the next line unmaps.
    stopPeer();
    if (mArena != nullptr) munmap(mArena, kArenaBytes);
    if (mArenaFd >= 0) close(mArenaFd);
}

std::string SharedMemoryFloor::start() {
    std::string problem = createArena();
    if (problem.empty() && !startPeer()) problem = mError;
    return problem;
}

std::string SharedMemoryFloor::createArena() {
    mArenaFd = memfd_create("imageeffect-bench-arena", MFD_CLOEXEC);
    if (mArenaFd < 0 || ftruncate(mArenaFd, off_t(kArenaBytes)) != 0) {
        return std::string("no memfd for the arena: ") + strerror(errno);
    }
    void* arena = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mArenaFd, 0);
    if (arena == MAP_FAILED) return std::string("cannot map the arena: ") + strerror(errno);
    mArena = static_cast<uint8_t*>(arena);
    // Both sequence words start at 0 here, before the fork; the host's first request is number 1,
    // which the peer sees as new.
    mMailbox = new (mArena) Mailbox{};
    // The camera's frame: detail in every plane, as the walk's other cases see it.
    const Nv21Frame frame(kFrameWidth, kFrameHeight);
    memcpy(mArena + kMailboxBytes, frame.luma.data(), kLumaBytes);
    memcpy(mArena + kMailboxBytes + kLumaBytes, frame.chroma.data(), kChromaBytes);
    return "";
}

QZ_Media_Plugin_Packet SharedMemoryFloor::packet() {
    IEPlugInFrame header{};
    header.width = kFrameWidth;
    header.height = kFrameHeight;
    header.stride[0] = kFrameWidth;
    header.stride[1] = kFrameWidth;
    header.format = IEPLUGIN_PIXEL_FORMAT_NV21;
    header.plane[0] = mArena + kMailboxBytes;
    header.plane[1] = mArena + kMailboxBytes + kLumaBytes;
    header.frameNumber = mFrameNumber++;
    QZ_Media_Plugin_Packet packet;
    memset(&packet, 0, sizeof(packet));
    packet.dataType = IEPLUGIN_DATA_FRAME;
    IEPlugInFrame_Write(&packet, &header);
    return packet;
}

// The peer counts a round before it answers, on either channel, so a finished round trip is
// already included. Without an arena the count is 0.
uint64_t SharedMemoryFloor::peerRounds() const {
    return mMailbox != nullptr ? mMailbox->rounds.load(std::memory_order_acquire) : 0;
}

bool SharedMemoryFloor::prepareRequest(const QZ_Media_Plugin_Packet& packet, Request* request) {
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(&packet, &frame)) return failRound("the packet carries no frame");
    for (int i = 0; i < kPlanes; ++i) {
        const uintptr_t plane = reinterpret_cast<uintptr_t>(frame.plane[i]);
        const uintptr_t base = reinterpret_cast<uintptr_t>(mArena);
        // Testing plane < base first keeps the unsigned subtraction from wrapping. A plane may end
        // exactly at the arena's end: chroma starts at 4096 + 2073600 = 2077696, and its 1036800
        // bytes reach 3114496, which is kArenaBytes.
        if (plane < base || plane - base + planeExtent(frame, i) > kArenaBytes) {
            return failRound("a plane lies outside the arena");
        }
        request->planeOffset[i] = plane - base;
    }
    memcpy(request->packet, &packet, kPacketBytes);
    return true;
}

void SharedMemoryFloor::finishReply(const uint8_t* reply, QZ_Media_Plugin_Packet* packet) {
    // The peer's copy held its own addresses; the caller's packet keeps the host's.
    const uint64_t plane0 = IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0);
    const uint64_t plane1 = IEPlugInFrame_GetU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1);
    memcpy(packet, reply, kPacketBytes);
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0, plane0);
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1, plane1);
}

bool SharedMemoryFloor::roundTripSocket(QZ_Media_Plugin_Packet* packet) {
    Request request;
    if (!prepareRequest(*packet, &request)) return false;
    uint8_t reply[kPacketBytes];
    if (!writeFully(mSocket, &request, sizeof(request)) || !readFully(mSocket, reply, kPacketBytes)) {
        return failRound("the peer stopped answering on its socket");
    }
    finishReply(reply, packet);
    return true;
}

bool SharedMemoryFloor::roundTripFutex(QZ_Media_Plugin_Packet* packet) {
    if (!prepareRequest(*packet, &mMailbox->request)) return false;
    const uint32_t sequence = ++mSequence;
    // The release store publishes the request bytes written above it; the peer's acquire load of
    // the new number makes them visible. The wake follows the store, or a woken peer could find
    // the old number and sleep again.
    mMailbox->requestSequence.store(sequence, std::memory_order_release);
    futex(&mMailbox->requestSequence, FUTEX_WAKE, 1, nullptr);
    if (!waitForReply(sequence)) return false;
    finishReply(mMailbox->reply, packet);
    return true;
}

bool SharedMemoryFloor::waitForReply(uint32_t sequence) {
    // A host must bound its wait for a module's answer anyway; the timer costs the round
    // trip its arming, nothing when the answer comes first.
    const timespec bound = {kAnswerSeconds, 0};
    for (;;) {
        const uint32_t seen = mMailbox->replySequence.load(std::memory_order_acquire);
        if (seen == sequence) return true;
        // The kernel sleeps only while the word still equals seen, so a reply landing after the
        // load is not missed: the call returns at once and the loop reads again. Each new wait
        // starts the full bound afresh.
        if (futex(&mMailbox->replySequence, FUTEX_WAIT, seen, &bound) != 0 &&
            errno == ETIMEDOUT) {
            return failRound("the peer did not answer within the bound");
        }
    }
}

bool SharedMemoryFloor::startPeer() {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        mError = std::string("no socket pair: ") + strerror(errno);
        return false;
    }
    const char* channel = mChannel == FloorChannel::Futex ? "futex" : "socket";
    const char* argv[] = {IMAGEEFFECT_BENCH_PEER_PROGRAM, channel, nullptr};
    // Built before fork: the child of a threaded process only calls what is safe there.
    mPeer = fork();
    if (mPeer == 0) {
        if (!inheritAs(mArenaFd, kPeerArenaFd) || !inheritAs(pair[1], kPeerSocketFd)) _exit(126);
        execve(argv[0], const_cast<char* const*>(argv), environ);
        // _exit skips the exit handlers and stdio buffers copied from the host.
        _exit(127);
    }
    // With the host's copy of the peer's end closed, a peer that dies, or never gets through exec,
    // ends the read below instead of leaving it blocked.
    close(pair[1]);
    mSocket = pair[0];
    if (mPeer < 0) {
        mError = std::string("cannot fork the peer: ") + strerror(errno);
        return false;
    }
    // The peer says it has mapped the arena before the first round is timed.
    uint8_t ready = 0;
    if (!readFully(mSocket, &ready, 1) || ready != 'R') {
        mError = "the peer (" IMAGEEFFECT_BENCH_PEER_PROGRAM ") did not start";
        return false;
    }
    return true;
}

void SharedMemoryFloor::stopPeer() {
    if (mMailbox != nullptr) {
        mMailbox->stop.store(1, std::memory_order_release);
        // The peer looks at stop only after seeing a number it has not served, so stop is set
        // first and the number then moves: after 5 rounds the word goes from 5 to 6, and the peer
        // wakes and leaves.
        mMailbox->requestSequence.fetch_add(1, std::memory_order_release);
        futex(&mMailbox->requestSequence, FUTEX_WAKE, 1, nullptr);
    }
    if (mSocket >= 0) {
        close(mSocket);  // the socket peer's end of the stream
        mSocket = -1;
    }
    // Also skips a failed fork's -1, which waitpid would take as any child. The wait comes after
    // both channels have been told to end, or it could block on a peer still waiting for work.
    if (mPeer > 0) {
        int status = 0;
        while (waitpid(mPeer, &status, 0) < 0 && errno == EINTR) {
        }
        mPeer = -1;
    }
}

// Returns false so that a caller can record the reason and leave in one statement.
bool SharedMemoryFloor::failRound(const char* why) {
    mError = why;
    return false;
}

}  // namespace bench
