// Gathers unreachable native allocations by running LeakSanitizer in-process and turning its text
// report into Leak records and totals. A request goes first to the collector stored in gCollector,
// if one is set; otherwise the sanitizer writes its report to a memory file, which is read back
// and parsed line by line. The ToString methods then format the result. gCollector is the only
// state kept between calls.
#define LOG_TAG "memunreachable"

#include <memunreachable/memunreachable.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>

#include <log/log.h>

// Present only when the program runs with LeakSanitizer (ASan or LSan builds).
extern "C" {
// Weak, so the program still links without the sanitizer runtime; the addresses are then null and
// must be tested before a call.
int __lsan_do_recoverable_leak_check() __attribute__((weak));
void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
}

namespace android {

namespace {

std::atomic<UnreachableMemoryCollector> gCollector{nullptr};

// A plain substring search: detect_leaks=0 anywhere in either variable counts as disabled, even if
// a later option turns it on again.
bool leakCheckDisabled() {
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* options = getenv(name);
        if (options != nullptr && strstr(options, "detect_leaks=0") != nullptr) return true;
    }
    return false;
}

/* Runs LeakSanitizer with its report sent to a memory file and returns the report. */
bool runLeakCheck(std::string* report) {
    const int fd = memfd_create("lsan-report", MFD_CLOEXEC);
    if (fd < 0) return false;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    __lsan_do_recoverable_leak_check();
    // Must come before the close below, or later sanitizer reports would go to a closed
    // descriptor.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));

    char buffer[4096];
    off_t at = 0;
    ssize_t got;
    // Reads at explicit offsets, because writing the report has moved the descriptor's own
    // position to the end.
    while ((got = pread(fd, buffer, sizeof(buffer), at)) > 0) {
        report->append(buffer, static_cast<size_t>(got));
        at += got;
    }
    close(fd);
    return true;
}

/* "Direct leak of 40 byte(s) in 2 object(s) allocated from:" and the frames under it. */
void parseReport(const std::string& report, UnreachableMemoryInfo& info, size_t limit) {
    std::istringstream lines(report);
    std::string line;
    Leak* current = nullptr;
    while (std::getline(lines, line)) {
        size_t bytes = 0;
        size_t objects = 0;
        const char* text = line.c_str();
        const char* leakAt = strstr(text, "leak of ");
        if (leakAt != nullptr &&
            sscanf(leakAt, "leak of %zu byte(s) in %zu object(s)", &bytes, &objects) == 2 &&
            objects > 0) {
            // Cleared even when the limit is reached, so the frames of a leak that is not stored
            // are not added to the previous one.
            current = nullptr;
            if (info.leaks.size() < limit) {
                info.leaks.emplace_back();
                // Points into the vector, so it is valid only until the next emplace_back, after
                // which it is set afresh.
                current = &info.leaks.back();
                current->size = bytes / objects;
                current->total_size = bytes;
                current->similar_count = objects - 1;
                // The division's remainder lands here: 50 bytes in 3 objects give size 16,
                // similar_count 2 and similar_size 34, which still add up to 50.
                current->similar_size = bytes - current->size;
            }
            continue;
        }
        unsigned frame = 0;
        unsigned long long pc = 0;
        if (current != nullptr && sscanf(text, " #%u 0x%llx", &frame, &pc) == 2 &&
            current->backtrace.num_frames < Leak::Backtrace::max_frames) {
            current->backtrace.frames[current->backtrace.num_frames++] =
                    static_cast<uintptr_t>(pc);
            continue;
        }
        // The totals come from the summary line, so they also cover leaks beyond the limit.
        const char* summary = strstr(text, "SUMMARY: ");
        if (summary != nullptr &&
            sscanf(strstr(summary, ": ") + 2, "%*s %zu byte(s) leaked in %zu allocation(s)",
                   &bytes, &objects) == 2) {
            info.leak_bytes = bytes;
            info.num_leaks = objects;
        }
    }
}

bool collectWithLeakSanitizer(UnreachableMemoryInfo& info, size_t limit) {
    // runLeakCheck calls both functions untested, so this check has to precede it.
    if (__lsan_do_recoverable_leak_check == nullptr || __sanitizer_set_report_fd == nullptr) {
        return false;
    }
    if (leakCheckDisabled()) return false;
    std::string report;
    if (!runLeakCheck(&report)) return false;
    parseReport(report, info, limit);
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        info.allocation_bytes = __sanitizer_get_current_allocated_bytes();
    }
    return true;
}

}  // namespace

UnreachableMemoryInfo::~UnreachableMemoryInfo() {}

std::string Leak::ToString(bool log_contents) const {
    std::ostringstream out;
    out << "  " << total_size << " bytes unreachable at 0x" << std::hex << begin << std::dec
        << "\n";
    if (similar_count > 0) {
        out << "   and " << similar_size << " similar unreachable bytes in " << similar_count
            << " allocations\n";
    }
    if (referenced_count > 0) {
        out << "   referencing " << referenced_size << " unreachable bytes in "
            << referenced_count << " allocations\n";
    }
    if (log_contents) {
        // Never reads past contents, however large the leak is.
        const size_t shown = size < contents_length ? size : contents_length;
        out << "   contents:";
        for (size_t i = 0; i < shown; ++i) {
            char byte[4];
            // A blank, two digits and the terminator fill the four bytes; without the unsigned
            // cast a negative char would widen to eight digits.
            snprintf(byte, sizeof(byte), " %02x", static_cast<unsigned char>(contents[i]));
            out << byte;
        }
        out << "\n";
    }
    for (size_t i = 0; i < backtrace.num_frames; ++i) {
        // std::hex persists on the stream, so without std::dec frame 10 would be numbered #a.
        out << "   #" << i << " pc 0x" << std::hex << backtrace.frames[i] << std::dec << "\n";
    }
    return out.str();
}

std::string UnreachableMemoryInfo::ToString(bool log_contents) const {
    std::ostringstream out;
    out << "  " << leak_bytes << " bytes in " << num_leaks << " unreachable allocations\n";
    out << "\n";
    for (const Leak& leak : leaks) out << leak.ToString(log_contents) << "\n";
    return out.str();
}

bool GetUnreachableMemory(UnreachableMemoryInfo& info, size_t limit) {
    // Loaded once, so the pointer tested is the one called even if another thread resets it
    // meanwhile.
    UnreachableMemoryCollector collector = gCollector.load();
    if (collector != nullptr) return collector(info, limit);
    if (!collectWithLeakSanitizer(info, limit)) {
        ALOGW("unreachable memory cannot be collected in this build");
        return false;
    }
    return true;
}

std::string GetUnreachableMemoryString(bool log_contents, size_t limit) {
    UnreachableMemoryInfo info;
    if (!GetUnreachableMemory(info, limit)) return "Failed to get unreachable memory\n";
    return info.ToString(log_contents);
}

void SetUnreachableMemoryCollectorForTesting(UnreachableMemoryCollector collector) {
    gCollector.store(collector);
}

}  // namespace android
