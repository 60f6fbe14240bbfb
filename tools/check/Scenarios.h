/*
 * The checks, grouped into scenarios. Each scenario runs in a child process of its own (see
 * ScenarioRunner.h), which reports each check's verdict; a scenario ended by a fatal signal or
 * cut off as hung fails the check it was in and leaves the rest of its checks not reached.
 */
#ifndef IMAGEEFFECT_CHECK_SCENARIOS_H
#define IMAGEEFFECT_CHECK_SCENARIOS_H

#include <string>
#include <vector>

namespace android {
namespace check {

struct CheckOptions {
    std::string modulePath;  // absolute path of libplugin_<name>.so
    std::string name;        // <name>
    double budgetMs = 33.0;
    int budgetFrames = 120;
    /* The device's libraries a module may need, by file name; empty for the built-in list. */
    std::vector<std::string> deviceLibraries;
};

/* How the child of a scenario is started. */
enum class ChildSetup {
    Plain,
    /* Under LeakSanitizer: this checker's own when it has one, else preloaded. */
    LeakChecked,
    /* A call's locals stay on the stack it runs on, so that a SealedCallStack holds them:
     * no sanitizer fake stack. glibc fills freed memory too, so that the heap parts of a
     * set used after it died read as garbage. */
    CallStacksSealed,
};

/* Whether a scenario's checks call into the module: a module that did not load, or that
 * exports no IEPlugIn_Open, has nothing for them to check, and they are skipped. */
enum class Calls { File, Module };

struct Scenario {
    const char* name;
    std::vector<const char*> checks;
    ChildSetup setup;
    int (*run)(const CheckOptions& options);
    Calls calls;
};

const std::vector<Scenario>& scenarios();
/* By its name, or by the id of one of its checks. */
const Scenario* findScenario(const std::string& name);
/* The scenario that finds out whether the module loads and can be called. */
const Scenario& loadScenario();

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_SCENARIOS_H
