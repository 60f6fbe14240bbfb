/*
 * What the peer connection tests (PeerConnectionTest.cpp) and their worker program
 * (binder_peer_worker) agree on: the transaction codes of either side's root object, the
 * worker's modes and exit statuses.
 */
#ifndef IMAGEEFFECT_PLATFORM_PEER_CONNECTION_PROTOCOL_H
#define IMAGEEFFECT_PLATFORM_PEER_CONNECTION_PROTOCOL_H

#include <stdint.h>

#include <binder/IBinder.h>

namespace android {
namespace test {

/* The worker's root. */
enum WorkerCode : uint32_t {
    /* int32 n -> n + 1, the worker's pid, the calling pid and uid the worker saw. */
    WORKER_ECHO = IBinder::FIRST_CALL_TRANSACTION,
    /* int32 depth -> calls the host's HOST_NESTED(depth) from inside, answers its answer + 1
     * and the thread (tid) that served this call. */
    WORKER_NESTED,
    /* IMemory -> 1 when it holds peerByte(i) (read through its heap, a call back into the
     * host), then a new memfd holding peerByte(i) + 1. */
    WORKER_MEMORY,
    /* Prints "inside" and stays in the call until killed. */
    WORKER_BLOCK,
    /* -> calls the host's HOST_OTHER from inside: what the host's other worker answered. */
    WORKER_VIA_HOST,
    /* -> calls the host's HOST_WHO from a thread of its own (no call chain: the host's pool
     * serves it) and answers what the host said. */
    WORKER_ASK_FROM_OWN_THREAD,
};

/* The host's (the test process's) root. */
enum HostCode : uint32_t {
    /* int32 depth -> records the serving thread; for depth > 0 calls the worker's
     * WORKER_NESTED(depth - 1) from inside and answers its answer + 1, else 0. */
    HOST_NESTED = IBinder::FIRST_CALL_TRANSACTION + 100,
    /* -> the calling pid the host saw. */
    HOST_WHO,
    /* -> calls its other worker's WORKER_ECHO(100) and answers what it answered. */
    HOST_OTHER,
};

constexpr size_t kPeerMemorySize = 64 * 1024;
inline uint8_t peerByte(size_t i) {
    return static_cast<uint8_t>((i * 13 + 5) & 0xff);
}

/* Exit statuses of binder_peer_worker. */
enum WorkerExit {
    WORKER_HOST_GONE = 0,  // the host's root died: the worker's normal end
    WORKER_USAGE = 2,
    WORKER_NO_PEER = 3,
    WORKER_NO_CONNECTION = 4,
    WORKER_MODE_CHANGED = 5,
};

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_PLATFORM_PEER_CONNECTION_PROTOCOL_H
