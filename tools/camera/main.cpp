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
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include "CameraClient.h"
#include "ClipPipeline.h"
#include "Console.h"
#include "EffectApp.h"
#include "IEPlugInFrame.h"
#include "ImageEffectService.h"
#include "Media.h"
#include "ModuleCallWatch.h"
#include "Options.h"
#include "OutputFolder.h"
#include "Pictures.h"
#include "PlatformLog.h"
#include "ImageEffectVersion.h"
#include "PluginList.h"
#include "PluginPath.h"
#include "PluginProbe.h"
#include "PluginWatch.h"
#include "Preview.h"
#include "StatisticsJson.h"
#include "StopSignals.h"
#include "TraceFile.h"
#include "WriteFully.h"

using namespace android;
using namespace android::camera;

namespace {

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    // Not there yet (a file this run creates): against the current folder.
    if (!path.empty() && path[0] == '/') return path;
    return getcwd(resolved, sizeof(resolved)) != nullptr ? std::string(resolved) + "/" + path
                                                         : path;
}

/* "SIGINT" for SIGINT. */
std::string signalName(int number) {
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(number);
}

/* How long SIGINT or SIGTERM waits for a plug-in call in progress to return. */
constexpr int kStopGraceSeconds = 2;

bool insideAPluginCall() { return ModuleCallWatch::anyCallInProgress(); }

size_t stuckPluginCalls(char* out, size_t size) {
    return ModuleCallWatch::describeCallsInProgress("imageeffect-camera: ", out, size);
}

/* How long a run that waits for its preview to be closed waits between two looks up. */
constexpr int64_t kPreviewLookNs = 100 * 1000 * 1000;

/* Pictures of a million pixels and more say so while they are read. */
constexpr uint64_t kLargePicturePixels = 12000000;

/*
 * The frames to send, in order: each still picture once, each clip frame by frame, then
 * round the inputs again while frames are still wanted; or the test pattern. Frames come
 * fitted to the format (NV21 needs even sides).
 */
class FrameSource {
public:
    FrameSource(const CameraOptions& options, Console& console)
        : mOptions(options), mConsole(console) {}

    /* Opens every input once: stills are read whole (a damaged one fails here), clips and
     * cameras are opened. */
    bool open(std::string* error);
    /* 1 with the next frame, 0 when the run's frames are all sent, -1 with a reason. The
     * frame is made anew when it is missing or of another size. On one thread at a time:
     * the pipeline's source thread once the frames flow. */
    int next(std::unique_ptr<CameraFrame>* frame, std::string* error);
    /* The frames this run sends, or -1 for one pass over clips that do not say their
     * length. */
    long total() const { return mTotal; }
    /* For a pass over one clip whose own count proved short: the frames it holds as far as
     * the part of the file read tells, at least those read; -1 when that is not known. Kept
     * by next as it reads, so any thread may ask. */
    long estimatedTotal() const { return mEstimatedTotal.load(); }
    /* The frame rate the first clip or camera announces, or 0. */
    double frameRate() const { return mFrameRate; }
    std::string description() const;

private:
    struct Input {
        std::string path;
        std::unique_ptr<MediaReader> reader;
        RgbaPicture still;
        /* A clip's first frame, read when it was opened and not sent yet. */
        std::unique_ptr<CameraFrame> first;
        bool isStill = false;
        bool toldFit = false;
        bool toldResize = false;
        long frames = 0;
        /* The size of the clip's frame before, to see it change. */
        uint32_t lastWidth = 0;
        uint32_t lastHeight = 0;
    };
    void noteSizeChange(Input* input, uint32_t width, uint32_t height);
    /* Says once that a clip's frames lose an odd last column or row. */
    void tellFit(Input* input, const CameraFrame& frame);
    void updateEstimate();
    void notePatternFit();
    DecodeOptions decodeOptions() const;
    bool openInput(Input* input, std::string* error);
    bool fit(Input* input, RgbaPicture&& picture, RgbaPicture* fitted, std::string* error);
    int nextOfInputs(std::unique_ptr<CameraFrame>* frame, std::string* error);

    const CameraOptions& mOptions;
    Console& mConsole;
    std::vector<Input> mInputs;
    size_t mAt = 0;
    long mSent = 0;
    long mTotal = 0;
    double mFrameRate = 0;
    std::atomic<long> mEstimatedTotal{-1};
};

DecodeOptions FrameSource::decodeOptions() const {
    DecodeOptions decode;
    decode.startSeconds = mOptions.startSeconds;
    decode.applyOrientation = !mOptions.keepOrientation;
    decode.alpha.composite = mOptions.compositeAlpha;
    memcpy(decode.alpha.background, mOptions.background, sizeof(decode.alpha.background));
    return decode;
}

