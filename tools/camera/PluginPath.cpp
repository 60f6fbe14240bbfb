#include "PluginPath.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/file.h>
#include <android-base/strings.h>

namespace android {
namespace camera {

namespace {

/* Set to the folders it was given on the run that set LD_LIBRARY_PATH, so the second run
 * knows the search is in place and never runs itself a third time. */
const char kArrangedVariable[] = "IMAGEEFFECT_CAMERA_PLUGIN_PATH";

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The absolute entries of a search path. An empty or relative one would be read against the
 * folder the program was started in, and a plug-in is found only in the folders named. */
std::string absoluteEntries(const char* path) {
    std::vector<std::string> kept;
    for (const std::string& entry : base::Split(path != nullptr ? path : "", ":")) {
        if (!entry.empty() && entry[0] == '/') kept.push_back(entry);
    }
    return base::Join(kept, ':');
}

}  // namespace

std::string builtinPluginDir() {
    std::string dir = base::GetExecutablePath();
    if (dir.empty()) return std::string();
    dir.erase(dir.rfind('/'));
    char resolved[PATH_MAX];
    std::string candidate = dir + "/" + IMAGEEFFECT_CAMERA_PLUGIN_RELDIR;
    if (realpath(candidate.c_str(), resolved) == nullptr || !isDirectory(resolved)) {
        return std::string();
    }
    return resolved;
}

bool resolvePluginDirs(const std::vector<std::string>& given, std::vector<std::string>* dirs,
                       std::string* error) {
    dirs->clear();
    for (const std::string& dir : given) {
        char resolved[PATH_MAX];
        if (realpath(dir.c_str(), resolved) == nullptr) {
            *error = "--plugin-dir " + dir + ": " + strerror(errno);
            return false;
        }
        if (!isDirectory(resolved)) {
            *error = "--plugin-dir " + dir + ": not a folder";
            return false;
        }
        if (strchr(resolved, ':') != nullptr) {
            *error = "--plugin-dir " + dir + ": " + resolved +
                     " cannot be on the loader's search path: it holds a ':'";
            return false;
        }
        dirs->push_back(resolved);
    }
    std::string builtin = builtinPluginDir();
    if (!builtin.empty() && builtin.find(':') == std::string::npos) {
        dirs->push_back(builtin);
    }
    return true;
}

bool arrangeLoaderSearch(const std::vector<std::string>& dirs, char* const argv[],
                         std::string* error) {
    const std::string wanted = base::Join(dirs, ':');
    const char* arranged = getenv(kArrangedVariable);
    if (arranged != nullptr && wanted == arranged) {
        return true;  // the second run: the loader has the folders
    }
    if (dirs.empty() && arranged == nullptr) {
        return true;
    }
    const std::string inherited = absoluteEntries(getenv("LD_LIBRARY_PATH"));
    std::string path = wanted;
    if (!inherited.empty()) {
        if (!path.empty()) path += ':';
        path += inherited;
    }
    if (setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0 ||
        setenv(kArrangedVariable, wanted.c_str(), 1) != 0) {
        *error = std::string("cannot set LD_LIBRARY_PATH: ") + strerror(errno);
        return false;
    }
    // By its own path rather than /proc/self/exe, so that the process keeps its name for ps,
    // pkill and the log (the kernel names a process after the file it was started from).
    const std::string self = base::GetExecutablePath();
    execv(self.empty() ? "/proc/self/exe" : self.c_str(), argv);
    *error = std::string("cannot run itself again with the plug-in folders on the loader's "
                         "search path: ") +
             strerror(errno);
    return false;
}

std::string findPlugin(const std::vector<std::string>& dirs, const std::string& name) {
    const std::string file = "libplugin_" + name + ".so";
    for (const std::string& dir : dirs) {
        if (access((dir + "/" + file).c_str(), F_OK) == 0) return dir;
    }
    return std::string();
}

}  // namespace camera
}  // namespace android
