/*
 * The probe load of one plug-in module, in a process of its own: the lister (PluginList.h)
 * starts its own program again with kProbeArgument and the module's file, and this process
 * opens the module as the service would (the library's in-process backend), asks it what it
 * is (capability, type, parameters), closes it and ends. A module that crashes, hangs or
 * does not link costs this process only.
 *
 * It reports on descriptor kProbeReportFd, one JSON object a line: {"stage": CALL} before
 * each call into the module, so that the lister can say where a probe that never answered
 * was, then {"result": {...}} at the end. The module's own output goes to standard output
 * and error, which the lister reads apart from the report.
 */
#ifndef IMAGEEFFECT_CAMERA_PLUGINPROBE_H
#define IMAGEEFFECT_CAMERA_PLUGINPROBE_H

namespace android {
namespace camera {

/* argv[1] of a probe process; argv[2] is the module's file. Not for people to type. */
extern const char kProbeArgument[];
constexpr int kProbeReportFd = 3;

/* True when this process was started as a probe. */
bool isProbeInvocation(int argc, char* const argv[]);

/* Probes argv[2] and returns the process's exit status (0 once the result is written). */
int runProbe(int argc, char* const argv[]);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PLUGINPROBE_H
