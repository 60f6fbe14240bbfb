/*
 * The image-effect plug-in module contract.
 *
 * A plug-in is a shared object named "libplugin_<name>.so" that the host opens with
 * dlopen(RTLD_NOW | RTLD_GLOBAL) by its bare file name, so the dynamic loader's search path
 * decides where it is found. It exports some of the ten C entry points declared below;
 * only IEPlugIn_Open is required for the host to call it at all.
 *
 * Threading, in one paragraph for plug-in authors:
 *  - The host calls you on no thread of its own. Entry points run on the caller's threads:
 *    binder threads (load, parameters, posted data, unload), camera threads (packets) and the
 *    thread of another module's JPEG request (packets it triggers in you). Its one thread,
 *    started with the first load, only watches: it logs a call of yours that has not
 *    returned after a few seconds (IMAGEEFFECT_HANG_BOUND_MS), and never calls into you.
 *  - A fatal signal inside one of your calls is logged with your name and the call; then
 *    the process ends as it would have. The host gives each thread it calls you on an
 *    alternate signal stack (where the thread had none), so a stack overflow is named too.
 *  - IEPlugIn_Open, _Init, _SetParameters, _GetParameters, _ProcessFrame, _UnInit and _Close
 *    are serialised per module instance: the host holds the instance's lock around them.
 *  - IEPlugIn_getCapability and IEPlugIn_PostData are called WITHOUT that lock and may run at
 *    the same time as any other entry point: make them safe yourself. getCapability is also
 *    called on your own thread while your ProcessFrame is inside a JPEG request, so it must
 *    never wait for anything that ProcessFrame holds across the callback.
 *  - Unloading: once it has begun, no new getCapability or PostData call reaches you. Those
 *    already inside may still run while your UnInit runs (so UnInit may release a PostData
 *    that waits for you); IEPlugIn_Close starts only after the last of them has returned, and
 *    nothing is called after Close.
 *  - A JPEG request waits at most 200 ms for another plug-in that is busy in a call of its
 *    own; past that, the request goes on without that plug-in.
 *  - You may call the host callbacks from any thread, yours included, and from inside any entry
 *    point, from the start of IEPlugIn_Open until IEPlugIn_Close returns (or until a failing
 *    Open or Init returns). After that the host object behind the cookie may be gone.
 */
#ifndef IMAGEEFFECT_IEPLUGIN_H
#define IMAGEEFFECT_IEPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include <utils/StrongPointer.h>

namespace android {
class IMemory;
class PlugInParameters;
}  // namespace android

/*
 * The media packet shared by the camera client, the host and the modules. The host reads
 * dataType, clientIndex and result and never writes any of it. Bytes 4 to 63 and whatever
 * follows byte 72 are agreed between a camera client and its modules (see IEPlugInFrame.h
 * for the convention of the host camera and the sample plug-ins).
 */
struct QZ_Media_Plugin_Packet {
    /* Bit mask of the kinds of data carried; a plug-in sees the packet when its capability
     * mask shares a bit with it. */
    uint32_t dataType;
    /* Opaque to the host. */
    uint8_t opaque[60];
    /* Slot (0 to 7) of the camera-client handle that receives the packet when a JPEG
     * request for it is carried out. */
    int32_t clientIndex;
    /* The verdict: a module that sets it negative stops the packet from reaching the
     * plug-ins after it, and the dispatch returns its final value. Whoever creates the
     * packet gives it its starting value; the host never sets it. */
    int32_t result;
};

static_assert(offsetof(QZ_Media_Plugin_Packet, dataType) == 0, "dataType is at byte 0");
static_assert(offsetof(QZ_Media_Plugin_Packet, clientIndex) == 64, "clientIndex is at byte 64");
static_assert(offsetof(QZ_Media_Plugin_Packet, result) == 68, "result is at byte 68");
static_assert(sizeof(QZ_Media_Plugin_Packet) >= 72, "the packet is at least 72 bytes");