bool FrameSource::openInput(Input* input, std::string* error) {
    std::string why;
    input->reader = MediaReader::open(input->path, decodeOptions(), &why);
    if (!input->reader) {
        *error = input->path + ": " + why;
        return false;
    }
    return true;
}

bool FrameSource::open(std::string* error) {
    bool anyClip = false, anyCamera = false;
    for (const std::string& path : mOptions.inputs) {
        Input input;
        input.path = path;
        if (!openInput(&input, error)) return false;
        input.isStill = input.reader->isStill();
        if (input.isStill) {
            const uint64_t pixels = uint64_t(input.reader->width()) * input.reader->height();
            const bool large = pixels >= kLargePicturePixels;
            const int64_t startNs = monotonicNs();
            if (large) {
                mConsole.status("reading " + path + " (" + std::to_string(input.reader->width()) +
                                "x" + std::to_string(input.reader->height()) + ")");
            }
            RgbaPicture picture;
            std::string why;
            if (input.reader->next(&picture, &why) != 1) {
                *error = path + ": " + why;
                return false;
            }
            if (!fit(&input, std::move(picture), &input.still, error)) return false;
            if (large) {
                char done[64];
                snprintf(done, sizeof(done), " read in %.1f s",
                         double(monotonicNs() - startNs) / 1e9);
                mConsole.status(path + done);
                mConsole.endProgress();
            }
            input.reader.reset();
        } else {
            // The first frame now: a clip that gives none fails before the run starts.
            std::string why;
            if (input.reader->next(mOptions.format, &input.first, &why) != 1) {
                *error = path + ": " + (why.empty() ? "no frame in it: damaged, or not a picture or clip" : why);
                return false;
            }
            tellFit(&input, *input.first);
            anyClip = true;
            anyCamera = anyCamera || input.reader->isDevice();
            if (mFrameRate == 0) mFrameRate = input.reader->frameRate();
        }
        mInputs.push_back(std::move(input));
    }
    if (mOptions.frames > 0) {
        mTotal = mOptions.frames;
    } else if (anyCamera) {
        mTotal = 30;
    } else if (anyClip) {
        // One pass; its length is known when every clip says how long it is.
        mTotal = 0;
        for (const Input& input : mInputs) {
            const long frames = input.isStill ? 1 : input.reader->expectedFrames();
            if (frames < 0) {
                mTotal = -1;
                break;
            }
            mTotal += frames;
        }
        if (mTotal >= 0) mTotal = -1 - mTotal;
    } else {
        mTotal = mOptions.frameCount();
    }
    if (mInputs.empty()) notePatternFit();
    return true;
}

void FrameSource::updateEstimate() {
    if (mInputs.size() != 1 || !mInputs[0].reader) return;
    const double fraction = mInputs[0].reader->readFraction();
    if (fraction > 0) mEstimatedTotal = std::max(mSent, lround(double(mSent) / fraction));
}

void FrameSource::notePatternFit() {
    const RgbaPicture fitted = fitToFormat(RgbaPicture(mOptions.patternWidth,
                                                       mOptions.patternHeight),
                                           mOptions.format);
    if (fitted.width == mOptions.patternWidth && fitted.height == mOptions.patternHeight) return;
    mConsole.line("camera: --size %ux%u: NV21 needs even sides, so the frames are %ux%u "
                  "(-f rgba keeps %ux%u)",
                  mOptions.patternWidth, mOptions.patternHeight, fitted.width, fitted.height,
                  mOptions.patternWidth, mOptions.patternHeight);
}

void FrameSource::noteSizeChange(Input* input, uint32_t width, uint32_t height) {
    const bool changed =
            input->frames > 1 && (width != input->lastWidth || height != input->lastHeight);
    if (changed && !input->toldResize) {
        input->toldResize = true;
        mConsole.line("camera: %s changes its frame size at frame %ld, from %ux%u to %ux%u "
                      "(said once: the plug-ins get each frame at its own size)",
                      input->path.c_str(), mSent, input->lastWidth, input->lastHeight, width,
                      height);
    }
    input->lastWidth = width;
    input->lastHeight = height;
}

void FrameSource::tellFit(Input* input, const CameraFrame& frame) {
    const uint32_t width = input->reader->decodedWidth();
    const uint32_t height = input->reader->decodedHeight();
    if (input->toldFit || (frame.width() == width && frame.height() == height)) return;
    input->toldFit = true;
    mConsole.line("camera: %s is %ux%u; NV21 needs even sides, so its frames are %ux%u",
                  input->path.c_str(), width, height, frame.width(), frame.height());
}

/* The picture in *frame, which is made anew when it is missing or of another size. */
void fillFrame(const RgbaPicture& picture, uint32_t format, std::unique_ptr<CameraFrame>* frame) {
    if (!*frame || (*frame)->format() != format || (*frame)->width() != picture.width ||
        (*frame)->height() != picture.height) {
        frame->reset(new CameraFrame(format, picture.width, picture.height));
    }
    (*frame)->fill(picture);
}

