/*
 * BnImageEffectService::onTransact, behind the service's own gate, fed arbitrary requests
 * against the live service: loads of fixture modules and of names that are no module,
 * unloads, mode changes and the platform's requests, dump included.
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint32_t> codes = withPlatformCodes(
            {IImageEffectService::LOAD_IMAGEEFFECT_PLUGIN,
             IImageEffectService::UNLOAD_IMAGEEFFECT_PLUGIN,
             IImageEffectService::SET_IMAGEEFFECT_MODE});
    FuzzInput in(data, size);
    Request request = readRequest(in, codes);
    Parcel parcel;
    writeRecipe(in, parcel, gWorld->pools, gWorld->devNull);
    deliver(request, parcel, IInterface::asBinder(gWorld->service), gWorld->self, gWorld->app);
    // Each input starts from an empty registry.
    gWorld->service->unloadAllPlugin();
    gWorld->forgetInput();
    return 0;
}
