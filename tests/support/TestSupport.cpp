/*
 * Lets tests look at the log text, open descriptors and child processes a process has, and gives
 * them a modelled app process to call from. The capture swaps fd 2 for a memory file and reads
 * that file back, before or after fd 2 is restored. The /proc helpers read afresh on each call.
 * The fixture makes its process in SetUp and drains it before the permission table is emptied.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace android {
namespace test {

StderrCapture::StderrCapture() : mSavedStderr(-1), mCaptureFd(-1) {
    // Text still buffered in stderr belongs to the old target, so it is pushed out before fd 2
    // changes.
    fflush(stderr);
    mCaptureFd = memfd_create("stderr-capture", MFD_CLOEXEC);
    mSavedStderr = dup(STDERR_FILENO);
    if (mCaptureFd < 0 || mSavedStderr < 0 || dup2(mCaptureFd, STDERR_FILENO) < 0) {
        ADD_FAILURE() << "cannot capture stderr";
    }
}

StderrCapture::~StderrCapture() {
    stop();
    if (mCaptureFd >= 0) close(mCaptureFd);
}

std::string StderrCapture::text() const {
    fflush(stderr);
    std::string captured;
    if (mCaptureFd < 0) return captured;
    char buffer[4096];
    off_t at = 0;
    ssize_t got;
    // pread leaves the file offset alone. fd 2 shares that offset with mCaptureFd, so a plain read
    // would move the point where the next log line lands.
    while ((got = pread(mCaptureFd, buffer, sizeof(buffer), at)) > 0) {
        captured.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return captured;
}

std::string StderrCapture::stop() {
    std::string captured = text();
    if (mSavedStderr >= 0) {
        dup2(mSavedStderr, STDERR_FILENO);
        close(mSavedStderr);
        // With -1 here a second stop(), such as the destructor's, leaves fd 2 alone yet still
        // returns the text, as mCaptureFd stays open.
        mSavedStderr = -1;
    }
    return captured;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moving on by one character finds overlaps: "aa" in "aaaa" gives 3. An empty what matches at
    // each position and at the end, so "abc" gives 4.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t openFdCount(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    size_t n = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

std::vector<pid_t> childrenNamed(pid_t parent, const std::string& program) {
    const std::string comm = program.substr(0, 15);
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        // atoi gives 0 for entries such as "self", so only the numbered process folders go on.
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the
        // fields after it are read from the last ')'.
        FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (stat == nullptr) continue;  // gone meanwhile
        char line[512];
        const size_t got = fread(line, 1, sizeof(line) - 1, stat);
        fclose(stat);
        line[got] = '\0';
        const char* open = strchr(line, '(');
        const char* close = strrchr(line, ')');
        if (open == nullptr || close == nullptr || close < open) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && std::string(open + 1, close) == comm) found.push_back(pid);
    }
    closedir(dir);
    return found;
}

sp<HostProcess> makeAppProcess(uid_t uid, const char* name) {
    static std::atomic<pid_t> sNextPid{20000};
    return HostProcess::create(sNextPid++, uid, name);
}

void AppProcessTest::SetUp() {
    mApp = makeAppProcess(kAppUid);
}

void AppProcessTest::TearDown() {
    if (mApp != nullptr && mApp->isAlive()) mApp->flush();
    HostPermissions::clear();
}

}  // namespace test
}  // namespace android
