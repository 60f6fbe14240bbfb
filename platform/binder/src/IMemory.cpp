// Gives processes access to each other's shared memory heaps and to regions inside them. The stubs
// answer one transaction each: a region answers with its heap, offset and size, a heap with its
// descriptor, size, flags and offset. The proxies ask lazily, check what comes back, then keep it,
// so later getters need no call. pointer() ties both halves together: getMemory() finds the heap
// and offset, and the heap's base, mapped on first use when the heap is remote, is added. The
// field order written by a stub must match the order its proxy reads.
#define LOG_TAG "IMemory"

#include <binder/IMemory.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <limits>

#include <binder/Parcel.h>
#include <log/log.h>
#include <utils/Mutex.h>

namespace android {

namespace {

// Has the same value as GET_MEMORY below. The two do not clash because each code is only sent to
// its own interface, whose token the stub checks first.
enum {
    HEAP_ID = IBinder::FIRST_CALL_TRANSACTION,
};

enum {
    GET_MEMORY = IBinder::FIRST_CALL_TRANSACTION,
};

/* Another process's heap: asks for its file descriptor once and maps it here. */
class BpMemoryHeap : public BpInterface<IMemoryHeap> {
public:
    explicit BpMemoryHeap(const sp<IBinder>& impl) : BpInterface<IMemoryHeap>(impl) {}

    // Takes no lock, since no other thread may still use an object being destroyed. The descriptor
    // is closed separately because it can be held even when the mapping failed.
    ~BpMemoryHeap() override {
        if (mBase != MAP_FAILED) munmap(mBase, mSize);
        if (mHeapId >= 0) close(mHeapId);
    }

    // Each getter may be the first to trigger the remote call and the mapping, so even getSize()
    // or getFlags() can block on the other process.
    int getHeapID() const override { return mapped().fd; }
    void* getBase() const override { return mapped().base; }
    size_t getSize() const override { return mapped().size; }
    uint32_t getFlags() const override { return mapped().flags; }
    off_t getOffset() const override { return mapped().offset; }

private:
    // A copy of the state, passed by value so that it can be used after the lock is released. The
    // defaults describe a failed fetch.
    struct Mapping {
        int fd = -1;
        void* base = MAP_FAILED;
        size_t size = 0;
        uint32_t flags = 0;
        off_t offset = 0;
    };

    // Checks under the lock, fetches without it, then checks again. Holding mLock across fetch()
    // would keep it during a call into another process. The price is that two threads may both
    // fetch; the second to arrive undoes its own mapping and answers with the first one's.
    Mapping mapped() const {
        {
            Mutex::Autolock lock(mLock);
            if (mFetched) return current();
        }
        Mapping fresh = fetch();
        Mutex::Autolock lock(mLock);
        if (mFetched) {
            // Another thread mapped it first; keep one mapping.
            if (fresh.base != MAP_FAILED) munmap(fresh.base, fresh.size);
            if (fresh.fd >= 0) close(fresh.fd);
        } else {
            // Set even if the fetch failed, so a failure is kept as well: later getters answer the
            // defaults instead of asking again.
            mFetched = true;
            // Ownership of the descriptor and the mapping passes from the local copy to this
            // object, whose destructor gives them back.
            mHeapId = fresh.fd;
            mBase = fresh.base;
            // A heap that could not be mapped reports size 0, whatever its owner claimed.
            // BpMemory's range check then refuses any region that is not empty.
            mSize = fresh.base != MAP_FAILED ? fresh.size : 0;
            mFlags = fresh.flags;
            mOffset = fresh.offset;
        }
        return current();
    }

    Mapping current() const REQUIRES(mLock) {
        Mapping mapping;
        mapping.fd = mHeapId;
        mapping.base = mBase;
        mapping.size = mSize;
        mapping.flags = mFlags;
        mapping.offset = mOffset;
        return mapping;
    }

