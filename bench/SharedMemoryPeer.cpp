/*
 * imageeffect_bench_peer: the other process of the shared-memory floor (SharedMemoryFloor.h).
 * Started with the arena on descriptor 3 and its end of a socket pair on 4, and the channel
 * ("socket" or "futex") as its one argument. Maps the arena once, says so with one byte on
 * the socket, then serves rounds until the host leaves: each packet's planes checked against
 * the mapping and given this process's addresses, the round counted, the 72 bytes sent back.
 */
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "BenchIo.h"
#include "SharedMemoryFloor.h"

namespace {

using namespace bench;
using namespace bench::floorwire;

struct Arena {
    uint8_t* base;
    Mailbox* mailbox;
};

/* What a worker does to a packet before its module sees it: the planes must lie in the
 * arena, and the module is handed this process's addresses of them. */
bool acceptRequest(const Arena& arena, const Request& request, QZ_Media_Plugin_Packet* packet) {
    memcpy(packet, request.packet, kPacketBytes);
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame)) return false;
    for (int i = 0; i < kPlanes; ++i) {
        if (request.planeOffset[i] + planeExtent(frame, i) > kArenaBytes) return false;
    }
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0,
                         uint64_t(uintptr_t(arena.base + request.planeOffset[0])));
    IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1,
                         uint64_t(uintptr_t(arena.base + request.planeOffset[1])));
    return true;
}

/* The no-op module's whole work: it counts the frame. */
void countRound(const Arena& arena) {
    arena.mailbox->rounds.store(arena.mailbox->rounds.load(std::memory_order_relaxed) + 1,
                                std::memory_order_release);
}

int serveSocket(const Arena& arena) {
    Request request;
    QZ_Media_Plugin_Packet packet;
    while (readFully(kPeerSocketFd, &request, sizeof(request))) {
        if (!acceptRequest(arena, request, &packet)) return 1;
        countRound(arena);
        if (!writeFully(kPeerSocketFd, &packet, kPacketBytes)) return 1;
    }
    return 0;  // the host closed its end
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

/* served: the request sequence when the host was told this process is ready. */
int serveFutex(const Arena& arena, uint32_t served) {
    Mailbox* mailbox = arena.mailbox;
    QZ_Media_Plugin_Packet packet;
    for (;;) {
        const uint32_t sequence = mailbox->requestSequence.load(std::memory_order_acquire);
        if (sequence == served) {
            futex(&mailbox->requestSequence, FUTEX_WAIT, sequence);
            continue;
        }
        if (mailbox->stop.load(std::memory_order_acquire) != 0) return 0;
        served = sequence;
        if (!acceptRequest(arena, mailbox->request, &packet)) return 1;
        countRound(arena);
        memcpy(mailbox->reply, &packet, kPacketBytes);
        mailbox->replySequence.store(sequence, std::memory_order_release);
        futex(&mailbox->replySequence, FUTEX_WAKE, 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool futexChannel = argc == 2 && strcmp(argv[1], "futex") == 0;
    if (argc != 2 || (!futexChannel && strcmp(argv[1], "socket") != 0)) {
        fprintf(stderr, "usage: %s socket|futex (arena on fd %d, socket on fd %d)\n", argv[0],
                kPeerArenaFd, kPeerSocketFd);
        return 2;
    }
    // Never outlives the benchmark, as a worker never outlives its host.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    void* base = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kPeerArenaFd, 0);
    if (base == MAP_FAILED) {
        fprintf(stderr, "%s: cannot map the arena: %s\n", argv[0], strerror(errno));
        return 1;
    }
    const Arena arena{static_cast<uint8_t*>(base), static_cast<Mailbox*>(base)};
    // Read before the host may send a first request.
    const uint32_t served = arena.mailbox->requestSequence.load(std::memory_order_acquire);
    const uint8_t ready = 'R';
    if (!writeFully(kPeerSocketFd, &ready, 1)) return 1;
    return futexChannel ? serveFutex(arena, served) : serveSocket(arena);
}
