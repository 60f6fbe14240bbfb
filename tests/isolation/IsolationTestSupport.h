/*
 * What the isolation tests share: NV21 frames (in the shared frame arena or outside it), a
 * module opened in this process by dlopen as the in-process host opens one, and a
 * WorkerBackend driven as the plug-in module drives it, with the callbacks it relays recorded.
 */
#ifndef IMAGEEFFECT_TESTS_ISOLATIONTESTSUPPORT_H
#define IMAGEEFFECT_TESTS_ISOLATIONTESTSUPPORT_H

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "ModuleBackend.h"
#include "PlugInParameters.h"
#include "SharedFrameArena.h"
#include "WorkerBackend.h"

namespace android {
namespace test {

/* An NV21 frame with a pattern of its own, its planes in the arena or on the heap. */
class Nv21Frame {
public:
    Nv21Frame(uint32_t width, uint32_t height, bool inArena, uint32_t seed = 7)
        : mBytes(size_t(width) * height * 3 / 2), mInArena(inArena) {
        mMemory = static_cast<uint8_t*>(inArena ? ImageEffect_AllocateFrameMemory(mBytes)
                                                : malloc(mBytes));
        for (size_t i = 0; i < mBytes; ++i) mMemory[i] = static_cast<uint8_t>(i * 31 + seed);
        IEPlugInFrame frame{};
        frame.width = width;
        frame.height = height;
        frame.stride[0] = width;
        frame.stride[1] = width;
        frame.format = IEPLUGIN_PIXEL_FORMAT_NV21;
        frame.plane[0] = mMemory;
        frame.plane[1] = mMemory + size_t(width) * height;
        memset(&mPacket, 0, sizeof(mPacket));
        mPacket.dataType = IEPLUGIN_DATA_FRAME;
        IEPlugInFrame_Write(&mPacket, &frame);
    }
    ~Nv21Frame() {
        if (mInArena) {
            ImageEffect_ReleaseFrameMemory(mMemory);
        } else {
            free(mMemory);
        }
    }
    Nv21Frame(const Nv21Frame&) = delete;
    Nv21Frame& operator=(const Nv21Frame&) = delete;

    QZ_Media_Plugin_Packet* packet() { return &mPacket; }
    std::vector<uint8_t> pixels() const { return std::vector<uint8_t>(mMemory, mMemory + mBytes); }
    bool valid() const { return mMemory != nullptr; }
    /* The plane words the frame was made with. */
    std::vector<uint64_t> planeWords() const {
        return {uint64_t(uintptr_t(mMemory)), uint64_t(uintptr_t(mMemory + mBytes * 2 / 3))};
    }

private:
    const size_t mBytes;
    const bool mInArena;
    uint8_t* mMemory = nullptr;
    QZ_Media_Plugin_Packet mPacket;
};

/* A module opened in this process, as the in-process host opens it. */
class InProcessModule {
public:
    explicit InProcessModule(const char* name) {
        const std::string file = std::string("libplugin_") + name + ".so";
        mLibrary = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (mLibrary == nullptr) return;
        auto open = reinterpret_cast<IEPlugIn_Open_t>(dlsym(mLibrary, "IEPlugIn_Open"));
        auto init = reinterpret_cast<IEPlugIn_Init_t>(dlsym(mLibrary, "IEPlugIn_Init"));
        mProcess = reinterpret_cast<IEPlugIn_ProcessFrame_t>(dlsym(mLibrary, "IEPlugIn_ProcessFrame"));
        mUnInit = reinterpret_cast<IEPlugIn_UnInit_t>(dlsym(mLibrary, "IEPlugIn_UnInit"));
        mClose = reinterpret_cast<IEPlugIn_Close_t>(dlsym(mLibrary, "IEPlugIn_Close"));
        const PlugInCallback none = {nullptr, nullptr};
        mOpen = open != nullptr && open(&mHandle, none, nullptr) == 0 &&
                (init == nullptr || init(mHandle) == 0);
    }
    ~InProcessModule() {
        if (mOpen && mUnInit) mUnInit(mHandle);
        if (mOpen && mClose) mClose(mHandle);
        if (mLibrary != nullptr) dlclose(mLibrary);
    }
    bool open() const { return mOpen && mProcess != nullptr; }
    int processFrame(QZ_Media_Plugin_Packet* packet) { return mProcess(mHandle, packet); }

private:
    void* mLibrary = nullptr;
    void* mHandle = nullptr;
    bool mOpen = false;
    IEPlugIn_ProcessFrame_t mProcess = nullptr;
    IEPlugIn_UnInit_t mUnInit = nullptr;
    IEPlugIn_Close_t mClose = nullptr;
};

/* One callback the backend relayed. */
struct RelayedEvent {
    unsigned msgType;
    std::string text;
    unsigned ext1;
    unsigned ext2;
    bool memory;
};

/*
 * A WorkerBackend opened, initialised and driven as PluginModule drives one, with the module's
 * callbacks recorded (and a JPEG request handed to onJpeg).
 */
class IsolatedModule : public ModuleLossListener {
public:
    explicit IsolatedModule(const char* name, WorkerDeadlines deadlines = WorkerDeadlines())
        : mName(name), mBackend(new WorkerBackend(String8(name), deadlines)) {
        mBackend->setLossListener(this);
    }
    ~IsolatedModule() override {
        unload();
        mBackend->setLossListener(nullptr);
    }

