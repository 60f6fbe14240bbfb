/*
 * BnImageEffect::onTransact of a live plug-in object (the fixture module "full" loaded
 * through the service) fed arbitrary requests: parameters in and out, the type, posted data.
 */
#include <stddef.h>
#include <stdint.h>

#include "ServiceFuzzWorld.h"

using namespace imageeffect_fuzz;

namespace {
ServiceWorld* gWorld = nullptr;
sp<IBinder> gEffect;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    ensurePluginSearchPath(*argv);
    gWorld = new ServiceWorld;
    gEffect = IInterface::asBinder(gWorld->load("full"));
    gWorld->pools.binders.push_back(gEffect);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint32_t> codes = withPlatformCodes(
            {IImageEffect::SET_PARAMETERS, IImageEffect::GET_PARAMETERS, IImageEffect::GET_TYPE,
             IImageEffect::POST_DATA});
    FuzzInput in(data, size);
    Request request = readRequest(in, codes);
    Parcel parcel;
    writeRecipe(in, parcel, gWorld->pools, gWorld->devNull);
    deliver(request, parcel, gEffect, gWorld->self, gWorld->app);
    gWorld->forgetInput();
    return 0;
}
