/*
 * Test helpers shared by the test folders.
 *
 * StderrCapture: liblog writes every line to stderr on the host; while a capture lives, fd 2
 * goes to a memory file instead, so a test can read what was logged.
 *
 * AppProcessTest: a fixture with a modelled app process (its own pid and uid) in mApp; the
 * permission table is emptied after each test.
 */
#ifndef IMAGEEFFECT_TEST_SUPPORT_H
#define IMAGEEFFECT_TEST_SUPPORT_H

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <binder/HostProcess.h>
#include <gtest/gtest.h>
#include <utils/RefBase.h>

namespace android {
namespace test {

class StderrCapture {
public:
    StderrCapture();
    /* Restores fd 2 if stop() was not called. */
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    /* Everything written to fd 2 since the capture started. */
    std::string text() const;
    /* Restores fd 2 and returns everything captured. */
    std::string stop();

private:
    int mSavedStderr;
    int mCaptureFd;
};

/* How many times `what` stands in `text`, overlaps included. */
size_t countOf(const std::string& text, const std::string& what);

/* The descriptors a process holds open (its /proc fd folder; for this process, the folder's
 * own descriptor included), or 0 when that cannot be read. */
size_t openFdCount(pid_t pid = getpid());

/* The processes whose parent is `parent` and whose name (/proc's comm, cut at 15 characters
 * as the kernel cuts it) is `program`, zombies included: a child left unreaped counts. */
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& program);

/* An app process with a fresh pid (from 20000 up, never reused) and the given uid. */
sp<HostProcess> makeAppProcess(uid_t uid = 10061, const char* name = "app");

class AppProcessTest : public ::testing::Test {
protected:
    static constexpr uid_t kAppUid = 10061;

    void SetUp() override;
    /* Waits for the app's queued one-way calls, then empties the permission table. */
    void TearDown() override;

    sp<HostProcess> mApp;
};

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_TEST_SUPPORT_H
