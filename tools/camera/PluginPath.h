/*
 * Where imageeffect-camera's plug-ins are found. The service opens "libplugin_<name>.so" by
 * its bare name, so the dynamic loader's search decides, as on a device. The loader reads
 * LD_LIBRARY_PATH once, when the process starts: to put the program's own plug-in folder and
 * the --plugin-dir folders on that search, the program sets it and runs itself again, once.
 */
#ifndef IMAGEEFFECT_CAMERA_PLUGINPATH_H
#define IMAGEEFFECT_CAMERA_PLUGINPATH_H

#include <string>
#include <vector>

namespace android {
namespace camera {

/* The folder of the plug-ins that come with the program (next to it in the build, under the
 * install prefix when installed), or empty when there is none. */
std::string builtinPluginDir();

/* The --plugin-dir folders made absolute, then the built-in one. False when a given folder is
 * not a readable folder. */
bool resolvePluginDirs(const std::vector<std::string>& given, std::vector<std::string>* dirs,
                       std::string* error);

/* Makes the folders part of the loader's search. Returns true when they already are (this is
 * the program run again); otherwise runs the program again with them on LD_LIBRARY_PATH,
 * before the absolute folders it held (its empty and relative entries, which the loader would
 * read against the current folder, are dropped), and returns false only if that fails. */
bool arrangeLoaderSearch(const std::vector<std::string>& dirs, char* const argv[],
                         std::string* error);

/* The folder among dirs that holds libplugin_<name>.so, or empty. */
std::string findPlugin(const std::vector<std::string>& dirs, const std::string& name);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PLUGINPATH_H