    /* False, with the reason, when the library did not open or Open/Init failed. */
    bool load(String8* reason = nullptr) {
        String8 why;
        const std::string file = "libplugin_" + mName + ".so";
        if (!mBackend->openLibrary(file.c_str(), &why)) {
            if (reason != nullptr) *reason = why;
            return false;
        }
        const PlugInCallback callbacks = {notify, data};
        if (mBackend->open(callbacks, this) != 0) return false;
        mOpened = true;
        if ((mBackend->exported() & kEntryInit) != 0 && mBackend->init() != 0) return false;
        mWalk = mBackend->walkCalls();
        return true;
    }
    void unload() {
        if (mOpened) {
            mBackend->unInit();
            mBackend->close();
            mOpened = false;
        }
        mBackend->closeLibrary();
    }

    WorkerBackend& backend() { return *mBackend; }
    /* As the packet walk calls it. */
    int walkProcessFrame(QZ_Media_Plugin_Packet* packet) {
        return mWalk.processFrame(mWalk.handle, packet);
    }
    int walkCapability() { return mWalk.capability(mWalk.handle); }
    void setParameters(const char* text) {
        PlugInParameters params{String8(text)};
        mBackend->setParameters(&params);
    }

    std::function<void(QZ_Media_Plugin_Packet*)> onJpeg;
    std::vector<RelayedEvent> events() {
        std::lock_guard<std::mutex> guard(mLock);
        return mEvents;
    }
    /* What the loss listener was told, one text per loss. */
    std::vector<std::string> losses() {
        std::lock_guard<std::mutex> guard(mLock);
        return mLosses;
    }

private:
    static void notify(unsigned msgType, void* data, unsigned ext1, unsigned ext2, void* cookie) {
        IsolatedModule* self = static_cast<IsolatedModule*>(cookie);
        if (msgType == IEPLUGIN_MSG_JPEG_ENCODE) {
            if (self->onJpeg) self->onJpeg(static_cast<QZ_Media_Plugin_Packet*>(data));
            return;
        }
        std::lock_guard<std::mutex> guard(self->mLock);
        self->mEvents.push_back(RelayedEvent{
                msgType, data != nullptr ? static_cast<const char*>(data) : "", ext1, ext2,
                false});
    }
    static void data(unsigned msgType, const sp<IMemory>& memory, unsigned ext1, unsigned ext2,
                     void* cookie) {
        IsolatedModule* self = static_cast<IsolatedModule*>(cookie);
        std::lock_guard<std::mutex> guard(self->mLock);
        self->mEvents.push_back(RelayedEvent{msgType, "", ext1, ext2, memory != nullptr});
    }
    void moduleLost(const String8& why) override {
        std::lock_guard<std::mutex> guard(mLock);
        mLosses.push_back(why.c_str());
    }

    const std::string mName;
    std::mutex mLock;
    std::vector<RelayedEvent> mEvents;
    std::vector<std::string> mLosses;
    std::unique_ptr<WorkerBackend> mBackend;
    WalkCalls mWalk{};
    bool mOpened = false;
};

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_TESTS_ISOLATIONTESTSUPPORT_H
