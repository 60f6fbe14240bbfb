/*
 * A live ImageEffectService for the fuzz targets that need one: the real service object in
 * this process, an app in a modelled process of its own (holding the camera permission) with
 * a callback object, and the fixture plug-in modules of the test tree on the loader's path.
 */
#ifndef IMAGEEFFECT_FUZZ_SERVICEFUZZWORLD_H
#define IMAGEEFFECT_FUZZ_SERVICEFUZZWORLD_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <binder/HostProcess.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>

#include "FixtureControl.h"
#include "FuzzParcel.h"
#include "IImageEffectClient.h"
#include "ImageEffectService.h"

namespace imageeffect_fuzz {

using namespace android;

/* The service loads modules by bare file name, and the loader reads LD_LIBRARY_PATH once at
 * start-up: put the fixture folder on it and start again, once. */
inline void ensurePluginSearchPath(char** argv) {
    const char* current = getenv("LD_LIBRARY_PATH");
    const std::string wanted = IMAGEEFFECT_FUZZ_PLUGIN_DIR;
    if (current != nullptr && strstr(current, wanted.c_str()) != nullptr) return;
    std::string path = wanted;
    if (current != nullptr && *current != '\0') path += ":" + std::string(current);
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("re-executing with the fixture plug-in folder on LD_LIBRARY_PATH");
    abort();
}

class QuietClient : public BnImageEffectClient {
public:
    void onNotify(int32_t, String8, int32_t, int32_t) override {}
    void onData(int32_t, const sp<IMemory>&, int32_t, int32_t) override {}
};

struct ServiceWorld {
    sp<HostProcess> self = HostProcess::self();
    sp<HostProcess> app = HostProcess::create(3001, 10050, "app");
    sp<ImageEffectService> service;
    sp<QuietClient> client;
    ParcelPools pools;
    int devNull = openDevNull();

    ServiceWorld() {
        HostPermissions::grant(app->uid(), String16("android.permission.CAMERA"));
        HostPermissions::grant(getuid(), String16("android.permission.DUMP"));
        service = new ImageEffectService;
        sp<MemoryHeapBase> heap;
        sp<IBinder> memory, stranger;
        app->run([&] {
            client = new QuietClient;
            heap = new MemoryHeapBase(4096, 0, "fuzz-app");
            memory = IInterface::asBinder(sp<IMemory>(new MemoryBase(heap, 0, 4096)));
            stranger = new BBinder;
        });
        pools.binders = {IInterface::asBinder(client), memory, IInterface::asBinder(heap),
                         IInterface::asBinder(service), stranger};
        pools.descriptors = {IImageEffectService::descriptor, IImageEffect::descriptor,
                             IImageEffectClient::descriptor, String16()};
    }

    /* The app's callback object as the service's process holds it. */
    sp<IImageEffectClient> clientForService() {
        return interface_cast<IImageEffectClient>(self->import(IInterface::asBinder(client)));
    }

    sp<IImageEffect> load(const char* name) {
        sp<IImageEffect> effect = service->load_ImageEffect_Plugin(clientForService(), String8(name));
        if (effect == nullptr) {
            fprintf(stderr, "the fixture plug-in \"%s\" did not load from %s\n", name,
                    IMAGEEFFECT_FUZZ_PLUGIN_DIR);
            abort();
        }
        return effect;
    }

    /* What one input may have changed and the next must not see. */
    void forgetInput() {
        __atomic_store_n(&gLogLevel, 0, __ATOMIC_RELAXED);
        fixture::clearEvents();
    }
};

}  // namespace imageeffect_fuzz

#endif  // IMAGEEFFECT_FUZZ_SERVICEFUZZWORLD_H