/* Message codes of notifyCallback that the host gives a meaning to. */
enum {
    /* data: the QZ_Media_Plugin_Packet to encode, valid until the callback returns. The host
     * lets every other matching plug-in work on it, then hands it to the camera client. */
    IEPLUGIN_MSG_JPEG_ENCODE = 102,
    /* data is ignored: the camera client plays its shutter sound. */
    IEPLUGIN_MSG_PLAY_SOUND = 104,
    /* Raised by the host, never by a module, to the app of an isolated plug-in (one that runs
     * in a worker process of its own) whose worker was lost: it crashed, or a call overran its
     * deadline and the worker was killed. The plug-in is being unloaded. The text says what
     * happened ("plug-in NAME lost: SIGSEGV in ProcessFrame"); ext1 is the signal that ended
     * the worker (SIGKILL after a deadline), ext2 is 1 after a deadline, else 0. */
    IEPLUGIN_MSG_PLUGIN_LOST = 1000,
    /* Raised by the service, never by a module, and only while its unload notices are on
     * (ImageEffectService::setUnloadNotices): to the app of a plug-in that a call of another
     * process (or an app's death) took out of the service, so that the app knows its plug-in
     * object no longer gets frames; the app's own unload or load of the name tells it
     * nothing. The text says what happened ("plug-in NAME replaced by a load from pid 4242
     * (uid 1000)"); ext1 is one of IEPLUGIN_UNLOADED_*, ext2 the pid of the process whose call
     * did it (0 when it was an app's death). */
    IEPLUGIN_MSG_PLUGIN_UNLOADED = 1001,
};

/* Why a plug-in was unloaded under its app: ext1 of IEPLUGIN_MSG_PLUGIN_UNLOADED. */
enum {
    /* An unload of its name. */
    IEPLUGIN_UNLOADED_BY_NAME = 1,
    /* A load of its name, which put another instance in its place. */
    IEPLUGIN_UNLOADED_REPLACED = 2,
    /* An app died, and the service unloads every plug-in when one does (DeathScope). */
    IEPLUGIN_UNLOADED_EVERY = 3,
};

/*
 * Host callbacks. Every other notify code carries a NUL-terminated text in data, copied by
 * the host before it returns, and goes to the app with ext1 and ext2 unchanged. dataCallback
 * passes the memory to the app by reference during the call; no code is interpreted there.
 * The last argument is always the cookie that IEPlugIn_Open received.
 */
typedef void (*IEPlugIn_notify_callback)(unsigned int msgType, void* data, unsigned int ext1,
                                         unsigned int ext2, void* cookie);
typedef void (*IEPlugIn_data_callback)(unsigned int msgType,
                                       const android::sp<android::IMemory>& memory,
                                       unsigned int ext1, unsigned int ext2, void* cookie);

struct PlugInCallback {
    IEPlugIn_notify_callback notifyCallback;
    IEPlugIn_data_callback dataCallback;
};

/*
 * The entry points, in the order the host looks them up. "handle" is what IEPlugIn_Open
 * stored through its first argument; the host only passes it back.
 *
 * Ownership: the PlugInParameters given to IEPlugIn_SetParameters lives for that call only
 * (copy what you keep). The one returned by IEPlugIn_GetParameters stays yours and must stay
 * valid after the call; the host flattens it at once and never frees it. The packet given to
 * IEPlugIn_ProcessFrame is valid for the call and may be changed in place. The memory given to
 * IEPlugIn_PostData is valid for the call; copy the strong pointer to keep it.
 */
typedef int (*IEPlugIn_Open_t)(void** handle, PlugInCallback callback, void* cookie);
typedef int (*IEPlugIn_Init_t)(void* handle);
typedef int (*IEPlugIn_SetParameters_t)(void* handle, android::PlugInParameters* params);
typedef android::PlugInParameters* (*IEPlugIn_GetParameters_t)(void* handle);
typedef int (*IEPlugIn_ProcessFrame_t)(void* handle, QZ_Media_Plugin_Packet* packet);
/* Looked up and kept, never called: a plug-in's type is the name it was loaded under. */
typedef const char* (*IEPlugIn_GetType_t)(void* handle);
typedef int (*IEPlugIn_UnInit_t)(void* handle);
typedef int (*IEPlugIn_Close_t)(void* handle);
typedef int (*IEPlugIn_getCapability_t)(void* handle);
typedef int (*IEPlugIn_PostData_t)(void* handle, int what,
                                   const android::sp<android::IMemory>& memory, int arg1,
                                   int arg2);

extern "C" {
/* 0 is success; anything else fails the load and nothing else is called. */
int IEPlugIn_Open(void** handle, PlugInCallback callback, void* cookie);
/* 0 is success; on failure release what Open acquired: UnInit and Close will not come. */
int IEPlugIn_Init(void* handle);
int IEPlugIn_SetParameters(void* handle, android::PlugInParameters* params);
android::PlugInParameters* IEPlugIn_GetParameters(void* handle);
/* The host ignores the return value; set packet->result to stop the walk. */
int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet);
int IEPlugIn_UnInit(void* handle);
int IEPlugIn_Close(void* handle);
/* Note the lower-case g. 0 means the module is never offered a packet. */
int IEPlugIn_getCapability(void* handle);
int IEPlugIn_PostData(void* handle, int what, const android::sp<android::IMemory>& memory,
                      int arg1, int arg2);
}

#endif  // IMAGEEFFECT_IEPLUGIN_H