bool FrameSource::fit(Input* input, RgbaPicture&& picture, RgbaPicture* fitted,
                      std::string* error) {
    *fitted = fitToFormat(picture, mOptions.format);
    if (fitted->width == 0 || fitted->height == 0) {
        *error = input->path + ": " + std::to_string(picture.width) + "x" +
                 std::to_string(picture.height) +
                 " is too small for an NV21 frame (2x2 at least); -f rgba takes it as it is";
        return false;
    }
    if (!input->toldFit && (fitted->width != picture.width || fitted->height != picture.height)) {
        input->toldFit = true;
        mConsole.line("camera: %s is %ux%u; NV21 needs even sides, so its frames are %ux%u",
                      input->path.c_str(), picture.width, picture.height, fitted->width,
                      fitted->height);
    }
    return true;
}

std::string FrameSource::description() const {
    if (mInputs.empty()) return "the test pattern";
    if (mInputs.size() == 1) {
        const Input& only = mInputs[0];
        return only.path + (only.isStill ? "" : " (" + only.reader->description() + ")");
    }
    return "the " + std::to_string(mInputs.size()) + " inputs";
}

int FrameSource::next(std::unique_ptr<CameraFrame>* frame, std::string* error) {
    // mTotal below -1 is a pass of -1 - mTotal frames announced; -1 a pass of unknown length.
    if (mTotal >= 0 && mSent >= mTotal) return 0;
    int got = 1;
    if (mInputs.empty()) {
        fillFrame(fitToFormat(testPattern(mOptions.patternWidth, mOptions.patternHeight,
                                          uint64_t(mSent)),
                              mOptions.format),
                  mOptions.format, frame);
    } else {
        got = nextOfInputs(frame, error);
    }
    if (got == 1) {
        ++mSent;
        updateEstimate();
    }
    return got;
}

int FrameSource::nextOfInputs(std::unique_ptr<CameraFrame>* frame, std::string* error) {
    const bool onePass = mTotal < 0;
    while (true) {
        if (mAt == mInputs.size()) {
            if (onePass) return 0;
            mAt = 0;
        }
        Input& input = mInputs[mAt];
        if (input.isStill) {
            ++mAt;
            fillFrame(input.still, mOptions.format, frame);
            return 1;
        }
        if (!input.reader && !openInput(&input, error)) return -1;
        std::string why;
        int got = 1;
        if (input.first) {
            // The frame given back in its place is dropped: the first is of the clip's size.
            std::swap(*frame, input.first);
            input.first.reset();
        } else {
            got = input.reader->next(mOptions.format, frame, &why);
        }
        if (got < 0) {
            *error = input.path + ": " + why;
            return -1;
        }
        if (got == 1) {
            ++input.frames;
            noteSizeChange(&input, input.reader->decodedWidth(), input.reader->decodedHeight());
            tellFit(&input, **frame);
            return 1;
        }
        if (input.frames == 0) {
            *error = input.path + ": no frames" +
                     (mOptions.startSeconds > 0 ? " from --start " + std::to_string(
                                                          mOptions.startSeconds) + " s on"
                                                : std::string());
            return -1;
        }
        // The clip has ended: opened again when the next round comes to it.
        input.reader.reset();
        input.frames = 0;
        ++mAt;
    }
}

class CameraRun {
public:
    CameraRun(const CameraOptions& options, Console& console, daemon::StopSignals& signals)
        : mOptions(options), mConsole(console), mSignals(signals), mSource(options, console) {}

    int run(const std::vector<std::string>& pluginDirs);
    /* --stats --json: the statistics as the run left them, taken before the unload. */
    const nlohmann::ordered_json& statistics() const { return mStatistics; }

private:
    Overwrite overwriteRule() const;
    /* Every path the run writes to, before anything is read or made. */
    bool checkOutputs(std::string* error);
    /* Removes what the earlier run wrote and opens the log. */
    bool startOutput(std::string* error);
    bool loadPlugins(const std::vector<std::string>& pluginDirs);
    /* --watch: null, with the line, when the folders cannot be watched. */
    std::unique_ptr<PluginWatch> startWatch(const sp<ImageEffectService>& service,
                                            const std::vector<std::string>& pluginDirs);
    bool sendFrames(CameraClient& camera);
    /* Sends one frame and saves what it made; true when it was the run's last. A stop asked
     * for while the frame was in the plug-ins makes it the last where its picture from before
     * them was kept (it is for the preview), else sets *stopAsked: the next frame, read
     * already, ends the run. */
    bool sendFrame(CameraClient& camera, const PipelineFrame& frame, bool last,
                   double framesPerSecond, bool* stopAsked);
    /* Whether the window or a stop signal asks the run to end. */
    bool stopRequested();
    void tellStop(long framesSent);
    bool openPreview();
    void keepPreviewOpen();
    /* On the pipeline's sink thread. */
    void writeVideoFrame(PipelineFrame& after);
    void finishVideo();
    void writeSnapshot();
    bool saveFrame(const std::string& name, const RgbaPicture& picture);
    void recordOutput(const std::string& name);
    void recordStills(const CameraClient& camera);
    void printSummary(const CameraClient& camera);

