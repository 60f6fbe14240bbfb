/*
 * A module in this process: dlopen, dlsym of the ten entry points, and direct calls. The walk's
 * two calls are the module's own functions, so a packet costs a call through a function
 * pointer and nothing more.
 *
 * Not locked: its owner (PluginModule) makes every call under its own rules (ModuleBackend.h).
 */
#ifndef IMAGEEFFECT_INPROCESSBACKEND_H
#define IMAGEEFFECT_INPROCESSBACKEND_H

#include "ModuleBackend.h"

namespace android {

class InProcessBackend : public ModuleBackend {
public:
    InProcessBackend() = default;
    InProcessBackend(const InProcessBackend&) = delete;
    InProcessBackend& operator=(const InProcessBackend&) = delete;

    bool openLibrary(const char* fileName, String8* reason) override;
    uint32_t exported() const override;

    int open(const PlugInCallback& callbacks, void* cookie) override {
        return mFns.open(&mHandle, callbacks, cookie);
    }
    int init() override { return mFns.init(mHandle); }
    int setParameters(PlugInParameters* params) override {
        return mFns.setParameters(mHandle, params);
    }
    PlugInParameters* getParameters() override { return mFns.getParameters(mHandle); }
    int unInit() override { return mFns.unInit(mHandle); }
    int close() override { return mFns.close(mHandle); }
    int getCapability() override { return mFns.getCapability(mHandle); }
    int postData(int what, const sp<IMemory>& memory, int arg1, int arg2) override {
        return mFns.postData(mHandle, what, memory, arg1, arg2);
    }
    WalkCalls walkCalls() override { return {mFns.getCapability, mFns.processFrame, mHandle}; }
    /* IEPlugIn_GetType's answer, which the service never asks for (a plug-in's type is its
     * name); for a lister that shows what the module says of itself. Only when exported. */
    const char* getType() { return mFns.getType(mHandle); }

    void closeLibrary() override;

private:
    /* After a close, the loader must map the file anew: false, with the reason, when the
     * image closed last is still mapped (dlopen would hand that image back, not the file). */
    bool closedImageGone(const char* fileName, String8* reason);

    void* mLibrary = nullptr;
    PluginInterface mFns{};
    void* mHandle = nullptr;
    /* A library was open and closed before: the next open is a new build of it. */
    bool mClosedBefore = false;
};

}  // namespace android

#endif  // IMAGEEFFECT_INPROCESSBACKEND_H
