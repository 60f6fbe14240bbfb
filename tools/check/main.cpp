/*
 * imageeffect-check: a plug-in author's conformance and budget checker.
 *
 *   imageeffect-check [options] libplugin_NAME.so | NAME
 *
 * Loads the module through the real service, as an app in another process would, pushes
 * packets through the real camera-client path, and prints one line per check (pass, warn,
 * fail or skip, with the evidence), then a summary. Every scenario runs in a child process
 * of its own. Exit status: 0 when no check failed, 1 when one did, 2 on a usage error.
 */
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <android-base/parsedouble.h>
#include <android-base/strings.h>
#include <nlohmann/json.hpp>

#include "CheckReport.h"
#include "ImageEffectVersion.h"
#include "ScenarioRunner.h"
#include "Scenarios.h"
#include "StopSignals.h"

using namespace android::check;

namespace {

// Parses the options, turns the module argument into an absolute path and a plug-in name, then
// walks scenarios() in order and reports what each run returns. The same program serves as parent
// and child: the parent passes the budget settings on to the children it has runScenario start,
// and a process given --child runs that one scenario and exits without printing a report. Whatever
// the load scenario finds is kept, and later scenarios that call into the module become skips when
// it is unusable. Selection decides separately what runs and what is shown, and only shown results
// reach the counts and the exit status.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The defaults quoted here are plain text: a change to hangSeconds or to CheckOptions has to be
// made here as well. --child is parsed but not listed, since the program passes it to itself.
const char kUsage[] =
        "Usage: imageeffect-check [options] libplugin_NAME.so | NAME\n"
        "\n"
        "Checks an image-effect plug-in module against the module contract (IEPlugIn.h) and a\n"
        "frame budget, by loading it through the real service and camera-client path. Each\n"
        "scenario runs in a child process, so a crash or a hang fails its check and the run\n"
        "goes on. Prints one line per check, then a summary; exits 0 when nothing failed.\n"
        "Under a fail it prints where: a crash's stack, a hung child's threads' stacks, a\n"
        "leak's allocation stack (function, and file:line where the module has debug\n"
        "information). A module that does not load gets one fail with the loader's reason\n"
        "(module.load), and the checks that call into it are skipped.\n"
        "\n"
        "  NAME                 looked for as libplugin_NAME.so in the --plugin-dir folders,\n"
        "                       then in the SDK's plug-in folder\n"
        "  --json               the results as one JSON object on standard output\n"
        "  --budget MS          the frame budget in milliseconds (default 33, 30 fps); p99 over\n"
        "                       it fails, over half of it warns\n"
        "  --budget-frames N    1080p frames timed for the budget (default 120)\n"
        "  --timeout S          a scenario that has not finished after S seconds is a hang\n"
        "                       (default 10)\n"
        "  --plugin-dir DIR     where to look for NAME (repeatable)\n"
        "  --device-libs FILE   the device's libraries, one file name a line, for the check of\n"
        "                       the module's needed libraries (default: a built-in list)\n"
        "  --only WHAT          run only these (repeatable): a scenario (exports, load,\n"
        "                       lifecycle, leaks, frames, jpeg, hammer, parameters,\n"
        "                       packet-types, zero-frame, null-plane, odd-parameters, budget)\n"
        "                       or a check by the id the report prints (frames.bounds)\n"
        "  --verbose            show the service's log and the children's output\n"
        "  --help               this text\n"
        "  --version            the program's version\n";

// Filled by parseOptions in parent and child alike. The check member is completed afterwards:
// modulePath and name come from resolveModule in the parent and straight from the module argument
// in a child.
struct Options {
    bool json = false;
    bool verbose = false;
    int hangSeconds = 10;
    std::vector<std::string> pluginDirs;
    // Empty means every scenario and every check.
    std::vector<std::string> only;
    std::string deviceLibsFile;
    std::string child;  // the scenario this process runs, as a child
    CheckOptions check;
    std::string module;
};

/* ParseDouble lets NaN through its bounds, which no comparison stops. */
bool parseNumber(const char* text, double low, double high, double* out) {
    // Both bounds are inclusive, and *out is written only on success.
    double value = 0;
    if (!android::base::ParseDouble(text, &value, low, high) || isnan(value)) return false;
    *out = value;
    return true;
}

// Returns the status, so that a caller can report and leave in one return statement.
int usageError(const std::string& message) {
    fprintf(stderr, "imageeffect-check: %s\n(imageeffect-check --help lists the options)\n",
            message.c_str());
    return kExitUsage;
}

/* Returns -1 when parsed, else the exit status. */
int parseOptions(int argc, char** argv, Options* options) {
    // The values run from 1 to 11, clear of the '?' (63) that getopt_long returns for an unknown
    // option or a missing value, and of the -1 that ends the loop.
    enum { kJson = 1, kBudget, kBudgetFrames, kTimeout, kPluginDir, kDeviceLibs, kOnly,
           kVerbose, kHelp, kChild, kVersion };
    static const struct option kLong[] = {
            {"json", no_argument, nullptr, kJson},
            {"budget", required_argument, nullptr, kBudget},
            {"budget-frames", required_argument, nullptr, kBudgetFrames},
            {"timeout", required_argument, nullptr, kTimeout},
            {"plugin-dir", required_argument, nullptr, kPluginDir},
            {"device-libs", required_argument, nullptr, kDeviceLibs},
            {"only", required_argument, nullptr, kOnly},
            {"verbose", no_argument, nullptr, kVerbose},
            {"help", no_argument, nullptr, kHelp},
            {"child", required_argument, nullptr, kChild},
            {"version", no_argument, nullptr, kVersion},
            {nullptr, 0, nullptr, 0}};
    // Silences getopt's own message; the default case below prints the only one.
    opterr = 0;
    int option;
    double number;
    while ((option = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        switch (option) {
            case kJson: options->json = true; break;
            case kVerbose: options->verbose = true; break;
            // Help and version return 0, which main tells from the -1 of a finished parse, so
            // nothing after them on the command line is looked at.
            case kHelp: fputs(kUsage, stdout); return kExitOk;
            case kVersion: android::printVersion("imageeffect-check"); return kExitOk;
            case kBudget:
                if (!parseNumber(optarg, 0.01, 100000, &number)) {
                    return usageError("--budget wants milliseconds, 0.01 to 100000");
                }
                options->check.budgetMs = number;
                break;
            case kBudgetFrames:
                if (!parseNumber(optarg, 1, 100000, &number)) {
                    return usageError("--budget-frames wants a count, 1 to 100000");
                }
                // The bounds were checked first, so the cast cannot overflow; a fraction is cut
                // off, so 2.9 becomes 2 frames.
                options->check.budgetFrames = static_cast<int>(number);
                break;
            case kTimeout:
                if (!parseNumber(optarg, 1, 3600, &number)) {
                    return usageError("--timeout wants seconds, 1 to 3600");
                }
                options->hangSeconds = static_cast<int>(number);
                break;
            case kPluginDir: options->pluginDirs.push_back(optarg); break;
            case kDeviceLibs: options->deviceLibsFile = optarg; break;
            case kOnly:
                // A misspelt name has to be refused here: it would match no scenario later, and a
                // run without checks counts no failure and exits 0.
                if (findScenario(optarg) == nullptr) {
                    return usageError(std::string("no scenario nor check '") + optarg + "'");
                }
                options->only.push_back(optarg);
                break;
            case kChild: options->child = optarg; break;
            default:
                // For a long option, optind is already past it, so the element before is the one
                // to name: with a trailing "--budget" and no value, that is "--budget" itself.
                return usageError(std::string("unknown option or missing value: ") +
                                  argv[optind - 1]);
        }
    }
    // getopt_long moves operands behind the options, so "NAME --json" works as "--json NAME" does.
    // Exactly one operand must remain: none and two are both refused.
    if (optind + 1 != argc) return usageError("name one module");
    options->module = argv[optind];
    return -1;
}

bool isFile(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

/* The module's absolute path and name, from a path or a bare name. */
bool resolveModule(const Options& options, CheckOptions* check, std::string* error) {
    // regex_match has to cover the whole file name, so the captured NAME is never empty and
    // nothing may follow ".so".
    static const std::regex kFileName("libplugin_([A-Za-z0-9_.+-]+)\\.so");
    std::string path;
    const std::string& given = options.module;
    // A slash or a ".so" ending makes the argument a path, relative to the working directory and
    // never searched for: "libplugin_blur.so" is opened as it stands, while "blur" goes through
    // the folders.
    const bool endsInSo = given.size() > 3 && given.compare(given.size() - 3, 3, ".so") == 0;
    if (given.find('/') != std::string::npos || endsInSo) {
        path = given;
    } else {
        // The --plugin-dir folders come first, in the order given, and the first readable match
        // wins, so a folder named there can shadow the SDK's copy.
        std::vector<std::string> dirs = options.pluginDirs;
        dirs.push_back(android::base::GetExecutableDirectory() +
                       "/" IMAGEEFFECT_CHECK_PLUGIN_RELDIR);
        for (const std::string& dir : dirs) {
            if (isFile(dir + "/libplugin_" + given + ".so")) {
                path = dir + "/libplugin_" + given + ".so";
                break;
            }
        }
        if (path.empty()) {
            *error = "no libplugin_" + given + ".so in the --plugin-dir folders nor in the SDK's "
                     "plug-in folder";
            return false;
        }
    }
    // realpath follows symbolic links, so the name check below sees the target's file name: a link
    // libplugin_a.so to libplugin_b.so is checked as plug-in "b". It also needs a buffer of
    // PATH_MAX bytes.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr || !isFile(resolved)) {
        *error = "cannot read " + path;
        return false;
    }
    // A resolved path always holds a slash, so rfind finds one. The string is kept in a variable
    // because match holds iterators into it until the name is copied out.
    const std::string file = std::string(resolved).substr(std::string(resolved).rfind('/') + 1);
    std::smatch match;
    if (!std::regex_match(file, match, kFileName)) {
        *error = file + " is not named libplugin_NAME.so: the service loads a plug-in NAME only "
                 "from that file name";
        return false;
    }
    check->modulePath = resolved;
    check->name = match[1];
    return true;
}

// Appends one name a line, trimmed, so CRLF files work. Blank lines and lines whose first visible
// character is '#' are skipped, but a '#' after a name stays part of it. False only when the file
// cannot be read; an empty file adds nothing and succeeds.
bool readDeviceLibraries(const std::string& file, std::vector<std::string>* out) {
    std::string text;
    if (!android::base::ReadFileToString(file, &text)) return false;
    for (const std::string& line : android::base::Split(text, "\n")) {
        const std::string name = android::base::Trim(line);
        if (!name.empty() && name[0] != '#') out->push_back(name);
    }
    return true;
}

void printText(const CheckOptions& check, const std::vector<CheckResult>& results) {
    for (const CheckResult& result : results) {
        printf("%-4s  %-28s %s\n", statusName(result.status), result.id.c_str(),
               result.evidence.c_str());
        for (const std::string& frame : result.backtrace) printf("        %s\n", frame.c_str());
    }
    // Standard output is fully buffered when it is a pipe or a file; the flush makes one
    // scenario's lines visible before the next scenario runs.
    fflush(stdout);
    (void)check;
}

// counts is indexed by Status, in the order pass, warn, fail, skip. ordered_json keeps the keys in
// the order written here.
void printJson(const CheckOptions& check, const std::vector<CheckResult>& results,
               const int counts[4]) {
    // Made an array explicitly, so that a run without results prints [] and not null.
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const CheckResult& result : results) {
        checks.push_back({{"id", result.id},
                          {"status", statusName(result.status)},
                          {"evidence", result.evidence},
                          {"backtrace", result.backtrace}});
    }
    const nlohmann::ordered_json report = {
            {"module", check.modulePath},
            {"name", check.name},
            {"checks", checks},
            {"summary",
             {{"pass", counts[0]}, {"warn", counts[1]}, {"fail", counts[2]}, {"skip", counts[3]}}}};
    // A module's text need not be UTF-8: what is not becomes U+FFFD, and the JSON stays valid.
    const std::string text =
            report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    printf("%s\n", text.c_str());
}

/* What --only asked for: whole scenarios, or single checks of theirs; nothing is all. */
struct Selection {
    // A reference, not a copy: the vector must outlive the Selection, as options.only does in
    // main.
    const std::vector<std::string>& names;

