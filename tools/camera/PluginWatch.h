/*
 * --watch: the plug-in folders under inotify, and a new build of a loaded plug-in in place of
 * the old one (ImageEffectService::reloadPlugin) once its file is written, in the camera and in
 * imageeffectd alike.
 *
 * A file counts as written when its writer closes it (IN_CLOSE_WRITE), when it is renamed into
 * the folder (IN_MOVED_TO: a linker or install that writes a new file and renames it), or when
 * it is created and nothing writes to it (IN_CREATE without IN_MODIFY: a hard link). A file
 * still being written is left alone until it is closed; and a written file waits until its
 * folder has been quiet about it for kQuietNs, so that a build's several steps on one file
 * give one reload.
 *
 * A build must write a new file, as a linker does: a library overwritten in place while it is
 * mapped can end the process with SIGBUS before any event arrives.
 */
#ifndef IMAGEEFFECT_CAMERA_PLUGINWATCH_H
#define IMAGEEFFECT_CAMERA_PLUGINWATCH_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <android-base/unique_fd.h>
#include <utils/RefBase.h>

namespace android {

class ImageEffectService;

namespace camera {

/* One reload, as the programs print it. */
struct PluginReload {
    std::string name;
    /* The file whose change started it. */
    std::string file;
    bool loaded = false;
    /* Why the new build did not load (the loader's or the module's words). */
    std::string error;
    int64_t tookNs = 0;

    /* The line, without the program's name: "reloaded NAME in N ms (FILE)", or what failed
     * and that the run goes on without the plug-in. */
    std::string describe() const;
};

class PluginWatch {
public:
    /* How long a written file's folder must be quiet about it before the reload. */
    static constexpr int64_t kQuietNs = 150 * 1000 * 1000;

    /* Called on the watch's thread after each reload of a loaded plug-in. */
    using Report = std::function<void(const PluginReload&)>;

    PluginWatch(const sp<ImageEffectService>& service, std::vector<std::string> dirs,
                Report report);
    /* Stops the watch. */
    ~PluginWatch();
    PluginWatch(const PluginWatch&) = delete;
    PluginWatch& operator=(const PluginWatch&) = delete;

    /* Watches the folders on a thread of its own; false, with the reason, when a folder
     * cannot be watched. */
    bool start(std::string* error);
    /* Waits for a reload in progress, then ends the thread. */
    void stop();

private:
    /* What the folder said about one plug-in's file since its last reload. */
    struct Pending {
        std::string file;
        /* Written to and not closed yet. */
        bool beingWritten = false;
        int64_t lastEventNs = 0;
    };

    void run();
    /* Reads the events that are ready into mPending. */
    void readEvents();
    void noteEvent(int watch, uint32_t mask, const char* fileName);
    /* Reloads the files that are written and quiet; the ms until the next is due, -1: none. */
    int reloadDue();
    void reload(const std::string& name, const std::string& file);

    const sp<ImageEffectService> mService;
    const std::vector<std::string> mDirs;
    const Report mReport;
    base::unique_fd mInotify;
    /* Written once to end the thread. */
    base::unique_fd mStop;
    /* inotify's watch descriptor to the folder it watches. */
    std::map<int, std::string> mWatched;
    /* By plug-in name; the watch's thread alone touches it. */
    std::map<std::string, Pending> mPending;
    std::thread mThread;
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PLUGINWATCH_H
