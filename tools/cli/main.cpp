/*
 * imageeffect: the command-line app of imageeffectd. A process of its own with the user's
 * real uid, it loads plug-ins through the service, tunes them, prints their events as they
 * arrive and asks for the service's dump, as an app and dumpsys do on a device.
 */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <android-base/parsedouble.h>
#include <android-base/parseint.h>
#include <binder/HostSocketTransport.h>

#include "Console.h"
#include "EffectSession.h"
#include "ImageEffectVersion.h"
#include "Options.h"
#include "SessionControl.h"
#include "StopSignals.h"

using namespace android;
using namespace android::cli;

namespace {

const char kUsage[] =
        "Usage: imageeffect [OPTION]... COMMAND [ARG]...\n"
        "The app of imageeffectd: talks to the image-effect service over binder, from a\n"
        "process of its own with your uid.\n"
        "\n"
        "  load NAME... [--set NAME:KEY=VALUE]... [--stay]\n"
        "        load the plug-ins, set what --set gives, then stay: every event of the\n"
        "        plug-ins is printed as it arrives, one line each, and commands are read from\n"
        "        standard input, one per line (see below). Ctrl-C, SIGTERM or 'quit' ends the\n"
        "        session; the daemon's death watch then unloads its plug-ins (under\n"
        "        'imageeffectd --death-scope all', every plug-in, whoever loaded it). At the\n"
        "        end of standard input the session stays until a signal; when the daemon\n"
        "        stops, it ends with status 3; when one of its plug-ins is unloaded, replaced\n"
        "        or lost under it (another app's unload or load of the name, the death of an\n"
        "        app under --death-scope all, a crash of its worker), it says so and ends\n"
        "        with status 6; with --stay it says so and goes on with the others.\n"
        "  set NAME KEY=VALUE...   set NAME's parameters and print them\n"
        "  get NAME                print NAME's parameters\n"
        "  type NAME               print NAME's type\n"
        "        A plug-in object reaches only the process that loaded it: when a load\n"
        "        session of yours on this daemon holds NAME, these three run in that session,\n"
        "        on its instance, and print what it answers with its exit status. Otherwise\n"
        "        they load their own instance for the command and unload it as they leave,\n"
        "        and say so on standard error.\n"
        "  unload NAME             ask the service to unload NAME, whoever loaded it\n"
        "                          (status 1 when no plug-in is loaded under NAME)\n"
        "  mode NAME               set the service's mode to NAME\n"
        "  dump [ARG]...           print the service's dump, as dumpsys does: e.g.\n"
        "                          'dump --stats', 'dump -v 1', 'dump --unreachable'\n"
        "  list [NAME]... [--json] the plug-ins in the daemon's folders, as\n"
        "                          imageeffect-camera --list gives them (each probed in a\n"
        "                          process of the daemon's own); needs the dump permission\n"
        "\n"
        "Commands of a load session: load NAME, set NAME KEY=VALUE..., get NAME, type NAME,\n"
        "unload NAME, mode NAME, post NAME WHAT FILE [ARG1 [ARG2]] (hands the file's bytes\n"
        "to the plug-in as shared memory), dump [ARG]..., help, quit.\n"
        "\n"
        "  --socket PATH   the daemon's socket (default: $IMAGEEFFECT_SERVICE_SOCKET, else\n"
        "                  $XDG_RUNTIME_DIR/imageeffect/servicemanager, else\n"
        "                  /tmp/imageeffect-$USER/servicemanager)\n"
        "                  The folder must be yours or root's and writable by no one else,\n"
        "                  and the daemon must run as you or root (or a --trust-uid).\n"
        "  --timeout SECONDS  how long a command other than load waits for the daemon, all\n"
        "                  its calls together, and how long a load session may take to\n"
        "                  start or to end after a signal (default 5)\n"
        "  --trust-uid UID also trust a daemon that runs as this uid (repeatable)\n"
        "  -h, --help      this text\n"
        "  --version       the program's version\n"
        "\n"
        "Ctrl-C or SIGTERM ends any command at once (a load session: as 'quit').\n"
        "A load session takes one-shot commands at a socket in SOCKET.sessions-UID (a\n"
        "folder of yours, 0700), from your uid and root only.\n"
        "Exit status: 0 done; 1 a command failed; 2 a bad command line; 3 no daemon at the\n"
        "socket, one that cannot be trusted, one that did not answer within the timeout, or\n"
        "one that went away; 4 permission denied (loading needs android.permission.CAMERA,\n"
        "unload and mode too, the dump android.permission.DUMP); 5 a plug-in did not load;\n"
        "6 a load session's plug-in was unloaded, replaced or lost under it.\n";

/* A few seconds: a daemon that answers at all answers any of these calls in milliseconds. */
constexpr double kDefaultTimeoutSeconds = 5;
/* What a list may take beyond that: a few rounds of probes that hang until they are killed. */
constexpr double kListAllowanceSeconds = 15;

const char kSessionHelp[] =
        "commands: load NAME | set NAME KEY=VALUE... | get NAME | type NAME | unload NAME |\n"
        "          mode NAME | post NAME WHAT FILE [ARG1 [ARG2]] | dump [ARG]... | quit\n";

using Words = std::vector<std::string>;

void usageError(const std::string& text) {
    fprintf(stderr, "imageeffect: %s\nTry 'imageeffect --help'.\n", text.c_str());
}

/* One command on a plug-in or the service, as words after the command's name. */
struct Command {
    const char* name;
    size_t minWords;
    size_t maxWords;
    const char* synopsis;
    int (*run)(EffectSession& session, const Words& words);
};

int runLoad(EffectSession& s, const Words& w) { return s.load(w[0]); }
int runSet(EffectSession& s, const Words& w) {
    return s.setParameters(w[0], Words(w.begin() + 1, w.end()));
}
int runGet(EffectSession& s, const Words& w) { return s.getParameters(w[0]); }
int runType(EffectSession& s, const Words& w) { return s.getType(w[0]); }
int runUnload(EffectSession& s, const Words& w) { return s.unload(w[0]); }
int runMode(EffectSession& s, const Words& w) { return s.mode(w[0]); }
int runDump(EffectSession& s, const Words& w) { return s.dump(w); }
/* The daemon's own folders, listed by the daemon (its dump's --list, tools/daemon). */
int runList(EffectSession& s, const Words& w) {
    Words args{"--list"};
    args.insert(args.end(), w.begin(), w.end());
    return s.dump(args);
}
int runPost(EffectSession& s, const Words& w) {
    int32_t what = 0, arg1 = 0, arg2 = 0;
    if (!base::ParseInt(w[1], &what) || (w.size() > 3 && !base::ParseInt(w[3], &arg1)) ||
        (w.size() > 4 && !base::ParseInt(w[4], &arg2))) {
        s.error("post: WHAT, ARG1 and ARG2 are 32-bit integers");
        return EXIT_BAD_COMMAND_LINE;
    }
    return s.post(w[0], what, w[2], arg1, arg2);
}

const size_t kAny = SIZE_MAX;
const Command kSessionCommands[] = {
        {"load", 1, 1, "load NAME", runLoad},
        {"set", 2, kAny, "set NAME KEY=VALUE...", runSet},
        {"get", 1, 1, "get NAME", runGet},
        {"type", 1, 1, "type NAME", runType},
        {"unload", 1, 1, "unload NAME", runUnload},
        {"mode", 1, 1, "mode NAME", runMode},
        {"post", 3, 5, "post NAME WHAT FILE [ARG1 [ARG2]]", runPost},
        {"dump", 0, kAny, "dump [ARG]...", runDump},
        {"list", 0, kAny, "list [NAME]... [--json]", runList},
};

const Command* findCommand(const std::string& name) {
    for (const Command& command : kSessionCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

bool countFits(const Command& command, const Words& words) {
    return words.size() >= command.minWords && words.size() <= command.maxWords;
}

/* Checks the word count; false with the synopsis told. */
bool fits(const Command& command, const Words& words) {
    if (countFits(command, words)) return true;
    usageError(std::string("usage: ") + command.synopsis);
    return false;
}

/* The commands that act on a plug-in object, which only the process that loaded it holds:
 * a one-shot sends them to the session that holds the plug-in. */
bool actsOnPluginObject(const std::string& command) {
    return command == "set" || command == "get" || command == "type";
}

/* A load session's standard input, read a line at a time as it comes. */
class CommandReader {
public:
    /* Appends what is there to read; false at the end of input or on an error. */
    bool fill() {
        char buffer[4096];
        ssize_t got;
        do {
            got = read(STDIN_FILENO, buffer, sizeof(buffer));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        mPending.append(buffer, size_t(got));
        // A line longer than any command: drop it instead of growing without end.
        if (mPending.size() > kMaxLine && mPending.find('\n') == std::string::npos) {
            mPending.clear();
            mOverlong = true;
        }
        return true;
    }

    bool nextLine(std::string* line) {
        const size_t end = mPending.find('\n');
        if (end == std::string::npos) return false;
        *line = mPending.substr(0, end);
        mPending.erase(0, end + 1);
        if (mOverlong) {
            mOverlong = false;
            line->clear();
            usageError("a command line longer than " + std::to_string(kMaxLine) +
                       " bytes was dropped");
        }
        return true;
    }

private:
    static constexpr size_t kMaxLine = 64 * 1024;
    std::string mPending;
    bool mOverlong = false;
};

/* Runs one line of a load session. False for quit. */
bool runSessionLine(EffectSession& session, camera::Console& console, const std::string& line) {
    Words words = camera::splitWords(line);
    if (words.empty()) return true;
    const std::string name = words.front();
    words.erase(words.begin());
    if (name == "quit" || name == "exit") return false;
    if (name == "help") {
        console.line("%s", kSessionHelp);
        return true;
    }
    const Command* command = findCommand(name);
    if (command == nullptr) {
        session.error("unknown command '%s'; 'help' lists them", printable(name).c_str());
        return true;
    }
    if (fits(*command, words)) command->run(session, words);
    return true;
}

/* The answer to a one-shot's request: the command run on this session's plug-in object, or
 * why not. */
SessionReply answerOneShot(EffectSession& session, camera::Console& console,
                           const SessionRequest& request) {
    SessionReply reply;
    const Words& words = request.words;
    const Command* command = words.empty() ? nullptr : findCommand(words[0]);
    const Words args(words.begin() + (words.empty() ? 0 : 1), words.end());
    if (!request.permitted) {
        console.error("refused a command from pid %d: uid %d may not drive this session",
                      int(request.pid), int(request.uid));
        reply.status = EXIT_PERMISSION_DENIED;
        reply.err = "imageeffect: the session of pid " + std::to_string(getpid()) +
                    " takes commands only from uid " + std::to_string(geteuid()) +
                    " and root, not from uid " + std::to_string(request.uid) + "\n";
    } else if (command == nullptr || !actsOnPluginObject(command->name) ||
               !countFits(*command, args)) {
        reply.status = EXIT_BAD_COMMAND_LINE;
        reply.err = "imageeffect: a session takes only set, get and type from a one-shot\n";
    } else if (session.holds(args[0])) {
        session.captureInto(&reply);
        reply.status = command->run(session, args);
        session.captureInto(nullptr);
        console.line("%s: %s for pid %d, status %d", printable(args[0]).c_str(), command->name,
                     int(request.pid), reply.status);
    }
    return reply;
}

/* Stays until a stop signal, quit, the daemon's end or the loss of a plug-in, running
 * commands from standard input and from one-shots (through control, when it listens).
 * Returns the exit status. */
int runSession(EffectSession& session, camera::Console& console, daemon::StopSignals& signals,
               ControlSocket& control, bool stay) {
    CommandReader reader;
    bool reading = true;
    for (;;) {
        // Standard input last: it is left out once it has ended.
        struct pollfd watch[5] = {{signals.fd(), POLLIN, 0},
                                  {session.daemonGoneFd(), POLLIN, 0},
                                  {session.pluginGoneFd(), POLLIN, 0},
                                  {control.fd(), POLLIN, 0},
                                  {STDIN_FILENO, POLLIN, 0}};
        if (poll(watch, reading ? 5 : 4, -1) < 0 && errno != EINTR) return EXIT_FAILED;
        if (signals.take()) {
            console.line("leaving on %s; the daemon's death watch unloads the plug-ins",
                         strsignal(signals.signal()));
            return EXIT_OK;
        }
        if (watch[1].revents & POLLIN) return session.daemonGone();
        if ((watch[2].revents & POLLIN) && session.pluginsGone(stay) && !stay) {
            return EXIT_PLUGIN_GONE;
        }
        SessionRequest request;
        if ((watch[3].revents & POLLIN) && control.take(&request)) {
            ControlSocket::answer(request, answerOneShot(session, console, request));
        }
        if (!reading || (watch[4].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        reading = reader.fill();
        for (std::string line; reader.nextLine(&line);) {
            if (!runSessionLine(session, console, line)) {
                console.line("leaving; the daemon's death watch unloads the plug-ins");
                return EXIT_OK;
            }
        }
    }
}

/* load NAME... [--set NAME:KEY=VALUE]... [--stay]: the names and, per name, its KEY=VALUE
 * words. */
bool parseLoad(int argc, char* argv[], Words* names,
               std::vector<std::pair<std::string, std::string>>* sets, bool* stay) {
    static const struct option kLoadOptions[] = {
            {"set", required_argument, nullptr, 's'},
            {"stay", no_argument, nullptr, 'k'},
            {nullptr, 0, nullptr, 0},
    };
    optind = 0;  // GNU getopt starts afresh on this new argument list
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":s:", kLoadOptions, nullptr)) != -1;) {
        if (option == 'k') {
            *stay = true;
            continue;
        }
        if (option != 's') {
            usageError(option == ':' ? "--set needs NAME:KEY=VALUE" : "unknown load option");
            return false;
        }
        const std::string value = optarg;
        const size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0) {
            usageError("--set wants NAME:KEY=VALUE, not '" + value + "'");
            return false;
        }
        sets->emplace_back(value.substr(0, colon), value.substr(colon + 1));
    }
    names->assign(argv + optind, argv + argc);
    if (names->empty()) {
        usageError("load needs at least one plug-in name");
        return false;
    }
    return true;
}

/* The command as given, checked before the daemon is asked anything. */
struct Invocation {
    const Command* command = nullptr;
    Words words;
    // load only: the names, the --set values, and --stay.
    bool load = false;
    std::vector<std::pair<std::string, std::string>> sets;
    bool stay = false;
};

bool parseCommand(int argc, char* argv[], Invocation* invocation) {
    const std::string name = argv[0];
    if (name == "load") {
        invocation->load = true;
        return parseLoad(argc, argv, &invocation->words, &invocation->sets, &invocation->stay);
    }
    invocation->command = findCommand(name);
    // post needs a plug-in of this process, which only a load session has.
    if (invocation->command == nullptr || name == "post") {
        usageError("unknown command '" + printable(name) + "'");
        return false;
    }
    invocation->words.assign(argv + 1, argv + argc);
    return fits(*invocation->command, invocation->words);
}

int loadSession(EffectSession& session, camera::Console& console, const Invocation& load,
                daemon::StopSignals& signals, const std::string& socketPath) {
    for (const std::string& name : load.words) {
        const int loaded = session.load(name);
        if (loaded != EXIT_OK) return loaded;
    }
    for (const auto& set : load.sets) {
        const int done = session.setParameters(set.first, {set.second});
        if (done != EXIT_OK) return done;
    }
    // Started: from here the session waits for its user, as long as they like, and a signal
    // leaves as 'quit' does.
    signals.disarm();
    signals.endAtOnce(false);
    ControlSocket control;
    std::string why;
    if (!control.listen(socketPath, &why)) {
        session.error("one-shot commands cannot reach this session: %s", why.c_str());
    }
    return runSession(session, console, signals, control, load.stay);
}

int runCommand(EffectSession& session, camera::Console& console, const Invocation& invocation,
               daemon::StopSignals& signals, const std::string& socketPath, bool* loadedOwn) {
    if (invocation.load) return loadSession(session, console, invocation, signals, socketPath);
    // set, get and type that no session took: an instance of this process's, for this
    // command only.
    if (actsOnPluginObject(invocation.command->name)) {
        const int loaded = session.load(invocation.words[0]);
        if (loaded != EXIT_OK) return loaded;
        *loadedOwn = true;
    }
    return invocation.command->run(session, invocation.words);
}

/* The command line before the command. */
struct GlobalOptions {
    std::string socketPath = HostSocketTransport::defaultServiceManagerPath();
    double timeoutSeconds = kDefaultTimeoutSeconds;
    std::vector<uid_t> trustedUids;
};

/* A number of seconds above 0 and at most a day. */
bool parseSeconds(const char* text, double* seconds) {
    double parsed = 0;
    // Above 0 also keeps out NaN, which passes ParseDouble's bounds.
    if (!base::ParseDouble(text, &parsed, 0.0, 86400.0) || !(parsed > 0)) return false;
    *seconds = parsed;
    return true;
}

/* uid_t(-1) is no uid: it means "unchanged" to chown and setreuid. */
bool parseUid(const char* text, uid_t* uid) {
    return base::ParseUint(text, uid, uid_t(uid_t(-1) - 1));
}

/* Parses up to the command; -1 to go on, else the exit status. */
int parseGlobalOptions(int argc, char* argv[], GlobalOptions* options) {
    enum { OPT_SOCKET = 256, OPT_TIMEOUT, OPT_TRUST_UID, OPT_VERSION };
    static const struct option kOptions[] = {
            {"socket", required_argument, nullptr, OPT_SOCKET},
            {"timeout", required_argument, nullptr, OPT_TIMEOUT},
            {"trust-uid", required_argument, nullptr, OPT_TRUST_UID},
            {"help", no_argument, nullptr, 'h'},
            {"version", no_argument, nullptr, OPT_VERSION},
            {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    uid_t uid = 0;
    // '+': the options end at the command; what follows is the command's.
    for (int option; (option = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1;) {
        switch (option) {
            case OPT_SOCKET: options->socketPath = optarg; break;
            case OPT_TIMEOUT:
                if (!parseSeconds(optarg, &options->timeoutSeconds)) {
                    usageError(std::string("--timeout wants seconds above 0, not '") + optarg +
                               "'");
                    return EXIT_BAD_COMMAND_LINE;
                }
                break;
            case OPT_TRUST_UID:
                if (!parseUid(optarg, &uid)) {
                    usageError(std::string("--trust-uid wants a uid, not '") + optarg + "'");
                    return EXIT_BAD_COMMAND_LINE;
                }
                options->trustedUids.push_back(uid);
                break;
            case 'h': fputs(kUsage, stdout); return EXIT_OK;
            case OPT_VERSION: printVersion("imageeffect"); return EXIT_OK;
            case ':': usageError(std::string(argv[optind - 1]) + " needs a value");
                      return EXIT_BAD_COMMAND_LINE;
            default: usageError(std::string("unknown option ") + argv[optind - 1]);
                     return EXIT_BAD_COMMAND_LINE;
        }
    }
    if (optind >= argc) {
        usageError("no command");
        return EXIT_BAD_COMMAND_LINE;
    }
    return -1;
}

std::string secondsText(double seconds) {
    char text[32];
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

/* Hands a one-shot set, get or type to the session of this user that holds the plug-in.
 * The exit status when a session answered (its output printed) or could not be asked; -1
 * when no session holds the plug-in. */
int sendToSession(const GlobalOptions& options, const Invocation& invocation) {
    Words words = {invocation.command->name};
    words.insert(words.end(), invocation.words.begin(), invocation.words.end());
    SessionReply reply;
    std::string why;
    const int timeoutMs = int(options.timeoutSeconds * 1000);
    switch (askSessions(options.socketPath, words, timeoutMs, &reply, &why)) {
        case Routed::NotHeld: return -1;
        case Routed::Failed:
            fprintf(stderr, "imageeffect: %s; not loading '%s', which a session may hold\n",
                    why.c_str(), printable(invocation.words[0]).c_str());
            return EXIT_FAILED;
        case Routed::Answered: break;
    }
    fputs(reply.out.c_str(), stdout);
    fflush(stdout);
    fputs(reply.err.c_str(), stderr);
    return reply.status;
}

/* Every call of a one-shot command, and the start of a load session, end by the deadline:
 * a daemon that takes the connection and never answers must not hold the app for good. */
void armCallDeadline(daemon::StopSignals& signals, const GlobalOptions& options) {
    signals.armDeadline(daemon::monotonicNs() + int64_t(options.timeoutSeconds * 1e9),
                        "imageeffect: the daemon at " + options.socketPath +
                                " did not answer within " +
                                secondsText(options.timeoutSeconds) + " s\n",
                        EXIT_NO_DAEMON);
}

}  // namespace

int main(int argc, char* argv[]) {
    GlobalOptions options;
    const int parsed = parseGlobalOptions(argc, argv, &options);
    if (parsed >= 0) return parsed;
    Invocation invocation;
    if (!parseCommand(argc - optind, argv + optind, &invocation)) return EXIT_BAD_COMMAND_LINE;
    // The daemon probes each plug-in of a list, a round at a time, for up to its timeout.
    if (invocation.command != nullptr && invocation.command->run == runList) {
        options.timeoutSeconds += kListAllowanceSeconds;
    }
    for (uid_t uid : options.trustedUids) HostSocketTransport::trustServiceUid(uid);
    // Before the binder threads start, so that they inherit the blocked signals.
    daemon::StopSignals signals;
    std::string error;
    if (!signals.ready(&error)) {
        fprintf(stderr, "imageeffect: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (invocation.load) {
        // A session leaves as 'quit' does; a call that never returns must not keep it.
        signals.boundStop(int64_t(options.timeoutSeconds * 1e9),
                          "imageeffect: leaving on %s took longer than " +
                                  secondsText(options.timeoutSeconds) +
                                  " s: the daemon did not answer\n",
                          EXIT_NO_DAEMON);
    }
    // Until a session has started there is nothing to tidy: a signal ends any command at once.
    signals.endAtOnce();
    signal(SIGPIPE, SIG_IGN);
    const bool forPluginObject = !invocation.load && actsOnPluginObject(invocation.command->name);
    if (forPluginObject) {
        const int answered = sendToSession(options, invocation);
        if (answered >= 0) return answered;
    }
    camera::Console console("imageeffect");
    EffectSession session(console);
    armCallDeadline(signals, options);
    const int connected = session.connect(options.socketPath);
    if (connected != EXIT_OK) return connected;
    bool loadedOwn = false;
    const int status =
            runCommand(session, console, invocation, signals, options.socketPath, &loadedOwn);
    // Leaving closes the connection, which waits for calls still on their way.
    if (invocation.load) armCallDeadline(signals, options);
    session.leave();
    signals.disarm();
    if (loadedOwn) {
        fprintf(stderr,
                "imageeffect: no session holds %s: loaded it for this command and unloaded it\n",
                printable(invocation.words[0]).c_str());
    }
    return status;
}
