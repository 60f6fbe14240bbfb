/*
 * Shared memory across modelled processes: the receiver maps the sender's heap itself and
 * both see the same bytes.
 */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <binder/HostProcess.h>
#include <binder/IMemory.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace android {
namespace test {
namespace {

// Checks that shared memory keeps its size, offset and contents when a binder to it passes from
// the modelled app process to the real one. The fixture's receive() writes the binder inside
// mApp->run() and reads it back outside, so the two ends belong to different processes. The tests
// then compare the sender's MemoryBase with the received IMemory, first for good regions and then
// for ones that do not fit their heap.
class MemoryTest : public AppProcessTest {
protected:
    /* What the real process reads out of a Parcel the app wrote mem into. */
    sp<IMemory> receive(const sp<IMemory>& mem) {
        // The Parcel lives outside the lambda so that both sides use it, and it is rewound before
        // reading. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
        // returns a value.
        Parcel parcel;
        mApp->run([&] { parcel.writeStrongBinder(IInterface::asBinder(mem)); });
        parcel.setDataPosition(0);
        sp<IMemory> received;
        EXPECT_EQ(NO_ERROR, parcel.readStrongBinder(&received));
        return received;
    }
};

TEST_F(MemoryTest, HeapIsAMappedMemfd) {
    const sp<MemoryHeapBase> heap = new MemoryHeapBase(100, 0, "test-heap");
    ASSERT_GE(heap->getHeapID(), 0);
    ASSERT_NE(MAP_FAILED, heap->getBase());
    // The 100 bytes asked for are rounded up to one whole page.
    EXPECT_EQ(static_cast<size_t>(sysconf(_SC_PAGESIZE)), heap->getSize());
    memset(heap->getBase(), 0x5a, heap->getSize());

    // Another heap over the same descriptor sees the bytes, and keeps its own descriptor.
    const sp<MemoryHeapBase> again = new MemoryHeapBase(heap->getHeapID(), 0);
    ASSERT_NE(MAP_FAILED, again->getBase());
    EXPECT_NE(heap->getHeapID(), again->getHeapID());
    // Looks at the last byte of the page, so the second mapping must cover the rounded size and
    // not just the first 100 bytes.
    EXPECT_EQ(0x5a, static_cast<uint8_t*>(again->getBase())[heap->getSize() - 1]);

    const sp<MemoryBase> region = new MemoryBase(heap, 16, 32);
    EXPECT_EQ(static_cast<uint8_t*>(heap->getBase()) + 16, region->pointer());
    EXPECT_EQ(32u, region->size());
    EXPECT_EQ(16, region->offset());
}

TEST_F(MemoryTest, BytesAreSharedAcrossProcesses) {
    sp<MemoryHeapBase> heap;
    sp<IMemory> mem;
    mApp->run([&] {
        heap = new MemoryHeapBase(8192, 0, "shared");
        mem = new MemoryBase(heap, 128, 256);
    });
    ASSERT_NE(nullptr, mem->pointer());
    // Twelve bytes are the eleven characters and the terminator, which the string comparison on
    // the other side needs.
    memcpy(mem->pointer(), "frame-bytes", 12);

    const sp<IMemory> received = receive(mem);
    ASSERT_NE(nullptr, received);
    EXPECT_NE(mem.get(), received.get());
    // A remote binder behind the received object shows that it is a proxy and not the sender's own
    // object.
    EXPECT_NE(nullptr, IInterface::asBinder(received)->remoteBinder());
    EXPECT_EQ(256u, received->size());
    EXPECT_EQ(128, received->offset());
    void* seen = received->pointer();
    ASSERT_NE(nullptr, seen);
    EXPECT_NE(mem->pointer(), seen);  // its own mapping
    EXPECT_STREQ("frame-bytes", static_cast<const char*>(seen));

    // And the other way round: the same pages.
    memcpy(seen, "answer", 7);
    EXPECT_STREQ("answer", static_cast<const char*>(mem->pointer()));
    // Starting values that differ from the expected 128 and 256, so a call that left them alone
    // would fail.
    ssize_t offset = -1;
    size_t size = 0;
    const sp<IMemoryHeap> remoteHeap = received->getMemory(&offset, &size);
    ASSERT_NE(nullptr, remoteHeap);
    EXPECT_EQ(heap->getSize(), remoteHeap->getSize());
    EXPECT_EQ(128, offset);
    EXPECT_EQ(256u, size);
}

TEST_F(MemoryTest, RegionOutsideItsHeapIsRefused) {
    struct Case {
        ssize_t offset;
        size_t size;
    };
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With a heap of one page: a start at its very end, a size one byte too long, a negative
    // offset, and a sum that wraps, since 16 + (SIZE_MAX - 8) comes to 7 and would look small
    // enough.
    const Case cases[] = {
            {static_cast<ssize_t>(page), 1},
            {0, page + 1},
            {-1, 16},
            {16, SIZE_MAX - 8},
    };
    for (const Case& c : cases) {
        sp<IMemory> mem;
        mApp->run([&] { mem = new MemoryBase(new MemoryHeapBase(page), c.offset, c.size); });
        const sp<IMemory> received = receive(mem);
        // The binder itself still arrives; the refusal shows up as a null pointer and a size of 0
        // on the receiving side.
        ASSERT_NE(nullptr, received);
        EXPECT_EQ(nullptr, received->pointer()) << c.offset << "+" << c.size;
        EXPECT_EQ(0u, received->size()) << c.offset << "+" << c.size;
    }
}

}  // namespace
}  // namespace test
}  // namespace android