    bool named(const std::string& name) const {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // A scenario cannot run in part, so naming one of its checks runs it whole, and shows() then
    // drops the results not asked for.
    bool runs(const Scenario& scenario) const {
        if (names.empty() || named(scenario.name)) return true;
        for (const char* id : scenario.checks) {
            if (named(id)) return true;
        }
        return false;
    }
    bool shows(const Scenario& scenario, const std::string& id) const {
        return names.empty() || named(scenario.name) || named(id);
    }
    // Tells whether the load scenario is needed although not asked for: its result decides whether
    // the chosen scenarios that call into the module can run.
    bool callsModule() const {
        for (const Scenario& scenario : scenarios()) {
            if (scenario.calls == Calls::Module && runs(scenario)) return true;
        }
        return false;
    }
};

/* Why the checks that call into the module cannot run, from the load's run; empty when
 * they can. */
std::string whyUnusable(const ScenarioRun& load) {
    // The run's own reason goes before the general one. Of the results only a fail counts; a
    // warning leaves the module usable.
    if (!load.unusable.empty()) return load.unusable;
    for (const CheckResult& result : load.results) {
        if (result.status == Status::Fail) return "the module did not load (module.load)";
    }
    return std::string();
}

// Gives each check of the scenario its own skip line with the same reason, so the report still
// names the checks that did not run.
std::vector<CheckResult> skipped(const Scenario& scenario, const std::string& why) {
    std::vector<CheckResult> results;
    for (const char* id : scenario.checks) results.push_back({id, Status::Skip, why, {}});
    return results;
}

int runChild(const Options& options) {
    const Scenario* scenario = findScenario(options.child);
    if (scenario == nullptr) return usageError("no scenario '" + options.child + "'");
    ChildReport::start(3);
    scenario->run(options.check);
    // _exit does not flush stdio, so buffered output would be lost without this. The status is 0
    // whatever the checks found: it carries no verdict.
    fflush(nullptr);
    // Not through the exit handlers: a module's threads may still be running.
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    android::daemon::keepChildrenToWaitFor();
    Options options;
    const int parsed = parseOptions(argc, argv, &options);
    if (parsed >= 0) return parsed;
    // The parent reads the list too, so an unreadable file ends the run as a usage error before
    // any scenario starts.
    if (!options.deviceLibsFile.empty() &&
        !readDeviceLibraries(options.deviceLibsFile, &options.check.deviceLibraries)) {
        return usageError("cannot read " + options.deviceLibsFile);
    }
    if (!options.child.empty()) {
        options.check.modulePath = options.module;
        const std::string file = options.module.substr(options.module.rfind('/') + 1);
        // "libplugin_" is 10 characters and ".so" 3, hence 13: "libplugin_blur.so" has 17, and
        // substr(10, 4) gives "blur". This relies on a file name of the form that resolveModule
        // checks, as the child does not match it again.
        options.check.name = file.substr(10, file.size() - 13);  // libplugin_<name>.so
        return runChild(options);
    }
    std::string error;
    if (!resolveModule(options, &options.check, &error)) {
        fprintf(stderr, "imageeffect-check: %s\n", error.c_str());
        return kExitUsage;
    }

    RunnerOptions runner;
    runner.program = android::base::GetExecutablePath();
    runner.hangSeconds = options.hangSeconds;
    runner.verbose = options.verbose;
    char number[32];
    // %g keeps six significant digits, so 33.3333333 reaches the child as 33.3333.
    snprintf(number, sizeof(number), "%g", options.check.budgetMs);
    // A child parses these with the same parseOptions, so an option that changes what a scenario
    // does must be added here, or the children run with its default. The timeout and verbosity go
    // to the runner instead.
    runner.childArguments = {"--budget", number, "--budget-frames",
                             std::to_string(options.check.budgetFrames)};
    if (!options.deviceLibsFile.empty()) {
        runner.childArguments.push_back("--device-libs");
        runner.childArguments.push_back(options.deviceLibsFile);
    }

    // With --json, standard output must hold nothing but the JSON object.
    if (!options.json) {
        printf("imageeffect-check: %s (plug-in '%s')\n", options.check.modulePath.c_str(),
               options.check.name.c_str());
        fflush(stdout);
    }
    const Selection selection{options.only};
    std::vector<CheckResult> all;
    // Stays empty until the load scenario has run, so scenarios() must list that one ahead of
    // those that call into the module.
    std::string unusable;
    for (const Scenario& scenario : scenarios()) {
        // Compared by address: loadScenario() has to return the element of scenarios() itself, as
        // a copy would never match.
        const bool isLoad = &scenario == &loadScenario();
        // The load also runs unasked when a chosen scenario calls into the module.
        if (!selection.runs(scenario) && !(isLoad && selection.callsModule())) continue;
        std::vector<CheckResult> results;
        if (scenario.calls == Calls::Module && !unusable.empty()) {
            results = skipped(scenario, unusable);
        } else {
            ScenarioRun run = runScenario(scenario, options.check, runner);
            if (isLoad) unusable = whyUnusable(run);
            results = std::move(run.results);
        }
        // The load's verdict shows when it is the reason for the skips that follow.
        std::vector<CheckResult> shown;
        for (CheckResult& result : results) {
            // When the load ran unasked, its passes stay hidden and only its other results are
            // shown.
            if (selection.shows(scenario, result.id) || (isLoad && result.status != Status::Pass)) {
                shown.push_back(std::move(result));
            }
        }
        if (!options.json) printText(options.check, shown);
        all.insert(all.end(), shown.begin(), shown.end());
    }
    int counts[4] = {0, 0, 0, 0};
    // Uses the Status value as index, so the enum must keep to 0 to 3 in the order printed below.
    // Results that --only filtered out are not in all, and so do not affect the exit status.
    for (const CheckResult& result : all) ++counts[static_cast<int>(result.status)];
    if (options.json) {
        printJson(options.check, all, counts);
    } else {
        printf("summary: %zu checks: %d pass, %d warn, %d fail, %d skip: %s\n", all.size(),
               counts[0], counts[1], counts[2], counts[3],
               counts[2] == 0 ? "the module passes" : "the module FAILS");
    }
    // Warnings and skips leave the status at 0; a single shown fail makes it 1.
    return counts[2] == 0 ? kExitOk : kExitFailed;
}
