/*
 * The service's dump with arbitrary arguments, two plug-ins loaded. Input: the arguments,
 * separated by NUL bytes, one UTF-16 unit per byte (so "-v", "--stats" and friends are
 * plain text in the corpus).
 *
 * "--unreachable" asks LeakSanitizer to stop the process and walk the whole heap, some 0.2 s
 * once the fuzzer's corpus and the allocator's quarantine are in memory, and an input may
 * ask for it many times: the scans alone held this target to a few hundred inputs a second.
 * Most scans are therefore answered by a stand-in, and the real one still runs now and then
 * so that its report keeps going through the dump.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memunreachable/memunreachable.h>

#include "ServiceFuzzWorld.h"

using namespace imageeffect_fuzz;

namespace {

ServiceWorld* gWorld = nullptr;

/* The first successful scan of the process and one in this many after it are real: about
 * two per cent of the run's time, and still a few scans in CI's minute. */
constexpr uint64_t kRealScanEvery = 65536;
uint64_t gSuccessfulScans = 0;
/* Scans asked for by the input being run. */
uint64_t gScansOfInput = 0;

/* What a successful scan may hold: a leak with contents, a backtrace, similar and referenced
 * allocations, so that every line of the report is written. */
void fillStandInReport(UnreachableMemoryInfo& info, size_t limit) {
    info = UnreachableMemoryInfo();
    info.num_leaks = 3;
    info.leak_bytes = 112;
    info.allocation_bytes = 4096;
    if (limit == 0) return;
    Leak leak;
    leak.begin = 0x7f0000001000;
    leak.size = 32;
    leak.total_size = 96;
    leak.similar_count = 2;
    leak.similar_size = 64;
    leak.referenced_count = 1;
    leak.referenced_size = 16;
    memcpy(leak.contents, "unreachable fuzz stand-in bytes", Leak::contents_length);
    leak.backtrace.num_frames = 2;
    leak.backtrace.frames[0] = 0x55550000;
    leak.backtrace.frames[1] = 0x55550040;
    info.leaks.push_back(leak);
}

bool collectForFuzzing(UnreachableMemoryInfo& info, size_t limit);

bool collectReally(UnreachableMemoryInfo& info, size_t limit) {
    // GetUnreachableMemory calls the collector whenever one is set: step aside for one call.
    // The fuzzer calls the dump from its own thread only.
    SetUnreachableMemoryCollectorForTesting(nullptr);
    const bool collected = GetUnreachableMemory(info, limit);
    SetUnreachableMemoryCollectorForTesting(collectForFuzzing);
    return collected;
}

/* Within one input the answers alternate, report then failure, so the input alone decides
 * (by how many "--unreachable" it holds) which of the dump's two answers it sees. */
bool collectForFuzzing(UnreachableMemoryInfo& info, size_t limit) {
    if (gScansOfInput++ % 2 == 1) return false;
    // A build without LeakSanitizer cannot collect: the stand-in answers for it too.
    if (gSuccessfulScans++ % kRealScanEvery == 0 && collectReally(info, limit)) return true;
    fillStandInReport(info, limit);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    ensurePluginSearchPath(*argv);
    gWorld = new ServiceWorld;
    gWorld->load("full");
    gWorld->load("face");
    SetUnreachableMemoryCollectorForTesting(collectForFuzzing);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Vector<String16> args;
    std::vector<char16_t> units;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            units.push_back(0);
            args.add(String16(units.data(), units.size() - 1));
            units.clear();
        } else {
            units.push_back(data[i]);
        }
    }
    gWorld->service->dump(gWorld->devNull, args);
    gWorld->forgetInput();
    gScansOfInput = 0;
    return 0;
}
