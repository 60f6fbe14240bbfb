/*
 * imageeffect-camera run as a user runs it, for the program's end-to-end tests: in a folder
 * of the test's own with the sample plug-ins, under a watchdog, with what it printed and the
 * pictures it wrote read back.
 */
#ifndef IMAGEEFFECT_TESTS_CAMERAPROGRAMRUN_H
#define IMAGEEFFECT_TESTS_CAMERAPROGRAMRUN_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "MediaTestFiles.h"

extern char** environ;

namespace cameratest {

constexpr int kWatchdogSeconds = 100;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(y * width + x) * 4]; }
};

inline ::testing::AssertionResult readPng(const std::string& path, Picture* picture) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    image.format = PNG_FORMAT_RGBA;
    picture->width = image.width;
    picture->height = image.height;
    picture->rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr)) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    return ::testing::AssertionSuccess();
}

inline void writePng(const std::string& path, const Picture& picture) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0,
                                        nullptr));
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string all() const { return "stdout:\n" + out + "\nstderr:\n" + err; }
};

class CameraProgram : public mediatest::FolderTest {
protected:
    CameraProgram() : FolderTest("imageeffect-camera-test") {}

    /* Runs the program in the test's folder, with a watchdog. */
    RunResult run(std::vector<std::string> args) { return finish(start(std::move(args))); }

    /* Starts the program in the test's folder, through the wrapper if one is set. */
    pid_t start(std::vector<std::string> args) {
        args.insert(args.begin(), IMAGEEFFECT_CAMERA_PROGRAM);
        args.insert(args.begin(), mWrapper.begin(), mWrapper.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        // Each run finds its plug-ins afresh, like a user's first run.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "IMAGEEFFECT_CAMERA_PLUGIN_PATH=", 31) != 0) env.push_back(*e);
        }
        // The program is not a test binary and carries no sanitizer defaults of its own.
        if (getenv("TSAN_OPTIONS") == nullptr) {
            env.push_back("TSAN_OPTIONS=halt_on_error=1 suppressions=" IMAGEEFFECT_TSAN_SUPPRESSIONS);
        }
        if (getenv("LSAN_OPTIONS") == nullptr) {
            env.push_back("LSAN_OPTIONS=suppressions=" IMAGEEFFECT_LSAN_SUPPRESSIONS);
        }
        // A report of AddressSanitizer (leaks included) or UBSan exits with a status of its
        // own, never with the 1 a failing run gives and a test may expect.
        if (getenv("ASAN_OPTIONS") == nullptr) env.push_back("ASAN_OPTIONS=exitcode=86");
        if (getenv("UBSAN_OPTIONS") == nullptr) {
            env.push_back("UBSAN_OPTIONS=print_stacktrace=1:exitcode=87");
        }
        // An added NAME=VALUE replaces the test's own NAME.
        for (const std::string& extra : mExtraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            for (auto e = env.begin(); e != env.end();) {
                e = e->compare(0, name.size(), name) == 0 ? env.erase(e) : e + 1;
            }
            env.push_back(extra);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);

        const std::string outFile = path("stdout.txt"), errFile = path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, mDir.c_str());
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << argv[0] << ": " << strerror(spawned);
            return -1;
        }
        return pid;
    }

    /* Waits for a started program, killing it at the watchdog's limit. */
    RunResult finish(pid_t pid) {
        RunResult result;
        if (pid < 0) return result;
        int status = 0;
        for (int waited = 0;; ++waited) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (waited >= kWatchdogSeconds * 20) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "imageeffect-camera did not finish in " << kWatchdogSeconds
                              << " s";
                break;
            }
            struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = readFile(path("stdout.txt"));
        result.err = readFile(path("stderr.txt"));
        return result;
    }

    /* Words put before the program, e.g. a shell that sets a limit first. */
    std::vector<std::string> mWrapper;
    /* NAME=VALUE entries added to the program's environment. */
    std::vector<std::string> mExtraEnv;
};

}  // namespace cameratest

#endif  // IMAGEEFFECT_TESTS_CAMERAPROGRAMRUN_H
