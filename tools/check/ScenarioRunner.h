/*
 * Runs one scenario in a child process (this program started again with --child), so that a
 * module that crashes or hangs ends only that scenario: the child's verdicts, its fatal
 * signal with a backtrace, or the hang bound passed, come back as check results.
 */
#ifndef IMAGEEFFECT_CHECK_SCENARIORUNNER_H
#define IMAGEEFFECT_CHECK_SCENARIORUNNER_H

#include <string>
#include <vector>

#include "CheckReport.h"
#include "Scenarios.h"

namespace android {
namespace check {

struct RunnerOptions {
    std::string program;       // this program, to start again
    std::vector<std::string> childArguments;  // what the child needs of the options
    int hangSeconds = 10;
    bool verbose = false;      // the child's own output goes to standard error
};

struct ScenarioRun {
    /* One per check of the scenario, in its order. */
    std::vector<CheckResult> results;
    /* Not empty when the child found the module cannot be called: the reason the checks
     * that call into it are skipped. */
    std::string unusable;
};

ScenarioRun runScenario(const Scenario& scenario, const CheckOptions& check,
                        const RunnerOptions& runner);

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_SCENARIORUNNER_H
