/*
 * The command line of imageeffect-camera.
 */
#ifndef IMAGEEFFECT_CAMERA_OPTIONS_H
#define IMAGEEFFECT_CAMERA_OPTIONS_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "IEPlugInFrame.h"

namespace android {
namespace camera {

/* Exit statuses. */
enum {
    EXIT_OK = 0,
    EXIT_RUN_FAILED = 1,
    EXIT_BAD_COMMAND_LINE = 2,
    /* SIGINT or SIGTERM came while a plug-in call did not return. */
    EXIT_STOP_OVERDUE = 3,
    /* SIGINT or SIGTERM ended the run early; what it had made was written as at its end. */
    EXIT_STOPPED = 4,
};

struct CameraOptions {
    /* Plug-in names, as given. */
    std::vector<std::string> plugins;
    /* Per plug-in name, the parameters given with --set, in the order given. */
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> parameters;
    std::vector<std::string> inputs;
    /* -1 until given: then 30 frames of test pattern, one per still picture, every frame of
     * each clip, 30 of a camera. */
    long frames = -1;
    uint32_t patternWidth = 640;
    uint32_t patternHeight = 480;
    uint32_t format = IEPLUGIN_PIXEL_FORMAT_NV21;
    std::string outputDir = "imageeffect-camera-out";
    /* --save-every: every Kth processed frame as a PNG besides the last; 0: the last only. */
    long saveEvery = 0;
    /* -y: outputs that exist are replaced; --no-overwrite: never (the default, said again). */
    bool overwrite = false;
    bool neverOverwrite = false;
    std::vector<std::string> pluginDirs;
    std::vector<std::string> dumpArgs;
    int jpegQuality = 90;
    /* --stats: the dump at the end also gets "--stats". */
    bool statistics = false;
    /* --isolate[=NAMES]: the plug-ins that run in worker processes ("all" without names);
     * without the option the service's own setting ($IMAGEEFFECT_ISOLATE) stands. */
    bool isolate = false;
    std::string isolation;
    /* --watch: a loaded plug-in's new build replaces it when its file is written. */
    bool watch = false;
    bool help = false;
    bool version = false;
    /* --list: list the plug-ins of the folders searched (those named, in full) instead of a
     * run; --json: that list, or --stats, as JSON on standard output. */
    bool list = false;
    bool json = false;
    double probeTimeoutSeconds = 5;
    /* --start: seconds into each clip where its frames begin. */
    double startSeconds = 0;
    /* --video: the processed frames as a video file, or empty. */
    std::string videoPath;
    /* --video-chroma 444: the video keeps every pixel's colour, not NV21's 4:2:0. */
    bool videoFullChroma = false;
    /* --trace: the run's timeline goes to this file (TraceFile.h). */
    std::string tracePath;
    /* --preview: the live window; --preview-snapshot: what it shows of the last frame. */
    bool preview = false;
    std::string previewSnapshot;
    /* --verbose: the platform's log lines on standard error too, not only in the log file. */
    bool verbose = false;
    /* --keep-orientation: pictures as stored, EXIF orientation ignored. */
    bool keepOrientation = false;
    /* --background: transparent pixels laid over this colour, or alpha dropped (none). */
    bool compositeAlpha = true;
    uint8_t background[3] = {0, 0, 0};

    /* --frames, else 30 of the test pattern or one per input; a run whose inputs hold clips
     * or a camera decides its own default once they are open (see main.cpp). */
    long frameCount() const;
};

/* Fills *options from argv. False with a one-line *error for a bad command line. Checks only
 * the text: files and folders are looked at when the run starts. */
bool parseOptions(int argc, char* const argv[], CameraOptions* options, std::string* error);

/* "WxH" (or "WXH"), each side from 1 to kMaxPictureSide. */
bool parseSize(const std::string& text, uint32_t* width, uint32_t* height);

/* A plug-in name as the service builds a file name from it: letters, digits, '_' and '-'. */
bool isPluginName(const std::string& name);

/* Splits the --dump-args text at white space. */
std::vector<std::string> splitWords(const std::string& text);

const char* usageText();

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_OPTIONS_H
