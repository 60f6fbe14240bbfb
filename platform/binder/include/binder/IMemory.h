/*
 * Shared memory passed by binder: a heap (IMemoryHeap, a mapped file descriptor) and a
 * region of it (IMemory). A process that receives one from another maps the heap's file
 * descriptor itself, so both see the same bytes.
 */
#ifndef ANDROID_IMEMORY_H
#define ANDROID_IMEMORY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <binder/IInterface.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class IMemoryHeap : public IInterface {
public:
    DECLARE_META_INTERFACE(MemoryHeap)

    enum {
        READ_ONLY = 0x00000001,
    };

    /* The heap's file descriptor. */
    virtual int getHeapID() const = 0;
    /* Where the heap is mapped in this process; MAP_FAILED when it is not. */
    virtual void* getBase() const = 0;
    virtual size_t getSize() const = 0;
    virtual uint32_t getFlags() const = 0;
    virtual off_t getOffset() const = 0;

    int heapID() const { return getHeapID(); }
    void* base() const { return getBase(); }
    size_t virtualSize() const { return getSize(); }
};

class BnMemoryHeap : public BnInterface<IMemoryHeap> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;

    BnMemoryHeap();

protected:
    ~BnMemoryHeap() override;
};

class IMemory : public IInterface {
public:
    DECLARE_META_INTERFACE(Memory)

    /* The heap, and where in it this region lies. */
    virtual sp<IMemoryHeap> getMemory(ssize_t* offset = nullptr, size_t* size = nullptr) const = 0;

    /* The region's first byte in this process; null when the heap is not mapped. */
    void* pointer() const;
    size_t size() const;
    ssize_t offset() const;
};

class BnMemory : public BnInterface<IMemory> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;

    BnMemory();

protected:
    ~BnMemory() override;
};

}  // namespace android

#endif  // ANDROID_IMEMORY_H
