/*
 * One imageeffect-camera process of a test: started in the test's folder with its output in
 * files there, signalled while it runs, and waited for under a watchdog. The environment is
 * the test's, less the plug-in path, with the sanitizers' settings the program needs (it is
 * no test binary and carries no defaults of its own).
 */
#ifndef IMAGEEFFECT_TESTS_CAMERAPROCESS_H
#define IMAGEEFFECT_TESTS_CAMERAPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace cameraprocess {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void pauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

struct Ended {
    /* The exit status, or 128 + the signal that ended it. */
    int status = -1;
    bool bySignal = false;
    std::string out;
    std::string err;
    std::string all() const { return "stdout:\n" + out + "\nstderr:\n" + err; }
};

class CameraProcess {
public:
    /* How long a run may take before the test calls it hung. */
    static constexpr int kWatchdogSeconds = 100;

    CameraProcess(std::string program, std::string dir)
        : mProgram(std::move(program)), mDir(std::move(dir)) {}
    ~CameraProcess() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    /* NAME=VALUE entries for the program's environment, over the test's own. */
    void setExtraEnvironment(std::vector<std::string> extra) { mExtraEnv = std::move(extra); }

    /* Starts the program with args in the folder; false (and a failure) when it cannot. */
    bool start(std::vector<std::string> args) {
        args.insert(args.begin(), mProgram);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> env = environment();
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);

        const std::string out = mDir + "/stdout.txt", err = mDir + "/stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, mDir.c_str());
        pid_t pid = -1;
        const int spawned =
                posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0 || pid <= 0) {
            ADD_FAILURE() << "cannot run " << argv[0] << ": " << strerror(spawned);
            return false;
        }
        mPid = pid;
        return true;
    }

    /* Waits until the program's stdout holds text; false (and a failure) when it ended or
     * the watchdog's time passed first. */
    bool waitForOutput(const std::string& text) {
        for (int waited = 0; waited < kWatchdogSeconds * 50; ++waited) {
            if (readFile(mDir + "/stdout.txt").find(text) != std::string::npos) return true;
            if (mPid <= 0 || waitpid(mPid, &mStatus, WNOHANG) == mPid) {
                mPid = -1;
                mEnded = true;
                break;
            }
            pauseMs(20);
        }
        ADD_FAILURE() << "no \"" << text << "\" from the camera:\n"
                      << readFile(mDir + "/stdout.txt") << readFile(mDir + "/stderr.txt");
        return false;
    }

    void signal(int number) {
        if (mPid > 0) kill(mPid, number);
    }

    /* Waits for the end, killing the program at the watchdog's limit (a failure). */
    Ended finish() {
        Ended ended;
        if (!mEnded && mPid > 0) {
            for (int waited = 0;; ++waited) {
                if (waitpid(mPid, &mStatus, WNOHANG) == mPid) break;
                if (waited >= kWatchdogSeconds * 50) {
                    kill(mPid, SIGKILL);
                    waitpid(mPid, &mStatus, 0);
                    ADD_FAILURE() << "imageeffect-camera did not end in " << kWatchdogSeconds
                                  << " s";
                    break;
                }
                pauseMs(20);
            }
            mPid = -1;
            mEnded = true;
        }
        ended.bySignal = WIFSIGNALED(mStatus);
        ended.status = WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : 128 + WTERMSIG(mStatus);
        ended.out = readFile(mDir + "/stdout.txt");
        ended.err = readFile(mDir + "/stderr.txt");
        return ended;
    }

    /* Starts, and waits for the end. */
    Ended run(std::vector<std::string> args) {
        if (!start(std::move(args))) return Ended();
        return finish();
    }

private:
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "IMAGEEFFECT_CAMERA_PLUGIN_PATH=", 31) != 0) env.push_back(*e);
        }
        if (getenv("TSAN_OPTIONS") == nullptr) {
            env.push_back("TSAN_OPTIONS=halt_on_error=1 "
                          "suppressions=" IMAGEEFFECT_TSAN_SUPPRESSIONS);
        }
        if (getenv("LSAN_OPTIONS") == nullptr) {
            env.push_back("LSAN_OPTIONS=suppressions=" IMAGEEFFECT_LSAN_SUPPRESSIONS);
        }
        // A sanitizer's report exits with a status of its own, never one a test expects.
        if (getenv("ASAN_OPTIONS") == nullptr) env.push_back("ASAN_OPTIONS=exitcode=86");
        if (getenv("UBSAN_OPTIONS") == nullptr) {
            env.push_back("UBSAN_OPTIONS=print_stacktrace=1:exitcode=87");
        }
        for (const std::string& extra : mExtraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            for (auto e = env.begin(); e != env.end();) {
                e = e->compare(0, name.size(), name) == 0 ? env.erase(e) : e + 1;
            }
            env.push_back(extra);
        }
        return env;
    }

    const std::string mProgram;
    const std::string mDir;
    std::vector<std::string> mExtraEnv;
    pid_t mPid = -1;
    int mStatus = 0;
    bool mEnded = false;
};

}  // namespace cameraprocess

#endif  // IMAGEEFFECT_TESTS_CAMERAPROCESS_H
