/*
 * Real processes for the daemon tests: a private folder, imageeffectd started in it on a
 * socket of its own, apps and other peers run against it, every wait bounded.
 */
#ifndef IMAGEEFFECT_TESTS_DAEMONTESTSUPPORT_H
#define IMAGEEFFECT_TESTS_DAEMONTESTSUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace daemontest {

using android::test::countOf;
using android::test::openFdCount;

/* A bound for waits that should end within a second or so, generous for sanitizer builds on a
 * loaded machine: reaching it fails the test, it never measures anything. */
constexpr int kWaitSeconds = 60;

/* The file's bytes; what could be read of it when it is absent or ends in an error. */
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
/* Lines of text that start with prefix. */
size_t countLines(const std::string& text, const std::string& prefix);

/* Polls the condition every few milliseconds until it holds or the seconds pass. */
bool waitFor(const std::function<bool()>& condition, int seconds = kWaitSeconds);

/* What /proc tells of a running process. */
long residentKb(pid_t pid);
bool running(pid_t pid);

struct SpawnOptions {
    /* -1: keep the test's uid (root); otherwise the child drops to it before exec. */
    int uid = -1;
    /* A pipe to the child's standard input (else /dev/null). */
    bool pipeStdin = false;
    std::vector<std::string> environment;
    /* The child's working folder (else the test's). */
    std::string workingDir;
};

/* A child process of the test; the destructor kills and reaps it if it still runs. */
class Child {
public:
    Child() = default;
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& outPath,
               const std::string& errPath, const SpawnOptions& options);
    pid_t pid() const { return mPid; }
    std::string out() const { return readFile(mOutPath); }
    std::string err() const { return readFile(mErrPath); }
    std::string all() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }
    /* Writes to the child's standard input; closeInput ends it. */
    bool send(const std::string& text);
    void closeInput();
    /* The exit status (128 + signal for a signal), or -1 when it had to be killed at the
     * bound. */
    int wait(int seconds = kWaitSeconds);
    void signal(int number);
    bool exited() const { return mPid < 0; }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    std::string mOutPath;
    std::string mErrPath;
};

/* The test's folder, the daemon in it and the apps run against it. */
class DaemonWorld {
public:
    DaemonWorld();
    ~DaemonWorld();

    /* The folder; empty when it could not be made. */
    const std::string& dir() const { return mDir; }
    std::string path(const std::string& name) const { return mDir + "/" + name; }
    std::string socketPath() const { return path("run/servicemanager"); }
    std::string recorderLog() const { return readFile(path("recorder.log")); }
    std::string daemonLog() const { return mDaemon.err(); }
    Child& daemon() { return mDaemon; }

    /* Starts imageeffectd and waits until it serves; false with the reason in the test's
     * failure. The permission file grants uid 10061 the camera permission only. */
    bool startDaemon(const std::vector<std::string>& extraArgs = {},
                     const std::string& workingDir = std::string(),
                     const std::vector<std::string>& environment = {});
    /* Starts `imageeffect --socket <ours> args...`; outputs go to app-<n>.out/.err. */
    Child startApp(const std::vector<std::string>& args, const SpawnOptions& options = {});
    /* Starts the hostile app (ServicePeer.cpp) on our socket; outputs go to peer-<n>.out/.err. */
    Child startPeer(const std::vector<std::string>& args, const SpawnOptions& options = {});
    /* Runs an app to its end; its exit status. */
    int runApp(const std::vector<std::string>& args, std::string* out = nullptr,
               std::string* err = nullptr, const SpawnOptions& options = {});

    /* Opens and closes the recording plug-in logged in the daemon so far. */
    size_t opens() const { return countLines(recorderLog(), "open "); }
    size_t closes() const { return countLines(recorderLog(), "close "); }
    /* Waits until every open has its close. */
    bool settled(int seconds = kWaitSeconds) const;
    /* Keeps the folder when the test failed, for a look. */
    void keep() { mKeep = true; }

private:
    std::string mDir;
    Child mDaemon;
    int mApps = 0;
    int mPeers = 0;
    bool mKeep = false;
};

}  // namespace daemontest

#endif  // IMAGEEFFECT_TESTS_DAEMONTESTSUPPORT_H
