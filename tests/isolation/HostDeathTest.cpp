/*
 * No worker outlives its host: killed with SIGKILL, the host can say nothing, and its worker
 * ends by itself once its socket's peer is gone, whether idle or stuck in a module call.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

/* The first line the child writes, within the bound. */
std::string firstLine(int fd, seconds bound) {
    std::string line;
    const auto deadline = steady_clock::now() + bound;
    while (line.find('\n') == std::string::npos && steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c[64];
        const ssize_t n = read(fd, c, sizeof(c));
        if (n <= 0) break;
        line.append(c, static_cast<size_t>(n));
    }
    return line;
}

/* Reaps pid (a child of ours, by birth or as our orphan) within the bound. */
bool reapedWithin(pid_t pid, seconds bound) {
    const auto deadline = steady_clock::now() + bound;
    while (steady_clock::now() < deadline) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        usleep(10 * 1000);
    }
    return false;
}

class HostDeathTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HostDeathTest, TheWorkerEndsWhenItsHostIsKilled) {
    // Orphans of the host come to this process, so the worker can be waited for here.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    std::string program = ISOLATION_HOST_PATH, module = "isohang", mode = GetParam();
    char* argv[] = {program.data(), module.data(), mode.data(), nullptr};
    const pid_t host = fork();
    if (host == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    ASSERT_GT(host, 0) << "fork failed";
    close(out[1]);
    const std::string line = firstLine(out[0], seconds(30));
    close(out[0]);
    const pid_t worker = atoi(line.c_str());
    ASSERT_GT(worker, 0) << "host said: " << line;
    if (std::string(GetParam()) == "stuck") usleep(200 * 1000);  // into the module call

    ASSERT_EQ(0, kill(host, SIGKILL));
    ASSERT_TRUE(reapedWithin(host, seconds(10)));
    const bool workerEnded = reapedWithin(worker, seconds(10));
    if (!workerEnded) kill(worker, SIGKILL);
    EXPECT_TRUE(workerEnded) << "worker " << worker << " outlived its host";
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostDeathTest, ::testing::Values("idle", "stuck"));

}  // namespace
