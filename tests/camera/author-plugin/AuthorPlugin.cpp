/*
 * A plug-in as an author outside this tree writes it: every SDK header in the documented
 * <imageeffect/...> form, built with warnings as errors against the installed SDK. It
 * answers frames and keeps one parameter, so the host camera can load and drive it.
 */
#include <imageeffect/IEPlugIn.h>
#include <imageeffect/IEPlugInFrame.h>
#include <imageeffect/PlugInParameters.h>

#include <new>

namespace {

struct Author {
    android::PlugInParameters parameters;
};

}  // namespace

extern "C" {

int IEPlugIn_Open(void** handle, PlugInCallback /*callback*/, void* /*cookie*/) {
    Author* author = new (std::nothrow) Author;
    if (author == nullptr) return -1;
    *handle = author;
    return 0;
}

int IEPlugIn_getCapability(void* /*handle*/) {
    return IEPLUGIN_DATA_FRAME;
}

android::PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    return &static_cast<Author*>(handle)->parameters;
}

int IEPlugIn_ProcessFrame(void* /*handle*/, QZ_Media_Plugin_Packet* packet) {
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame) || !IEPlugInFrame_IsUsable(&frame)) return 0;
    // Marks the frame as seen: the top-left luma sample becomes white.
    frame.plane[0][0] = 255;
    return 0;
}

int IEPlugIn_Close(void* handle) {
    delete static_cast<Author*>(handle);
    return 0;
}

}  // extern "C"
