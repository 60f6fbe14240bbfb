/*
 * imageeffect-check run as an author runs it, its report read back: each check's line, and
 * the lines under it (a crash's stack, a hung child's threads, a leak's allocation).
 */
#ifndef IMAGEEFFECT_TESTS_CHECK_CHECKERRUN_H
#define IMAGEEFFECT_TESTS_CHECK_CHECKERRUN_H

#include <stdio.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace checker {

/* The hang bound of the common options: far above what a scenario that passes takes on a
 * loaded two-core CI machine running a sanitizer build. */
constexpr int kHangSeconds = 20;

struct CheckLine {
    std::string status;
    std::string line;
    /* The indented lines printed under it. */
    std::vector<std::string> below;

    std::string belowText() const {
        std::string text;
        for (const std::string& item : below) text += item + "\n";
        return text;
    }
};

struct CheckerRun {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> fails;  // check id -> its line
    std::set<std::string> ids;
    std::map<std::string, CheckLine> checks;   // check id -> its line and what is under it
};

inline bool isStatus(const std::string& word) {
    return word == "pass" || word == "warn" || word == "skip" || word == "fail";
}

/* Runs the checker with few budget frames, as CI can afford. Frame times on a loaded
 * sanitizer build are not the module's, so the frame budget is far above any module's: a
 * case judged on time asks for its budget again. Options in arguments come later and win. */
inline CheckerRun runChecker(const std::string& arguments) {
    CheckerRun run;
    const std::string command = std::string(IMAGEEFFECT_CHECK_PROGRAM) + " --budget-frames 8 " +
                                "--timeout " + std::to_string(kHangSeconds) + " --budget 1000 " +
                                arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(run.output);
    std::string line;
    CheckLine* last = nullptr;
    while (std::getline(lines, line)) {
        if (last != nullptr && line.compare(0, 2, "  ") == 0) {
            last->below.push_back(line);
            continue;
        }
        last = nullptr;
        std::istringstream words(line);
        std::string status, id;
        words >> status >> id;
        if (id.find('.') == std::string::npos || !isStatus(status)) continue;
        run.ids.insert(id);
        if (status == "fail") run.fails[id] = line;
        last = &run.checks[id];
        *last = CheckLine{status, line, {}};
    }
    return run;
}

}  // namespace checker

#endif  // IMAGEEFFECT_TESTS_CHECK_CHECKERRUN_H
