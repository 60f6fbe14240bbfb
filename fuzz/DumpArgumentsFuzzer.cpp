/*
 * The service's dump with arbitrary arguments, two plug-ins loaded. Input: the arguments,
 * separated by NUL bytes, one UTF-16 unit per byte (so "-v", "--stats" and friends are
 * plain text in the corpus).
 */
#include <stddef.h>
#include <stdint.h>

#include "ServiceFuzzWorld.h"

using namespace imageeffect_fuzz;

namespace {
ServiceWorld* gWorld = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    ensurePluginSearchPath(*argv);
    gWorld = new ServiceWorld;
    gWorld->load("full");
    gWorld->load("face");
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
    return 0;
}
