/*
 * MemoryHeapBase: a heap of shared memory backed by a memfd (or by a file descriptor the
 * caller supplies), mapped into this process.
 */
#ifndef ANDROID_MEMORY_HEAP_BASE_H
#define ANDROID_MEMORY_HEAP_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <binder/IMemory.h>

namespace android {

class MemoryHeapBase : public virtual BnMemoryHeap {
public:
    enum {
        READ_ONLY = IMemoryHeap::READ_ONLY,
        /* Only hand the memory on; do not map it here. */
        DONT_MAP_LOCALLY = 0x00000100,
        NO_CACHING = 0x00000200,
    };

    /* Maps size bytes (rounded up to pages) of fd from offset; fd is duplicated, the caller
     * keeps its own. A size of 0 takes the size of the file. */
    MemoryHeapBase(int fd, size_t size, uint32_t flags = 0, off_t offset = 0);
    /* A new anonymous shared heap of size bytes (rounded up to pages). */
    MemoryHeapBase(size_t size, uint32_t flags = 0, const char* name = nullptr);
    ~MemoryHeapBase() override;

    int getHeapID() const override;
    void* getBase() const override;
    size_t getSize() const override;
    uint32_t getFlags() const override;
    off_t getOffset() const override;

    const char* getDevice() const;

    /* Unmaps and closes; the heap is empty afterwards. */
    void dispose();

protected:
    MemoryHeapBase();
    /* Takes ownership of fd and of the mapping at base. */
    status_t init(int fd, void* base, size_t size, int flags = 0, const char* device = nullptr);

private:
    status_t mapfd(int fd, size_t size, off_t offset = 0);

    int mFD;
    size_t mSize;
    void* mBase;
    uint32_t mFlags;
    const char* mDevice;
    bool mNeedUnmap;
    off_t mOffset;
};

}  // namespace android

#endif  // ANDROID_MEMORY_HEAP_BASE_H
