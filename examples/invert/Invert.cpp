/*
 * invert: a first image-effect plug-in. It turns each frame of the host camera into its
 * negative, and shows the whole module contract in one file:
 *
 *  - IEPlugIn_Open makes the module's state and keeps the host's callbacks and cookie;
 *  - IEPlugIn_SetParameters reads the keys it knows ("enabled", 0 or 1) and
 *    IEPlugIn_GetParameters answers the values in effect, from a set the module owns;
 *  - IEPlugIn_getCapability says which packets it wants (frames of the host camera);
 *  - IEPlugIn_ProcessFrame works on the frame in place;
 *  - notifyCallback tells the app something (code 200 here: any code but 102 and 104,
 *    with a text);
 *  - IEPlugIn_Close frees the state.
 *
 * The host serialises every call into one module but getCapability, so the state needs no
 * lock here.
 */
#include <string.h>

#include <new>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

namespace {

constexpr unsigned int kMsgChanged = 200;

struct Invert {
    PlugInCallback callback;
    void* cookie;
    bool enabled;
    android::PlugInParameters reported;
};

void invertBytes(uint8_t* row, uint32_t count, uint32_t step, uint32_t bytes) {
    for (uint32_t i = 0; i < count; i += step) {
        for (uint32_t b = 0; b < bytes; ++b) row[i + b] = static_cast<uint8_t>(255 - row[i + b]);
    }
}

}  // namespace

extern "C" {

int IEPlugIn_Open(void** handle, PlugInCallback callback, void* cookie) {
    Invert* state = new (std::nothrow) Invert{callback, cookie, true, {}};
    *handle = state;
    return state != nullptr ? 0 : -1;
}

int IEPlugIn_SetParameters(void* handle, android::PlugInParameters* params) {
    Invert* state = static_cast<Invert*>(handle);
    const char* enabled = params->get("enabled");
    if (enabled != nullptr) {
        state->enabled = strcmp(enabled, "0") != 0;
        const char* text = state->enabled ? "invert: on" : "invert: off";
        state->callback.notifyCallback(kMsgChanged, const_cast<char*>(text), 0, 0,
                                       state->cookie);
    }
    return 0;
}

android::PlugInParameters* IEPlugIn_GetParameters(void* handle) {
    Invert* state = static_cast<Invert*>(handle);
    state->reported.set("enabled", state->enabled ? "1" : "0");
    return &state->reported;
}

int IEPlugIn_getCapability(void*) {
    return IEPLUGIN_DATA_FRAME;
}

int IEPlugIn_ProcessFrame(void* handle, QZ_Media_Plugin_Packet* packet) {
    Invert* state = static_cast<Invert*>(handle);
    IEPlugInFrame frame;
    // Only frames of the host camera's convention, and only when they describe their
    // planes properly.
    if (!state->enabled || !IEPlugInFrame_Read(packet, &frame) ||
        !IEPlugInFrame_IsUsable(&frame)) {
        return 0;
    }
    for (int plane = 0; plane < IEPlugInFrame_PlaneCount(frame.format); ++plane) {
        const uint32_t rowBytes = IEPlugInFrame_RowBytes(&frame, plane);
        for (uint32_t y = 0; y < IEPlugInFrame_PlaneRows(&frame, plane); ++y) {
            uint8_t* row = frame.plane[plane] + static_cast<size_t>(y) * frame.stride[plane];
            if (frame.format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888) {
                invertBytes(row, rowBytes, 4, 3);  // R, G, B; alpha stays
            } else {
                invertBytes(row, rowBytes, 1, 1);  // Y, and V,U mirrored around 128
            }
        }
    }
    return 0;
}

int IEPlugIn_Close(void* handle) {
    delete static_cast<Invert*>(handle);
    return 0;
}

}  // extern "C"