    const CameraOptions& mOptions;
    Console& mConsole;
    daemon::StopSignals& mSignals;
    FrameSource mSource;
    OutputFolder mOutput;
    std::unique_ptr<EffectApp> mApp;
    std::unique_ptr<Preview> mPreview;
    VideoWriter mVideo;
    std::string mVideoPath;
    std::string mVideoCodec;
    /* The video's: the pipeline's sink thread's until the pipeline is finished. */
    long mVideoFrames = 0;
    bool mVideoFailed = false;
    uint32_t mVideoWidth = 0;
    uint32_t mVideoHeight = 0;
    bool mToldVideoScale = false;
    std::string mBeforeAfter;
    size_t mSavedFrames = 0;
    std::string mLastSaved;
    size_t mRecordedStills = 0;
    long mSentFrames = 0;
    bool mWriteFailed = false;
    bool mStoppedBySignal = false;
    nlohmann::ordered_json mStatistics;
};

Overwrite overwriteRuleOf(const CameraOptions& options) {
    if (options.overwrite) return Overwrite::kAllowed;
    return options.neverOverwrite ? Overwrite::kNever : Overwrite::kRefuse;
}

Overwrite CameraRun::overwriteRule() const { return overwriteRuleOf(mOptions); }

bool CameraRun::checkOutputs(std::string* error) {
    if (!mOutput.open(mOptions.outputDir, overwriteRule(), error)) return false;
    if (!mOptions.videoPath.empty()) {
        if (!VideoWriter::canWrite(mOptions.videoPath, error)) {
            *error = "--video " + mOptions.videoPath + ": " + *error;
            return false;
        }
        if (!checkOutputFile("--video", mOptions.videoPath, overwriteRule(), error)) {
            return false;
        }
        mVideoPath = absolute(mOptions.videoPath);
    }
    // A look at the window's own output, which it replaces as a test asks.
    return mOptions.previewSnapshot.empty() ||
           checkOutputFile("--preview-snapshot", mOptions.previewSnapshot, Overwrite::kAllowed,
                           error);
}

bool CameraRun::startOutput(std::string* error) {
    const long removed = mOutput.clearEarlierRun(error);
    if (removed < 0) return false;
    if (removed > 0) {
        mConsole.line("camera: removed %ld file%s an earlier run left in %s", removed,
                      removed == 1 ? "" : "s", mOutput.path().c_str());
    }
    return PlatformLog::openFile(mOutput.path() + "/camera.log", error);
}

