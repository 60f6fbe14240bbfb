/*
 * The daemon's camera: frames from the input pictures, or the test pattern, pushed through
 * the service by the camera client at a steady rate until a stop signal comes.
 */
#ifndef IMAGEEFFECT_DAEMON_FRAMEFEED_H
#define IMAGEEFFECT_DAEMON_FRAMEFEED_H

#include <stdint.h>

#include <string>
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

private:
    camera::RgbaPicture picture(uint64_t frameNumber) const;
    void push(camera::CameraClient& camera, uint64_t frameNumber);

    const DaemonOptions& mOptions;
    std::vector<camera::RgbaPicture> mPictures;
};

}  // namespace daemon
}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_FRAMEFEED_H
