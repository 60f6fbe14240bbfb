/*
 * Runs programs as child processes and judges them by exit status and output files. A Child forks
 * and execs with a prepared environment and owns the pid until it is reaped, after which the pid
 * is -1. DaemonWorld puts the socket, permission file, logs and outputs in one temporary folder,
 * starts the daemon there, and hands out apps and peers as Child objects. Readiness is learned by
 * polling files and process state through waitFor. The daemon must be started before apps can
 * reach its socket, and the world's destructor stops it before deciding the folder's fate.
 */
#include "DaemonTestSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <android-base/file.h>
#include <gtest/gtest.h>

extern char** environ;

namespace daemontest {

namespace {

void pause(long ms) {
    // tv_nsec must stay below a second, so 1500 ms becomes 1 s and 500000000 ns.
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

int64_t monotonicMs() {
    struct timespec now;
    // Monotonic, so that setting the machine's clock neither stretches nor cuts a wait.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* The programs are not test binaries and carry no sanitizer defaults of their own: give them
 * the suite's. A smaller quarantine keeps the daemon's memory figure about its own use. */
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The 12 characters of the prefix: variables of this kind set in the tester's shell must
        // not steer a child; only those passed in extra reach it.
        if (strncmp(*e, "IMAGEEFFECT_", 12) != 0) env.push_back(*e);
    }
    // A value the tester set was already copied by the loop above, so a default is added only
    // where there is none.
    if (getenv("TSAN_OPTIONS") == nullptr) {
        env.push_back("TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=" 
                      IMAGEEFFECT_TSAN_SUPPRESSIONS);
    }
    if (getenv("ASAN_OPTIONS") == nullptr) {
        env.push_back("ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:quarantine_size_mb=16");
    }
    if (getenv("UBSAN_OPTIONS") == nullptr) {
        env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Builds the null-terminated array execve wants. The pointers go into the strings themselves, so
// the vector must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string readFile(const std::string& path) {
    // What could be read: a file of /proc whose process ends under the read fails with ESRCH.
    std::string text;
    android::base::ReadFileToString(path, &text);
    return text;
}

void writeFile(const std::string& path, const std::string& text) {
    // The stream closes on return, so a process started afterwards reads the whole text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

size_t countLines(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // A line shorter than the prefix compares unequal. A last line without its newline counts
        // too: "open a\nopen b" holds two lines for "open ".
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    const int64_t end = monotonicMs() + int64_t(seconds) * 1000;
    for (;;) {
        // Asked before the clock is looked at, so the condition is tried at least once, even with
        // 0 seconds, and once more after the last pause.
        if (condition()) return true;
        if (monotonicMs() >= end) return false;
        pause(10);
    }
}

long residentKb(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        // atol skips the blanks after the colon and stops before the unit. A process that has gone
        // has no such line, which gives -1.
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

bool running(pid_t pid) {
    // WNOWAIT: looks without reaping, so the child's status stays for Child::wait.
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when the child has not ended; si_pid still being 0 tells
    // that case apart. For a pid that is not a child of the test, waitid fails and the answer is
    // false.
    memset(&info, 0, sizeof(info));
    return pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

Child::~Child() {
    closeInput();
    if (mPid > 0) {
        // SIGKILL cannot be caught, so the blocking waitpid after it ends, and no zombie is left.
        kill(mPid, SIGKILL);
        int status = 0;
        waitpid(mPid, &status, 0);
    }
}

Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
    // Swapping hands this object's former child to other, whose destructor then kills and reaps
    // it. A moved-from new Child holds -1 and does nothing.
    std::swap(mPid, other.mPid);
    std::swap(mStdin, other.mStdin);
    std::swap(mOutPath, other.mOutPath);
    std::swap(mErrPath, other.mErrPath);
    return *this;
}

// Returns true once the fork succeeded, even if the program cannot be executed: that shows only in
// wait, as 127 for exec, 126 for the standard streams, 125 for the uid and 124 for the working
// folder.
bool Child::start(const std::vector<std::string>& argvIn, const std::string& outPath,
                  const std::string& errPath, const SpawnOptions& options) {
    mOutPath = outPath;
    mErrPath = errPath;
    // Everything that allocates is done before the fork, since the child may not allocate.
    std::vector<std::string> args = argvIn;
    std::vector<std::string> env = childEnvironment(options.environment);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    int input[2] = {-1, -1};
    // Close-on-exec keeps the write end out of other children; one holding it would keep this
    // child from seeing the end of its input. The dup2 copies on 0, 1 and 2 lack the flag and
    // survive exec.
    if (options.pipeStdin && pipe2(input, O_CLOEXEC) != 0) return false;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = out >= 0 && err >= 0 ? fork() : -1;
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the test may have threads.
        const int in = options.pipeStdin ? input[0] : open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(124);
        // The uid goes last, because setgroups and setgid need the privileges that setuid gives
        // up. The gid takes the same number as the uid.
        if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(options.uid)) != 0 ||
                                 setuid(uid_t(options.uid)) != 0)) {
            _exit(125);
        }
        // There is no search of PATH, so argv[0] must be a path; a relative one is resolved in the
        // new working folder.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    if (options.pipeStdin) {
        // The read end belongs to the child alone from here. Without a child the write end is
        // closed too, and mStdin stays -1.
        close(input[0]);
        if (pid < 0) close(input[1]); else mStdin = input[1];
    }
    mPid = pid;
    return pid > 0;
}

bool Child::send(const std::string& text) {
    size_t done = 0;
    // A pipe may take only part of the text, so the rest is written in further rounds. True means
    // the pipe took it all, not that the child has read it.
    while (mStdin >= 0 && done < text.size()) {
        const ssize_t wrote = write(mStdin, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += size_t(wrote);
    }
    return mStdin >= 0;
}

void Child::closeInput() {
    if (mStdin >= 0) close(mStdin);
    // Forgotten at once, so that a second call or the destructor cannot close a descriptor that
    // has since been given the same number.
    mStdin = -1;
}

// Leaves the child's input open: a program that reads to the end of its input needs closeInput
// first. A second call returns -1, as the status is handed out once.
int Child::wait(int seconds) {
    if (mPid < 0) return -1;
    int status = 0;
    const bool done = waitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, seconds);
    if (!done) {
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
        mPid = -1;
        return -1;
    }
    mPid = -1;
    // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::signal(int number) {
    // The check matters: kill with -1 would signal every process the test may reach.
    if (mPid > 0) kill(mPid, number);
}

DaemonWorld::DaemonWorld() {
    char pattern[] = "/tmp/imageeffectd-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    mDir = pattern;
    // Apps of another uid must reach the socket and the programs' output files.
    chmod(mDir.c_str(), 0755);
}

// The daemon is stopped first because an unclean stop adds a failure, and a failure keeps the
// folder with its logs.
DaemonWorld::~DaemonWorld() {
    // Every test ends with the daemon's own clean stop: in the sanitizer builds that is also
    // where a leak or an error at exit shows, as a status other than 0.
    if (!mDaemon.exited()) {
        mDaemon.signal(SIGTERM);
        const int status = mDaemon.wait();
        if (status != 0) {
            ADD_FAILURE() << "imageeffectd did not stop cleanly on SIGTERM: status " << status
                          << "\n" << mDaemon.all();
        }
    }
    if (mDir.empty()) return;
    if (mKeep || ::testing::Test::HasFailure()) {
        fprintf(stderr, "kept %s for a look\n", mDir.c_str());
        return;
    }
    const std::string command = "rm -rf '" + mDir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", mDir.c_str());
}

bool DaemonWorld::startDaemon(const std::vector<std::string>& extraArgs,
                              const std::string& workingDir,
                              const std::vector<std::string>& environment) {
    if (mDir.empty()) {
        ADD_FAILURE() << "no test folder";
        return false;
    }
    // The socket's folder. The result is not looked at, so a second start in the same world finds
    // it there and goes on.
    mkdir(path("run").c_str(), 0755);
    writeFile(path("permissions"),
              "# the tests' app uid may use the camera; root and the system uid hold all\n"
              "10061 android.permission.CAMERA\n");
    std::vector<std::string> argv = {IMAGEEFFECT_DAEMON_PROGRAM,
                                     "--socket", socketPath(),
                                     "--permissions", path("permissions"),
                                     "--plugin-dir", IMAGEEFFECT_RECORDER_PLUGIN_DIR,
                                     "--output", path("stills"),
                                     "--size", "64x48",
                                     "--fps", "100"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    SpawnOptions options;
    options.environment.push_back("IMAGEEFFECT_RECORDER_LOG=" + path("recorder.log"));
    options.workingDir = workingDir;
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    if (!mDaemon.start(argv, path("daemon.out"), path("daemon.err"), options)) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return false;
    }
    // Also ends when the daemon exits early, instead of sitting out the bound; hence running is
    // asked again below. Child::start truncated daemon.err, so a line of an earlier run cannot
    // match.
    const bool serving = waitFor([&] {
        return !running(mDaemon.pid()) ||
               daemonLog().find("serving 'imageeffect' at") != std::string::npos;
    });
    if (!serving || !running(mDaemon.pid())) {
        ADD_FAILURE() << "imageeffectd does not serve:\n" << mDaemon.all();
        return false;
    }
    return true;
}

Child DaemonWorld::startApp(const std::vector<std::string>& args, const SpawnOptions& options) {
    std::vector<std::string> argv = {IMAGEEFFECT_CLI_PROGRAM, "--socket", socketPath()};
    // A sanitizer's daemon may be slower than the default timeout on a loaded machine; the
    // tests of the timeout give their own, which comes later and counts.
    if (IMAGEEFFECT_TEST_SANITIZED) argv.insert(argv.end(), {"--timeout", "60"});
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter gives each app files of its own, app-1.out and app-1.err first, so apps running
    // side by side do not mix their output.
    const std::string name = path("app-" + std::to_string(++mApps));
    Child app;
    if (!app.start(argv, name + ".out", name + ".err", options)) {
        ADD_FAILURE() << "cannot start " << argv[0];
    }
    return app;
}

Child DaemonWorld::startPeer(const std::vector<std::string>& args, const SpawnOptions& options) {
    std::vector<std::string> argv = {IMAGEEFFECT_SERVICE_PEER_PROGRAM, socketPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string name = path("peer-" + std::to_string(++mPeers));
    Child peer;
    if (!peer.start(argv, name + ".out", name + ".err", options)) {
        ADD_FAILURE() << "cannot start " << argv[0];
    }
    return peer;
}

int DaemonWorld::runApp(const std::vector<std::string>& args, std::string* out,
                        std::string* err, const SpawnOptions& options) {
    Child app = startApp(args, options);
    // Waited for before the files are read, so that they are complete.
    const int status = app.wait();
    if (out != nullptr) *out = app.out();
    if (err != nullptr) *err = app.err();
    return status;
}

bool DaemonWorld::settled(int seconds) const {
    // Also true while nothing has been opened, 0 being equal to 0: a test that expects loads must
    // first wait for its opens.
    return waitFor([&] { return opens() == closes(); }, seconds);
}

}  // namespace daemontest
