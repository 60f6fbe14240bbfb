/*
 * --trace FILE of the camera and the daemon: the trace records from start() on, and finish()
 * writes what it recorded to the file (EffectTraceJson.h), whole or not at all, at the end of
 * a run, however the run ended (a stop signal included).
 */
#ifndef IMAGEEFFECT_CAMERA_TRACEFILE_H
#define IMAGEEFFECT_CAMERA_TRACEFILE_H

#include <string>

namespace android {
namespace camera {

class TraceFile {
public:
    /* path empty: no trace, and the others do nothing. */
    explicit TraceFile(std::string path) : mPath(std::move(path)) {}

    /* False, with the reason, when the file could not be written (checked before the run,
     * so that it does not fail only at its end); otherwise the trace records from now on. */
    bool start(std::string* error);
    /* Stops the trace and writes its file. *written is the line saying where it went (for
     * the program to print after its name); false with the reason in *error. */
    bool finish(const std::string& processName, std::string* written, std::string* error);

    bool wanted() const { return !mPath.empty(); }

private:
    const std::string mPath;
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_TRACEFILE_H