    // Touches no member state, so it needs no lock. Each early return hands back what has been
    // filled in so far; before the duplication that is the defaults.
    Mapping fetch() const {
        Mapping mapping;
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IMemoryHeap::descriptor);
        status_t status = remote()->transact(HEAP_ID, data, &reply);
        if (status != NO_ERROR) {
            ALOGE("cannot reach the heap: %d", status);
            return mapping;
        }
        // This descriptor belongs to the reply and must not be closed here.
        const int fd = reply.readFileDescriptor();
        uint64_t size = 0;
        uint32_t flags = 0;
        uint64_t offset = 0;
        // Reads in the order BnMemoryHeap::onTransact writes. A size of 0 is refused because mmap
        // rejects empty mappings; the upper limits keep the 64-bit wire values from being cut
        // short when they are converted to size_t and off_t.
        if (fd < 0 || reply.readUint64(&size) != NO_ERROR ||
            reply.readUint32(&flags) != NO_ERROR || reply.readUint64(&offset) != NO_ERROR ||
            size == 0 || size > SIZE_MAX ||
            offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            ALOGE("the heap's answer is malformed");
            return mapping;
        }
        // The reply's descriptor goes with the reply; the mapping keeps its own.
        mapping.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mapping.fd < 0) {
            ALOGE("cannot duplicate the heap's fd: %s", strerror(errno));
            return mapping;
        }
        // Read access is given in every case, write access only if the owner did not set
        // READ_ONLY.
        const int access = PROT_READ | ((flags & READ_ONLY) ? 0 : PROT_WRITE);
        // MAP_SHARED makes both processes see the same bytes; a private mapping would keep this
        // side's writes to itself.
        mapping.base = mmap(nullptr, size, access, MAP_SHARED, mapping.fd,
                            static_cast<off_t>(offset));
        // Not an early return: the descriptor, flags and offset stay usable without a mapping, and
        // mapped() turns the size into 0.
        if (mapping.base == MAP_FAILED) {
            ALOGE("cannot map the heap (%llu bytes): %s",
                  static_cast<unsigned long long>(size), strerror(errno));
        }
        mapping.size = size;
        mapping.flags = flags;
        mapping.offset = static_cast<off_t>(offset);
        return mapping;
    }

    mutable Mutex mLock;  // guards the fields below; nothing is called under it
    // Once this is true, the fields below do not change until destruction.
    mutable bool mFetched GUARDED_BY(mLock) = false;
    mutable int mHeapId GUARDED_BY(mLock) = -1;
    mutable void* mBase GUARDED_BY(mLock) = MAP_FAILED;
    mutable size_t mSize GUARDED_BY(mLock) = 0;
    mutable uint32_t mFlags GUARDED_BY(mLock) = 0;
    mutable off_t mOffset GUARDED_BY(mLock) = 0;
};

/* Another process's region: asks once for its heap, offset and size. */
class BpMemory : public BpInterface<IMemory> {
public:
    explicit BpMemory(const sp<IBinder>& impl) : BpInterface<IMemory>(impl) {}

