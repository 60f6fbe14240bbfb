// Owns one file descriptor and, unless told otherwise, a shared mapping of it. The constructors
// get a descriptor, round the size to whole pages and leave both to mapfd, which fills the fields
// only on success. After a failure the fields keep their empty values, so callers learn of it from
// getHeapID() being -1. dispose() undoes the work and runs from the destructor.
#define LOG_TAG "MemoryHeapBase"

#include <binder/MemoryHeapBase.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log/log.h>

namespace android {

namespace {

// With 4096-byte pages, 5000 becomes 9095 and the mask cuts it to 8192. Zero comes back for an
// empty size and for one that would overflow, and the callers refuse both.
size_t roundUpToPage(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) return 0;
    return (size + page - 1) & ~(page - 1);
}

}  // namespace

MemoryHeapBase::MemoryHeapBase()
    : mFD(-1),
      mSize(0),
      mBase(MAP_FAILED),
      mFlags(0),
      mDevice(nullptr),
      mNeedUnmap(false),
      mOffset(0) {}

MemoryHeapBase::MemoryHeapBase(size_t size, uint32_t flags, const char* name)
    : MemoryHeapBase() {
    mFlags = flags;
    const size_t rounded = roundUpToPage(size);
    if (rounded == 0) {
        ALOGE("cannot make a heap of %zu bytes", size);
        return;
    }
    const int fd = memfd_create(name != nullptr ? name : "MemoryHeapBase", MFD_CLOEXEC);
    if (fd < 0) {
        ALOGE("memfd_create failed: %s", strerror(errno));
        return;
    }
    if (ftruncate(fd, static_cast<off_t>(rounded)) != 0) {
        ALOGE("cannot size the heap to %zu bytes: %s", rounded, strerror(errno));
        close(fd);
        return;
    }
    // The creator fills the heap even when the others may only read it.
    mFlags = flags & ~static_cast<uint32_t>(READ_ONLY);
    // mapfd takes the descriptor only when it succeeds, so a failure leaves it to be closed here.
    if (mapfd(fd, rounded) != NO_ERROR) close(fd);
    mFlags = flags;
}

MemoryHeapBase::MemoryHeapBase(int fd, size_t size, uint32_t flags, off_t offset)
    : MemoryHeapBase() {
    mFlags = flags;
    if (size == 0) {
        struct stat st;
        // With a 10000-byte file and offset 4096, the size becomes 5904. An offset at or past the
        // end leaves it zero, which is refused below.
        if (fstat(fd, &st) == 0 && st.st_size > offset) {
            size = static_cast<size_t>(st.st_size - offset);
        }
    }
    const size_t rounded = roundUpToPage(size);
    if (rounded == 0) {
        ALOGE("cannot map %zu bytes of fd %d", size, fd);
        return;
    }
    // The heap keeps its own duplicate, so the caller still owns and closes the fd it passed.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        ALOGE("cannot duplicate fd %d: %s", fd, strerror(errno));
        return;
    }
    if (mapfd(copy, rounded, offset) != NO_ERROR) close(copy);
}

MemoryHeapBase::~MemoryHeapBase() {
    dispose();
}

status_t MemoryHeapBase::mapfd(int fd, size_t size, off_t offset) {
    // The base stays MAP_FAILED here, while the descriptor and size can still be handed on.
    if (mFlags & DONT_MAP_LOCALLY) {
        mFD = fd;
        mSize = size;
        mOffset = offset;
        return NO_ERROR;
    }
    const int access = PROT_READ | ((mFlags & READ_ONLY) ? 0 : PROT_WRITE);
    void* base = mmap(nullptr, size, access, MAP_SHARED, fd, offset);
    if (base == MAP_FAILED) {
        const status_t status = -errno;
        ALOGE("cannot map %zu bytes of fd %d: %s", size, fd, strerror(errno));
        return status;
    }
    mFD = fd;
    mBase = base;
    mSize = size;
    mOffset = offset;
    mNeedUnmap = true;
    return NO_ERROR;
}

// Adopts a descriptor once. mNeedUnmap stays false, so dispose() closes fd but leaves base mapped.
status_t MemoryHeapBase::init(int fd, void* base, size_t size, int flags, const char* device) {
    if (mFD != -1) return INVALID_OPERATION;
    mFD = fd;
    mBase = base;
    mSize = size;
    mFlags = static_cast<uint32_t>(flags);
    mDevice = device;
    return NO_ERROR;
}

void MemoryHeapBase::dispose() {
    if (mNeedUnmap && mBase != MAP_FAILED) munmap(mBase, mSize);
    if (mFD >= 0) close(mFD);
    mFD = -1;
    mBase = MAP_FAILED;
    mSize = 0;
    mNeedUnmap = false;
}

int MemoryHeapBase::getHeapID() const {
    return mFD;
}

void* MemoryHeapBase::getBase() const {
    return mBase;
}

size_t MemoryHeapBase::getSize() const {
    return mSize;
}

uint32_t MemoryHeapBase::getFlags() const {
    return mFlags;
}

off_t MemoryHeapBase::getOffset() const {
    return mOffset;
}

const char* MemoryHeapBase::getDevice() const {
    return mDevice;
}

}  // namespace android
