/*
 * The app: a client of the service in a process of its own (modelled, with its own pid and
 * uid) that holds the camera permission. It finds the service through the service manager,
 * loads plug-ins through IImageEffectService, sets their parameters through IImageEffect,
 * and prints the events that its IImageEffectClient objects receive.
 */
#ifndef IMAGEEFFECT_CAMERA_EFFECTAPP_H
#define IMAGEEFFECT_CAMERA_EFFECTAPP_H

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <binder/HostProcess.h>

#include "Console.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "IImageEffectService.h"

namespace android {
namespace camera {

/* The name the hosting process publishes the service under. */
extern const char kServiceName[];

class EffectApp {
public:
    explicit EffectApp(Console& console);
    ~EffectApp();
    EffectApp(const EffectApp&) = delete;
    EffectApp& operator=(const EffectApp&) = delete;

    /* Starts the app process and looks the service up as that process sees it. */
    bool start(std::string* error);

    pid_t pid() const;
    uid_t uid() const;

    /* Loads the plug-in; false when the service answers no plug-in. */
    bool load(const std::string& name);
    /* Sends the parameters, flattened, to a loaded plug-in. */
    void setParameters(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& parameters);
    /* The plug-in's own flattened parameters. */
    std::string parameters(const std::string& name);

    /* Waits until every event sent to the app so far has been printed. */
    void flushEvents();
    size_t events() const;

    /* Unloads every plug-in this app loaded, by name. */
    void unloadAll();

private:
    class EventPrinter;
    struct Loaded {
        std::string name;
        sp<EventPrinter> client;
        sp<IImageEffect> effect;
    };
    Loaded* find(const std::string& name);

    Console& mConsole;
    const std::shared_ptr<std::atomic<size_t>> mEvents;
    sp<HostProcess> mProcess;
    sp<IImageEffectService> mService;
    std::vector<Loaded> mLoaded;
};

/* Prints the service's dump the way dumpsys asks for it: from a shell process that holds
 * the dump permission, through the binder dump request, onto standard output. */
bool printServiceDump(Console& console, const std::vector<std::string>& args,
                      std::string* error);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_EFFECTAPP_H
