/*
 * The daemon tests' plug-in module. It lives in the daemon, so it reports to the test
 * through a file: every IEPlugIn_Open, IEPlugIn_Close and IEPlugIn_PostData appends one line
 * to the file named by $IMAGEEFFECT_RECORDER_LOG (opened, appended in one write and closed
 * each time, so that it holds no descriptor of the daemon's between calls):
 *   open <name>
 *   close <name>
 *   post <name> <what> <size> <fnv1a of the bytes, 8 hex digits>
 * Every notify_every-th frame (a parameter, default 1; 0 for none) it raises event 200 with
 * the text "frame <n>" and ext1 = n, events_per_frame times (default 1, at most 64), the text
 * padded with '.' to text_bytes (at most 4096) when that is set. With frame_sleep_ms set, each
 * frame first records "sleep <name>" and sleeps that long (at most ten minutes): a plug-in
 * stuck in its frame. With frame_crash=1, each frame writes through a null pointer. With frame_result set, each frame's packet gets that result. Posted memory is copied into memory of its own and sent
 * back to the app through dataCallback with the same what, arg1 and arg2.
 *
 * Built under several names (tests/daemon/CMakeLists.txt); RECORDER_NAME is the name.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>

#include "Fnv1a.h"
#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr unsigned kFrameEvent = 200;
constexpr int kMaxEventsPerFrame = 64;
constexpr int kMaxTextBytes = 4096;

struct Instance {
    PlugInCallback callback{};
    void* cookie = nullptr;
    android::PlugInParameters parameters;
    unsigned long long frames = 0;
};

Instance* instanceOf(void* handle) { return static_cast<Instance*>(handle); }

void record(const std::string& line) {
    const char* path = getenv("IMAGEEFFECT_RECORDER_LOG");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string whole = line + "\n";
    // O_APPEND puts one write's bytes together, whichever thread or process writes.
    if (write(fd, whole.data(), whole.size()) < 0) {
        // Nothing to do: the test sees the line missing.
    }
    close(fd);
}

}  // namespace

EXPORT int IEPlugIn_Open(void** handle, PlugInCallback callback, void* cookie) {
    Instance* instance = new (std::nothrow) Instance;
    if (instance == nullptr) return -1;
    instance->callback = callback;
    instance->cookie = cookie;
    *handle = instance;
    record(std::string("open ") + RECORDER_NAME);
    return 0;
}

EXPORT int IEPlugIn_Init(void*) { return 0; }

EXPORT int IEPlugIn_SetParameters(void* handle, android::PlugInParameters* params) {
    instanceOf(handle)->parameters = *params;
    return 0;
}

EXPORT android::PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    return &instanceOf(handle)->parameters;
}

/* Null, but the compiler cannot know it; uninstrumented, so the fault itself ends the
 * process in a sanitizer build too. */
uint32_t* volatile gNowhere = nullptr;

__attribute__((noinline, no_sanitize("undefined"), no_sanitize_address)) void crashInFrame(
        const QZ_Media_Plugin_Packet* packet) {
    *gNowhere = packet->dataType;
}

EXPORT int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet) {
    Instance* instance = instanceOf(handle);
    if (instance->parameters.getInt("frame_crash", 0) != 0) crashInFrame(packet);
    const int result = instance->parameters.getInt("frame_result", 0);
    if (result != 0) packet->result = result;
    const unsigned long long frame = ++instance->frames;
    const int sleepMs = std::min(instance->parameters.getInt("frame_sleep_ms", 0), 600000);
    if (sleepMs > 0) {
        record(std::string("sleep ") + RECORDER_NAME);
        usleep(useconds_t(sleepMs % 1000) * 1000);
        sleep(unsigned(sleepMs / 1000));
    }
    const int every = instance->parameters.getInt("notify_every", 1);
    if (every <= 0 || frame % unsigned(every) != 0) return 0;
    const int events = instance->parameters.getInt("events_per_frame", 1);
    const int textBytes = instance->parameters.getInt("text_bytes", 0);
    std::string text = "frame " + std::to_string(frame);
    if (textBytes > int(text.size())) text.resize(size_t(std::min(textBytes, kMaxTextBytes)), '.');
    for (int i = 0; i < std::min(events, kMaxEventsPerFrame); ++i) {
        instance->callback.notifyCallback(kFrameEvent, &text[0], unsigned(frame), 0,
                                          instance->cookie);
    }
    return 0;
}

EXPORT const char* IEPlugIn_GetType(void*) { return "recorder"; }

EXPORT int IEPlugIn_UnInit(void*) { return 0; }

EXPORT int IEPlugIn_Close(void* handle) {
    delete instanceOf(handle);
    record(std::string("close ") + RECORDER_NAME);
    return 0;
}

EXPORT int IEPlugIn_getCapability(void*) { return IEPLUGIN_DATA_FRAME; }

EXPORT int IEPlugIn_PostData(void* handle, int what, const android::sp<android::IMemory>& memory,
                             int arg1, int arg2) {
    Instance* instance = instanceOf(handle);
    const void* bytes = memory != nullptr ? memory->pointer() : nullptr;
    if (bytes == nullptr) {
        record(std::string("post ") + RECORDER_NAME + " " + std::to_string(what) + " none");
        return -1;
    }
    // The sender may change shared memory under us: work on a copy.
    const size_t size = memory->size();
    android::sp<android::MemoryHeapBase> heap = new android::MemoryHeapBase(size, 0, "recorder");
    if (heap->getHeapID() < 0 || heap->getBase() == MAP_FAILED) return -1;
    memcpy(heap->getBase(), bytes, size);
    char line[128];
    snprintf(line, sizeof(line), "post %s %d %zu %08x", RECORDER_NAME, what, size,
             android::fnv1a(heap->getBase(), size));
    record(line);
    android::sp<android::MemoryBase> copy = new android::MemoryBase(heap, 0, size);
    instance->callback.dataCallback(unsigned(what), copy, unsigned(arg1), unsigned(arg2),
                                    instance->cookie);
    return 0;
}
