#include "PluginPath.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string joined(const std::vector<std::string>& dirs) {
    std::string out;
    for (const std::string& dir : dirs) {
        if (!out.empty()) out += ':';
        out += dir;
    }
    return out;
}

/* The absolute entries of a search path. An empty or relative one would be read against the
 * folder the program was started in, and a plug-in is found only in the folders named. */
std::string absoluteEntries(const char* path) {
    std::string kept;
    const std::string all = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        if (end > start && all[start] == '/') {
            if (!kept.empty()) kept += ':';
            kept.append(all, start, end - start);
        }
        start = end + 1;
    }
    return kept;
}

}  // namespace

std::string ownExecutable() {
    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) return std::string();
    exe[length] = '\0';
    return exe;
}

std::string builtinPluginDir() {
    std::string dir = ownExecutable();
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
    const std::string wanted = joined(dirs);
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
    const std::string self = ownExecutable();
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