    // Both out parameters may be null. On failure the heap is null and offset and size are 0.
    // Unlike BpMemoryHeap, a failure is not kept, so the next call asks again.
    sp<IMemoryHeap> getMemory(ssize_t* offset, size_t* size) const override {
        sp<IMemoryHeap> heap;
        ssize_t regionOffset = 0;
        size_t regionSize = 0;
        {
            Mutex::Autolock lock(mLock);
            heap = mHeap;
            regionOffset = mOffset;
            regionSize = mSize;
        }
        if (heap == nullptr) {
            fetch(&heap, &regionOffset, &regionSize);
            Mutex::Autolock lock(mLock);
            // Only the first success is stored, and the three fields are set together, so a reader
            // never pairs one answer's heap with another's offset.
            if (mHeap == nullptr && heap != nullptr) {
                mHeap = heap;
                mOffset = regionOffset;
                mSize = regionSize;
            }
        }
        if (offset != nullptr) *offset = regionOffset;
        if (size != nullptr) *size = regionSize;
        return heap;
    }

private:
    // Writes the out parameters only after every check has passed, so the caller's defaults
    // survive any failure.
    void fetch(sp<IMemoryHeap>* outHeap, ssize_t* outOffset, size_t* outSize) const {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IMemory::descriptor);
        status_t status = remote()->transact(GET_MEMORY, data, &reply);
        if (status != NO_ERROR) {
            ALOGE("cannot reach the memory: %d", status);
            return;
        }
        sp<IBinder> heapBinder;
        int64_t offset = 0;
        uint64_t size = 0;
        if (reply.readStrongBinder(&heapBinder) != NO_ERROR ||
            reply.readInt64(&offset) != NO_ERROR || reply.readUint64(&size) != NO_ERROR) {
            ALOGE("the memory's answer is malformed");
            return;
        }
        // If this is a remote heap, the getSize() call below also fetches and maps it.
        sp<IMemoryHeap> heap = interface_cast<IMemoryHeap>(heapBinder);
        if (heap == nullptr) return;
        // The sender says where the region lies; it must lie inside the heap.
        const uint64_t heapSize = heap->getSize();
        // ssize_t is narrower than the wire's int64 on a 32-bit build.
        if (offset < 0 || size > heapSize || static_cast<uint64_t>(offset) > heapSize - size ||
            static_cast<uint64_t>(offset) > static_cast<uint64_t>(SSIZE_MAX)) {
            // With a heap of 4096 bytes and a size of 1024, offset 3072 is the last one accepted
            // and 3073 ends up here. The size is compared first, so heapSize - size cannot wrap
            // below zero.
            ALOGE("region [%lld, +%llu) lies outside its heap of %llu bytes",
                  static_cast<long long>(offset), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(heapSize));
            return;
        }
        *outHeap = heap;
        *outOffset = static_cast<ssize_t>(offset);
        *outSize = static_cast<size_t>(size);
    }

    mutable Mutex mLock;  // guards the fields below; nothing is called under it
    // Null until a fetch succeeds. Holding it also keeps the heap's mapping in place for addresses
    // handed out by pointer().
    mutable sp<IMemoryHeap> mHeap GUARDED_BY(mLock);
    mutable ssize_t mOffset GUARDED_BY(mLock) = 0;
    mutable size_t mSize GUARDED_BY(mLock) = 0;
};

}  // namespace

// The strings are the descriptors that proxies write at the head of a request and stubs compare,
// so both processes must use the same ones.
IMPLEMENT_META_INTERFACE(MemoryHeap, "android.utils.IMemoryHeap")
IMPLEMENT_META_INTERFACE(Memory, "android.utils.IMemory")

// ---- IMemory ---------------------------------------------------------------------------

void* IMemory::pointer() const {
    ssize_t offset = 0;
    sp<IMemoryHeap> heap = getMemory(&offset);
    void* const base = heap != nullptr ? heap->base() : MAP_FAILED;
    // The failure mark is MAP_FAILED, not null, and must be caught before the offset is added, or
    // the sum would look like a real address.
    if (base == MAP_FAILED) return nullptr;
    // The local heap reference ends with this call, so the address is good only as long as
    // something else keeps the heap mapped.
    return static_cast<uint8_t*>(base) + offset;
}

size_t IMemory::size() const {
    size_t size = 0;
    getMemory(nullptr, &size);
    return size;
}

ssize_t IMemory::offset() const {
    ssize_t offset = 0;
    getMemory(&offset);
    return offset;
}

// ---- stubs -----------------------------------------------------------------------------

BnMemory::BnMemory() {}

BnMemory::~BnMemory() {}

status_t BnMemory::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags) {
    switch (code) {
        case GET_MEMORY: {
            CHECK_INTERFACE(IMemory, data, reply);
            ssize_t offset = 0;
            size_t size = 0;
            // One call supplies all three values, so they describe the same region.
            const sp<IMemoryHeap> heap = getMemory(&offset, &size);
            reply->writeStrongBinder(IInterface::asBinder(heap));
            reply->writeInt64(offset);
            reply->writeUint64(size);
            return reply->errorCheck();
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

BnMemoryHeap::BnMemoryHeap() {}

BnMemoryHeap::~BnMemoryHeap() {}

status_t BnMemoryHeap::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    switch (code) {
        case HEAP_ID: {
            CHECK_INTERFACE(IMemoryHeap, data, reply);
            status_t status = reply->writeFileDescriptor(getHeapID());
            if (status != NO_ERROR) return status;
            reply->writeUint64(getSize());
            reply->writeUint32(getFlags());
            // A negative offset turns into a huge unsigned value, for example -1 into 2^64 - 1,
            // which the proxy refuses as beyond off_t's range.
            reply->writeUint64(static_cast<uint64_t>(getOffset()));
            return reply->errorCheck();
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
