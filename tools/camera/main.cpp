/*
 * imageeffect-camera: a workstation camera around the image-effect service.
 *
 * This process plays the camera's hosting process: it creates the service, publishes it and
 * runs the camera client, which pushes every frame through the service. An app in another
 * (modelled) process loads the plug-ins named on the command line and sets their parameters;
 * the plug-ins' events reach it over binder. At the end a dumpsys-like shell process asks for
 * the service's dump.
 */
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include "CameraClient.h"
#include "Console.h"
#include "EffectApp.h"
#include "IEPlugInFrame.h"
#include "ImageEffectService.h"
#include "Options.h"
#include "Pictures.h"
#include "PluginPath.h"

using namespace android;
using namespace android::camera;

namespace {

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool makeFolders(const std::string& path, std::string* error) {
    std::string at;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        at = path.substr(0, slash == std::string::npos ? path.size() : slash);
        from = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (at.empty()) continue;
        if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = at + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + ": not a folder";
        return false;
    }
    return true;
}

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

/* The frames to send: the input pictures fitted to the format, or the pattern. */
class FrameSource {
public:
    FrameSource(const CameraOptions& options, Console& console)
        : mOptions(options), mConsole(console) {}

    bool open(std::string* error) {
        for (const std::string& path : mOptions.inputs) {
            RgbaPicture picture;
            std::string why;
            if (!readPicture(path, &picture, &why)) {
                *error = path + ": " + why;
                return false;
            }
            RgbaPicture fitted = fitToFormat(picture, mOptions.format);
            if (fitted.width == 0 || fitted.height == 0) {
                *error = path + ": " + std::to_string(picture.width) + "x" +
                         std::to_string(picture.height) +
                         " is too small for an NV21 frame (2x2 at least)";
                return false;
            }
            if (fitted.width != picture.width || fitted.height != picture.height) {
                mConsole.line("camera: %s is %ux%u; NV21 needs even sides, so its frames are "
                              "%ux%u",
                              path.c_str(), picture.width, picture.height, fitted.width,
                              fitted.height);
            }
            mPictures.push_back(std::move(fitted));
        }
        if (mPictures.empty()) {
            RgbaPicture probe = fitToFormat(RgbaPicture(mOptions.patternWidth,
                                                        mOptions.patternHeight),
                                            mOptions.format);
            if (probe.width == 0 || probe.height == 0) {
                *error = "--size " + std::to_string(mOptions.patternWidth) + "x" +
                         std::to_string(mOptions.patternHeight) +
                         " is too small for an NV21 frame (2x2 at least)";
                return false;
            }
        }
        return true;
    }

    RgbaPicture picture(uint64_t frameNumber) const {
        if (!mPictures.empty()) return mPictures[frameNumber % mPictures.size()];
        return fitToFormat(testPattern(mOptions.patternWidth, mOptions.patternHeight,
                                       frameNumber),
                           mOptions.format);
    }

    const char* description() const {
        return mPictures.empty() ? "the test pattern" : "the input pictures";
    }

private:
    const CameraOptions& mOptions;
    Console& mConsole;
    std::vector<RgbaPicture> mPictures;
};

class CameraRun {
public:
    CameraRun(const CameraOptions& options, Console& console)
        : mOptions(options), mConsole(console), mSource(options, console) {}

    int run(const std::vector<std::string>& pluginDirs);

private:
    bool loadPlugins(const std::vector<std::string>& pluginDirs);
    bool sendFrames(CameraClient& camera);
    bool saveFrame(const std::string& name, const RgbaPicture& picture);
    void printSummary(const CameraClient& camera, long frames);

    const CameraOptions& mOptions;
    Console& mConsole;
    FrameSource mSource;
    std::unique_ptr<EffectApp> mApp;
    std::string mOutputDir;
    std::string mBeforeAfter;
    size_t mSavedFrames = 0;
    bool mWriteFailed = false;
};

