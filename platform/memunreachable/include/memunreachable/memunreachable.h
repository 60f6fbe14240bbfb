/*
 * Host stand-in for the platform's unreachable-memory library.
 *
 * GetUnreachableMemory collects the native allocations that nothing points to any more.
 * On the host it can do so only when the program runs with LeakSanitizer (an address- or
 * leak-sanitizer build); otherwise it answers false, as the device does when it cannot
 * collect.
 */
#ifndef HOST_MEMUNREACHABLE_H
#define HOST_MEMUNREACHABLE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace android {

struct Leak {
    uintptr_t begin = 0;
    size_t size = 0;
    size_t referenced_count = 0;
    size_t referenced_size = 0;
    size_t similar_count = 0;
    size_t similar_size = 0;
    size_t similar_referenced_count = 0;
    size_t similar_referenced_size = 0;
    size_t total_size = 0;
    static const size_t contents_length = 32;
    char contents[contents_length] = {};
    struct Backtrace {
        size_t num_frames = 0;
        static const size_t max_frames = 16;
        uintptr_t frames[max_frames] = {};
    } backtrace;
    std::string ToString(bool log_contents) const;
};

struct UnreachableMemoryInfo {
    std::vector<Leak> leaks;
    size_t num_leaks = 0;
    size_t leak_bytes = 0;
    size_t num_allocations = 0;
    size_t allocation_bytes = 0;

    UnreachableMemoryInfo() {}
    ~UnreachableMemoryInfo();

    /* Starts with "  N bytes in M unreachable allocations\n". */
    std::string ToString(bool log_contents) const;
};

bool GetUnreachableMemory(UnreachableMemoryInfo& info, size_t limit = 100);
std::string GetUnreachableMemoryString(bool log_contents = false, size_t limit = 100);

/* Host only: a test seam. While a collector is set, GetUnreachableMemory calls it instead of
 * collecting; null restores the real collection. */
typedef bool (*UnreachableMemoryCollector)(UnreachableMemoryInfo& info, size_t limit);
void SetUnreachableMemoryCollectorForTesting(UnreachableMemoryCollector collector);

}  // namespace android

#endif  // HOST_MEMUNREACHABLE_H
