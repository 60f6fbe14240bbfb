/*
 * Finds the plug-in modules in a list of folders, reads what each exports and has each loaded in a
 * child process, so a module that crashes or hangs costs only its own entry. One JSON object per
 * file carries the data: listPlugins has findPlugins create the objects, addExports add the ELF
 * facts and probeAll add the child's report, then names the wanted plug-ins that turned up
 * nowhere. The "status" key steers the path, since an entry that already has one is passed over by
 * the later steps. The text functions and listStatus only read the finished document, and they
 * rely on the keys that go with each status.
 */
#include "PluginList.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "ElfExports.h"
#include "Options.h"
#include "PluginProbe.h"
#include "StopSignals.h"

// Handed to posix_spawn, so a probe runs with this process's environment.
extern char** environ;

namespace android {
namespace camera {

namespace {

using json = nlohmann::ordered_json;

/* The module contract's entry points, in the order the host looks them up (IEPlugIn.h). */
const char* const kEntryPointNames[] = {
        "IEPlugIn_Open",         "IEPlugIn_Init",    "IEPlugIn_SetParameters",
        "IEPlugIn_GetParameters", "IEPlugIn_ProcessFrame", "IEPlugIn_GetType",
        "IEPlugIn_UnInit",       "IEPlugIn_Close",   "IEPlugIn_getCapability",
        "IEPlugIn_PostData",
};

/* Probes at once: a few hanging modules then cost about one timeout, not one each. */
constexpr size_t kProbesAtOnce = 8;
/* What is kept of a probe's own output (the module's prints, a sanitizer's report). */
constexpr size_t kOutputKept = 16 * 1024;
/* What is read of a probe's report: far more than any module's parameters, and a bound on
 * what a module that writes to the report's descriptor itself can make the lister hold. */
constexpr size_t kReportKept = 4 * 1024 * 1024;

const char kPrefix[] = "libplugin_";
const char kSuffix[] = ".so";

// Monotonic, so a change of the wall clock neither shortens nor stretches a probe's deadline.
int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, which would overflow where time_t has 32 bits.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* The name in libplugin_<name>.so, or false for any other file. */
bool pluginFileName(const std::string& file, std::string* name) {
    // For "libplugin_blur.so", 17 characters, p is 10 and s is 3, so the name is the 4 characters
    // from index 10, "blur". The size test comes first so that the length taken below cannot wrap.
    // At exactly 13 characters the name is empty, and the file still counts as a match.
    const size_t p = strlen(kPrefix), s = strlen(kSuffix);
    if (file.size() < p + s || file.compare(0, p, kPrefix) != 0 ||
        file.compare(file.size() - s, s, kSuffix) != 0) {
        return false;
    }
    *name = file.substr(p, file.size() - p - s);
    return true;
}

// Bare file names, without the folder. A folder that cannot be opened gives an empty list and no
// error.
std::vector<std::string> pluginFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (const struct dirent* entry = readdir(dir)) {
        std::string name;
        if (pluginFileName(entry->d_name, &name)) files.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the listing the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

/* Every plug-in file of the folders, in the loader's order; a name's later files are hidden
 * by its first, which is the one the service would load. */
std::vector<json> findPlugins(const ListSettings& settings) {
    // An empty set means that no names were asked for, and every plug-in is listed.
    const std::set<std::string> wanted(settings.names.begin(), settings.names.end());
    std::map<std::string, std::string> firstFile;
    std::vector<json> plugins;
    for (const std::string& folder : settings.folders) {
        for (const std::string& file : pluginFilesIn(folder)) {
            std::string name;
            pluginFileName(file, &name);
            if (!wanted.empty() && wanted.count(name) == 0) continue;
            json plugin = {{"name", name}, {"file", folder + "/" + file}, {"folder", folder}};
            // emplace leaves an existing entry alone, so the map keeps the first file of each
            // name. That file holds the name even when it turns out to be broken: later files are
            // still marked hidden, not tried in its place.
            auto first = firstFile.emplace(name, plugin["file"].get<std::string>());
            if (!first.second) {
                plugin["status"] = "hidden";
                plugin["hiddenBy"] = first.first->second;
            } else if (!isPluginName(name)) {
                // A status set here keeps the file from being read or probed later. The same goes
                // for "hidden" above, which is tested first, so a hidden file is never judged by
                // its name.
                plugin["status"] = "failed";
                plugin["error"] = "'" + name + "' is not a name the service loads (letters, "
                                  "digits, '_' and '-')";
            }
            plugins.push_back(std::move(plugin));
        }
    }
    return plugins;
}

// Needs "file" in the entry. When the ELF file cannot be read, the status becomes "failed", which
// also keeps probeAll from starting a process for it.
void addExports(json* plugin) {
    check::ElfExports elf;
    std::string error;
    if (!check::readElfExports((*plugin)["file"].get<std::string>(), &elf, &error)) {
        (*plugin)["status"] = "failed";
        (*plugin)["error"] = error;
        return;
    }
    // A set drops repeated symbols and leaves the other exports in sorted order.
    std::set<std::string> defined(elf.defined.begin(), elf.defined.end());
    json found = json::array(), missing = json::array(), other = json::array();
    // erase returns how many it removed, so one call both sorts the entry point into found or
    // missing, in the table's order, and takes it out of the set. What remains afterwards is
    // exactly the other exports.
    for (const char* entry : kEntryPointNames) {
        (defined.erase(entry) > 0 ? found : missing).push_back(entry);
    }
    for (const std::string& symbol : defined) other.push_back(symbol);
    (*plugin)["entryPoints"] = found;
    (*plugin)["missingEntryPoints"] = missing;
    (*plugin)["otherExports"] = other;
    (*plugin)["soname"] = elf.soname;
    (*plugin)["needed"] = elf.needed;
}

/* One probe process, from its start to its end. */
struct Probe {
    // Points into the vector given to probeAll, which must not grow or shrink while probes run.
    json* plugin = nullptr;
    pid_t pid = -1;
    // Both descriptors are the parent's read ends; -1 means closed.
    int reportFd = -1;
    int outputFd = -1;
    std::string report;
    std::string output;
    int64_t deadlineNs = 0;
    // SIGKILL was sent. The process must still be waited for, so this does not imply exited.
    bool killed = false;
    bool exited = false;
    /* Gone without a status to read: reaped by the system, not by this program. */
    bool endUnseen = false;
    // Filled in by waitpid; it has no meaning while exited is false or when endUnseen is true.
    int waitStatus = 0;
};

// Setting -1 makes a second call do nothing, so a descriptor number reused elsewhere is not closed
// by mistake.
void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

/* Reads what is there; the descriptor is closed at its end. */
void drain(int* fd, std::string* into, size_t keep) {
    char buffer[4096];
    while (*fd >= 0) {
        const ssize_t got = read(*fd, buffer, sizeof(buffer));
        if (got > 0) {
            // Bytes beyond keep are read and dropped, so a talkative module does not block on a
            // full pipe and run into its deadline. With 16000 of 16384 bytes kept and 4096 just
            // read, room is 384 and only those are appended.
            const size_t room = into->size() < keep ? keep - into->size() : 0;
            into->append(buffer, std::min(room, size_t(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Nothing to read for now, but a writer still holds the pipe: the descriptor stays open
        // for the next round. End of file and other errors fall through to the close.
        if (got < 0 && errno == EAGAIN) return;
        closeFd(fd);
    }
}

/* Starts the probe of plugin's file: its report on kProbeReportFd, its output on one pipe,
 * no other descriptor of this process, default signal handling. False with the reason. */
bool startProbe(const ListSettings& settings, Probe* probe, std::string* error) {
    // Index 0 is the end read here, index 1 the end the probe writes to. Close-on-exec covers the
    // originals; the copies that dup2 makes in the child do not inherit that flag and so survive
    // the exec.
    int report[2], output[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A module that reads standard input sees its end at once instead of waiting on the user's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added. Both output copies are made before
    // kProbeReportFd is overwritten, in case output[1] has that very number. One pipe for both
    // streams also keeps their writes in order.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], kProbeReportFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kProbeReportFd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask outlive an exec. Without these two settings a probe
    // would inherit this process's, and neither takes effect unless its flag is set below.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // A named local, because argv points into it until posix_spawn returns.
    const std::string file = (*probe->plugin)["file"].get<std::string>();
    const char* argv[] = {settings.probeProgram.c_str(), kProbeArgument, file.c_str(), nullptr};
    const int spawned = posix_spawn(&probe->pid, settings.probeProgram.c_str(), &actions,
                                    &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must give up its copies of the write ends: while it held them, a read would never
    // report end of file.
    close(report[1]);
    close(output[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned)
    // below. After a failure the pid is unspecified, so it goes back to -1, which followProbe
    // neither waits for nor kills.
    if (spawned != 0) {
        probe->pid = -1;
        close(report[0]);
        close(output[0]);
        *error = "cannot start a probe (" + settings.probeProgram + "): " + strerror(spawned);
        return false;
    }
    probe->reportFd = report[0];
    probe->outputFd = output[0];
    // Only the read ends become non-blocking, which drain needs in order to return. The write ends
    // are open files of their own, so the module's prints still block as usual.
    fcntl(probe->reportFd, F_SETFL, O_NONBLOCK);
    fcntl(probe->outputFd, F_SETFL, O_NONBLOCK);
    // The clock starts once the process exists: 2.5 seconds become 2500000000 ns from now.
    probe->deadlineNs = monotonicNs() + int64_t(settings.probeTimeoutSeconds * 1e9);
    return true;
}

std::string signalName(int signal) {
    // Null for a number without an abbreviation, such as a real-time signal: 11 gives "SIGSEGV" on
    // Linux, 40 gives "signal 40".
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal);
}

std::string secondsText(double seconds) {
    char text[32];
    // %g drops trailing zeros: 10.0 reads "10" and 2.5 reads "2.5".
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

/* What the probe's report, its end and its output say, into its plug-in's entry. */
void concludeProbe(const ListSettings& settings, Probe& probe) {
    json& plugin = *probe.plugin;
    // Stands if the probe ended before it reported any stage. Later stage lines replace it, so the
    // last one read names where the probe was.
    std::string stage = "the probe's start";
    // Stays null until a result line arrives; is_object below tells the two apart.
    json result;
    size_t from = 0;
    while (from < probe.report.size()) {
        size_t end = probe.report.find('\n', from);
        if (end == std::string::npos) break;  // a line cut off by the probe's end
        // With exceptions off, text that is not JSON gives a discarded value, which is no object
        // and is skipped. A module that writes to the report's descriptor therefore cannot make
        // the parser throw here.
        const json line = json::parse(probe.report.substr(from, end - from), nullptr, false);
        from = end + 1;
        if (!line.is_object()) continue;
        if (line.contains("stage") && line["stage"].is_string()) stage = line["stage"];
        if (line.contains("result") && line["result"].is_object()) result = line["result"];
    }
    if (!probe.output.empty()) plugin["output"] = probe.output;
    // A result counts however the process ended: a probe that reported and then crashed on its way
    // out is judged by its report.
    if (result.is_object()) {
        plugin.update(result);
        // Set after the update, so a "status" key inside the result does not stand.
        plugin["status"] = result.contains("error") ? "failed" : "ok";
        if (result.contains("error")) plugin["failedIn"] = stage;
        return;
    }
    plugin["status"] = "failed";
    plugin["failedIn"] = stage;
    // The order matters. waitStatus holds nothing when the end went unseen, and a probe killed at
    // its deadline also ends by a signal, so testing for signals earlier would call a timeout a
    // crash with SIGKILL.
    if (probe.endUnseen) {
        plugin["error"] = "the probe ended in " + stage +
                          " without a status to read (SIGCHLD is ignored in this process)";
    } else if (probe.killed) {
        plugin["error"] = "did not return from " + stage + " within " +
                          secondsText(settings.probeTimeoutSeconds) + " s: the probe was killed";
    } else if (WIFSIGNALED(probe.waitStatus)) {
        plugin["signal"] = signalName(WTERMSIG(probe.waitStatus));
        plugin["error"] = "crashed with " + signalName(WTERMSIG(probe.waitStatus)) + " in " + stage;
    } else {
        plugin["error"] = "the probe ended with exit status " +
                          std::to_string(WEXITSTATUS(probe.waitStatus)) + " in " + stage +
                          " (its output says why)";
    }
}

/* Follows one running probe: its output, its end, its deadline. True once it is over. */
bool followProbe(const ListSettings& settings, Probe& probe) {
    // Drained in every round, even before the end is known, so that the pipes do not fill up and
    // stall the probe.
    drain(&probe.reportFd, &probe.report, kReportKept);
    drain(&probe.outputFd, &probe.output, kOutputKept);
    if (!probe.exited && probe.pid > 0) {
        // WNOHANG returns 0 while the process runs, which leaves exited false and lets the other
        // probes have their turn.
        const pid_t ended = waitpid(probe.pid, &probe.waitStatus, WNOHANG);
        // ECHILD: reaped already (SIGCHLD ignored), its end can no longer be seen; a pid
        // that is no longer ours must not be waited for, nor killed, again.
        if (ended == probe.pid || (ended < 0 && errno == ECHILD)) probe.exited = true;
        if (ended < 0 && errno == ECHILD) probe.endUnseen = true;
    }
    // The kill is sent once. The probe remains in the running list until a waitpid has reaped it,
    // usually in a later round.
    if (!probe.exited && !probe.killed && monotonicNs() >= probe.deadlineNs && probe.pid > 0) {
        kill(probe.pid, SIGKILL);
        probe.killed = true;
    }
    if (!probe.exited) return false;
    // Over: what it wrote is in the pipes (a process it left behind may hold them open).
    drain(&probe.reportFd, &probe.report, kReportKept);
    // Catches what was written between the first drain and the exit. Closing afterwards does not
    // wait for end of file, which a surviving grandchild could hold back indefinitely.
    drain(&probe.outputFd, &probe.output, kOutputKept);
    closeFd(&probe.reportFd);
    closeFd(&probe.outputFd);
    concludeProbe(settings, probe);
    return true;
}

/* Waits for any running probe to have something to say, or a deadline to come. */
void waitForProbes(const std::vector<Probe>& running) {
    // Expects at least one running probe. When all pipes are closed the list is empty, and poll
    // then merely sleeps for the timeout.
    std::vector<struct pollfd> watch;
    int64_t nearest = INT64_MAX;
    bool allClosed = true;
    for (const Probe& probe : running) {
        for (int fd : {probe.reportFd, probe.outputFd}) {
            if (fd >= 0) watch.push_back({fd, POLLIN, 0});
            allClosed = allClosed && fd < 0;
        }
        nearest = std::min(nearest, probe.deadlineNs);
    }
    // Its end is seen by waitpid: with its pipes closed, look again soon.
    int64_t waitMs = std::max<int64_t>(0, (nearest - monotonicNs()) / 1000000 + 1);
    // The + 1 above rounds up, so the wait does not end just short of the deadline: 1.5 ms left
    // gives 2. The cap is there because poll does not report a process's end: a deadline 2 s away
    // still means waking after 50 ms, or 5 ms with no pipe left to watch.
    waitMs = std::min<int64_t>(waitMs, allClosed ? 5 : 50);
    poll(watch.data(), watch.size(), int(waitMs));
}

void probeAll(const ListSettings& settings, std::vector<json>* plugins) {
    // A parent that ignored SIGCHLD hands that on through exec: the lister waits for its own.
    daemon::keepChildrenToWaitFor();
    // Entries that already have a status, hidden or failed, need no process.
    std::vector<json*> queue;
    for (json& plugin : *plugins) {
        if (!plugin.contains("status")) queue.push_back(&plugin);
    }
    std::vector<Probe> running;
    size_t next = 0;
    while (next < queue.size() || !running.empty()) {
        // Refills the free places in each round. Twenty modules that all hang for a 10 s timeout
        // thus take about 30 s in groups of 8, 8 and 4, rather than 200 s.
        while (running.size() < kProbesAtOnce && next < queue.size()) {
            Probe probe;
            probe.plugin = queue[next++];
            std::string error;
            if (!startProbe(settings, &probe, &error)) {
                (*probe.plugin)["status"] = "failed";
                (*probe.plugin)["error"] = error;
                // A probe that could not start takes no place; the loop goes on to the next in the
                // queue.
                continue;
            }
            // Probe has no destructor that closes its descriptors, so moving it here and within
            // the vector leaves them open. followProbe closes them.
            running.push_back(std::move(probe));
        }
        // Reached when the last queued probes all failed to start: nothing is left to wait for.
        if (running.empty()) break;
        waitForProbes(running);
        // remove_if calls the predicate exactly once per probe, so each is followed once a round
        // and concluded once, and its place is free for the next in the queue.
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [&](Probe& probe) { return followProbe(settings, probe); }),
                      running.end());
    }
}

// ---------------------------------------------------------------------------------------
// Text views.

/* Control bytes as \xNN, so a module's text stays on its line and cannot drive a terminal. */
std::string shown(const std::string& text) {
    std::string out;
    // unsigned, because with a signed char the bytes from 0x80 up would be negative and count as
    // below 0x20. As it is, UTF-8 text passes unchanged, while a newline becomes \x0a and an
    // escape \x1b.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Every element must be a string; get throws for another type.
std::string words(const json& list, const char* separator = " ") {
    std::string out;
    for (const json& word : list) {
        if (!out.empty()) out += separator;
        out += shown(word.get<std::string>());
    }
    return out;
}

std::string capabilityText(const json& plugin) {
    if (!plugin.contains("capability")) return "0 (no IEPlugIn_getCapability: never offered a packet)";
    // Made unsigned so that a negative value is shown by its bits: -1 reads "0xffffffff (frame,
    // other bits)", 4 reads "0x4 (other bits)" and 0 reads "0x0 (never offered a packet)".
    const unsigned capability = plugin["capability"].get<int>();
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%x", capability);
    std::string kinds;
    if (capability & 0x1u) kinds = "frame";
    if (capability & ~0x1u) kinds += std::string(kinds.empty() ? "" : ", ") + "other bits";
    if (capability == 0) kinds = "never offered a packet";
    return std::string(hex) + " (" + kinds + ")";
}

// A missing key and a null value are different answers: the first means there was no function to
// ask, the second that it returned null.
std::string typeText(const json& plugin) {
    if (!plugin.contains("type")) return "(no IEPlugIn_GetType)";
    if (plugin["type"].is_null()) return "(IEPlugIn_GetType returned null)";
    return shown(plugin["type"].get<std::string>());
}

// Likewise, no "parameters" key differs from an empty set. A set with content must come with
// "parameterText", the form printed here.
std::string parametersLine(const json& plugin) {
    if (!plugin.contains("parameters")) return "(none)";
    if (plugin["parameters"].empty()) return "(an empty set)";
    return shown(plugin["parameterText"].get<std::string>());
}

std::string summaryLine(const json& plugin) {
    const std::string head = shown(plugin["name"].get<std::string>()) + "  " +
                             shown(plugin["file"].get<std::string>()) + "  ";
    const std::string status = plugin.value("status", "");
    if (status == "hidden") {
        return head + "hidden by " + shown(plugin["hiddenBy"].get<std::string>()) +
               " (found first)";
    }
    // Each place that sets "failed" leaves an "error" in the entry, which this line depends on.
    // Hidden entries have none and are dealt with above.
    if (status != "ok") return head + "not probed: " + shown(plugin["error"].get<std::string>());
    return head + "capability " + capabilityText(plugin) + "  type " + typeText(plugin) +
           "  parameters " + parametersLine(plugin);
}

void field(std::string* out, const char* label, const std::string& value) {
    char head[32];
    // Pads the label to 15 characters, so values start in column 19. The value is appended outside
    // the buffer and may have any length.
    snprintf(head, sizeof(head), "  %-15s ", label);
    *out += head + value + "\n";
}

std::string detail(const json& plugin) {
    std::string out = shown(plugin["name"].get<std::string>()) + "\n";
    field(&out, "file", shown(plugin["file"].get<std::string>()));
    const std::string status = plugin.value("status", "");
    if (status == "hidden") {
        field(&out, "hidden by", shown(plugin["hiddenBy"].get<std::string>()) +
                                         " (found first: the service loads that one)");
        return out;
    }
    // Present once the ELF file was read, so a module that failed only in its probe still shows
    // its exports.
    if (plugin.contains("entryPoints")) {
        field(&out, "soname", plugin["soname"].get<std::string>().empty()
                                      ? "(none)"
                                      : shown(plugin["soname"].get<std::string>()));
        field(&out, "needed", plugin["needed"].empty() ? "(none)" : words(plugin["needed"], ", "));
        // The 10 is written out and must follow the number of names in kEntryPointNames.
        field(&out, "entry points", words(plugin["entryPoints"]) + " (" +
                                            std::to_string(plugin["entryPoints"].size()) +
                                            " of 10)");
        if (!plugin["missingEntryPoints"].empty()) {
            field(&out, "not exported", words(plugin["missingEntryPoints"]));
        }
        field(&out, "other exports",
              plugin["otherExports"].empty() ? "(none)" : words(plugin["otherExports"]));
    }
    if (status != "ok") {
        field(&out, "probe", "failed: " + shown(plugin["error"].get<std::string>()));
    } else {
        field(&out, "capability", capabilityText(plugin));
        field(&out, "type", typeText(plugin) + "; the service's type is the name, " +
                                    shown(plugin["name"].get<std::string>()));
        if (!plugin.contains("parameters") || plugin["parameters"].empty()) {
            field(&out, "parameters", parametersLine(plugin));
        } else {
            field(&out, "parameters", "");
            // Removes the newline field added, because each parameter below starts with its own;
            // the last one is ended after the loop.
            out.pop_back();
            for (const auto& entry : plugin["parameters"].items()) {
                out += "\n    " + shown(entry.key()) + " = " +
                       shown(entry.value().get<std::string>());
            }
            out += "\n";
        }
        field(&out, "probe", "ok (loaded, asked and closed in a process of its own)");
    }
    if (plugin.contains("output")) {
        out += "  output of the probe:\n";
        size_t from = 0;
        const std::string text = plugin["output"].get<std::string>();
        // Split into lines before shown sees the text, which would otherwise turn each newline
        // into \x0a. A last line without a newline runs to the end of the text.
        while (from < text.size()) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            out += "    " + shown(text.substr(from, end - from)) + "\n";
            from = end + 1;
        }
    }
    return out;
}

std::string notFoundLines(const json& list) {
    std::string out;
    for (const json& name : list["notFound"]) {
        out += "no plug-in '" + shown(name.get<std::string>()) + "': libplugin_" +
               shown(name.get<std::string>()) + ".so is in none of the folders searched:\n";
        // The folders are repeated under each missing name, so every message can be read by
        // itself.
        for (const json& folder : list["folders"]) out += "  " + shown(folder.get<std::string>()) + "\n";
    }
    return out;
}

}  // namespace

json listPlugins(const ListSettings& settings) {
    std::vector<json> plugins = findPlugins(settings);
    // The exports come before the probes, so a file that is no readable ELF never gets a process.
    for (json& plugin : plugins) {
        if (!plugin.contains("status")) addExports(&plugin);
    }
    probeAll(settings, &plugins);
    json notFound = json::array();
    for (const std::string& name : settings.names) {
        // Any entry with the name counts, whether hidden or failed: "notFound" means that no
        // folder has such a file.
        const bool found = std::any_of(plugins.begin(), plugins.end(), [&](const json& p) {
            return p["name"] == name;
        });
        if (!found) notFound.push_back(name);
    }
    return json{{"folders", settings.folders}, {"plugins", plugins}, {"notFound", notFound}};
}

std::string listText(const json& list) {
    std::string out;
    // Hidden files are printed but not counted: three entries, one hidden and one failed, in one
    // folder end as "2 plug-ins in 1 folder, 1 of them not probed".
    size_t failed = 0, shownCount = 0;
    for (const json& plugin : list["plugins"]) {
        out += summaryLine(plugin) + "\n";
        if (plugin.value("status", "") == "failed") ++failed;
        if (plugin.value("status", "") != "hidden") ++shownCount;
    }
    out += notFoundLines(list);
    out += "\n" + std::to_string(shownCount) + " plug-in" + (shownCount == 1 ? "" : "s") +
           " in " + std::to_string(list["folders"].size()) + " folder" +
           (list["folders"].size() == 1 ? "" : "s") + ", " + std::to_string(failed) +
           " of them not probed; --list NAME shows one in full\n";
    return out;
}

std::string detailText(const json& list) {
    std::string out;
    for (const json& plugin : list["plugins"]) {
        if (!out.empty()) out += "\n";
        out += detail(plugin);
    }
    return out + notFoundLines(list);
}

std::string jsonText(const json& document) {
    // A probe's output is stored as raw bytes and need not be UTF-8. dump would throw on such
    // bytes by default; here they become the replacement character.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string listOutput(const json& list, bool asJson, bool detailed) {
    // JSON holds everything in either case, so detailed has no effect on it.
    if (asJson) return jsonText(list);
    return detailed ? detailText(list) : listText(list);
}

// An exit status: 1 if a wanted name was not found or a plug-in failed, else 0. Hidden files do
// not count as failures, and an empty list gives 0.
int listStatus(const json& list) {
    if (!list["notFound"].empty()) return 1;
    for (const json& plugin : list["plugins"]) {
        if (plugin.value("status", "") == "failed") return 1;
    }
    return 0;
}

}  // namespace camera
}  // namespace android