int CameraRun::run(const std::vector<std::string>& pluginDirs) {
    std::string error;
    if (!mSource.open(&error)) {
        mConsole.error("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    if (!makeFolders(mOptions.outputDir, &error)) {
        mConsole.error("cannot make the output folder %s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    mOutputDir = absolute(mOptions.outputDir);

    // The hosting process: create the service, take its first strong reference (which
    // makes it the process's instance) and publish it.
    sp<ImageEffectService> service = new ImageEffectService();
    status_t published = defaultServiceManager()->addService(String16(kServiceName), service);
    if (published != NO_ERROR) {
        mConsole.error("cannot publish the service: status %d", published);
        return EXIT_RUN_FAILED;
    }

    mApp.reset(new EffectApp(mConsole));
    if (!mApp->start(&error)) {
        mConsole.error("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    mConsole.line("app: pid %d, uid %d, holds android.permission.CAMERA", int(mApp->pid()),
                  int(mApp->uid()));
    if (!loadPlugins(pluginDirs)) {
        mApp->unloadAll();
        return EXIT_RUN_FAILED;
    }

    CameraClient camera(mConsole, mOutputDir, mOptions.jpegQuality);
    if (!camera.attach()) {
        mConsole.error("the camera client finds no service instance to attach to");
        mApp->unloadAll();
        return EXIT_RUN_FAILED;
    }
    bool sent = sendFrames(camera);

    mConsole.line("%s", "");
    std::vector<std::string> dumpArgList = mOptions.dumpArgs;
    if (mOptions.statistics) dumpArgList.push_back("--stats");
    std::string dumpArgs;
    for (const std::string& arg : dumpArgList) dumpArgs += " " + arg;
    mConsole.line("service dump%s%s:", dumpArgs.empty() ? "" : " with arguments",
                  dumpArgs.c_str());
    bool dumped = printServiceDump(mConsole, dumpArgList, &error);
    if (!dumped) mConsole.error("%s", error.c_str());

    mApp->unloadAll();
    printSummary(camera, mOptions.frameCount());
    return sent && dumped && !camera.failed() && !mWriteFailed ? EXIT_OK : EXIT_RUN_FAILED;
}

bool CameraRun::loadPlugins(const std::vector<std::string>& pluginDirs) {
    for (const std::string& name : mOptions.plugins) {
        if (!mApp->load(name)) {
            const std::string dir = findPlugin(pluginDirs, name);
            if (dir.empty()) {
                std::string searched;
                for (const std::string& d : pluginDirs) searched += "\n  " + d;
                mConsole.error("no plug-in '%s': libplugin_%s.so is in none of these folders "
                               "nor on the loader's default path:%s",
                               name.c_str(), name.c_str(),
                               searched.empty() ? "\n  (none)" : searched.c_str());
            } else {
                mConsole.error("plug-in '%s' (%s/libplugin_%s.so) did not load; the "
                               "ImageEffectClient log line above says why",
                               name.c_str(), dir.c_str(), name.c_str());
            }
            return false;
        }
        auto parameters = mOptions.parameters.find(name);
        if (parameters != mOptions.parameters.end()) {
            mApp->setParameters(name, parameters->second);
        }
        mApp->flushEvents();
        const std::string now = mApp->parameters(name);
        mConsole.line("app: loaded %s, parameters: %s", name.c_str(),
                      now.empty() ? "(none)" : now.c_str());
    }
    return true;
}

bool CameraRun::sendFrames(CameraClient& camera) {
    const long total = mOptions.frameCount();
    mConsole.line("camera: sending %ld frame%s of %s as %s", total, total == 1 ? "" : "s",
                  mSource.description(),
                  mOptions.format == IEPLUGIN_PIXEL_FORMAT_NV21 ? "NV21" : "RGBA8888");
    for (long n = 0; n < total; ++n) {
        const uint64_t frameNumber = uint64_t(n);
        const RgbaPicture picture = mSource.picture(frameNumber);
        CameraFrame frame(mOptions.format, picture.width, picture.height);
        frame.fill(picture);
        IEPlugInFrame header = frame.header(frameNumber, monotonicNs());

        const bool last = n == total - 1;
        const bool save = last || (mOptions.saveEvery > 0 && n % mOptions.saveEvery == 0);
        RgbaPicture before;
        if (last) before = frameToPicture(header);

        QZ_Media_Plugin_Packet packet;
        memset(&packet, 0, sizeof(packet));
        packet.dataType = IEPLUGIN_DATA_FRAME;
        packet.clientIndex = CameraClient::kSlot;
        packet.result = 0;
        IEPlugInFrame_Write(&packet, &header);

        camera.setCurrentFrame(frameNumber);
        const int result = camera.push(&packet);
        if (result < 0) {
            mConsole.line("camera: frame %" PRIu64 ": a plug-in set result %d", frameNumber,
                          result);
        }
        mApp->flushEvents();

        if (save) {
            const RgbaPicture after = frameToPicture(header);
            char name[32];
            snprintf(name, sizeof(name), "frame-%04" PRIu64 ".png", frameNumber);
            if (saveFrame(name, after)) ++mSavedFrames;
            if (last && saveFrame("before-after.png", sideBySide(before, after))) {
                mBeforeAfter = mOutputDir + "/before-after.png";
            }
        }
        mConsole.progress(n + 1, total);
    }
    mConsole.endProgress();
    return true;
}

bool CameraRun::saveFrame(const std::string& name, const RgbaPicture& picture) {
    std::string error;
    if (!writePng(mOutputDir + "/" + name, picture, &error)) {
        mConsole.error("%s/%s: %s", mOutputDir.c_str(), name.c_str(), error.c_str());
        mWriteFailed = true;
        return false;
    }
    return true;
}

void CameraRun::printSummary(const CameraClient& camera, long frames) {
    const std::vector<std::string> stills = camera.stills();
    mConsole.line("%s", "");
    mConsole.line("%ld frame%s through %zu plug-in%s; %zu event%s reached the app; %zu "
                  "still%s, %zu shutter sound%s.",
                  frames, frames == 1 ? "" : "s", mOptions.plugins.size(),
                  mOptions.plugins.size() == 1 ? "" : "s", mApp->events(),
                  mApp->events() == 1 ? "" : "s", stills.size(), stills.size() == 1 ? "" : "s",
                  camera.sounds(), camera.sounds() == 1 ? "" : "s");
    mConsole.line("Pictures are in %s:", mOutputDir.c_str());
    if (!mBeforeAfter.empty()) {
        mConsole.line("  %s  (left: the last frame as the camera made it; right: after the "
                      "plug-ins)",
                      mBeforeAfter.c_str());
    }
    mConsole.line("  %zu processed frame%s: %s/frame-*.png", mSavedFrames,
                  mSavedFrames == 1 ? "" : "s", mOutputDir.c_str());
    for (const std::string& still : stills) {
        mConsole.line("  still: %s", still.c_str());
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    Console console;
    CameraOptions options;
    std::string error;
    if (!parseOptions(argc, argv, &options, &error)) {
        console.error("%s\nTry 'imageeffect-camera --help'.", error.c_str());
        return EXIT_BAD_COMMAND_LINE;
    }
    if (options.help) {
        fputs(usageText(), stdout);
        return EXIT_OK;
    }
    std::vector<std::string> pluginDirs;
    if (!resolvePluginDirs(options.pluginDirs, &pluginDirs, &error)) {
        console.error("%s", error.c_str());
        return EXIT_BAD_COMMAND_LINE;
    }
    if (!arrangeLoaderSearch(pluginDirs, argv, &error)) {
        console.error("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    CameraRun run(options, console);
    return run.run(pluginDirs);
}
