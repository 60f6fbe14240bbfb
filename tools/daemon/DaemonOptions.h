/*
 * The command line of imageeffectd.
 */
#ifndef IMAGEEFFECT_DAEMON_DAEMONOPTIONS_H
#define IMAGEEFFECT_DAEMON_DAEMONOPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace android {
namespace daemon {

/* Exit statuses. */
enum {
    EXIT_OK = 0,
    EXIT_RUN_FAILED = 1,
    EXIT_BAD_COMMAND_LINE = 2,
    /* The orderly stop after SIGINT or SIGTERM did not end within kStopGraceSeconds. */
    EXIT_STOP_OVERDUE = 3,
};

/* How long the orderly stop may take (the last calls, unloading the plug-ins) before the
 * daemon ends without it, whatever its callers and plug-ins do. */
constexpr int kStopGraceSeconds = 10;

struct DaemonOptions {
    std::string socketPath;
    std::string permissionsPath;
    std::vector<std::string> pluginDirs;
    /* Pictures the frames cycle through; the test pattern when empty. */
    std::vector<std::string> inputs;
    uint32_t width = 640;
    uint32_t height = 480;
    unsigned fps = 30;
    /* Where the camera client writes the stills that plug-ins ask for. */
    std::string outputDir = "imageeffectd-out";
    int jpegQuality = 90;
    /* An app's death unloads only the plug-ins it loaded (--death-scope app), not all. */
    bool perAppDeathScope = true;
    /* The plug-ins that run in worker processes of their own (--isolate[=NAMES], "all" by
     * default; --no-isolate: none). */
    std::string isolation = "all";
    /* --watch: a loaded plug-in's new build replaces it when its file is written. */
    bool watch = false;
    /* How long one probe of a plug-in list (its dump's --list) may take. */
    double probeTimeoutSeconds = 3;
    /* --trace: the packet walks' timeline goes to this file when the daemon stops. */
    std::string tracePath;
    bool help = false;
    bool version = false;
};

/* Fills *options from argv, the socket and permission paths defaulting to the transport's.
 * False with a one-line *error for a bad command line; files are looked at later. */
bool parseDaemonOptions(int argc, char* argv[], DaemonOptions* options, std::string* error);

const char* daemonUsage();

}  // namespace daemon
}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_DAEMONOPTIONS_H
