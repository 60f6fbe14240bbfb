/*
 * imageeffect-check stopped by its user while a scenario's child hangs: the child runs in a
 * process group of its own, which a terminal's Ctrl-C does not reach, so the checker must
 * take it along. The real checker on a module whose ProcessFrame spins for good.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void pauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

/* A process that runs (not a zombie waiting for its parent to read its end). */
bool runs(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/* The pid of a child of parent whose command line holds what, or -1. */
pid_t childOf(pid_t parent, const std::string& what) {
    pid_t found = -1;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const struct dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::string cmdline = readFile(dir + "/cmdline");
        for (char& c : cmdline) c = c == '\0' ? ' ' : c;
        const std::string stat = readFile(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || cmdline.find(what) == std::string::npos) continue;
        // ") S PPID ...": the parent is the second field after the name.
        if (atol(stat.c_str() + close + 4) == parent) found = pid_t(atol(entry->d_name));
    }
    closedir(proc);
    return found;
}

class CheckerStop : public ::testing::TestWithParam<int> {};

TEST_P(CheckerStop, TakesTheHungChildAlong) {
    const int stop = GetParam();
    const std::string module = std::string(IMAGEEFFECT_BROKEN_PLUGIN_DIR) + "/libplugin_hang.so";
    const char* argv[] = {IMAGEEFFECT_CHECK_PROGRAM, "--only", "zero-frame", "--timeout", "300",
                          module.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t checker = -1;
    ASSERT_EQ(0, posix_spawn(&checker, argv[0], &actions, &attributes,
                             const_cast<char* const*>(argv), environ));
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_GT(checker, 0);

    // The scenario's child, spinning in the module.
    pid_t child = -1;
    for (int waited = 0; waited < 600 && child < 0; ++waited) {
        pauseMs(100);
        child = childOf(checker, "--child zero-frame");
    }
    if (child < 0) {
        kill(checker, SIGKILL);
        waitpid(checker, nullptr, 0);
        FAIL() << "no child of the checker runs the scenario";
    }
    pauseMs(300);
    ASSERT_EQ(0, kill(checker, stop));
    int status = 0;
    ASSERT_EQ(checker, waitpid(checker, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << "status " << status;

    bool gone = false;
    for (int waited = 0; waited < 100 && !gone; ++waited) {
        gone = !runs(child);
        if (!gone) pauseMs(100);
    }
    // Not ours to leave behind: the test ends it either way.
    if (!gone && runs(child)) kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the scenario's child " << child << " outlived the checker's "
                      << strsignal(stop);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, CheckerStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
