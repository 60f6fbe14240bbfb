/*
 * Answers a plug-in's requests for a JPEG or a shutter sound while frames go through the service.
 * attach() registers two static callbacks with this object as their cookie; each casts the cookie
 * back and calls the matching member. A still is encoded under mEncodeLock, its result is recorded
 * under mLock, and the console line follows with both locks free. attach() must have returned true
 * before push(), which uses mService directly.
 */
#include "CameraClient.h"

#include <inttypes.h>
#include <stdio.h>

#include "EffectTrace.h"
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
      mFailed(false) {}

bool CameraClient::attach() {
    QZ_CameraClient_Callback callback;
    callback.jpegEncoder = &CameraClient::jpegEncoder;
    callback.playSound = &CameraClient::playSound;
    mService = ImageEffectService::getGlobalImageEffectService(this, callback, kSlot);
    return mService != nullptr;
}

int CameraClient::push(QZ_Media_Plugin_Packet* packet) {
    // Covers the whole service call. Its frame number is whatever setCurrentFrame() last stored,
    // not one read from the packet.
    EffectTraceSpan span("frame");
    span.setArg("frame", static_cast<int64_t>(mCurrentFrame.load()));
    return mService->processDataFromCameraClient(packet);
}

std::vector<std::string> CameraClient::stills() const {
    EffectMutex::Autolock lock(mLock);
    return mStills;
}

size_t CameraClient::sounds() const {
    EffectMutex::Autolock lock(mLock);
    return mSounds;
}

bool CameraClient::failed() const {
    EffectMutex::Autolock lock(mLock);
    return mFailed;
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
    EffectTraceSpan span("still");
    IEPlugInFrame frame;
    // Reading comes first, as the usability check looks at the frame the read fills in. If either
    // fails, mFailed is set and no file is written.
    if (!IEPlugInFrame_Read(packet, &frame) || !IEPlugInFrame_IsUsable(&frame)) {
        mConsole.error("a plug-in asked for a JPEG of a packet that carries no usable frame; "
                       "nothing encoded");
        EffectMutex::Autolock lock(mLock);
        mFailed = true;
        return;
    }
    span.setArg("frame", static_cast<int64_t>(frame.frameNumber));
    char name[64];
    // Pads to four digits and grows past them: frame 7 gives still-0007.jpg, frame 12345 gives
    // still-12345.jpg. Two requests for one frame share a path.
    snprintf(name, sizeof(name), "still-%04" PRIu64 ".jpg", frame.frameNumber);
    const std::string path = mOutputDir + "/" + name;
    std::string error;
    bool written;
    {
        EffectMutex::Autolock lock(mEncodeLock);
        written = mJpegWriter.write(path, frame, mJpegQuality, &error);
    }

    // The index is taken under the same lock as the push, so two stills finishing together print
    // different numbers; the first is still 1.
    size_t index = 0;
    {
        EffectMutex::Autolock lock(mLock);
        if (written) {
            mStills.push_back(path);
            index = mStills.size();
        } else {
            mFailed = true;
        }
    }
    if (written) {
        mConsole.line("camera: JPEG request for frame %" PRIu64 ": still %zu, %ux%u, written to "
                      "%s",
                      frame.frameNumber, index, frame.width, frame.height, path.c_str());
    } else {
        mConsole.error("%s: %s", path.c_str(), error.c_str());
    }
}

void CameraClient::sound() {
    {
        EffectMutex::Autolock lock(mLock);
        ++mSounds;
    }
    mConsole.line("camera: shutter sound (during frame %" PRIu64 ")", mCurrentFrame.load());
}

}  // namespace camera
}  // namespace android
