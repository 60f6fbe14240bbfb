/*
 * Shared memory for camera frames that isolated plug-ins work on in place.
 *
 * One memfd, reserved once at its full size (sparse: pages cost memory only once touched,
 * and a large block freed gives its pages back), mapped once by the host and once by each
 * worker. Because the size never changes there is no growth protocol: a worker maps the whole
 * arena when it starts and every offset stays valid for its life. Offsets (from the arena's
 * start) are what crosses between processes; each side turns them into its own addresses
 * only through at(), which checks them.
 *
 * The host has one arena per process (SharedFrameArena::host()), from which the camera and
 * imageeffectd allocate their frames (allocate/release) so that a packet's planes reach an
 * isolated plug-in without a copy, and from which each worker gets a scratch slice of its own
 * for planes it must copy into shared memory itself (a still it made from a preview frame).
 * A worker holds a view only (SharedFrameArena::view): it never allocates from the host's
 * blocks.
 */
#ifndef IMAGEEFFECT_SHAREDFRAMEARENA_H
#define IMAGEEFFECT_SHAREDFRAMEARENA_H

#include <stddef.h>
#include <stdint.h>

#include <map>

#include "EffectMutex.h"
#include "FrameMemory.h"

namespace android {

class SharedFrameArena {
public:
    /* What the host reserves: address space, not memory (each worker maps it all too). */
    static constexpr uint64_t kDefaultReserveBytes = sizeof(void*) >= 8 ? 4ull << 30 : 512ull << 20;
    /* Blocks start at page boundaries, so that a freed block's pages can be given back. */
    static constexpr uint64_t kAlignment = 4096;

    /* The host's arena, made on first use; null when no memfd could be made or mapped. */
    static SharedFrameArena* host();
    /* A new arena of `bytes` (rounded up to kAlignment), or null on failure. */
    static SharedFrameArena* create(uint64_t bytes);
    /* A worker's view of an arena whose memfd it received (duplicated, the caller keeps
     * fd): no allocation, at() only. Null when the mapping fails. */
    static SharedFrameArena* view(int fd, uint64_t bytes);
    ~SharedFrameArena();
    SharedFrameArena(const SharedFrameArena&) = delete;
    SharedFrameArena& operator=(const SharedFrameArena&) = delete;

    /* A block of at least `bytes`, or null when the arena has no room (or is a view). */
    void* allocate(size_t bytes) EXCLUDES(mLock);
    /* Gives back a block allocate() returned; false (nothing done) for any other. */
    bool release(void* block) EXCLUDES(mLock);

    /* True when [address, address + bytes) lies inside the mapping. */
    bool contains(const void* address, uint64_t bytes) const;
    /* The offset of an address inside the arena (contains() first). */
    uint64_t offsetOf(const void* address) const {
        return static_cast<uint64_t>(static_cast<const uint8_t*>(address) - mBase);
    }
    /* This process's address of [offset, offset + bytes), or null when any of it lies
     * outside the arena: what a peer sends is checked here before anything is touched. */
    uint8_t* at(uint64_t offset, uint64_t bytes) const {
        if (offset > mBytes || bytes > mBytes - offset) return nullptr;
        return mBase + offset;
    }

    int fd() const { return mFd; }
    uint64_t bytes() const { return mBytes; }

private:
    SharedFrameArena(int fd, uint8_t* base, uint64_t bytes, bool allocates);

    const int mFd;
    uint8_t* const mBase;
    const uint64_t mBytes;
    const bool mAllocates;

    /* mLock guards the two maps; a leaf: nothing is called under it but fallocate(2). */
    mutable EffectMutex mLock;
    /* Free ranges by offset, coalesced: offset -> size. */
    std::map<uint64_t, uint64_t> mFree GUARDED_BY(mLock);
    /* Blocks handed out: offset -> size. */
    std::map<uint64_t, uint64_t> mUsed GUARDED_BY(mLock);
};

}  // namespace android

#endif  // IMAGEEFFECT_SHAREDFRAMEARENA_H
