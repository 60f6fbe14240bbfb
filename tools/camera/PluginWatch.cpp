/*
 * Watches folders with inotify and asks the service to reload a plug-in once its new file has been
 * written and left quiet. start() sets up the descriptors and the folder map, then starts one
 * thread, whose loop sleeps in poll() on inotify and on an eventfd that stop() writes. Events
 * become entries in mPending, keyed by plug-in name, and each round of the loop first reloads the
 * entries that are due, then sleeps until the next one is. Reloads and their reports run on that
 * same thread, so events arriving meanwhile wait in inotify's queue.
 */
#include "PluginWatch.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utils/String8.h>

#include "ImageEffectService.h"
#include "PluginStatistics.h"

namespace android {
namespace camera {

namespace {

constexpr char kPrefix[] = "libplugin_";
constexpr char kSuffix[] = ".so";

/* The plug-in a file in a plug-in folder is, or empty for any other file (a linker's
 * temporary file among them). */
std::string pluginNameOf(const std::string& fileName) {
    const size_t prefix = sizeof(kPrefix) - 1;
    const size_t suffix = sizeof(kSuffix) - 1;
    // The <= also refuses a bare "libplugin_.so", whose name would be empty. "libplugin_blur.so"
    // has 17 characters, so the name is the 17 - 10 - 3 = 4 after the prefix: "blur".
    if (fileName.size() <= prefix + suffix || fileName.compare(0, prefix, kPrefix) != 0 ||
        fileName.compare(fileName.size() - suffix, suffix, kSuffix) != 0) {
        return std::string();
    }
    return fileName.substr(prefix, fileName.size() - prefix - suffix);
}

// A file that cannot be examined, such as one already gone, counts as not empty.
bool isEmptyFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

}  // namespace

std::string PluginReload::describe() const {
    if (loaded) {
        return String8::format("reloaded %s in %.1f ms (%s)", name.c_str(), tookNs / 1e6,
                               file.c_str())
                .c_str();
    }
    return String8::format("the new build of %s did not load (%s): %s; running without %s "
                           "until its next build",
                           name.c_str(), file.c_str(), error.c_str(), name.c_str())
            .c_str();
}

PluginWatch::PluginWatch(const sp<ImageEffectService>& service, std::vector<std::string> dirs,
                         Report report)
    : mService(service), mDirs(std::move(dirs)), mReport(std::move(report)) {}

PluginWatch::~PluginWatch() { stop(); }

bool PluginWatch::start(std::string* error) {
    // Non-blocking, because readEvents() reads until nothing is left and would otherwise hang
    // there, deaf to stop().
    mInotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    mStop.reset(eventfd(0, EFD_CLOEXEC));
    if (mInotify < 0 || mStop < 0) {
        *error = std::string("--watch: cannot watch the plug-in folders: ") + strerror(errno);
        return false;
    }
    for (const std::string& dir : mDirs) {
        const int watch = inotify_add_watch(
                mInotify.get(), dir.c_str(),
                IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ONLYDIR);
        if (watch < 0) {
            *error = "--watch: cannot watch " + dir + ": " + strerror(errno);
            return false;
        }
        // inotify gives the same descriptor for a folder listed twice, so it still has one entry
        // here.
        mWatched[watch] = dir;
    }
    // Started last: the thread reads mWatched without a lock, so the map must be complete by now.
    mThread = std::thread([this] { run(); });
    pthread_setname_np(mThread.native_handle(), "ie-pluginwatch");
    return true;
}

void PluginWatch::stop() {
    // Not joinable means never started or already stopped, so the destructor can follow an
    // explicit stop().
    if (!mThread.joinable()) return;
    const uint64_t one = 1;
    if (write(mStop.get(), &one, sizeof(one)) != sizeof(one)) {
        // An eventfd's write of 1 fails only at its counter's limit, which nothing reaches.
    }
    mThread.join();
}

void PluginWatch::run() {
    for (;;) {
        struct pollfd fds[2] = {{mInotify.get(), POLLIN, 0}, {mStop.get(), POLLIN, 0}};
        // reloadDue() runs before the sleep and may itself reload; its -1 lets poll() wait without
        // limit.
        const int ready = poll(fds, 2, reloadDue());
        if (ready < 0 && errno != EINTR) return;
        // Nothing reads the eventfd, so it stays ready; pending builds are dropped on the way out.
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) readEvents();
    }
}

void PluginWatch::readEvents() {
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t got = read(mInotify.get(), buffer, sizeof(buffer));
        if (got <= 0) return;  // EAGAIN: all read
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->len > 0) noteEvent(event->wd, event->mask, event->name);
            // len counts the name's padding too, so the step uses it rather than the string's
            // length.
            at += sizeof(struct inotify_event) + event->len;
        }
    }
}

void PluginWatch::noteEvent(int watch, uint32_t mask, const char* fileName) {
    const std::string name = pluginNameOf(fileName);
    const auto dir = mWatched.find(watch);
    if (name.empty() || dir == mWatched.end()) return;
    // Files of the same name in two folders share one entry, and the latest event decides which
    // path is kept.
    Pending& pending = mPending[name];
    pending.file = dir->second + "/" + fileName;
    pending.lastEventNs = monotonicNowNs();
    if (mask & IN_MODIFY) pending.beingWritten = true;
    // A new file is written from empty, and its writer's close says when it is done; one
    // that comes with its bytes (a hard link) is done already.
    if (mask & IN_CREATE) pending.beingWritten = isEmptyFile(pending.file);
    if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) pending.beingWritten = false;
}

int PluginWatch::reloadDue() {
    int64_t nextDueNs = -1;
    for (auto it = mPending.begin(); it != mPending.end();) {
        const Pending& pending = it->second;
        // No timeout is set for such a file: its next event wakes the loop.
        if (pending.beingWritten) {
            ++it;
            continue;
        }
        // Every event restarts the wait: with the last at 1000 ms and the time now 1040 ms, 110 ms
        // are left.
        const int64_t left = pending.lastEventNs + kQuietNs - monotonicNowNs();
        if (left > 0) {
            if (nextDueNs < 0 || left < nextDueNs) nextDueNs = left;
            ++it;
            continue;
        }
        // Copied because the erase destroys the entry that pending refers to.
        const std::string name = it->first;
        const std::string file = pending.file;
        it = mPending.erase(it);
        reload(name, file);
    }
    // Rounded up, so that a wake-up never comes before the file is due.
    return nextDueNs < 0 ? -1 : static_cast<int>((nextDueNs + 999999) / 1000000);
}

void PluginWatch::reload(const std::string& name, const std::string& file) {
    PluginReload done;
    done.name = name;
    done.file = file;
    String8 error;
    const int64_t startNs = monotonicNowNs();
    const status_t status = mService->reloadPlugin(String8(name.c_str()), &error);
    done.tookNs = monotonicNowNs() - startNs;
    if (status == NAME_NOT_FOUND) return;  // not a plug-in this run has loaded
    done.loaded = status == NO_ERROR;
    done.error = error.c_str();
    // Failed loads are reported too. The callback must not call stop(), which would make this
    // thread join itself.
    mReport(done);
}

}  // namespace camera
}  // namespace android
