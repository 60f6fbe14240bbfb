#define LOG_TAG "ImageEffectClient"

#include "ImageEffectClient.h"

#include <dlfcn.h>
#include <unistd.h>

#include "ImageEffectLog.h"
#include "ImageEffectService.h"
#include "ScopedMutex.h"

namespace android {

std::atomic<bool> ImageEffectClient::mStatisticsEnabled{true};

void ImageEffectClient::setStatisticsEnabled(bool enabled) {
    mStatisticsEnabled.store(enabled, std::memory_order_relaxed);
}

PlugInCallback ImageEffectClient::mPlugInCallback = {
    ImageEffectClient::notifyCallback,
    ImageEffectClient::dataCallback,
};

/*
 * An open module library together with the entry points and handle it was initialised with.
 * Whoever calls into the module without mLock holds one of these for the length of the call;
 * the last reference closes the library.
 */
class ImageEffectClient::ModuleLibrary {
public:
    ModuleLibrary(void* libHandle, const PluginInterface& fns, void* pluginHandle)
        : mFns(fns), mPluginHandle(pluginHandle), mLibHandle(libHandle) {}
    ~ModuleLibrary() { dlclose(mLibHandle); }

    // For sp<>. An acq_rel count rather than LightRefBase's release-then-fence, which
    // ThreadSanitizer cannot follow.
    void incStrong(const void*) const { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void*) const {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    const PluginInterface mFns;
    void* const mPluginHandle;

private:
    mutable std::atomic<int> mRefs{0};
    void* const mLibHandle;
};

// ---------------------------------------------------------------------------------------
// Who holds which module lock, and who is inside a JPEG walk.
//
// Two JPEG walks can each hold one object's mLock and want the other's; no lock order can
// prevent that, since a module raises its request from inside whatever call it is in. A
// walk that waits for a lock therefore looks at who holds it: when the holder is a thread
// inside a JPEG walk and the waiter holds a module lock itself, the two may be waiting for
// each other, and the waiter gives up on that object.

namespace {

/* What the lock bookkeeping needs to know of the calling thread. initial-exec: these are
 * read on every module call, and the general TLS model would cost a call each time. */
struct ThreadState {
    uint64_t id = 0;  // never 0 once assigned; lives in the top bits of mLockHolder
    int heldModuleLocks = 0;
    int jpegWalkDepth = 0;
};
thread_local ThreadState tThread __attribute__((tls_model("initial-exec")));
std::atomic<uint64_t> gNextThreadId{1};

ThreadState& thisThread() {
    ThreadState& thread = tThread;
    if (thread.id == 0) thread.id = gNextThreadId.fetch_add(1, std::memory_order_relaxed);
    return thread;
}

constexpr int kWalkerSlots = 64;
std::atomic<uint64_t> gWalkers[kWalkerSlots];

bool isInJpegWalk(uint64_t threadId) {
    for (auto& slot : gWalkers) {
        if (slot.load(std::memory_order_acquire) == threadId) return true;
    }
    return false;
}

constexpr uint64_t kCallBits = 0xff;

uint64_t holderWord(uint64_t threadId, ModuleCall call) {
    return threadId << 8 | static_cast<uint64_t>(call);
}

}  // namespace

ImageEffectClient::JpegWalkScope::JpegWalkScope() : mSlot(-1) {
    ThreadState& thread = thisThread();
    if (thread.jpegWalkDepth++ > 0) return;
    for (int i = 0; i < kWalkerSlots; ++i) {
        uint64_t expected = 0;
        if (gWalkers[i].compare_exchange_strong(expected, thread.id, std::memory_order_acq_rel)) {
            mSlot = i;
            return;
        }
    }
    // More concurrent walks than slots: this walk stays invisible to the others, which then
    // wait for its locks instead of skipping them.
}

ImageEffectClient::JpegWalkScope::~JpegWalkScope() {
    --tThread.jpegWalkDepth;
    if (mSlot >= 0) gWalkers[mSlot].store(0, std::memory_order_release);
}

bool ImageEffectClient::inJpegWalk() { return tThread.jpegWalkDepth > 0; }

/* Holds mLock and publishes the holder, for waiting JPEG walks and the dump. */
class ImageEffectClient::ModuleLock {
public:
    /* call: the module call the lock is taken for, when it is taken for one only. Publishing
     * it with the holder costs nothing more; the packet walk relies on that. */
    explicit ModuleLock(ImageEffectClient* client, ModuleCall call = ModuleCall::None)
        : mClient(client), mThread(thisThread()) {
        pthread_mutex_lock(&client->mLock);
        markHeld(call);
    }
    /* Adopts a lock the caller already took. */
    ModuleLock(ImageEffectClient* client, bool /*adopt*/, ModuleCall call)
        : mClient(client), mThread(thisThread()) {
        markHeld(call);
    }
    ~ModuleLock() {
        --mThread.heldModuleLocks;
        mClient->mLockHolder.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&mClient->mLock);
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    void markHeld(ModuleCall call) {
        mClient->mLockHolder.store(holderWord(mThread.id, call), std::memory_order_relaxed);
        ++mThread.heldModuleLocks;
    }
    ImageEffectClient* const mClient;
    ThreadState& mThread;
};

void ImageEffectClient::enterModule_l(ModuleCall call, int64_t sinceNs) {
    mStatistics.setCallSince_l(sinceNs);
    const uint64_t word = mLockHolder.load(std::memory_order_relaxed);
    mLockHolder.store((word & ~kCallBits) | static_cast<uint64_t>(call), std::memory_order_release);
}

void ImageEffectClient::leaveModule_l() {
    const uint64_t word = mLockHolder.load(std::memory_order_relaxed);
    mLockHolder.store(word & ~kCallBits, std::memory_order_relaxed);
}

ModuleCall ImageEffectClient::currentModuleCall() const {
    return static_cast<ModuleCall>(mLockHolder.load(std::memory_order_acquire) & kCallBits);
}

int64_t ImageEffectClient::currentCallSince() const {
    const ModuleCall call = currentModuleCall();
    if (call == ModuleCall::None) return 0;
    // ProcessFrame stores its start only when it is the timed one of its sample.
    if (call == ModuleCall::ProcessFrame &&
        mStatistics.framesHanded() % PluginStatistics::kSampleEvery != 1) {
        return 0;
    }
    return mStatistics.callSince();
}

// ---------------------------------------------------------------------------------------

ImageEffectClient::ImageEffectClient(const sp<ImageEffectService>& service,
                                     const sp<IImageEffectClient>& remoteClient,
                                     String8 plugName)
    : mService(service),
      mRemote(remoteClient),
      mPlugName(plugName),
      mInitialized(false),
      mPluginInterface{},
      mPluginHandle(nullptr),
      mLibHandle(nullptr),
      mLockHolder(0) {
    pthread_mutex_init(&mLock, nullptr);
    pthread_mutex_init(&mParametersLock, nullptr);
    pthread_mutex_init(&mLibraryLock, nullptr);
}

ImageEffectClient::~ImageEffectClient() {
    unloadPlugin();
    pthread_mutex_destroy(&mLibraryLock);
    pthread_mutex_destroy(&mParametersLock);
    pthread_mutex_destroy(&mLock);
}

int ImageEffectClient::loadPlugin(String8 path) {
    ModuleLock lock(this);
    if (mInitialized.load(std::memory_order_relaxed)) return 0;

    mLibHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (mLibHandle == nullptr) {
        const char* reason = dlerror();
        IE_ERROR(">>>>>>>>>>>load plugin lib %s failed reason=%s", path.c_str(),
                 reason ? reason : "unknown");
        mLastLoadError = String8::format("dlopen: %s", reason ? reason : "unknown");
        return -1;
    }
    IE_TRACE(">>>>>>>>>>>load plugin lib %s", path.c_str());

    PluginInterface& fns = mPluginInterface;
    fns.open = reinterpret_cast<IEPlugIn_Open_t>(dlsym(mLibHandle, "IEPlugIn_Open"));
    fns.init = reinterpret_cast<IEPlugIn_Init_t>(dlsym(mLibHandle, "IEPlugIn_Init"));
    fns.setParameters = reinterpret_cast<IEPlugIn_SetParameters_t>(
            dlsym(mLibHandle, "IEPlugIn_SetParameters"));
    fns.getParameters = reinterpret_cast<IEPlugIn_GetParameters_t>(
            dlsym(mLibHandle, "IEPlugIn_GetParameters"));
    fns.processFrame = reinterpret_cast<IEPlugIn_ProcessFrame_t>(
            dlsym(mLibHandle, "IEPlugIn_ProcessFrame"));
    fns.getType = reinterpret_cast<IEPlugIn_GetType_t>(dlsym(mLibHandle, "IEPlugIn_GetType"));
    fns.unInit = reinterpret_cast<IEPlugIn_UnInit_t>(dlsym(mLibHandle, "IEPlugIn_UnInit"));
    fns.close = reinterpret_cast<IEPlugIn_Close_t>(dlsym(mLibHandle, "IEPlugIn_Close"));
    fns.getCapability = reinterpret_cast<IEPlugIn_getCapability_t>(
            dlsym(mLibHandle, "IEPlugIn_getCapability"));
    fns.postData =
            reinterpret_cast<IEPlugIn_PostData_t>(dlsym(mLibHandle, "IEPlugIn_PostData"));

    // Without an open function the module is never called, and the library stays open for
    // the life of the process.
    if (fns.open == nullptr) return 0;

    enterModule_l(ModuleCall::Open, monotonicNowNs());
    const int opened = fns.open(&mPluginHandle, mPlugInCallback, this);
    leaveModule_l();
    if (opened != 0) {
        IE_ERROR("there is something wrong while load the lib %s", path.c_str());
        mLastLoadError = String8::format("IEPlugIn_Open returned %d", opened);
        closeLibrary_l();
        return -1;
    }
    if (fns.init != nullptr) {
        const int initialised = callModule_l(ModuleCall::Init, fns.init, mPluginHandle);
        if (initialised != 0) {
            IE_ERROR("there is something wrong while init the lib %s", path.c_str());
            mLastLoadError = String8::format("IEPlugIn_Init returned %d", initialised);
            closeLibrary_l();
            return -1;
        }
    }

    sp<ModuleLibrary> library = new ModuleLibrary(mLibHandle, fns, mPluginHandle);
    {
        ScopedMutex guard(mLibraryLock);
        mLibrary = library;
    }
    mInitialized.store(true, std::memory_order_release);
    return 0;
}

int ImageEffectClient::callModule_l(ModuleCall call, int (*fn)(void*), void* handle) {
    enterModule_l(call, monotonicNowNs());
    const int result = fn(handle);
    leaveModule_l();
    return result;
}

String8 ImageEffectClient::lastLoadError() {
    ModuleLock lock(this);
    return mLastLoadError;
}

void ImageEffectClient::closeLibrary_l() {
    dlclose(mLibHandle);
    mLibHandle = nullptr;
}

void ImageEffectClient::unloadPlugin() {
    sp<ModuleLibrary> library;
    {
        ModuleLock lock(this);
        if (!mInitialized.load(std::memory_order_relaxed)) return;
        mInitialized.store(false, std::memory_order_release);
        if (mPluginInterface.unInit != nullptr) {
            callModule_l(ModuleCall::UnInit, mPluginInterface.unInit, mPluginHandle);
        }
        if (mPluginInterface.close != nullptr) {
            callModule_l(ModuleCall::Close, mPluginInterface.close, mPluginHandle);
        }
        {
            ScopedMutex guard(mLibraryLock);
            library = std::move(mLibrary);
            mLibrary.clear();
        }
        mLibHandle = nullptr;
    }
    // Closes the library now, or when the last call in flight without mLock returns.
    library.clear();
}

sp<ImageEffectClient::ModuleLibrary> ImageEffectClient::pinLibrary() {
    ScopedMutex guard(mLibraryLock);
    return mLibrary;
}

void ImageEffectClient::setParameters(const String8& params) {
    ModuleLock lock(this);
    if (!mInitialized.load(std::memory_order_relaxed)) {
        IE_ERROR(">>>>>>>skip setParameters while uninitialed");
        return;
    }
    {
        PlugInParameters latest(params);
        ScopedMutex guard(mParametersLock);
        mParameters = latest;
    }
    // The module gets a set of its own that lives for this call only.
    PlugInParameters forModule(params);
    if (mPluginInterface.setParameters != nullptr) {
        IE_TRACE("setParameters");
        enterModule_l(ModuleCall::SetParameters, monotonicNowNs());
        mPluginInterface.setParameters(mPluginHandle, &forModule);
        leaveModule_l();
    }
}

String8 ImageEffectClient::getParameters() {
    ModuleLock lock(this);
    String8 result;
    if (!mInitialized.load(std::memory_order_relaxed)) {
        IE_ERROR(">>>>>>>skip getParameters while uninitialed");
        return result;
    }
    if (mPluginInterface.getParameters != nullptr) {
        enterModule_l(ModuleCall::GetParameters, monotonicNowNs());
        PlugInParameters* own = mPluginInterface.getParameters(mPluginHandle);
        leaveModule_l();
        if (own != nullptr) result = own->flatten();
    }
    return result;
}

String8 ImageEffectClient::getType() { return mPlugName; }

void ImageEffectClient::postData(int32_t what, const sp<IMemory>& data, int32_t arg1,
                                 int32_t arg2) {
    sp<ModuleLibrary> library;
    if (mInitialized.load(std::memory_order_acquire)) library = pinLibrary();
    if (library == nullptr) {
        IE_ERROR(">>>>>>>skip postData while uninitialed");
        return;
    }
    IE_ERROR("postData");
    if (library->mFns.postData == nullptr) return;
    IE_ERROR("mPluginInterface.postData");
    library->mFns.postData(library->mPluginHandle, what, data, arg1, arg2);
}

// Inlined into both callers: it is the whole of the packet walk's per-plug-in work.
inline __attribute__((always_inline)) int ImageEffectClient::processData_l(
        QZ_Media_Plugin_Packet* packet) {
    // Statistics are on but for the benchmark's comparison: lay their path out as the
    // straight one.
    const bool counting = __builtin_expect(statisticsEnabled(), true);
    const bool timed = counting && mStatistics.frameHanded_l();
    if (!mInitialized.load(std::memory_order_relaxed)) {
        if (counting) mStatistics.uninitialisedFrame_l();
        IE_ERROR(">>>>>>>skip processData while uninitialed");
        return -1;
    }
    if (mPluginInterface.processFrame == nullptr) return 0;
    if (!timed) return mPluginInterface.processFrame(mPluginHandle, packet);

    const int64_t start = monotonicNowNs();
    mStatistics.setCallSince_l(start);
    const int result = mPluginInterface.processFrame(mPluginHandle, packet);
    mStatistics.frameTimed_l(static_cast<uint64_t>(monotonicNowNs() - start));
    return result;
}

int ImageEffectClient::processData(QZ_Media_Plugin_Packet* packet) {
    ModuleLock lock(this, ModuleCall::ProcessFrame);
    return processData_l(packet);
}

bool ImageEffectClient::processDataForJpegWalk(QZ_Media_Plugin_Packet* packet) {
    ThreadState& thread = thisThread();
    if (thread.heldModuleLocks == 0) {
        // Holding no module lock, this thread cannot be part of a cycle: just wait.
        pthread_mutex_lock(&mLock);
    } else {
        while (pthread_mutex_trylock(&mLock) != 0) {
            const uint64_t holder = mLockHolder.load(std::memory_order_relaxed) >> 8;
            if (holder == thread.id || (holder != 0 && isInJpegWalk(holder))) return false;
            usleep(50);
        }
    }
    ModuleLock lock(this, true, ModuleCall::ProcessFrame);
    mStatistics.handedByJpegWalk();
    processData_l(packet);
    return true;
}


int ImageEffectClient::getCapability() {
    sp<ModuleLibrary> library;
    if (mInitialized.load(std::memory_order_acquire)) library = pinLibrary();
    if (library == nullptr) return skipCapability();
    return callCapability(library->mFns, library->mPluginHandle);
}

int ImageEffectClient::skipCapability() {
    IE_ERROR(">>>>>>>skip getCapability while uninitialed");
    return -1;
}


sp<IImageEffectClient> ImageEffectClient::remote() { return mRemote; }

status_t ImageEffectClient::dumpClient(int fd, const Vector<String16>& args) {
    writeToDump(fd, String8::format("Client[%s] \n", mPlugName.c_str()));
    writeToDump(fd, String8("Latest set parameters:\n"));
    PlugInParameters latest;
    {
        ScopedMutex guard(mParametersLock);
        latest = mParameters;
    }
    latest.dump(fd, args);
    writeToDump(fd, String8("\n\n"));
    return 0;
}

}  // namespace android
