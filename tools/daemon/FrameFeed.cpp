#define LOG_TAG "imageeffectd"

#include "FrameFeed.h"

#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include <log/log.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PeerLog.h"

namespace android {
namespace daemon {

using camera::RgbaPicture;

FrameFeed::FrameFeed(const DaemonOptions& options) : mOptions(options) {}

namespace {

std::unique_ptr<camera::CameraFrame> nv21Of(const RgbaPicture& picture) {
    auto frame = std::make_unique<camera::CameraFrame>(IEPLUGIN_PIXEL_FORMAT_NV21,
                                                       picture.width, picture.height);
    frame->fill(picture);
    return frame;
}

void copyPlanes(const IEPlugInFrame& from, const IEPlugInFrame& to) {
    memcpy(to.plane[0], from.plane[0], size_t(from.stride[0]) * from.height);
    memcpy(to.plane[1], from.plane[1], size_t(from.stride[1]) * (from.height / 2));
}

/* The test pattern's moving bar, gray, into an NV21 frame of the pattern without it. A V,U
 * pair the bar covers only in part keeps the colour beneath, where the pattern drawn whole
 * would have their mean: the bar only has to show that frames move. */
void drawSweep(const IEPlugInFrame& frame) {
    const camera::PatternSweep bar =
            camera::testPatternSweep(frame.width, frame.height, frame.frameNumber);
    const uint32_t end = std::min(frame.width, bar.x + bar.width);
    const uint32_t rows = std::min(frame.height, bar.rows);
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t from = y < bar.mark ? std::max(bar.x, bar.mark) : bar.x;
        if (from >= end) continue;
        memset(frame.plane[0] + size_t(y) * frame.stride[0] + from, 128, end - from);
    }
    const uint32_t firstPair = (bar.x + 1) / 2, endPair = end / 2;
    for (uint32_t y = 0; y < rows / 2; ++y) {
        const uint32_t from = 2 * y < bar.mark ? std::max(firstPair, (bar.mark + 1) / 2)
                                               : firstPair;
        if (from >= endPair) continue;
        memset(frame.plane[1] + size_t(y) * frame.stride[1] + 2 * from, 128,
               2 * size_t(endPair - from));
    }
}

}  // namespace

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
        mSources.push_back(nv21Of(fitted));
    }
    if (mSources.empty()) {
        mPattern = true;
        mSources.push_back(nv21Of(camera::testPattern(mOptions.width, mOptions.height, 0,
                                                      false)));
    }
    return true;
}

const char* FrameFeed::description() const {
    return mPattern ? "the test pattern" : "the input pictures";
}

uint32_t FrameFeed::width() const {
    return mSources.empty() ? mOptions.width : mSources.front()->width();
}

uint32_t FrameFeed::height() const {
    return mSources.empty() ? mOptions.height : mSources.front()->height();
}

IEPlugInFrame FrameFeed::frame(uint64_t frameNumber) {
    camera::CameraFrame& source = *mSources[frameNumber % mSources.size()];
    std::unique_ptr<camera::CameraFrame>& target = mFrames[{source.width(), source.height()}];
    if (!target) {
        target = std::make_unique<camera::CameraFrame>(IEPLUGIN_PIXEL_FORMAT_NV21,
                                                       source.width(), source.height());
    }
    const IEPlugInFrame header = target->header(frameNumber, monotonicNs());
    copyPlanes(source.header(frameNumber, 0), header);
    if (mPattern) drawSweep(header);
    return header;
}

void FrameFeed::push(camera::CameraClient& camera, uint64_t frameNumber) {
    IEPlugInFrame header = frame(frameNumber);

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
