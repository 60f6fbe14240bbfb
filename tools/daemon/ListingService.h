/*
 * The daemon's service: the library's, with one more dump argument, "--list [NAME]...
 * [--json]", which lists the plug-ins in the daemon's own folders as imageeffect-camera
 * --list does (PluginList.h) and is what `imageeffect list` asks for.
 *
 * A dump, because it is the service's report channel already: the caller passes a descriptor
 * to write text to, the DUMP permission gates it (the list tells which modules a device
 * holds, no less than a dump does), and dumpsys-like readers copy it as it comes. Every probe
 * runs in a process of its own (the daemon's program started in its probe mode): a module
 * that crashes or hangs in its probe costs the daemon nothing, and the binder thread that
 * asks waits at most the probe timeout per round of probes.
 */
#ifndef IMAGEEFFECT_DAEMON_LISTINGSERVICE_H
#define IMAGEEFFECT_DAEMON_LISTINGSERVICE_H

#include <string>
#include <vector>

#include "ImageEffectService.h"

namespace android {
namespace daemon {

class ListingService : public ImageEffectService {
public:
    /* folders: the daemon's plug-in folders in the loader's order; probeProgram: the daemon's
     * own program; probeTimeoutSeconds: how long one probe may take (`imageeffect list`
     * allows a few rounds of the default, tools/cli). */
    ListingService(std::vector<std::string> folders, std::string probeProgram,
                   double probeTimeoutSeconds);

    status_t dump(int fd, const Vector<String16>& args) override;

private:
    void dumpList(int fd, const Vector<String16>& args);

    const std::vector<std::string> mFolders;
    const std::string mProbeProgram;
    const double mProbeTimeoutSeconds;
};

}  // namespace daemon
}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_LISTINGSERVICE_H
