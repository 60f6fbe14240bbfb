/*
 * The unreachable-memory stand-in: the test seam, and the answer the current build really
 * gives (a LeakSanitizer build collects, the others cannot).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <memunreachable/memunreachable.h>

namespace android {
namespace {

// Runs the leak-collection API against two fake collectors and then against the build's real one.
// A collector installed through SetUnreachableMemoryCollectorForTesting fills an
// UnreachableMemoryInfo, and the tests check both that struct and the text made from it. The
// installed collector is global, so the fixture clears it after each test. This variable carries
// the limit from the fake back to the test.
size_t gSeenLimit = 0;

// One Leak entry stands for two allocations: the 24-byte block plus one similar block of 24 gives
// a total_size of 48, matching leak_bytes.
bool reportTwoLeaks(UnreachableMemoryInfo& info, size_t limit) {
    gSeenLimit = limit;
    info.num_leaks = 2;
    info.leak_bytes = 48;
    Leak leak;
    leak.begin = 0x1000;
    leak.size = 24;
    leak.total_size = 48;
    leak.similar_count = 1;
    leak.similar_size = 24;
    // Copies four bytes without the terminator; a hex dump shows them as 41 42 43 44.
    memcpy(leak.contents, "ABCD", 4);
    info.leaks.push_back(leak);
    return true;
}

bool cannotCollect(UnreachableMemoryInfo&, size_t) {
    return false;
}

class MemUnreachableTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a fake cannot leak into the test of the real collector.
    void TearDown() override { SetUnreachableMemoryCollectorForTesting(nullptr); }
};

TEST_F(MemUnreachableTest, SeamSuppliesTheAnswer) {
    SetUnreachableMemoryCollectorForTesting(reportTwoLeaks);
    UnreachableMemoryInfo info;
    ASSERT_TRUE(GetUnreachableMemory(info, 7));
    EXPECT_EQ(7u, gSeenLimit);
    const std::string text = info.ToString(true);
    EXPECT_EQ(0u, text.find("  48 bytes in 2 unreachable allocations\n")) << text;
    EXPECT_NE(std::string::npos, text.find("41 42 43 44")) << text;
    EXPECT_EQ(std::string::npos, info.ToString(false).find("41 42 43 44"));
    // Collects again through the fake that is still installed.
    EXPECT_EQ(0u, GetUnreachableMemoryString().find("  48 bytes in 2 unreachable allocations\n"));

    SetUnreachableMemoryCollectorForTesting(cannotCollect);
    UnreachableMemoryInfo none;
    EXPECT_FALSE(GetUnreachableMemory(none));
    EXPECT_EQ(0u, GetUnreachableMemoryString().find("Failed"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHasLeakSanitizer = true;
#else
constexpr bool kHasLeakSanitizer = false;
#endif

/* Hidden from LeakSanitizer's scan: only the masked address is kept anywhere. */
const uintptr_t kMask = 0x5a5a5a5a5a5a5a5aull;
// Serves as the block's fingerprint when the leak list is searched by total_size.
const size_t kLostSize = 12345;

TEST_F(MemUnreachableTest, CurrentBuildGivesItsRealAnswer) {
    uintptr_t hidden = 0;
    // Allocated on a thread that ends, so no stale copy of the address stays on a live stack.
    std::thread([&hidden] {
        void* lost = malloc(kLostSize);
        memset(lost, 1, kLostSize);
        hidden = reinterpret_cast<uintptr_t>(lost) ^ kMask;
    }).join();

    UnreachableMemoryInfo info;
    const bool collected = GetUnreachableMemory(info);
    // Must follow the collection, or there would be no leak to find, and precede the ASSERT, whose
    // early return would skip it.
    free(reinterpret_cast<void*>(hidden ^ kMask));

    ASSERT_EQ(kHasLeakSanitizer, collected);
    if (!kHasLeakSanitizer) {
        EXPECT_EQ(0u, GetUnreachableMemoryString().find("Failed"));
        return;
    }
    // Lower bounds, because other leaks in the process may be counted too.
    EXPECT_GE(info.leak_bytes, kLostSize);
    EXPECT_GE(info.num_leaks, 1u);
    bool found = false;
    for (const Leak& leak : info.leaks) found = found || leak.total_size == kLostSize;
    EXPECT_TRUE(found) << info.ToString(false);
    EXPECT_EQ(0u, info.ToString(false).find("  " + std::to_string(info.leak_bytes) + " bytes in " +
                                            std::to_string(info.num_leaks) +
                                            " unreachable allocations\n"));
}

}  // namespace
}  // namespace android
