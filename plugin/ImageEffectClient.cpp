// Relays the app's calls into one plug-in module and remembers the parameters they carry. Each
// accepted set is recorded twice under mParametersLock, merged by key for a later build and whole
// for the dump, before the module itself receives it. Parameter and data calls that find the
// module not ready are logged and dropped, not queued.
#define LOG_TAG "ImageEffectClient"

#include "ImageEffectClient.h"

#include "ImageEffectLog.h"
#include "InProcessBackend.h"

namespace android {

PlugInCallback ImageEffectClient::mPlugInCallback = {
    ImageEffectClient::notifyCallback,
    ImageEffectClient::dataCallback,
};

namespace {

std::unique_ptr<ModuleBackend> orInProcess(std::unique_ptr<ModuleBackend> backend) {
    if (backend != nullptr) return backend;
    return std::make_unique<InProcessBackend>();
}

}  // namespace

ImageEffectClient::ImageEffectClient(const sp<ChainCallbacks>& chain,
                                     const sp<IImageEffectClient>& remoteClient,
                                     String8 plugName, std::unique_ptr<ModuleBackend> backend)
    : mModule(orInProcess(std::move(backend))),
      mChain(chain),
      mRemote(remoteClient),
      mPlugName(plugName) {
    // Members are built in the class's order, mModule first, so it gets its name here, once
    // mPlugName exists.
    mModule.setName(mPlugName);
    mModule.setLossListener(this);
}

ImageEffectClient::~ImageEffectClient() {
    // The module outlives the members a loss report reads: its reports stop first.
    mModule.setLossListener(nullptr);
    // Unloading in the body keeps this object, the cookie the module got at load, whole while the
    // module closes.
    mModule.unload();
}

void ImageEffectClient::moduleLost(const String8& why) {
    if (mChain != nullptr) mChain->moduleLost(this, why);
}

void ImageEffectClient::setParameters(const String8& params) {
    // Held through to the module's own call, so sets reach the module in the order in which they
    // are recorded.
    PluginModule::ModuleLock lock(&mModule);
    if (!mModule.isReady_l()) {
        IE_ERROR(">>>>>>>skip setParameters while uninitialed");
        return;
    }
    {
        PlugInParameters latest(params);
        EffectMutex::Autolock guard(mParametersLock);
        // Merged key by key: after a set of a=1 and b=2, then one of b=3, mParametersSoFar holds
        // a=1 and b=3, while mParameters holds b=3 alone.
        for (size_t i = 0; i < latest.mMap.size(); ++i) {
            mParametersSoFar.set(latest.mMap.keyAt(i).c_str(), latest.mMap.valueAt(i).c_str());
        }
        mParameters = latest;
    }
    // The module gets a set of its own that lives for this call only.
    PlugInParameters forModule(params);
    mModule.setParameters_l(&forModule);
}

String8 ImageEffectClient::getParameters() {
    PluginModule::ModuleLock lock(&mModule);
    if (!mModule.isReady_l()) {
        IE_ERROR(">>>>>>>skip getParameters while uninitialed");
        return String8();
    }
    return mModule.getParameters_l();
}

int ImageEffectClient::reloadPlugin(const String8& path, String8* error) {
    bool anySet = false;
    String8 latest;
    {
        EffectMutex::Autolock guard(mParametersLock);
        // None set yet: the new build keeps its own defaults, as at a first load.
        anySet = mParametersSoFar.size() != 0;
        // Taken as text so that mParametersLock, a leaf, is free again before the reload runs
        // module code.
        if (anySet) latest = mParametersSoFar.flatten();
    }
    // The module gets a set of its own that lives for this call only.
    PlugInParameters forModule(latest);
    if (mModule.reload(path, mPlugInCallback, this, anySet ? &forModule : nullptr) != 0) {
        *error = mModule.lastLoadError();
        return -1;
    }
    return 0;
}

String8 ImageEffectClient::getType() { return mPlugName; }

void ImageEffectClient::postData(int32_t what, const sp<IMemory>& data, int32_t arg1,
                                 int32_t arg2) {
    if (!mModule.postData(what, data, arg1, arg2)) {
        IE_ERROR(">>>>>>>skip postData while uninitialed");
    }
}

sp<IImageEffectClient> ImageEffectClient::remote() { return mRemote; }

status_t ImageEffectClient::dumpClient(int fd, const Vector<String16>& args) {
    writeToDump(fd, String8::format("Client[%s] \n", mPlugName.c_str()));
    writeToDump(fd, String8("Latest set parameters:\n"));
    PlugInParameters latest;
    {
        EffectMutex::Autolock guard(mParametersLock);
        // Copied, so that a slow reader of the dump does not hold up a setParameters waiting for
        // this lock.
        latest = mParameters;
    }
    latest.dump(fd, args);
    writeToDump(fd, String8("\n\n"));
    return 0;
}

}  // namespace android
