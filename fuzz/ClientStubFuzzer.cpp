/*
 * BnImageEffectClient::onTransact fed arbitrary requests: the app's callback object must
 * refuse what is malformed and survive anything, one-way or not, local or through a proxy.
 */
#include <stddef.h>
#include <stdint.h>

#include <binder/HostProcess.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>

#include "FuzzParcel.h"
#include "IImageEffectClient.h"

using namespace android;
using namespace imageeffect_fuzz;

namespace {

// Touches every byte it is handed, so a region that lies about its size shows up.
class TouchingClient : public BnImageEffectClient {
public:
    void onNotify(int32_t, String8 text, int32_t, int32_t) override {
        mSum += checksum(text.c_str(), text.length());
    }
    void onData(int32_t, const sp<IMemory>& memory, int32_t, int32_t) override {
        if (memory == nullptr) return;
        // The sender states offset and size: an app checks them against the heap it maps.
        ssize_t offset = 0;
        size_t size = 0;
        sp<IMemoryHeap> heap = memory->getMemory(&offset, &size);
        if (heap == nullptr || heap->getBase() == MAP_FAILED || offset < 0 ||
            static_cast<size_t>(offset) > heap->getSize() ||
            size > heap->getSize() - static_cast<size_t>(offset)) {
            return;
        }
        mSum += checksum(static_cast<const uint8_t*>(heap->getBase()) + offset, size);
    }

private:
    static uint32_t checksum(const void* data, size_t size) {
        uint32_t sum = 0;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) sum += bytes[i];
        return sum;
    }
    uint32_t mSum = 0;  // only ever touched on the app's threads, one call at a time
};

struct World {
    sp<HostProcess> app = HostProcess::create(3001, 10050, "app");
    sp<HostProcess> service = HostProcess::create(2001, 1047, "imageeffect");
    sp<TouchingClient> client;
    ParcelPools pools;
    std::vector<uint32_t> codes = withPlatformCodes(
            {IImageEffectClient::ON_NOTIFY, IImageEffectClient::ON_DATA});
    int devNull = openDevNull();

    World() {
        sp<MemoryHeapBase> serviceHeap, appHeap;
        sp<IBinder> serviceMemory, appMemory, lyingMemory, stranger;
        service->run([&] {
            serviceHeap = new MemoryHeapBase(8192, 0, "fuzz-service");
            serviceMemory = IInterface::asBinder(sp<IMemory>(new MemoryBase(serviceHeap, 16, 4096)));
            // A region that claims more than its heap holds.
            lyingMemory =
                    IInterface::asBinder(sp<IMemory>(new MemoryBase(serviceHeap, 4096, 65536)));
            stranger = new BBinder;
        });
        app->run([&] {
            client = new TouchingClient;
            appHeap = new MemoryHeapBase(4096, 0, "fuzz-app");
            appMemory = IInterface::asBinder(sp<IMemory>(new MemoryBase(appHeap, 0, 4096)));
        });
        pools.binders = {IInterface::asBinder(client), serviceMemory, appMemory, lyingMemory,
                         IInterface::asBinder(serviceHeap), stranger};
        pools.descriptors = {IImageEffectClient::descriptor, String16("android.media.IImageEffect"),
                             String16("android.media.IImageEffectService"), String16()};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    FuzzInput in(data, size);
    Request request = readRequest(in, world->codes);
    Parcel parcel;
    writeRecipe(in, parcel, world->pools, world->devNull);
    deliver(request, parcel, IInterface::asBinder(world->client), world->app, world->service);
    return 0;
}
