#include "ScenarioRunner.h"

#include <ctype.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "CrashSymbolizer.h"
#include "StackEvidence.h"

namespace android {
namespace check {

namespace {

constexpr int kReportFd = 3;
/* After the hang signal, how long the child has to say where it is. */
constexpr int kHangReportMs = 1000;

/* The scenario's child that runs now (0: none). It leads a process group of its own, so that
 * what it starts dies with it; a terminal's Ctrl-C then reaches the checker alone, and a stop
 * signal must take the child along, or a hung one spins on after the checker. */
std::atomic<pid_t> gRunningChild{0};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void endWithTheRunningChild(int signal) {
    const pid_t child = gRunningChild.load();
    if (child > 0) {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

/* Once: each stop signal that the checker was not started to ignore takes the child along. */
void takeTheChildAlongOnStop() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int number : kStopSignals) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = endWithTheRunningChild;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : kStopSignals) sigaddset(&set, number);
    return set;
}

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

const char* const kSanitizerMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", "runtime error:"};

/* Where the first sanitizer report in the child's output starts: the start of its line. */
size_t sanitizerReportStart(const std::string& output) {
    for (const char* marker : kSanitizerMarkers) {
        const size_t at = output.find(marker);
        if (at == std::string::npos) continue;
        // The whole line: UndefinedBehaviorSanitizer's starts with the file:line it is about.
        const size_t lineStart = output.rfind('\n', at);
        return lineStart == std::string::npos ? 0 : lineStart + 1;
    }
    return std::string::npos;
}

/* The first line of a sanitizer's report in the child's output, and its summary. */
std::string sanitizerReport(const std::string& output) {
    std::string found;
    const size_t at = sanitizerReportStart(output);
    if (at != std::string::npos) {
        const size_t end = output.find('\n', at);
        found = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    const size_t summary = output.find("SUMMARY: ");
    if (summary != std::string::npos) {
        const size_t end = output.find('\n', summary);
        const std::string line = output.substr(summary, end == std::string::npos ? std::string::npos
                                                                                 : end - summary);
        found = found.empty() ? line : found + " | " + line;
    }
    return found;
}

bool isStackFrameLine(const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    return first != std::string::npos && first > 0 && first + 1 < line.size() &&
           line[first] == '#' && isdigit(static_cast<unsigned char>(line[first + 1]));
}

/* The first stack of the first sanitizer report ("#0 0x... in function file:line"), for a
 * fault the sanitizer stopped the child at before any signal. */
std::vector<std::string> sanitizerStack(const std::string& output) {
    constexpr size_t kMostFrames = 16;
    std::vector<std::string> frames;
    size_t at = sanitizerReportStart(output);
    while (at < output.size() && frames.size() < kMostFrames) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (isStackFrameLine(line)) {
            frames.push_back(line.substr(line.find('#')));
        } else if (!frames.empty()) {
            break;
        }
    }
    return frames;
}

bool leakSanitizerInProcess() {
    return dlsym(RTLD_DEFAULT, "__lsan_do_recoverable_leak_check") != nullptr;
}

bool threadSanitizerInProcess() {
    return dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

std::string withPrepended(const char* variable, const std::string& value, char separator) {
    const char* old = getenv(variable);
    return old != nullptr && old[0] != '\0' ? value + separator + old : value;
}

/* The child's environment for the scenario; set between fork and exec. */
void prepareChildEnvironment(const Scenario& scenario, const CheckOptions& check) {
    // The service opens the module by its bare name, so its folder goes first on the search.
    const std::string folder = check.modulePath.substr(0, check.modulePath.rfind('/'));
    setenv("LD_LIBRARY_PATH", withPrepended("LD_LIBRARY_PATH", folder, ':').c_str(), 1);
    // The child's own handler reports fatal signals (with the guard page hit and the
    // scenario); a sanitizer built into the checker leaves them to it.
    const char* signals = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                          "handle_abort=0";
    for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        setenv(variable, withPrepended(variable, signals, ':').c_str(), 1);
    }
    if (scenario.setup == ChildSetup::LeakChecked && !leakSanitizerInProcess() &&
        !threadSanitizerInProcess()) {
        setenv("LD_PRELOAD", withPrepended("LD_PRELOAD", "liblsan.so.0", ':').c_str(), 1);
        setenv("LSAN_OPTIONS", "detect_leaks=1", 1);
    }
    if (scenario.setup == ChildSetup::LeakChecked) {
        // Each leak's stack as the frames the checker symbolises itself (so the sanitizer
        // need not), unwound with the call frame information: a module built without frame
        // pointers loses its frames to the fast unwinder.
        // Last, so that it wins over a setting of the caller's.
        const char* lsan = getenv("LSAN_OPTIONS");
        const std::string options = std::string(lsan != nullptr ? lsan : "") +
                                    ":fast_unwind_on_malloc=0:symbolize=0:stack_trace_format='" +
                                    kLeakStackFormat + "'";
        setenv("LSAN_OPTIONS", options.c_str(), 1);
    }
    if (scenario.setup == ChildSetup::CallStacksSealed) {
        setenv("GLIBC_TUNABLES", "glibc.malloc.perturb=165:glibc.malloc.tcache_count=0", 1);
        // Last, so that it wins over a setting of the caller's.
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") +
                                    ":detect_stack_use_after_return=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
}

struct ChildOutput {
    std::map<std::string, CheckResult> results;
    std::string current;
    std::string crash;
    bool hang = false;
    std::string unusable;
    /* The stack lines of a crash, or of the answer to the hang signal, as the child wrote
     * them (CrashFrames.h), before they are symbolised. */
    std::string rawBacktrace;
    bool inBacktrace = false;
    /* Where the child is: its crash's stack, symbolised, or its threads' when it hung. */
    std::vector<std::string> backtrace;
};

/* A verdict's lines under it are few; a child that writes on is cut short. */
constexpr size_t kMaxWhereLines = 64;

void parseLine(const std::string& line, ChildOutput* out) {
    if (out->inBacktrace) {
        if (line == "bt-end") {
            out->inBacktrace = false;
        } else if (out->rawBacktrace.size() < kCrashReportMaxBytes) {
            out->rawBacktrace += line + "\n";
        }
        return;
    }
    if (line == "bt-begin") {
        out->inBacktrace = true;
        out->rawBacktrace.clear();
    } else if (line.compare(0, 6, "where ") == 0) {
        const size_t idEnd = line.find(' ', 6);
        if (idEnd == std::string::npos) return;
        auto found = out->results.find(line.substr(6, idEnd - 6));
        if (found != out->results.end() && found->second.backtrace.size() < kMaxWhereLines) {
            found->second.backtrace.push_back(line.substr(idEnd + 1));
        }
    } else if (line.compare(0, 9, "unusable ") == 0) {
        out->unusable = line.substr(9);
    } else if (line.compare(0, 6, "begin ") == 0) {
        out->current = line.substr(6);
    } else if (line.compare(0, 6, "crash ") == 0) {
        out->crash = line.substr(6);
    } else if (line == "hang") {
        out->hang = true;
    } else if (line.compare(0, 6, "check ") == 0) {
        const size_t idEnd = line.find(' ', 6);
        const size_t statusEnd = line.find(' ', idEnd + 1);
        if (idEnd == std::string::npos || statusEnd == std::string::npos) return;
        CheckResult result;
        result.id = line.substr(6, idEnd - 6);
        if (!parseStatus(line.substr(idEnd + 1, statusEnd - idEnd - 1), &result.status)) return;
        result.evidence = line.substr(statusEnd + 1);
        out->results[result.id] = result;
    }
}

/* Reads report lines until the child closes its end or the deadline passes. */
bool readUntil(int fd, int64_t deadlineMs, std::string* pending, ChildOutput* out) {
    for (;;) {
        const int64_t left = deadlineMs - monotonicMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return true;
        pending->append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending->find('\n')) != std::string::npos) {
            parseLine(pending->substr(0, newline), out);
            pending->erase(0, newline + 1);
        }
    }
}

std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("ended by SIG") + (name ? name : "?");
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

/* Where the hung child is, before it is killed: its threads' stacks read from outside, or,
 * where ptrace is refused, the main thread's own answer to the hang signal. */
void describeHang(pid_t child, const CheckOptions& check, int reportFd, std::string* pending,
                  ChildOutput* out) {
    std::string error;
    std::vector<std::string> stacks;
    if (readThreadStacks(child, check.modulePath, &stacks, &error)) {
        out->backtrace = stacks;
        return;
    }
    kill(child, SIGCONT);
    kill(child, SIGUSR2);
    readUntil(reportFd, monotonicMs() + kHangReportMs, pending, out);
    out->backtrace.push_back("(its threads' stacks could not be read, " + error +
                             "; the main thread's stack, as it reported it:)");
}

}  // namespace

