// Hands out blocks of one memory file that several processes can map. The host creates the file
// and does all the bookkeeping: free and used ranges are kept by offset under one lock, and each
// allocation or release moves a range from one map to the other. A view maps the same file
// elsewhere and allocates nothing, serving only to turn offsets into addresses. The two C
// functions at the end reach the host's arena for frame buffers.
#define LOG_TAG "ImageEffectClient"

#include "SharedFrameArena.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log/log.h>

namespace android {

namespace {

/* A freed block at least this large gives its pages back to the system at once. */
constexpr uint64_t kPunchAtLeast = 1u << 20;

// The mask works only while kAlignment is a power of two. With 4096, 5000 becomes 8192, and 8192
// stays as it is.
uint64_t roundUp(uint64_t bytes) {
    return (bytes + SharedFrameArena::kAlignment - 1) & ~(SharedFrameArena::kAlignment - 1);
}

uint8_t* mapShared(int fd, uint64_t bytes) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
}

}  // namespace

SharedFrameArena::SharedFrameArena(int fd, uint8_t* base, uint64_t bytes, bool allocates)
    : mFd(fd), mBase(base), mBytes(bytes), mAllocates(allocates) {
    // An allocating arena starts as one free range that covers it all. A view's map stays empty.
    if (allocates) {
        EffectMutex::Autolock guard(mLock);
        mFree[0] = bytes;
    }
}

SharedFrameArena::~SharedFrameArena() {
    munmap(mBase, mBytes);
    ::close(mFd);
}

SharedFrameArena* SharedFrameArena::create(uint64_t bytes) {
    bytes = roundUp(bytes);
    const int fd = memfd_create("imageeffect-frames", MFD_CLOEXEC);
    if (fd < 0) {
        ALOGE("frame arena: memfd_create failed: %s", strerror(errno));
        return nullptr;
    }
    // This sets the file's length only; pages take up memory once they are touched.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        ALOGE("frame arena: cannot reserve %llu bytes: %s",
              static_cast<unsigned long long>(bytes), strerror(errno));
        ::close(fd);
        return nullptr;
    }
    uint8_t* base = mapShared(fd, bytes);
    if (base == nullptr) {
        ALOGE("frame arena: mmap failed: %s", strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return new SharedFrameArena(fd, base, bytes, true);
}

SharedFrameArena* SharedFrameArena::view(int fd, uint64_t bytes) {
    // The worker checks the size it was told against the file itself, so a mapping past the
    // file's end cannot fault later.
    struct stat st;
    if (bytes == 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < bytes) {
        return nullptr;
    }
    // The arena closes its descriptor when destroyed, so a view takes a duplicate and the caller
    // keeps its own.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    uint8_t* base = mapShared(own, bytes);
    if (base == nullptr) {
        ::close(own);
        return nullptr;
    }
    return new SharedFrameArena(own, base, bytes, false);
}

SharedFrameArena* SharedFrameArena::host() {
    // Made once and kept for the life of the process: workers and frames refer to it.
    static SharedFrameArena* const arena = create(kDefaultReserveBytes);
    return arena;
}

void* SharedFrameArena::allocate(size_t bytes) {
    if (!mAllocates || bytes == 0) return nullptr;
    const uint64_t wanted = roundUp(bytes);
    EffectMutex::Autolock guard(mLock);
    // First fit. Asking for 8192 bytes of a free range of 16384 at offset 0 returns offset 0 and
    // leaves 8192 free at 8192.
    for (auto it = mFree.begin(); it != mFree.end(); ++it) {
        if (it->second < wanted) continue;
        // Offset and remainder are read before the erase, which ends the iterator's life.
        const uint64_t offset = it->first;
        const uint64_t left = it->second - wanted;
        mFree.erase(it);
        if (left > 0) mFree[offset + wanted] = left;
        mUsed[offset] = wanted;
        return mBase + offset;
    }
    return nullptr;
}

bool SharedFrameArena::release(void* block) {
    // A heap pointer leaves here quietly, which tells FrameMemoryAllocator to delete it itself.
    if (block == nullptr || !contains(block, 1)) return false;
    const uint64_t offset = offsetOf(block);
    EffectMutex::Autolock guard(mLock);
    // Only the exact start of a block is found; an address inside one is refused.
    auto used = mUsed.find(offset);
    if (used == mUsed.end()) {
        ALOGE("frame arena: release of %p, which is no block of it", block);
        return false;
    }
    uint64_t start = offset;
    uint64_t size = used->second;
    mUsed.erase(used);
    if (size >= kPunchAtLeast) {
        // Done under the lock and before the range is listed as free, as a punched range reads as
        // zeros and would wipe a new owner's data. Keeping the size leaves existing mappings
        // within the file.
        fallocate(mFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(size));
    }
    // Coalesce with the free neighbours on either side.
    auto next = mFree.lower_bound(start);
    // Merging keeps free neighbours from staying split. With 4096 bytes free at 0 and at 8192,
    // releasing the 4096 at 4096 leaves one range of 12288 at 0. Erasing the previous entry does
    // not disturb next.
    if (next != mFree.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == start) {
            start = previous->first;
            size += previous->second;
            mFree.erase(previous);
        }
    }
    if (next != mFree.end() && start + size == next->first) {
        size += next->second;
        mFree.erase(next);
    }
    mFree[start] = size;
    return true;
}

bool SharedFrameArena::contains(const void* address, uint64_t bytes) const {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    if (p < mBase || p >= mBase + mBytes) return false;
    // Comparing with the room left, rather than adding bytes to the address, keeps a huge size
    // from wrapping round.
    return bytes <= static_cast<uint64_t>(mBase + mBytes - p);
}

}  // namespace android

extern "C" void* ImageEffect_AllocateFrameMemory(size_t bytes) {
    android::SharedFrameArena* arena = android::SharedFrameArena::host();
    return arena != nullptr ? arena->allocate(bytes) : nullptr;
}

// Without an arena the answer is false, so the caller treats the block as heap memory, matching
// the null that allocation gave.
extern "C" bool ImageEffect_ReleaseFrameMemory(void* block) {
    android::SharedFrameArena* arena = android::SharedFrameArena::host();
    return arena != nullptr && arena->release(block);
}
