/*
 * The isolation tests' plug-in module. Its state is its own (it runs in a worker process, out
 * of reach of the in-process fixtures' control library), so what it does comes from its
 * parameters and from one compile definition:
 *   ISOLATION_CRASH   ProcessFrame writes through a null pointer (in crashInProcessFrame)
 *   ISOLATION_HANG    ProcessFrame never returns
 * Parameters: level (added to every Y byte of a frame, default 1), event (1: each frame
 * raises event 103 "frame N" with ext1 = N, ext2 = level), jpeg (1: each frame that is not a
 * still raises a JPEG request for itself, then adds level once more), sound (1: each frame
 * raises a sound request), capability (default IEPLUGIN_DATA_FRAME). GetParameters answers
 * level and frames (how many frames it has processed). PostData sends the memory straight
 * back through dataCallback (code 201, ext1 = what, ext2 = the memory's first byte).
 */
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include <binder/IMemory.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

namespace {

struct Module {
    PlugInCallback callback{};
    void* cookie = nullptr;
    std::mutex lock;  // guards everything below
    int level = 1;
    bool event = false;
    bool jpeg = false;
    bool sound = false;
    int frames = 0;
    android::PlugInParameters answer;
    std::atomic<int> capability{IEPLUGIN_DATA_FRAME};
};

#if defined(ISOLATION_CRASH)
/* Null, but the compiler cannot know it, so the store is made and faults. */
uint32_t* volatile gNowhere = nullptr;

/* Not instrumented: a sanitizer build would end the worker by its own report instead of
 * letting the fault happen. */
__attribute__((noinline, no_sanitize("undefined"), no_sanitize_address)) void crashInProcessFrame(
        QZ_Media_Plugin_Packet* packet) {
    *gNowhere = packet->dataType;
}
#endif

void addLevel(const IEPlugInFrame& frame, int level) {
    for (uint32_t y = 0; y < frame.height; ++y) {
        uint8_t* row = frame.plane[0] + size_t(y) * frame.stride[0];
        for (uint32_t x = 0; x < frame.width; ++x) row[x] = static_cast<uint8_t>(row[x] + level);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int IEPlugIn_Open(void** handle, PlugInCallback callback,
                                                         void* cookie) {
    Module* module = new (std::nothrow) Module;
    if (module == nullptr) return -1;
    module->callback = callback;
    module->cookie = cookie;
    *handle = module;
    return 0;
}

__attribute__((visibility("default"))) int IEPlugIn_Init(void*) { return 0; }

__attribute__((visibility("default"))) int IEPlugIn_SetParameters(
        void* handle, android::PlugInParameters* params) {
    Module* module = static_cast<Module*>(handle);
    std::lock_guard<std::mutex> guard(module->lock);
    module->level = params->getInt("level", module->level);
    module->event = params->getInt("event", module->event) != 0;
    module->jpeg = params->getInt("jpeg", module->jpeg) != 0;
    module->sound = params->getInt("sound", module->sound) != 0;
    module->capability.store(params->getInt("capability", module->capability.load()));
    return 0;
}

__attribute__((visibility("default"))) android::PlugInParameters* IEPlugIn_GetParameters(
        void* handle) {
    Module* module = static_cast<Module*>(handle);
    std::lock_guard<std::mutex> guard(module->lock);
    module->answer.set("level", std::to_string(module->level).c_str());
    module->answer.set("frames", std::to_string(module->frames).c_str());
    return &module->answer;
}

__attribute__((visibility("default"))) int IEPlugIn_ProcessFrame(void* handle,
                                                                 QZ_Media_Plugin_Packet* packet) {
    Module* module = static_cast<Module*>(handle);
#if defined(ISOLATION_CRASH)
    crashInProcessFrame(packet);
#elif defined(ISOLATION_HANG)
    for (;;) pause();
#endif
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame) || !IEPlugInFrame_IsUsable(&frame)) return 0;
    int level, frames;
    bool event, jpeg, sound;
    {
        std::lock_guard<std::mutex> guard(module->lock);
        level = module->level;
        frames = ++module->frames;
        event = module->event;
        jpeg = module->jpeg;
        sound = module->sound;
    }
    addLevel(frame, level);
    if (event) {
        const std::string text = "frame " + std::to_string(frames);
        module->callback.notifyCallback(103, const_cast<char*>(text.c_str()),
                                        static_cast<unsigned>(frames),
                                        static_cast<unsigned>(level), module->cookie);
    }
    if (sound) module->callback.notifyCallback(IEPLUGIN_MSG_PLAY_SOUND, nullptr, 0, 0, module->cookie);
    if (jpeg && (frame.flags & IEPLUGIN_FRAME_FLAG_STILL) == 0) {
        module->callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, packet, 0, 0, module->cookie);
        // After the request: what the others did is in the planes, and this adds to it.
        IEPlugInFrame after;
        if (IEPlugInFrame_Read(packet, &after) && IEPlugInFrame_IsUsable(&after)) {
            addLevel(after, level);
        }
    }
    return frames;
}

__attribute__((visibility("default"))) int IEPlugIn_UnInit(void*) { return 0; }

__attribute__((visibility("default"))) int IEPlugIn_Close(void* handle) {
    delete static_cast<Module*>(handle);
    return 0;
}

__attribute__((visibility("default"))) int IEPlugIn_getCapability(void* handle) {
    return static_cast<Module*>(handle)->capability.load();
}

__attribute__((visibility("default"))) int IEPlugIn_PostData(
        void* handle, int what, const android::sp<android::IMemory>& memory, int, int) {
    Module* module = static_cast<Module*>(handle);
    const uint8_t* bytes = memory != nullptr ? static_cast<const uint8_t*>(memory->pointer())
                                             : nullptr;
    module->callback.dataCallback(201, memory, static_cast<unsigned>(what),
                                  bytes != nullptr ? bytes[0] : 0u, module->cookie);
    return 0;
}

}  // extern "C"
