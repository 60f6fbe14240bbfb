/*
 * Opens a module's library, resolves its entry points by name into one table and keeps the handles
 * until the close. A name the library lacks leaves a null there instead of failing the open, so
 * callers go by the bits of exported().
 */
#include "InProcessBackend.h"

#include <dlfcn.h>

namespace android {

namespace {

template <typename Fn>
Fn lookUp(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

template <typename Fn>
uint32_t bitIf(Fn fn, ModuleEntryPoint bit) {
    return fn != nullptr ? static_cast<uint32_t>(bit) : 0u;
}

}  // namespace

bool InProcessBackend::closedImageGone(const char* fileName, String8* reason) {
    // The loader knows an image by the name it was opened under; while one stays mapped,
    // dlopen of that name returns it whatever the file holds now.
    void* stale = dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
    if (stale == nullptr) return true;
    // RTLD_NOLOAD maps nothing, yet counts a reference on an image it finds: without this close
    // the probe itself would keep the old build mapped.
    dlclose(stale);
    *reason = String8::format("%s: the build closed before is still mapped in this process "
                              "(another handle on it, RTLD_NODELETE, or a C++ unique symbol "
                              "that the loader never unloads): restart to load the new build",
                              fileName);
    return false;
}

bool InProcessBackend::openLibrary(const char* fileName, String8* reason) {
    if (mClosedBefore && !closedImageGone(fileName, reason)) return false;
    // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at its first call
    // during a packet.
    mLibrary = dlopen(fileName, RTLD_NOW | RTLD_GLOBAL);
    if (mLibrary == nullptr) {
        // dlerror clears its text as it returns it, so it is asked once and the answer kept.
        const char* text = dlerror();
        *reason = String8(text != nullptr ? text : "unknown");
        return false;
    }
    PluginInterface& fns = mFns;
    fns.open = lookUp<IEPlugIn_Open_t>(mLibrary, "IEPlugIn_Open");
    fns.init = lookUp<IEPlugIn_Init_t>(mLibrary, "IEPlugIn_Init");
    fns.setParameters = lookUp<IEPlugIn_SetParameters_t>(mLibrary, "IEPlugIn_SetParameters");
    fns.getParameters = lookUp<IEPlugIn_GetParameters_t>(mLibrary, "IEPlugIn_GetParameters");
    fns.processFrame = lookUp<IEPlugIn_ProcessFrame_t>(mLibrary, "IEPlugIn_ProcessFrame");
    fns.getType = lookUp<IEPlugIn_GetType_t>(mLibrary, "IEPlugIn_GetType");
    fns.unInit = lookUp<IEPlugIn_UnInit_t>(mLibrary, "IEPlugIn_UnInit");
    fns.close = lookUp<IEPlugIn_Close_t>(mLibrary, "IEPlugIn_Close");
    fns.getCapability = lookUp<IEPlugIn_getCapability_t>(mLibrary, "IEPlugIn_getCapability");
    fns.postData = lookUp<IEPlugIn_PostData_t>(mLibrary, "IEPlugIn_PostData");
    return true;
}

// A library with only IEPlugIn_Open and IEPlugIn_Close gives bits 0 and 7: 1 + 128 = 129.
uint32_t InProcessBackend::exported() const {
    const PluginInterface& fns = mFns;
    return bitIf(fns.open, kEntryOpen) | bitIf(fns.init, kEntryInit) |
           bitIf(fns.setParameters, kEntrySetParameters) |
           bitIf(fns.getParameters, kEntryGetParameters) |
           bitIf(fns.processFrame, kEntryProcessFrame) | bitIf(fns.getType, kEntryGetType) |
           bitIf(fns.unInit, kEntryUnInit) | bitIf(fns.close, kEntryClose) |
           bitIf(fns.getCapability, kEntryGetCapability) | bitIf(fns.postData, kEntryPostData);
}

void InProcessBackend::closeLibrary() {
    if (mLibrary != nullptr) {
        dlclose(mLibrary);
        // dlclose drops one reference and may leave the image mapped, so the next openLibrary has
        // to check. With no library open the flag stays as it was.
        mClosedBefore = true;
    }
    mLibrary = nullptr;
    mHandle = nullptr;
}

}  // namespace android
