#include "PluginProbe.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "IEPlugIn.h"
#include "InProcessBackend.h"
#include "PlugInParameters.h"
#include "WriteFully.h"

namespace android {
namespace camera {

const char kProbeArgument[] = "--probe-plugin-module";

namespace {

using nlohmann::json;

/* A module's texts are its own bytes: invalid UTF-8 becomes U+FFFD rather than a throw. */
void report(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    writeFully(kProbeReportFd, text.data(), text.size());
}

void stage(const char* call) { report(json{{"stage", call}}); }

void finish(json result) { report(json{{"result", std::move(result)}}); }

// A module may call back from Open on; the probe has no app to tell.
void ignoreNotify(unsigned int, void*, unsigned int, unsigned int, void*) {}
void ignoreData(unsigned int, const sp<IMemory>&, unsigned int, unsigned int, void*) {}

json parametersOf(const PlugInParameters& parameters) {
    json entries = json::object();
    for (size_t i = 0; i < parameters.mMap.size(); ++i) {
        entries[parameters.mMap.keyAt(i).c_str()] = parameters.mMap.valueAt(i).c_str();
    }
    return entries;
}

/* What the module says about itself once open and initialised, then its close. */
void askAndClose(InProcessBackend& backend, uint32_t exported, json* result) {
    if (exported & kEntryGetCapability) {
        stage("IEPlugIn_getCapability");
        (*result)["capability"] = backend.getCapability();
    }
    if (exported & kEntryGetType) {
        stage("IEPlugIn_GetType");
        const char* type = backend.getType();
        (*result)["type"] = type != nullptr ? json(type) : json(nullptr);
    }
    if (exported & kEntryGetParameters) {
        stage("IEPlugIn_GetParameters");
        const PlugInParameters* parameters = backend.getParameters();
        if (parameters != nullptr) {
            (*result)["parameters"] = parametersOf(*parameters);
            (*result)["parameterText"] = parameters->flatten().c_str();
        }
    }
    if (exported & kEntryUnInit) {
        stage("IEPlugIn_UnInit");
        (*result)["unInitResult"] = backend.unInit();
    }
    if (exported & kEntryClose) {
        stage("IEPlugIn_Close");
        (*result)["closeResult"] = backend.close();
    }
}

/* Opens, initialises, asks and closes as the service's load and unload do; the result. */
json probe(const char* file) {
    json result = json::object();
    InProcessBackend backend;
    String8 reason;
    stage("dlopen");
    if (!backend.openLibrary(file, &reason)) {
        result["error"] = std::string("dlopen: ") + reason.c_str();
        return result;
    }
    const uint32_t exported = backend.exported();
    if ((exported & kEntryOpen) == 0) {
        result["error"] = "no IEPlugIn_Open: the service opens the library but never calls it";
        return result;
    }
    stage("IEPlugIn_Open");
    const PlugInCallback callbacks = {ignoreNotify, ignoreData};
    const int opened = backend.open(callbacks, nullptr);
    if (opened != 0) {
        result["error"] = "IEPlugIn_Open returned " + std::to_string(opened);
        return result;
    }
    if (exported & kEntryInit) {
        stage("IEPlugIn_Init");
        const int initialised = backend.init();
        if (initialised != 0) {
            // The contract: a failed Init released what Open took; nothing more is called.
            result["error"] = "IEPlugIn_Init returned " + std::to_string(initialised);
            return result;
        }
    }
    askAndClose(backend, exported, &result);
    backend.closeLibrary();
    return result;
}

/* A module that hangs is killed by the lister at its deadline; a lister that is killed
 * first must not leave it behind: the kernel ends this process when the lister's thread that
 * started it ends (it waits for its probes, so only with the lister).
 * False when the lister is gone already (its end of the report closed). */
bool endWithTheLister() {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;
    struct pollfd report = {kProbeReportFd, POLLOUT, 0};
    return poll(&report, 1, 0) < 0 || (report.revents & POLLERR) == 0;
}

}  // namespace

bool isProbeInvocation(int argc, char* const argv[]) {
    return argc >= 2 && strcmp(argv[1], kProbeArgument) == 0;
}

int runProbe(int argc, char* const argv[]) {
    if (argc != 3) return 2;
    if (!endWithTheLister()) return 1;
    finish(probe(argv[2]));
    return 0;
}

}  // namespace camera
}  // namespace android