int CameraRun::run(const std::vector<std::string>& pluginDirs) {
    std::string error;
    if (!checkOutputs(&error) || !mSource.open(&error) || !startOutput(&error)) {
        mConsole.error("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    if (mOptions.preview && !openPreview()) return EXIT_RUN_FAILED;

    // The hosting process: create the service, take its first strong reference (which
    // makes it the process's instance) and publish it.
    sp<ImageEffectService> service = new ImageEffectService();
    if (mOptions.isolate) service->setIsolation(String8(mOptions.isolation.c_str()));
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
        // The failed load is in the statistics' failed loads.
        if (mOptions.statistics && mOptions.json) mStatistics = statisticsJson(*service);
        mApp->unloadAll();
        return EXIT_RUN_FAILED;
    }

    CameraClient camera(mConsole, mOutput.path(), mOptions.jpegQuality);
    if (!camera.attach()) {
        mConsole.error("the camera client finds no service instance to attach to");
        mApp->unloadAll();
        return EXIT_RUN_FAILED;
    }
    std::unique_ptr<PluginWatch> watch;
    if (mOptions.watch && !(watch = startWatch(service, pluginDirs))) {
        mApp->unloadAll();
        return EXIT_RUN_FAILED;
    }
    bool sent = sendFrames(camera);
    // No new build replaces a plug-in once the frames are done.
    watch.reset();
    finishVideo();

    mConsole.line("%s", "");
    std::vector<std::string> dumpArgList = mOptions.dumpArgs;
    if (mOptions.statistics) dumpArgList.push_back("--stats");
    std::string dumpArgs;
    for (const std::string& arg : dumpArgList) dumpArgs += " " + arg;
    mConsole.line("service dump%s%s:", dumpArgs.empty() ? "" : " with arguments",
                  dumpArgs.c_str());
    bool dumped = printServiceDump(mConsole, dumpArgList, &error);
    if (!dumped) mConsole.error("%s", error.c_str());
    if (mOptions.statistics && mOptions.json) mStatistics = statisticsJson(*service);

    mApp->unloadAll();
    // A still asked for from a plug-in's own thread may have come after the last frame.
    recordStills(camera);
    if (!mStoppedBySignal && mSignals.take()) {
        mStoppedBySignal = true;
        const std::string name = signalName(mSignals.signal());
        mConsole.line("camera: stopped by %s after the last frame; the run ends as it would have",
                      name.c_str());
    }
    printSummary(camera);
    if (mPreview && mSentFrames == 1 && !mStoppedBySignal) keepPreviewOpen();
    if (!sent || !dumped || camera.failed() || mWriteFailed) return EXIT_RUN_FAILED;
    return mStoppedBySignal ? EXIT_STOPPED : EXIT_OK;
}

bool CameraRun::openPreview() {
    std::string names, error;
    for (const std::string& name : mOptions.plugins) names += (names.empty() ? "" : " ") + name;
    mPreview = Preview::open(names, &error);
    if (!mPreview) {
        mConsole.error("--preview: %s", error.c_str());
        return false;
    }
    return true;
}

/* A run of one picture is a picture to look at: its window stays until the user closes it.
 * The wait looks up now and then, for whatever else may end the run. */
void CameraRun::keepPreviewOpen() {
    if (mPreview->stopRequested()) return;
    mConsole.line("camera: the preview stays open on the picture; q, Escape or closing the "
                  "window ends the run");
    while (!mPreview->waitForStop(kPreviewLookNs) && !stopRequested()) {
    }
    if (mStoppedBySignal) {
        mConsole.line("camera: stopped by %s; the preview closes",
                      signalName(mSignals.signal()).c_str());
    }
}

bool CameraRun::loadPlugins(const std::vector<std::string>& pluginDirs) {
    for (const std::string& name : mOptions.plugins) {
        PlatformLog::markStep();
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
                std::string why;
                for (const std::string& line : PlatformLog::stepProblems()) {
                    why += "\n  log: " + line;
                }
                mConsole.error("plug-in '%s' (%s/libplugin_%s.so) did not load; the platform "
                               "log says why:%s",
                               name.c_str(), dir.c_str(), name.c_str(),
                               why.empty() ? " (nothing)" : why.c_str());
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

std::unique_ptr<PluginWatch> CameraRun::startWatch(const sp<ImageEffectService>& service,
                                                   const std::vector<std::string>& pluginDirs) {
    Console& console = mConsole;
    auto watch = std::make_unique<PluginWatch>(service, pluginDirs,
                                               [&console](const PluginReload& reload) {
        if (reload.loaded) {
            console.line("imageeffect-camera: %s", reload.describe().c_str());
        } else {
            console.error("%s", reload.describe().c_str());
        }
    });
    std::string error;
    if (!watch->start(&error)) {
        mConsole.error("%s", error.c_str());
        return nullptr;
    }
    std::string folders;
    for (const std::string& dir : pluginDirs) folders += " " + dir;
    mConsole.line("imageeffect-camera: watching the plug-in folders for new builds:%s",
                  folders.c_str());
    return watch;
}

bool CameraRun::sendFrames(CameraClient& camera) {
    const long total = mSource.total();
    long announced = total < -1 ? -1 - total : total;
    const std::string what = mSource.description();
    if (total == -1) {
        mConsole.line("camera: sending every frame of %s as %s", what.c_str(),
                      mOptions.format == IEPLUGIN_PIXEL_FORMAT_NV21 ? "NV21" : "RGBA8888");
    } else {
        mConsole.line("camera: sending %ld frame%s of %s as %s", announced,
                      announced == 1 ? "" : "s", what.c_str(),
                      mOptions.format == IEPLUGIN_PIXEL_FORMAT_NV21 ? "NV21" : "RGBA8888");
    }
    if (stopRequested()) {
        // Came while the inputs were read or the plug-ins loaded: no frame is in hand.
        tellStop(0);
        return true;
    }
    // Read and decoded ahead on one thread, encoded behind on another, while this one runs
    // the plug-ins and the preview, whose window lives on it.
    ClipPipeline pipeline(
            [this](std::unique_ptr<CameraFrame>* frame, std::string* error) {
                return mSource.next(frame, error);
            },
            [this](PipelineFrame& done) {
                if (!mVideoPath.empty()) writeVideoFrame(done);
            });
    pipeline.start();
    const int64_t startNs = monotonicNs();
    bool estimating = false;
    bool stopAsked = false;
    long n = 0;
    for (PipelineFrame* frame; (frame = pipeline.take()) != nullptr; ++n) {
        const bool stopBefore = stopAsked || stopRequested();
        const bool lastOfSource = frame->last;
        const double seconds = double(monotonicNs() - startNs) / 1e9;
        const double fps = n > 0 && seconds > 0 ? n / seconds : 0;
        const bool last = sendFrame(camera, *frame, lastOfSource || stopBefore, fps, &stopAsked);
        pipeline.put(frame);
        ++mSentFrames;
        recordStills(camera);
        if (total < -1 && !estimating && n + 1 > announced) {
            // The clip's own count was short (a clip made of parts, each timed from 0): from
            // now on the total comes from how much of the file has been read.
            estimating = true;
            mConsole.endProgress();
            if (mOptions.inputs.size() == 1) {
                mConsole.line("camera: %s holds more frames than the %ld it announced; the "
                              "total shown is now an estimate",
                              what.c_str(), announced);
            } else {
                mConsole.line("camera: %s hold more frames than the %ld they announced; the "
                              "frames are counted on without a total",
                              what.c_str(), announced);
            }
        }
        if (estimating) {
            // Without an estimate (several inputs), frames are counted without a total.
            const long estimate = mSource.estimatedTotal();
            announced = estimate < 0 ? -1 : std::max(n + 1, estimate);
        }
        mConsole.progress(n + 1, announced, fps);
        if (last) {
            if (stopBefore || !lastOfSource) tellStop(n + 1);
            break;
        }
    }
    // The frames read ahead of a stop are dropped; every frame sent is in the video.
    std::string error;
    const bool read = pipeline.finish(&error);
    mConsole.endProgress();
    if (mVideoFailed) mWriteFailed = true;
    if (!read) {
        mConsole.error("%s", error.c_str());
        return false;
    }
    return true;
}

bool CameraRun::stopRequested() {
    if (mPreview && mPreview->stopRequested()) return true;
    if (!mSignals.take()) return false;
    mStoppedBySignal = true;
    return true;
}

void CameraRun::tellStop(long framesSent) {
    mConsole.endProgress();
    if (!mStoppedBySignal) {
        mConsole.line("camera: %s after %ld frame%s", mPreview->stopReason().c_str(),
                      framesSent, framesSent == 1 ? "" : "s");
        return;
    }
    const std::string name = signalName(mSignals.signal());
    if (framesSent == 0) {
        mConsole.line("camera: stopped by %s before the first frame (a second %s ends it at "
                      "once)",
                      name.c_str(), name.c_str());
    } else {
        mConsole.line("camera: stopped by %s after %ld frame%s; the run ends with what %s made "
                      "(a second %s ends it at once)",
                      name.c_str(), framesSent, framesSent == 1 ? "" : "s",
                      framesSent == 1 ? "it" : "they", name.c_str());
    }
}

bool CameraRun::sendFrame(CameraClient& camera, const PipelineFrame& frame, bool last,
                          double framesPerSecond, bool* stopAsked) {
    const uint64_t frameNumber = frame.number;
    IEPlugInFrame header = frame.frame->header(frameNumber, monotonicNs());

    RgbaPicture before;
    if (last || mPreview) before = frameToPicture(header);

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

    // Pictures of the frame only where one is shown or saved: the video takes the frame.
    RgbaPicture after;
    if (mPreview) {
        after = frameToPicture(header);
        mPreview->show(sideBySide(before, after), framesPerSecond);
    }
    if (!last && stopRequested()) {
        if (before.pixels.empty()) {
            *stopAsked = true;
        } else {
            last = true;
        }
    }
    const bool save = last || (mOptions.saveEvery > 0 &&
                               frameNumber % uint64_t(mOptions.saveEvery) == 0);
    if (!save) return last;
    if (after.pixels.empty()) after = frameToPicture(header);
    char name[32];
    snprintf(name, sizeof(name), "frame-%04" PRIu64 ".png", frameNumber);
    if (saveFrame(name, after)) {
        ++mSavedFrames;
        mLastSaved = name;
    }
    if (last) {
        if (saveFrame("before-after.png", sideBySide(before, after))) {
            mBeforeAfter = mOutput.path() + "/before-after.png";
        }
        if (mPreview) writeSnapshot();
    }
    return last;
}

void CameraRun::writeVideoFrame(PipelineFrame& after) {
    if (mVideoFailed) return;
    const uint32_t width = after.frame->width(), height = after.frame->height();
    std::string error;
    if (!mVideo.isOpen()) {
        const int fps = mSource.frameRate() > 0 ? int(lround(mSource.frameRate())) : 30;
        const VideoChroma chroma =
                mOptions.videoFullChroma ? VideoChroma::k444 : VideoChroma::k420;
        if (!mVideo.open(mVideoPath, width, height, fps, chroma, &error)) {
            mConsole.error("--video %s: %s", mVideoPath.c_str(), error.c_str());
            mVideoFailed = true;
            return;
        }
        mVideoCodec = mVideo.codecName();
        mVideoWidth = width;
        mVideoHeight = height;
    }
    if (!mToldVideoScale && (width != mVideoWidth || height != mVideoHeight)) {
        mToldVideoScale = true;
        mConsole.line("camera: --video %s is %ux%u, its first frame's size: frame %" PRIu64
                      " is %ux%u, and frames of another size are scaled to the video's (said "
                      "once)",
                      mVideoPath.c_str(), mVideoWidth, mVideoHeight, after.number, width,
                      height);
    }
    if (!mVideo.write(after.frame->header(after.number, 0), &error)) {
        mConsole.error("--video %s: %s", mVideoPath.c_str(), error.c_str());
        mVideoFailed = true;
        mVideo.close(&error);
        return;
    }
    ++mVideoFrames;
}

void CameraRun::finishVideo() {
    if (!mVideo.isOpen()) return;
    std::string error;
    if (!mVideo.close(&error)) {
        mConsole.error("--video %s: %s", mVideoPath.c_str(), error.c_str());
        mWriteFailed = true;
    }
}

void CameraRun::writeSnapshot() {
    if (mOptions.previewSnapshot.empty()) return;
    RgbaPicture shown;
    std::string error;
    if (!mPreview->readBack(&shown, &error) ||
        !writePng(mOptions.previewSnapshot, shown, &error)) {
        mConsole.error("--preview-snapshot %s: %s", mOptions.previewSnapshot.c_str(),
                       error.c_str());
        mWriteFailed = true;
    }
}

bool CameraRun::saveFrame(const std::string& name, const RgbaPicture& picture) {
    std::string error;
    const bool large = uint64_t(picture.width) * picture.height >= kLargePicturePixels;
    const std::string size = std::to_string(picture.width) + "x" +
                             std::to_string(picture.height);
    WriteProgress progress;
    uint32_t shownTenth = 0;
    if (large) {
        mConsole.status("writing " + name + " (" + size + ")");
        progress = [&](uint32_t rowsDone, uint32_t rows) {
            const uint32_t tenth = uint32_t(uint64_t(rowsDone) * 10 / rows);
            if (tenth == shownTenth || tenth == 10) return;
            shownTenth = tenth;
            mConsole.status("writing " + name + " (" + size + "): " +
                            std::to_string(tenth * 10) + "%");
        };
    }
    const int64_t startNs = monotonicNs();
    const bool written = writePng(mOutput.path() + "/" + name, picture, &error, progress);
    if (large) {
        char done[64];
        snprintf(done, sizeof(done), " written in %.1f s", double(monotonicNs() - startNs) / 1e9);
        if (written) mConsole.status(name + done);
        mConsole.endProgress();
    }
    if (!written) {
        mConsole.error("%s/%s: %s", mOutput.path().c_str(), name.c_str(), error.c_str());
        mWriteFailed = true;
        return false;
    }
    recordOutput(name);
    return true;
}

void CameraRun::recordOutput(const std::string& name) {
    std::string error;
    if (!mOutput.record(name, &error)) {
        mConsole.error("%s", error.c_str());
        mWriteFailed = true;
    }
}

void CameraRun::recordStills(const CameraClient& camera) {
    const std::vector<std::string> stills = camera.stills();
    for (; mRecordedStills < stills.size(); ++mRecordedStills) {
        const std::string& path = stills[mRecordedStills];
        recordOutput(path.substr(path.rfind('/') + 1));
    }
}

void CameraRun::printSummary(const CameraClient& camera) {
    const std::vector<std::string> stills = camera.stills();
    const long frames = mSentFrames;
    mConsole.line("%s", "");
    mConsole.line("%ld frame%s through %zu plug-in%s; %zu event%s reached the app; %zu "
                  "still%s, %zu shutter sound%s.",
                  frames, frames == 1 ? "" : "s", mOptions.plugins.size(),
                  mOptions.plugins.size() == 1 ? "" : "s", mApp->events(),
                  mApp->events() == 1 ? "" : "s", stills.size(), stills.size() == 1 ? "" : "s",
                  camera.sounds(), camera.sounds() == 1 ? "" : "s");
    mConsole.line("Pictures are in %s:", mOutput.path().c_str());
    if (!mBeforeAfter.empty()) {
        mConsole.line("  %s  (left: the last frame as the camera made it; right: after the "
                      "plug-ins)",
                      mBeforeAfter.c_str());
    }
    if (mOptions.saveEvery == 0 && mSavedFrames == 1) {
        mConsole.line("  the last processed frame: %s/%s (--save-every K writes every Kth too)",
                      mOutput.path().c_str(), mLastSaved.c_str());
    } else {
        mConsole.line("  %zu processed frame%s: %s/frame-*.png", mSavedFrames,
                      mSavedFrames == 1 ? "" : "s", mOutput.path().c_str());
    }
    for (const std::string& still : stills) {
        mConsole.line("  still: %s", still.c_str());
    }
    if (camera.failed()) {
        mConsole.line("  a still a plug-in asked for could not be saved (the error above says "
                      "why)");
    }
    if (mVideoFrames > 0 && !mWriteFailed) {
        mConsole.line("  video: %s (%ld frame%s, %s)", mVideoPath.c_str(), mVideoFrames,
                      mVideoFrames == 1 ? "" : "s", mVideoCodec.c_str());
    }
    const size_t logLines = PlatformLog::lines();
    mConsole.line("  platform log: %s (%zu line%s%s)", PlatformLog::path().c_str(), logLines,
                  logLines == 1 ? "" : "s",
                  mOptions.verbose ? "" : "; --verbose shows them here as they come");
}

/* --stats --json: standard output holds the JSON document alone, so the run's lines (and
 * whatever a plug-in prints) go to standard error; the descriptor the document goes to. */
int setStandardOutputAsideForJson() {
    fflush(stdout);
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    return kept;
}

/* --list: the plug-ins of the folders searched, each probed in a process of its own. */
int listPluginsOf(const CameraOptions& options, const std::vector<std::string>& pluginDirs) {
    ListSettings settings;
    settings.folders = pluginDirs;
    settings.probeProgram = base::GetExecutablePath();
    settings.probeTimeoutSeconds = options.probeTimeoutSeconds;
    settings.names = options.plugins;
    const nlohmann::ordered_json list = listPlugins(settings);
    fputs(listOutput(list, options.json, !options.plugins.empty()).c_str(), stdout);
    return options.plugins.empty() ? EXIT_OK : listStatus(list);
}

}  // namespace

int main(int argc, char* argv[]) {
    // A probe of --list, started by this program: nothing of a run.
    if (isProbeInvocation(argc, argv)) return runProbe(argc, argv);
    Console console("imageeffect-camera");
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
    if (options.version) {
        printVersion("imageeffect-camera");
        return EXIT_OK;
    }
    std::vector<std::string> pluginDirs;
    if (!resolvePluginDirs(options.pluginDirs, &pluginDirs, &error)) {
        console.error("%s", error.c_str());
        return EXIT_BAD_COMMAND_LINE;
    }
    // The list's probes load modules with the run's loader search, so arranged first.
    if (!arrangeLoaderSearch(pluginDirs, argv, &error)) {
        console.error("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    if (options.list) return listPluginsOf(options, pluginDirs);
    // Before any thread starts, so that every thread inherits the blocked stop signals. The
    // first stop signal ends the run after the frame in hand, with its pictures, video and
    // summary; a plug-in call that does not return cannot keep the camera from ending, and
    // a second signal ends it at once.
    daemon::StopSignals signals;
    if (!signals.ready(&error)) {
        console.error("%s", error.c_str());
        return EXIT_RUN_FAILED;
    }
    signals.stopOrderlyUnless(
            insideAPluginCall, int64_t(kStopGraceSeconds) * 1000000000,
            "imageeffect-camera: stopped on %s while a plug-in call had not returned within " +
                    std::to_string(kStopGraceSeconds) + " s: exit status " +
                    std::to_string(EXIT_STOP_OVERDUE) + "\n",
            EXIT_STOP_OVERDUE, stuckPluginCalls);
    const int jsonFd = options.json ? setStandardOutputAsideForJson() : -1;
    PlatformLog::install(console, options.verbose);
    TraceFile trace(options.tracePath);
    // Checked here, as the run's other outputs are: the trace is written whatever ends the run.
    if ((trace.wanted() &&
         !checkOutputFile("--trace", options.tracePath, overwriteRuleOf(options), &error)) ||
        !trace.start(&error)) {
        console.error("%s", error.c_str());
        PlatformLog::uninstall();
        return EXIT_RUN_FAILED;
    }
    int status;
    {
        CameraRun run(options, console, signals);
        status = run.run(pluginDirs);
        // Nothing when the run failed before the service had figures to give.
        if (jsonFd >= 0 && !run.statistics().is_null()) {
            fflush(stdout);
            const std::string document = jsonText(run.statistics());
            if (!writeFully(jsonFd, document.data(), document.size())) status = EXIT_RUN_FAILED;
        }
        if (jsonFd >= 0) close(jsonFd);
    }
    // Whatever ended the run, what it recorded is written.
    std::string written;
    if (!trace.finish("imageeffect-camera", &written, &error)) {
        console.error("%s", error.c_str());
        if (status == EXIT_OK) status = EXIT_RUN_FAILED;
    } else if (trace.wanted()) {
        console.line("camera: %s", written.c_str());
    }
    PlatformLog::uninstall();
    return status;
}
