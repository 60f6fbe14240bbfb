/*
 * imageeffectd: the image-effect service in a process of its own, as the camera's hosting
 * process runs it on a device.
 *
 * It creates the service as the camera process does, runs the service manager at a Unix
 * socket and publishes the service there, and pushes frames through the plug-ins with its
 * camera client. It loads no plug-in itself: apps do, from their own processes, and the
 * service's death watch unloads them when an app goes.
 */
#define LOG_TAG "imageeffectd"

#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <binder/HostSocketTransport.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <log/log.h>
#include <utils/String16.h>

#include "CameraClient.h"
#include "Console.h"
#include "DaemonOptions.h"
#include "FrameFeed.h"
#include "ImageEffectService.h"
#include "ImageEffectVersion.h"
#include "ListingService.h"
#include "ModuleCallWatch.h"
#include "PlatformLog.h"
#include "ServiceName.h"
#include "PluginPath.h"
#include "PluginProbe.h"
#include "PluginWatch.h"
#include "StopSignals.h"
#include "TraceFile.h"

using namespace android;
using namespace android::daemon;

namespace {

void commandLineError(const std::string& text) {
    fprintf(stderr, "imageeffectd: %s\nTry 'imageeffectd --help'.\n", text.c_str());
}

/* The stills' folder; the folder it is in must be there already. */
bool makeOutputDir(const std::string& dir, std::string* error) {
    std::error_code made, looked;
    std::filesystem::create_directory(dir, made);
    if (std::filesystem::is_directory(dir, looked)) return true;
    if (std::filesystem::exists(dir, looked)) {
        *error = dir + ": not a folder";
    } else {
        *error = "cannot make the output folder " + dir + ": " + made.message();
    }
    return false;
}

/* For a stop that did not end: the plug-in calls it could not get out of, so it could not
 * unload those plug-ins. */
size_t pluginsNotUnloaded(char* out, size_t size) {
    return ModuleCallWatch::describeCallsInProgress("imageeffectd: not unloaded: ", out, size);
}

/* Runs the service manager at the socket and publishes the service on it. */
bool publish(const DaemonOptions& options, const sp<ImageEffectService>& service) {
    const status_t served = HostSocketTransport::serveServiceManager(options.socketPath,
                                                                     options.permissionsPath);
    if (served == ALREADY_EXISTS) {
        ALOGE("cannot serve at %s (the line above says why): stop the daemon there, or give "
              "another --socket",
              options.socketPath.c_str());
        return false;
    }
    if (served != NO_ERROR) {
        ALOGE("cannot serve at %s: status %d (%s)", options.socketPath.c_str(), served,
              strerror(-served));
        return false;
    }
    const status_t added =
            defaultServiceManager()->addService(String16(kImageEffectServiceName), service);
    if (added != NO_ERROR) {
        ALOGE("cannot publish the service as '%s': status %d", kImageEffectServiceName, added);
        HostSocketTransport::shutdown();
        return false;
    }
    ProcessState::self()->startThreadPool();
    return true;
}

/* --watch: the plug-ins' new builds replace them under the apps' objects. */
std::unique_ptr<camera::PluginWatch> startWatch(const sp<ImageEffectService>& service,
                                                const std::vector<std::string>& pluginDirs) {
    auto watch = std::make_unique<camera::PluginWatch>(
            service, pluginDirs, [](const camera::PluginReload& reload) {
                if (reload.loaded) {
                    ALOGI("%s", reload.describe().c_str());
                } else {
                    ALOGE("%s", reload.describe().c_str());
                }
            });
    std::string error;
    if (!watch->start(&error)) {
        ALOGE("%s", error.c_str());
        return nullptr;
    }
    std::string folders;
    for (const std::string& dir : pluginDirs) folders += " " + dir;
    ALOGI("watching the plug-in folders for new builds:%s", folders.c_str());
    return watch;
}

int serve(const DaemonOptions& options, const std::vector<std::string>& pluginDirs,
          StopSignals& signals) {
    FrameFeed feed(options);
    std::string error;
    camera::TraceFile trace(options.tracePath);
    if (!feed.open(&error) || !makeOutputDir(options.outputDir, &error) ||
        !trace.start(&error)) {
        ALOGE("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }

    // The hosting process: create the service, take its first strong reference (which
    // makes it the process's instance) and publish it.
    // With `dump --list`, the plug-ins of its folders (ListingService.h).
    sp<ImageEffectService> service = new ListingService(pluginDirs, base::GetExecutablePath(),
                                                       options.probeTimeoutSeconds);
    service->setDeathScope(options.perAppDeathScope ? DeathScope::OwnPlugins
                                                    : DeathScope::EveryPlugin);
    service->setIsolation(String8(options.isolation.c_str()));
    // An app whose plug-in another app's call unloads or replaces is told, so a session of
    // the command-line app can say so instead of going quiet.
    service->setUnloadNotices(true);
    std::unique_ptr<camera::PluginWatch> watch;
    if (options.watch && !(watch = startWatch(service, pluginDirs))) return EXIT_RUN_FAILED;
    if (!publish(options, service)) return EXIT_RUN_FAILED;
    ALOGI("serving '%s' at %s, permissions from %s; pid %d", kImageEffectServiceName,
          options.socketPath.c_str(), options.permissionsPath.c_str(), int(getpid()));
    ALOGI("camera: %s, %ux%u NV21 at %u fps; stills go to %s", feed.description(),
          feed.width(), feed.height(), options.fps, options.outputDir.c_str());

    camera::Console console("imageeffectd");
    camera::CameraClient camera(console, options.outputDir, options.jpegQuality);
    const uint64_t frames = feed.run(camera, signals);

    ALOGI("stopping on %s after %" PRIu64 " frames", strsignal(signals.signal()), frames);
    // No new build replaces a plug-in while the stop unloads them.
    watch.reset();
    // What the apps left loaded, while isolated plug-ins' workers are still connected (the
    // transport's shutdown closes their connections too, and a worker ends with its
    // connection: its module's Close would never run); then no new app, and whatever an app
    // loaded meanwhile.
    service->unloadAllPlugin();
    HostSocketTransport::shutdown();
    service->unloadAllPlugin();
    ALOGI("stopped: plug-ins unloaded, %s removed", options.socketPath.c_str());
    std::string written;
    if (!trace.finish("imageeffectd", &written, &error)) {
        ALOGE("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    if (trace.wanted()) ALOGI("%s", written.c_str());
    return EXIT_OK;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A probe of a plug-in list (ListingService.h), started by this program.
    if (camera::isProbeInvocation(argc, argv)) return camera::runProbe(argc, argv);
    DaemonOptions options;
    std::string error;
    if (!parseDaemonOptions(argc, argv, &options, &error)) {
        commandLineError(error);
        return EXIT_BAD_COMMAND_LINE;
    }
    if (options.help) {
        fputs(daemonUsage(), stdout);
        return EXIT_OK;
    }
    if (options.version) {
        printVersion("imageeffectd");
        return EXIT_OK;
    }
    std::vector<std::string> pluginDirs;
    if (!camera::resolvePluginDirs(options.pluginDirs, &pluginDirs, &error)) {
        commandLineError(error);
        return EXIT_BAD_COMMAND_LINE;
    }
    // May run the program again with the folders on the loader's search: before any thread.
    if (!camera::arrangeLoaderSearch(pluginDirs, argv, &error)) {
        ALOGE("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    // Before the transport starts a thread, so that every thread inherits the blocked mask.
    StopSignals signals;
    if (!signals.ready(&error)) {
        ALOGE("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    signals.boundStop(int64_t(kStopGraceSeconds) * 1000000000,
                      "imageeffectd: the stop on %s did not end within " +
                              std::to_string(kStopGraceSeconds) +
                              " s: ending without it, exit status " +
                              std::to_string(EXIT_STOP_OVERDUE) + "\n",
                      EXIT_STOP_OVERDUE, pluginsNotUnloaded);
    // A dump's reader that leaves early must cost its write an EPIPE, not the daemon its life.
    signal(SIGPIPE, SIG_IGN);
    camera::PlatformLog::sendMediaToLiblog();
    return serve(options, pluginDirs, signals);
}
