/*
 * Which plug-ins run isolated, each in a worker process of its own, and how long each call
 * into an isolated module may take.
 *
 * Off by default. IMAGEEFFECT_ISOLATE ("all", or plug-in names separated by commas) is read
 * once, when the service is made; the service's setter replaces it. A call past its deadline
 * ends the worker (SIGKILL) and the plug-in is lost, as if it had crashed.
 */
#ifndef IMAGEEFFECT_ISOLATIONSETTINGS_H
#define IMAGEEFFECT_ISOLATIONSETTINGS_H

#include <stdint.h>

#include <set>
#include <string>

namespace android {

struct IsolationPolicy {
    bool all = false;
    std::set<std::string> names;

    bool isolates(const char* pluginName) const {
        return all || names.count(pluginName) != 0;
    }
    bool any() const { return all || !names.empty(); }

    /* "all", "" (none) or a comma list of names; blanks around names are dropped. */
    static IsolationPolicy parse(const char* text);
    /* IMAGEEFFECT_ISOLATE, or none when it is not set. */
    static IsolationPolicy fromEnvironment();
    /* The text parse() reads back, for the dump and logs. */
    std::string describe() const;
};

/* How long each module call in a worker may take, in nanoseconds. */
struct WorkerDeadlines {
    int64_t processFrameNs = 1000ll * 1000 * 1000;
    /* Init and SetParameters may load models or tables. */
    int64_t initNs = 10ll * 1000 * 1000 * 1000;
    int64_t setParametersNs = 10ll * 1000 * 1000 * 1000;
    /* Starting the worker and opening the library there, Open, UnInit and Close. */
    int64_t lifecycleNs = 10ll * 1000 * 1000 * 1000;
    /* GetParameters, getCapability and PostData. */
    int64_t otherNs = 2ll * 1000 * 1000 * 1000;
};

}  // namespace android

#endif  // IMAGEEFFECT_ISOLATIONSETTINGS_H
