/*
 * What the socket transport tests and their peer program (binder_peer) agree on: the name
 * of the test process's hub service, its transaction codes, the peer's modes and exit
 * statuses.
 */
#ifndef IMAGEEFFECT_PLATFORM_PEER_PROTOCOL_H
#define IMAGEEFFECT_PLATFORM_PEER_PROTOCOL_H

#include <stdint.h>

#include <binder/IBinder.h>

namespace android {
namespace test {

constexpr char kHubName[] = "test.hub";
constexpr char kLaneName[] = "test.lane";
constexpr char kCameraPermission[] = "android.permission.CAMERA";

enum HubCode : uint32_t {
    /* int32 n, String16 s, String8 t, binder b -> n + 1, s + "!", t reversed, b, the hub's
     * pid. */
    HUB_ECHO = IBinder::FIRST_CALL_TRANSACTION,
    /* -> the calling pid, uid and whether the caller holds the camera permission. */
    HUB_WHO,
    /* binder -> keeps it and watches it for death. */
    HUB_KEEP,
    /* binder callback, int32 depth -> calls the callback's PEER_PING_BACK with depth and
     * returns what it answered. */
    HUB_CALL_BACK,
    /* int32 depth -> depth * 10 (the callback's own call back into the hub). */
    HUB_NESTED,
    /* one-way int32 lane, int32 sequence: recorded in order of arrival. */
    HUB_RECORD,
    /* int32 keep -> a new object of the hub (the test counts those destroyed); with keep set
     * the hub holds it too, until HUB_FORGET. */
    HUB_MAKE_OBJECT,
    /* -> the same object twice. */
    HUB_SAME_TWICE,
    /* -> an IMemory of kMemorySize bytes holding memoryByte(i). */
    HUB_MEMORY,
    /* fd -> the first kMemorySize bytes read from it (checked by the test). */
    HUB_TAKE_FD,
    /* -> the binder kept by HUB_KEEP (sent back to where it came from). */
    HUB_GIVE_BACK,
    /* -> the object HUB_MAKE_OBJECT made last, again. */
    HUB_OBJECT_AGAIN,
    /* Waits until the test lets it go (the test counts how many wait at once). */
    HUB_BLOCK,
    /* The hub lets go of the object it keeps. */
    HUB_FORGET,
    /* one-way int32 micros: stays in the call until the test process's transport begins
     * to shut down, then as many microseconds more (the test records when calls run). */
    HUB_LINGER,
    /* Shuts the test process's transport down from inside this call, once calls linger in
     * two lanes; the reply cannot arrive. */
    HUB_SHUTDOWN,
};

enum PeerCode : uint32_t {
    /* int32 depth -> calls the hub's HUB_NESTED(depth) and answers its answer + 1. */
    PEER_PING_BACK = IBinder::FIRST_CALL_TRANSACTION,
    /* one-way: anything; the peer just takes it. */
    PEER_NOTIFY,
    /* -> 1 when served on the peer's main thread. */
    PEER_WHERE,
};

// ---- the hostile-peer tests (HostilePeerTest.cpp) --------------------------------------

/* The service those tests serve: it counts who is inside its calls. */
constexpr char kGuardName[] = "test.guard";

enum GuardCode : uint32_t {
    /* Any payload: waits until the test opens the gate (the guard counts the calls inside,
     * by pid and by uid). */
    GUARD_WAIT = IBinder::FIRST_CALL_TRANSACTION + 200,
    /* -> the calling pid, at once. */
    GUARD_PING,
    /* one-way int32 sequence, int32 micros, any padding: stays inside that long; the guard
     * records the calling pid and the sequence, and whether another call was inside. */
    GUARD_ORDERED,
    /* -> int64: the bytes the calling pid has pending in the guard's process. */
    GUARD_PENDING,
};

constexpr size_t kMemorySize = 64 * 1024;
inline uint8_t memoryByte(size_t i) {
    return static_cast<uint8_t>((i * 31 + 7) & 0xff);
}

/* Exit statuses of binder_peer besides 0 (everything as expected). */
enum PeerExit {
    PEER_USAGE = 2,
    PEER_NO_CONNECTION = 3,
    PEER_NO_SERVICE = 4,
    PEER_WRONG_ANSWER = 5,
    PEER_CALL_FAILED = 6,
    PEER_ALREADY_SERVED = 7,
    PEER_SERVE_FAILED = 8,
    PEER_FD_LEAK = 9,
    PEER_STILL_ALIVE = 10,
};

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_PLATFORM_PEER_PROTOCOL_H
