/*
 * The platform's log in imageeffect-camera. The service, the plug-ins' host objects and the
 * binder layer log through liblog, and FFmpeg through its own av_log; on a workstation both
 * would write onto standard error between the program's own lines. Here every such line goes
 * to the run's log file, word for word after its priority and tag, and also to standard
 * error after "log: " when the user asked for --verbose. The lines of the current step are
 * kept, so a failure can quote them.
 *
 * imageeffectd keeps liblog's own output and sends FFmpeg's lines there, under their tag.
 *
 * One per process: liblog takes a plain function as its logger.
 */
#ifndef IMAGEEFFECT_CAMERA_PLATFORMLOG_H
#define IMAGEEFFECT_CAMERA_PLATFORMLOG_H

#include <string>
#include <vector>

#include "Console.h"

namespace android {
namespace camera {

class PlatformLog {
public:
    /* Takes over liblog's and FFmpeg's output. Lines before openFile are held in memory. */
    static void install(Console& console, bool verbose);
    /* Writes the held lines to path and every later one as it comes. */
    static bool openFile(const std::string& path, std::string* error);
    /* Closes the file and hands the output back to liblog's standard-error logger. */
    static void uninstall();
    /* Without install, for a program whose log is liblog's own (imageeffectd): FFmpeg's
     * lines go to liblog under the tag "ffmpeg", at the priority of their level, instead of
     * onto standard error bare. */
    static void sendMediaToLiblog();

    /* Forgets the lines kept so far: what follows is the step a failure would quote. */
    static void markStep();
    /* The warning and error lines since markStep, as written to the file. */
    static std::vector<std::string> stepProblems();
    /* Lines logged since install. */
    static size_t lines();
    static std::string path();

    /* One line as it goes to the file: "<priority letter> <tag>: <text>". */
    static std::string format(char priority, const char* tag, const char* text);
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PLATFORMLOG_H
