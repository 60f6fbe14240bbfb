/*
 * The camera client: the in-process code that attaches to the service with its callback
 * pair and pushes frames through it. Its jpegEncoder writes the packet's frame as a JPEG
 * file; its playSound prints a line.
 */
#ifndef IMAGEEFFECT_CAMERA_CAMERACLIENT_H
#define IMAGEEFFECT_CAMERA_CAMERACLIENT_H

#include <atomic>
#include <string>
#include <vector>

#include "Console.h"
#include "EffectMutex.h"
#include "IEPlugIn.h"
#include "ImageEffectCameraClient.h"
#include "Pictures.h"

namespace android {
class ImageEffectService;

namespace camera {

class CameraClient {
public:
    /* The slot this camera attaches in; packets name it as their clientIndex. */
    static constexpr int kSlot = 0;

    CameraClient(Console& console, std::string outputDir, int jpegQuality);
    CameraClient(const CameraClient&) = delete;
    CameraClient& operator=(const CameraClient&) = delete;

    /* Attaches to the process's service instance; false when there is none. Every
     * successful plug-in load empties the slots, so this comes after the loads. */
    bool attach();

    /* Pushes a packet through the plug-ins and returns its result. */
    int push(QZ_Media_Plugin_Packet* packet);

    /* The frame being pushed, for the sound line. */
    void setCurrentFrame(uint64_t frameNumber) { mCurrentFrame.store(frameNumber); }

    std::vector<std::string> stills() const;
    size_t sounds() const;
    /* True once a JPEG request could not be carried out. */
    bool failed() const;

private:
    static void jpegEncoder(QZ_Media_Plugin_Packet* packet, void* cameraClient);
    static void playSound(void* cameraClient);

    void encode(QZ_Media_Plugin_Packet* packet);
    void sound();

    Console& mConsole;
    const std::string mOutputDir;
    const int mJpegQuality;
    /* The instance attach returned; the service lives until the process ends. */
    ImageEffectService* mService;
    std::atomic<uint64_t> mCurrentFrame;

    /* One still at a time through the writer, whose compressor and buffers every still of
     * this camera reuses; held apart from mLock so that the counts stay readable while a
     * still is being encoded. Never held with mLock nor while printing to the console. */
    EffectMutex mEncodeLock;
    JpegWriter mJpegWriter GUARDED_BY(mEncodeLock);

    /* Guards the three below; the callbacks may come from any module's thread. A leaf lock:
     * nothing is called while it is held, the console is written after it is let go. */
    mutable EffectMutex mLock;
    std::vector<std::string> mStills GUARDED_BY(mLock);
    size_t mSounds GUARDED_BY(mLock);
    bool mFailed GUARDED_BY(mLock);
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_CAMERACLIENT_H
