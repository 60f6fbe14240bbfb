/*
 * A scratch folder under /tmp for one test that runs shell commands (builds, installs, the
 * installed programs): each step's output goes to a log in the folder, shown when the step
 * fails, and the folder is kept for a look when the test failed.
 */
#ifndef IMAGEEFFECT_TESTS_SCRATCHSHELL_H
#define IMAGEEFFECT_TESTS_SCRATCHSHELL_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace scratchshell {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/* One shell word, whatever s holds. */
inline std::string shellQuoted(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class ScratchShell {
public:
    /* Makes the folder /tmp/<name>-XXXXXX; false (and a test failure) when it cannot. */
    bool make(const std::string& name) {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "cannot make a folder from " << pattern;
            return false;
        }
        mDir = pattern;
        return true;
    }

    /* Removes the folder, unless the test failed. */
    void finish() {
        if (mDir.empty()) return;
        if (::testing::Test::HasFailure()) {
            fprintf(stderr, "kept %s for a look\n", mDir.c_str());
            return;
        }
        EXPECT_EQ(0, system(("rm -rf " + shellQuoted(mDir)).c_str()));
    }

    /* Runs script in the folder (after prelude, e.g. exports) with its output in the log
     * <step>.log; a test failure with the log when it exits with anything but 0. */
    int run(const std::string& script, const std::string& step, const std::string& prelude = "") {
        const std::string log = mDir + "/" + step + ".log";
        const std::string full = "cd " + shellQuoted(mDir) + " && " +
                                 (prelude.empty() ? "" : prelude + " && ") + "( " + script +
                                 " ) > " + shellQuoted(log) + " 2>&1";
        const int status = system(full.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        mLastOutput = readFile(log);
        if (code != 0) {
            ADD_FAILURE() << step << " failed (" << code << "): " << script << "\n"
                          << mLastOutput;
        }
        return code;
    }

    const std::string& dir() const { return mDir; }
    const std::string& lastOutput() const { return mLastOutput; }

private:
    std::string mDir;
    std::string mLastOutput;
};

}  // namespace scratchshell

#endif  // IMAGEEFFECT_TESTS_SCRATCHSHELL_H
