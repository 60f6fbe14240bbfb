/*
 * The command-line app's side of binder: its connection to the daemon, the plug-ins this
 * process loaded and the commands that act on them.
 *
 * A plug-in object (IImageEffect) reaches only the process that loaded it, so set, get,
 * type and post work on plug-ins loaded by this process; unload and mode go to the service
 * by name and work on any plug-in. Events of the plug-ins arrive on binder threads and are
 * printed at once, one line each.
 */
#ifndef IMAGEEFFECT_CLI_EFFECTSESSION_H
#define IMAGEEFFECT_CLI_EFFECTSESSION_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <utils/RefBase.h>

#include "Console.h"
#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "IImageEffectService.h"
#include "SessionControl.h"

namespace android {
namespace cli {

/* Exit statuses, as --help lists them. */
enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_BAD_COMMAND_LINE = 2,
    EXIT_NO_DAEMON = 3,
    EXIT_PERMISSION_DENIED = 4,
    EXIT_LOAD_FAILED = 5,
    /* A load session's plug-in was unloaded, replaced or lost under it. */
    EXIT_PLUGIN_GONE = 6,
};

/* Non-printable bytes as \xNN, so text that a plug-in chose stays on its line and cannot
 * drive the terminal. */
std::string printable(const std::string& text);

class EffectSession {
public:
    explicit EffectSession(camera::Console& console);
    ~EffectSession();
    EffectSession(const EffectSession&) = delete;
    EffectSession& operator=(const EffectSession&) = delete;

    /* Connects to the service manager at the socket and finds the service; starts this
     * process's binder threads for the plug-ins' events. An exit status on failure. */
    int connect(const std::string& socketPath);
    /* Closes the connection: the daemon sees this process go. */
    void leave();

    // Each prints its outcome and returns an exit status; a failure is also told on stderr.
    int load(const std::string& name);
    int setParameters(const std::string& name, const std::vector<std::string>& keyValues);
    int getParameters(const std::string& name);
    int getType(const std::string& name);
    int unload(const std::string& name);
    int mode(const std::string& name);
    int post(const std::string& name, int32_t what, const std::string& file, int32_t arg1,
             int32_t arg2);
    int dump(const std::vector<std::string>& args);

    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* Readable once the daemon went away (its binder died), for a session to poll. */
    int daemonGoneFd() const;
    /* Tells that the daemon went away; the exit status for it. */
    int daemonGone();
    /* Readable once a plug-in this process loaded was unloaded, replaced or lost by anything
     * but this process's own calls. */
    int pluginGoneFd() const;
    /* Tells which plug-ins went and why, and whether the session leaves for it or stays;
     * true when there was any. */
    bool pluginsGone(bool stay);

    /* Whether this process holds a plug-in it loaded under name, and the service still has
     * it. */
    bool holds(const std::string& name) const {
        auto found = mLoaded.find(name);
        return found != mLoaded.end() && !found->second.gone;
    }
    /* From here the commands' output and error lines go into *reply instead of the
     * terminal, until it is called with null (events are printed as ever). */
    void captureInto(SessionReply* reply) { mCapture = reply; }

private:
    class EventPrinter;
    class DaemonWatch;
    class PluginWatch;
    struct Loaded {
        sp<EventPrinter> client;
        sp<IImageEffect> effect;
        /* Unloaded, replaced or lost under this process. */
        bool gone;
    };
    /* The plug-in object this process loaded under name, or null with an error told. */
    sp<IImageEffect> loaded(const std::string& name);
    int callLoad(const std::string& name, const sp<IImageEffectClient>& client,
                 sp<IImageEffect>* effect);
    /* A service call that carries only a name; an exit status for its outcome, and in
     * *answer the status the service put in the reply (NO_ERROR when it put none). */
    int callByName(uint32_t code, const std::string& name, const char* what,
                   int32_t* answer = nullptr);
    /* A line of a command's output. */
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* Tells that this uid lacks the camera permission that `what` needs. */
    int permissionDenied(const char* what);

    camera::Console& mConsole;
    std::string mSocketPath;
    sp<IImageEffectService> mService;
    std::map<std::string, Loaded> mLoaded;
    /* Linked to the service binder's death; its eventfd is what daemonGoneFd() gives. */
    const sp<DaemonWatch> mWatch;
    /* Told by the event printers when a plug-in goes under this process. */
    const sp<PluginWatch> mPluginWatch;
    SessionReply* mCapture;
    bool mConnected;
};

}  // namespace cli
}  // namespace android

#endif  // IMAGEEFFECT_CLI_EFFECTSESSION_H
