/*
 * The shared test helpers other folders rely on.
 */
#define LOG_TAG "SupportTest"

#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <log/log.h>

#include "TestSupport.h"

namespace android {
namespace test {
namespace {

TEST(StderrCaptureTest, CapturesLogLinesUntilStopped) {
    StderrCapture capture;
    ALOGE("first line %d", 1);
    // Reading the text midway does not end the capture: the second line, logged afterwards, must
    // still turn up in what stop returns.
    EXPECT_NE(std::string::npos, capture.text().find("first line 1"));
    ALOGW("second line");
    const std::string all = capture.stop();
    EXPECT_NE(std::string::npos, all.find("SupportTest"));
    EXPECT_NE(std::string::npos, all.find("first line 1"));
    EXPECT_NE(std::string::npos, all.find("second line"));
    ALOGE("after stop");
    // The text stays readable after stop, but without lines logged since.
    EXPECT_EQ(std::string::npos, capture.text().find("after stop"));
}

class AppFixtureTest : public AppProcessTest {};

TEST_F(AppFixtureTest, AppHasItsOwnIdentityAndPermissionsAreClearedAfter) {
    ASSERT_NE(nullptr, mApp);
    EXPECT_NE(HostProcess::self()->pid(), mApp->pid());
    EXPECT_NE(makeAppProcess()->pid(), makeAppProcess()->pid());
    uid_t seen = 0;
    mApp->run([&] { seen = IPCThreadState::self()->getCallingUid(); });
    EXPECT_EQ(kAppUid, seen);
    HostPermissions::grant(kAppUid, String16("android.permission.CAMERA"));
    // Run by hand so that its effect can be checked inside the body. The framework runs it once
    // more afterwards, so it must bear being called twice, and mApp has to stay usable for the
    // next line.
    TearDown();
    EXPECT_FALSE(checkPermission(String16("android.permission.CAMERA"), mApp->pid(), kAppUid));
}

}  // namespace
}  // namespace test
}  // namespace android
