/*
 * MemoryBase: a region [offset, offset + size) of a heap, passable by binder on its own.
 */
#ifndef ANDROID_MEMORY_BASE_H
#define ANDROID_MEMORY_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <binder/IMemory.h>

namespace android {

class MemoryBase : public BnMemory {
public:
    MemoryBase(const sp<IMemoryHeap>& heap, ssize_t offset, size_t size);
    ~MemoryBase() override;
    sp<IMemoryHeap> getMemory(ssize_t* offset = nullptr, size_t* size = nullptr) const override;

protected:
    size_t getSize() const { return mSize; }
    ssize_t getOffset() const { return mOffset; }
    const sp<IMemoryHeap>& getHeap() const { return mHeap; }

private:
    size_t mSize;
    ssize_t mOffset;
    sp<IMemoryHeap> mHeap;
};

}  // namespace android

#endif  // ANDROID_MEMORY_BASE_H
