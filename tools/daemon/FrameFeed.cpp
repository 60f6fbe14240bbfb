#define LOG_TAG "imageeffectd"

#include "FrameFeed.h"

#include <inttypes.h>
#include <string.h>

#include <log/log.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PeerLog.h"

namespace android {
namespace daemon {

using camera::RgbaPicture;

FrameFeed::FrameFeed(const DaemonOptions& options) : mOptions(options) {}

bool FrameFeed::open(std::string* error) {
    for (const std::string& path : mOptions.inputs) {
        RgbaPicture read;
        std::string why;
        if (!camera::readPicture(path, &read, &why)) {
            *error = path + ": " + why;
            return false;
        }
        RgbaPicture fitted = camera::fitToFormat(read, IEPLUGIN_PIXEL_FORMAT_NV21);
        if (fitted.width == 0 || fitted.height == 0) {
            *error = path + " is too small for an NV21 frame (2x2 at least)";
            return false;
        }
        mPictures.push_back(std::move(fitted));
    }
    return true;
}

const char* FrameFeed::description() const {
    return mPictures.empty() ? "the test pattern" : "the input pictures";
}

uint32_t FrameFeed::width() const {
    return mPictures.empty() ? mOptions.width : mPictures.front().width;
}

uint32_t FrameFeed::height() const {
    return mPictures.empty() ? mOptions.height : mPictures.front().height;
}

RgbaPicture FrameFeed::picture(uint64_t frameNumber) const {
    if (!mPictures.empty()) return mPictures[frameNumber % mPictures.size()];
    return camera::testPattern(mOptions.width, mOptions.height, frameNumber);
}

void FrameFeed::push(camera::CameraClient& camera, uint64_t frameNumber) {
    const RgbaPicture source = picture(frameNumber);
    camera::CameraFrame frame(IEPLUGIN_PIXEL_FORMAT_NV21, source.width, source.height);
    frame.fill(source);
    IEPlugInFrame header = frame.header(frameNumber, monotonicNs());

    QZ_Media_Plugin_Packet packet;
    memset(&packet, 0, sizeof(packet));
    packet.dataType = IEPLUGIN_DATA_FRAME;
    packet.clientIndex = camera::CameraClient::kSlot;
    packet.result = 0;
    IEPlugInFrame_Write(&packet, &header);

    // Every load an app makes empties the service's camera-client slots, and apps load
    // whenever they like: attach again before each frame, which is two stores.
    camera.attach();
    camera.setCurrentFrame(frameNumber);
    const int result = camera.push(&packet);
    // A plug-in that an app loaded may fail every frame: once per episode, not per frame.
    // The frames are the daemon's own calls, so the episode is this process's.
    size_t leftOut = 0;
    if (result < 0 && PeerLog::instance().shouldLog(0, "frame result", &leftOut)) {
        ALOGW("frame %" PRIu64 ": a plug-in set result %d%s", frameNumber, result,
              PeerLog::leftOutNote(leftOut).c_str());
    }
}

uint64_t FrameFeed::run(camera::CameraClient& camera, StopSignals& signals) {
    const int64_t periodNs = 1000000000 / int64_t(mOptions.fps);
    int64_t next = monotonicNs();
    uint64_t frameNumber = 0;
    while (!signals.take()) {
        push(camera, frameNumber++);
        next += periodNs;
        // Behind by more than a frame (a slow plug-in, a stopped machine): start the beat
        // again from now instead of sending the missed frames back to back.
        const int64_t now = monotonicNs();
        if (next < now - periodNs) next = now;
        if (signals.waitUntil(next)) break;
    }
    return frameNumber;
}

}  // namespace daemon
}  // namespace android
