/*
 * What the plug-ins in a set of folders are, as gst-inspect tells of elements: each
 * libplugin_<name>.so with its file, the entry points its ELF file exports, and what a probe
 * load found it to say of itself (capability, type, parameters), or why it could not be
 * probed (the dlerror text, the call it crashed or hung in).
 *
 * Each probe runs in a child process (PluginProbe.h), started with posix_spawn from any
 * thread, bounded by a timeout after which it is killed: a module that crashes, hangs or
 * does not link costs the lister nothing. The list is a JSON document (nlohmann's), which the
 * text views are drawn from, so both say the same.
 */
#ifndef IMAGEEFFECT_CAMERA_PLUGINLIST_H
#define IMAGEEFFECT_CAMERA_PLUGINLIST_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace android {
namespace camera {

struct ListSettings {
    /* The folders in the loader's order: a name found in two is the first one's. */
    std::vector<std::string> folders;
    /* The program a probe runs: one whose main answers isProbeInvocation(). */
    std::string probeProgram;
    /* How long one probe may take before it is killed. */
    double probeTimeoutSeconds = 5;
    /* Only these names (all when empty). */
    std::vector<std::string> names;
};

/*
 * {"folders": [...], "plugins": [...], "notFound": [names asked for but in no folder]}. Each
 * plug-in: "name", "file", "folder", "status" ("ok", "failed" or "hidden": a file of the same
 * name came first, "hiddenBy"); from its ELF file "entryPoints" and "missingEntryPoints" (of
 * the ten, in the host's order), "otherExports", "soname", "needed"; from its probe, where the
 * module exports the call, "capability", "type" (IEPlugIn_GetType's text, null for null),
 * "parameters" (an object) and "parameterText" (flattened), "unInitResult", "closeResult";
 * "output" (what the probe printed, kept up to 16 KiB). A failed one has "error" and, when
 * its probe got that far, "failedIn" (the call or "dlopen") and "signal".
 */
nlohmann::ordered_json listPlugins(const ListSettings& settings);

/* One line per plug-in and a closing count. */
std::string listText(const nlohmann::ordered_json& list);
/* Each plug-in in full. */
std::string detailText(const nlohmann::ordered_json& list);
/* The document as text, invalid UTF-8 from a module replaced (nlohmann throws otherwise). */
std::string jsonText(const nlohmann::ordered_json& document);

/* The list as the programs print it: JSON, each plug-in in full (detailed), or a line each. */
std::string listOutput(const nlohmann::ordered_json& list, bool asJson, bool detailed);

/* Exit status of a list: 1 when a name asked for is missing or failed its probe, else 0. */
int listStatus(const nlohmann::ordered_json& list);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PLUGINLIST_H
