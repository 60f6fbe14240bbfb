/*
 * A binder_peer child of the real-process tests (fork + exec, so that no threaded process
 * forks without exec): its output is read through a pipe, it is waited for with a deadline
 * and killed if a test leaves it behind. Everything a test waits for from another process
 * waits at most kPatience.
 */
#ifndef IMAGEEFFECT_PLATFORM_PEER_PROCESS_H
#define IMAGEEFFECT_PLATFORM_PEER_PROCESS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace android {
namespace test {

using std::chrono::seconds;

/* How long a test waits for something another process does before it fails. */
constexpr seconds kPatience(30);

/* Waits until `done` holds, re-checking it every few milliseconds; false past kPatience. */
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(5000);
    }
    return true;
}

/* The threads of this process named `name` (a connection's reader or writer). */
inline size_t threadsNamed(const std::string& name) {
    size_t count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    while (dirent* entry = tasks != nullptr ? readdir(tasks.get()) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        FILE* comm = fopen(("/proc/self/task/" + std::string(entry->d_name) + "/comm").c_str(), "re");
        if (comm == nullptr) continue;
        char text[32] = {};
        if (fgets(text, sizeof(text), comm) != nullptr && name + "\n" == text) ++count;
        fclose(comm);
    }
    return count;
}

/* A binder_peer child. */
class Peer {
public:
    Peer(const std::string& path, const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> all = {BINDER_PEER_PATH, path};
        all.insert(all.end(), args.begin(), args.end());
        // Built before fork: the child of a threaded process only calls what is safe there.
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        mOut = out[0];
    }

    ~Peer() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
    }

    pid_t pid() const { return mPid; }

    /* The exit status, or -1 when it did not end in time (it is killed then) or was killed. */
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(mPid, &status, WNOHANG);
            if (done == mPid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
                mReaped = true;
                return -1;
            }
            usleep(5000);
        }
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /* Whether the child printed `line` (within kPatience); what it printed up to that line
     * is consumed. */
    bool waitForLine(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        size_t found;
        while ((found = mSeen.find(line + "\n")) == std::string::npos) {
            if (!readMore(deadline)) return false;
        }
        mSeen.erase(0, found + line.size() + 1);
        return true;
    }

    /* The next line the child prints (without its newline); false at its end or past
     * kPatience. */
    bool nextLine(std::string* line) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        size_t end;
        while ((end = mSeen.find('\n')) == std::string::npos) {
            if (!readMore(deadline)) return false;
        }
        *line = mSeen.substr(0, end);
        mSeen.erase(0, end + 1);
        return true;
    }

    /* Everything the child printed (and not consumed) until it closed its output, or for
     * kPatience. */
    std::string output() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (readMore(deadline)) {
        }
        return mSeen;
    }

    void signal(int number) { kill(mPid, number); }

private:
    /* Reads what the child printed next; false at its end or past the deadline. */
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd in{mOut, POLLIN, 0};
        if (poll(&in, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        const ssize_t got = read(mOut, buffer, sizeof(buffer));
        if (got <= 0) return false;
        mSeen.append(buffer, static_cast<size_t>(got));
        return true;
    }

    pid_t mPid = -1;
    int mOut = -1;
    bool mReaped = false;
    std::string mSeen;  // printed and not yet consumed
};

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_PLATFORM_PEER_PROCESS_H
