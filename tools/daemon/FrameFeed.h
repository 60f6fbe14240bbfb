/*
 * The daemon's camera: frames from the input pictures, or the test pattern, pushed through
 * the service by the camera client at a steady rate until a stop signal comes.
 */
#ifndef IMAGEEFFECT_DAEMON_FRAMEFEED_H
#define IMAGEEFFECT_DAEMON_FRAMEFEED_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CameraClient.h"
#include "DaemonOptions.h"
#include "Pictures.h"
#include "StopSignals.h"

namespace android {
namespace daemon {

class FrameFeed {
public:
    explicit FrameFeed(const DaemonOptions& options);

    /* Reads and fits the input pictures. False with the reason. */
    bool open(std::string* error);
    const char* description() const;
    uint32_t width() const;
    uint32_t height() const;

    /* Pushes frames until a stop signal; returns the number sent. */
    uint64_t run(camera::CameraClient& camera, StopSignals& signals);
    /* Pushes the frame of this number through the service (the benchmark times it). */
    void push(camera::CameraClient& camera, uint64_t frameNumber);
    /* The frame of this number as push sends it, in the feed's frame of its size (valid until
     * the next call): its source copied in and, for the test pattern, the moving bar drawn. */
    IEPlugInFrame frame(uint64_t frameNumber);

private:

    const DaemonOptions& mOptions;
    /* Each input picture, or the test pattern less its moving bar, made NV21 once: a frame
     * then costs a copy, not a drawing and a conversion. */
    std::vector<std::unique_ptr<camera::CameraFrame>> mSources;
    bool mPattern = false;
    /* The frames the plug-ins get, one per size, filled anew for each push: a push returns
     * when every plug-in is done with its frame. */
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<camera::CameraFrame>> mFrames;
};

}  // namespace daemon
}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_FRAMEFEED_H