ScenarioRun runScenario(const Scenario& scenario, const CheckOptions& check,
                        const RunnerOptions& runner) {
    int report[2];
    ScenarioRun run;
    std::vector<CheckResult>& results = run.results;
    const int log = memfd_create("imageeffect-check-child", MFD_CLOEXEC);
    if (pipe2(report, O_CLOEXEC) != 0 || log < 0) {
        for (const char* id : scenario.checks) {
            results.push_back({id, Status::Fail, "the checker could not start a child process", {}});
        }
        return run;
    }
    std::vector<std::string> arguments = {runner.program, "--child", scenario.name};
    arguments.insert(arguments.end(), runner.childArguments.begin(), runner.childArguments.end());
    arguments.push_back(check.modulePath);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    takeTheChildAlongOnStop();
    // Held from the fork until the child is known, so that no stop signal comes between.
    const sigset_t stops = stopSignalSet();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        // The output first: the log may itself be the descriptor the report goes to.
        const int output = runner.verbose ? STDERR_FILENO : log;
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        dup2(report[1], kReportFd);
        setpgid(0, 0);
        prepareChildEnvironment(scenario, check);
        execv(runner.program.c_str(), argv.data());
        _exit(127);
    }
    if (child > 0) gRunningChild.store(child);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);

    ChildOutput out;
    std::string pending;
    const int64_t deadline = monotonicMs() + int64_t(runner.hangSeconds) * 1000;
    bool ended = child > 0 && readUntil(report[0], deadline, &pending, &out);
    if (child > 0 && !ended) {
        // Hung: see where it is, then end it and what it started.
        describeHang(child, check, report[0], &pending, &out);
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    gRunningChild.store(0);
    close(report[0]);
    const std::string childOutput = readAll(log);
    close(log);
    const std::string sanitizer = sanitizerReport(childOutput);
    if (!out.rawBacktrace.empty()) {
        const std::vector<std::string> frames =
                moduleFrames(parseCrashReport(out.rawBacktrace), check.modulePath, runner.program);
        out.backtrace.insert(out.backtrace.end(), frames.begin(), frames.end());
    }
    run.unusable = out.unusable;

    bool reached = true;
    for (const char* id : scenario.checks) {
        auto found = out.results.find(id);
        if (found != out.results.end()) {
            CheckResult result = found->second;
            if (!sanitizer.empty() && result.status == Status::Fail) {
                result.evidence += " | " + oneLine(sanitizer);
                if (result.backtrace.empty()) result.backtrace = sanitizerStack(childOutput);
            }
            results.push_back(result);
            continue;
        }
        CheckResult result;
        result.id = id;
        if (!reached) {
            result.status = Status::Skip;
            result.evidence = "not reached: scenario '" + std::string(scenario.name) +
                              "' ended in an earlier check";
        } else {
            result.status = Status::Fail;
            if (!ended) {
                result.evidence = "hung: no answer within " + std::to_string(runner.hangSeconds) +
                                  " s (scenario '" + scenario.name + "'); the child was killed" +
                                  (out.backtrace.empty() ? "" : "; where its threads were:");
            } else if (!out.crash.empty()) {
                result.evidence = "crashed: " + out.crash + " (scenario '" + scenario.name + "')";
            } else {
                result.evidence = "the scenario's process " + describeEnd(status) +
                                  " before a verdict (scenario '" + scenario.name + "')";
            }
            if (!sanitizer.empty()) result.evidence += " | " + oneLine(sanitizer);
            result.backtrace = out.backtrace;
            if (result.backtrace.empty() && !sanitizer.empty()) {
                result.backtrace = sanitizerStack(childOutput);
            }
            reached = false;
        }
        results.push_back(result);
    }
    // A sanitizer report that did not stop the child still fails the scenario's last check.
    if (!sanitizer.empty() && reached && !results.empty() &&
        results.back().status != Status::Fail) {
        results.back().status = Status::Fail;
        results.back().evidence = "a sanitizer reported a fault during the scenario: " +
                                  oneLine(sanitizer);
        results.back().backtrace = sanitizerStack(childOutput);
    }
    return run;
}

}  // namespace check
}  // namespace android
