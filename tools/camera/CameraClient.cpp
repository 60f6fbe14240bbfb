#include "CameraClient.h"

#include <inttypes.h>
#include <stdio.h>

#include "IEPlugInFrame.h"
#include "ImageEffectService.h"
#include "Pictures.h"

namespace android {
namespace camera {

CameraClient::CameraClient(Console& console, std::string outputDir, int jpegQuality)
    : mConsole(console),
      mOutputDir(std::move(outputDir)),
      mJpegQuality(jpegQuality),
      mService(nullptr),
      mCurrentFrame(0),
      mSounds(0),
      mFailed(false) {
    pthread_mutex_init(&mLock, nullptr);
    pthread_mutex_init(&mEncodeLock, nullptr);
}

CameraClient::~CameraClient() {
    pthread_mutex_destroy(&mEncodeLock);
    pthread_mutex_destroy(&mLock);
}

bool CameraClient::attach() {
    QZ_CameraClient_Callback callback;
    callback.jpegEncoder = &CameraClient::jpegEncoder;
    callback.playSound = &CameraClient::playSound;
    mService = ImageEffectService::getGlobalImageEffectService(this, callback, kSlot);
    return mService != nullptr;
}

int CameraClient::push(QZ_Media_Plugin_Packet* packet) {
    return mService->processDataFromCameraClient(packet);
}

std::vector<std::string> CameraClient::stills() const {
    pthread_mutex_lock(&mLock);
    std::vector<std::string> copy = mStills;
    pthread_mutex_unlock(&mLock);
    return copy;
}

size_t CameraClient::sounds() const {
    pthread_mutex_lock(&mLock);
    size_t count = mSounds;
    pthread_mutex_unlock(&mLock);
    return count;
}

bool CameraClient::failed() const {
    pthread_mutex_lock(&mLock);
    bool failed = mFailed;
    pthread_mutex_unlock(&mLock);
    return failed;
}

void CameraClient::jpegEncoder(QZ_Media_Plugin_Packet* packet, void* cameraClient) {
    if (cameraClient == nullptr || packet == nullptr) {
        return;
    }
    static_cast<CameraClient*>(cameraClient)->encode(packet);
}

void CameraClient::playSound(void* cameraClient) {
    if (cameraClient == nullptr) {
        return;
    }
    static_cast<CameraClient*>(cameraClient)->sound();
}

void CameraClient::encode(QZ_Media_Plugin_Packet* packet) {
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame) || !IEPlugInFrame_IsUsable(&frame)) {
        mConsole.error("a plug-in asked for a JPEG of a packet that carries no usable frame; "
                       "nothing encoded");
        pthread_mutex_lock(&mLock);
        mFailed = true;
        pthread_mutex_unlock(&mLock);
        return;
    }
    char name[64];
    snprintf(name, sizeof(name), "still-%04" PRIu64 ".jpg", frame.frameNumber);
    const std::string path = mOutputDir + "/" + name;
    std::string error;
    pthread_mutex_lock(&mEncodeLock);
    const bool written = mJpegWriter.write(path, frame, mJpegQuality, &error);
    pthread_mutex_unlock(&mEncodeLock);

    size_t index = 0;
    pthread_mutex_lock(&mLock);
    if (written) {
        mStills.push_back(path);
        index = mStills.size();
    } else {
        mFailed = true;
    }
    pthread_mutex_unlock(&mLock);
    if (written) {
        mConsole.line("camera: JPEG request for frame %" PRIu64 ": still %zu, %ux%u, written to "
                      "%s",
                      frame.frameNumber, index, frame.width, frame.height, path.c_str());
    } else {
        mConsole.error("%s: %s", path.c_str(), error.c_str());
    }
}

void CameraClient::sound() {
    pthread_mutex_lock(&mLock);
    ++mSounds;
    pthread_mutex_unlock(&mLock);
    mConsole.line("camera: shutter sound (during frame %" PRIu64 ")", mCurrentFrame.load());
}

}  // namespace camera
}  // namespace android
