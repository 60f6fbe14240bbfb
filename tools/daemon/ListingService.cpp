/*
 * Answers a dump whose first argument is --list with the plug-in list, and hands every other dump
 * to the base service. dump chooses between the two; dumpList builds the settings from the values
 * fixed at construction and the caller's remaining arguments, then writes the finished text to the
 * caller's descriptor.
 */
#include "ListingService.h"

#include <binder/IServiceManager.h>
#include <utils/String8.h>

#include "PluginList.h"
#include "WriteFully.h"

namespace android {
namespace daemon {

namespace {

const char kListArgument[] = "--list";
const char kJsonArgument[] = "--json";

}  // namespace

ListingService::ListingService(std::vector<std::string> folders, std::string probeProgram,
                               double probeTimeoutSeconds)
    : mFolders(std::move(folders)),
      mProbeProgram(std::move(probeProgram)),
      mProbeTimeoutSeconds(probeTimeoutSeconds) {}

status_t ListingService::dump(int fd, const Vector<String16>& args) {
    // Without the permission the service's own dump answers, with its refusal.
    if (args.isEmpty() || args[0] != String16(kListArgument) ||
        !checkCallingPermission(String16("android.permission.DUMP"))) {
        return ImageEffectService::dump(fd, args);
    }
    dumpList(fd, args);
    return NO_ERROR;
}

void ListingService::dumpList(int fd, const Vector<String16>& args) {
    camera::ListSettings settings;
    settings.folders = mFolders;
    settings.probeProgram = mProbeProgram;
    settings.probeTimeoutSeconds = mProbeTimeoutSeconds;
    bool asJson = false;
    // Starts at 1 because dump has already matched args[0]. "--list a --json b" asks for a and b
    // as JSON: the flag may stand anywhere, and any other word is taken as a name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string arg = String8(args[i]).c_str();
        if (arg == kJsonArgument) {
            asJson = true;
        } else {
            settings.names.push_back(arg);
        }
    }
    const std::string text = camera::listOutput(camera::listPlugins(settings), asJson,
                                                !settings.names.empty());
    DumpOutput output(fd);
    output.write(text.data(), text.size());
}

}  // namespace daemon
}  // namespace android
