#define LOG_TAG "ImageEffectClient"

#include "WorkerLauncher.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace android {

namespace {

constexpr int kChildSocketFd = 3;
constexpr int kChildReportFd = 4;
/* Descriptors are moved above this before the spawn, so that no dup2 in the child maps a
 * descriptor onto itself (which would keep its close-on-exec flag). */
constexpr int kAboveChildFds = 10;

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* The folder of the shared object this function is in. */
std::string ownLibraryFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownLibraryFolder), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return std::string();
    std::string folder = resolved;
    folder.erase(folder.rfind('/'));
    return folder;
}

base::unique_fd movedHigh(int fd) {
    base::unique_fd moved(fcntl(fd, F_DUPFD_CLOEXEC, kAboveChildFds));
    ::close(fd);
    return moved;
}

}  // namespace

std::string workerProgramPath() {
    const char* given = getenv("IMAGEEFFECT_WORKER");
    if (given != nullptr && given[0] != '\0') return given;
    const std::string folder = ownLibraryFolder();
    if (folder.empty()) return std::string();
    return folder + "/" + IMAGEEFFECT_WORKER_FROM_LIBDIR;
}

bool startWorker(const std::string& name, WorkerProcess* worker, std::string* reason) {
    const std::string program = workerProgramPath();
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        *reason = "no worker program at '" + program + "'" +
                  (program.empty() ? "" : std::string(": ") + strerror(errno));
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *reason = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *reason = std::string("pipe: ") + strerror(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    base::unique_fd hostSocket(pair[0]);
    base::unique_fd childSocket = movedHigh(pair[1]);
    base::unique_fd reportRead(pipeEnds[0]);
    base::unique_fd reportWrite = movedHigh(pipeEnds[1]);
    if (childSocket.get() < 0 || reportWrite.get() < 0) {
        *reason = std::string("no descriptor for the worker: ") + strerror(errno);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childSocket.get(), kChildSocketFd);
    posix_spawn_file_actions_adddup2(&actions, reportWrite.get(), kChildReportFd);
    // Whatever the host has open without close-on-exec stays behind.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildReportFd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The worker starts with the default dispositions and no signal blocked, whatever the
    // spawning thread had (a daemon blocks SIGTERM for its signalfd, say).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string argv0 = "imageeffect-worker";
    std::string argv1 = name;
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        *reason = "cannot start " + program + ": " + strerror(error);
        return false;
    }
    worker->pid = pid;
    worker->socket = std::move(hostSocket);
    worker->report = std::move(reportRead);
    return true;
}

int reapWorker(pid_t pid, int64_t boundNs) {
    int status = 0;
    // Never a group or every process: kill(-1) and waitpid(-1) are not for a worker's pid.
    if (pid <= 0) return status;
    const int64_t deadline = monotonicNs() + boundNs;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (monotonicNs() >= deadline) break;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace android
