/*
 * Isolation through the service, as an app and the camera client see it: which plug-ins the
 * setting isolates, a JPEG request from an isolated plug-in that runs an in-process one and
 * another isolated one before the camera client's encoder, and a crash that unloads the one
 * plug-in, tells its app and lists it in the failed loads while the walk goes on.
 */
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "EffectChain.h"
#include "IsolationSettings.h"
#include "IsolationTestSupport.h"
#include "ServiceTestSupport.h"

namespace android {
namespace test {
namespace {

using imageeffect_test::App;
using imageeffect_test::RecordingClient;
using imageeffect_test::writtenTo;

constexpr size_t kY = 64 * 48;

/* The camera client's encoder: what the Y plane held when it was asked for a JPEG. */
std::mutex gEncodedLock;
std::vector<std::vector<uint8_t>> gEncoded;

void encodeJpeg(QZ_Media_Plugin_Packet* packet, void*) {
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame) || !IEPlugInFrame_IsUsable(&frame)) return;
    std::lock_guard<std::mutex> guard(gEncodedLock);
    gEncoded.emplace_back(frame.plane[0], frame.plane[0] + kY);
}

void playSound(void*) {}

class ServiceIsolationTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(gEncodedLock);
            gEncoded.clear();
        }
        service = new ImageEffectService();
        service->setIsolation(String8("isoecho,isoother,isocrash"));
    }
    void TearDown() override { service->unloadAllPlugin(); }

    sp<IImageEffect> load(const char* name) {
        return service->load_ImageEffect_Plugin(app.clientInService, String8(name));
    }
    void attachCamera() {
        static int handle;
        ImageEffectService::getGlobalImageEffectService(&handle, {encodeJpeg, playSound}, 0);
    }
    std::vector<std::string> registered() {
        std::vector<std::string> names;
        for (const sp<ImageEffectClient>& client : service->chain()->snapshotClients(nullptr)) {
            names.push_back(client->getType().c_str());
        }
        return names;
    }
    bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<RecordingClient::Notify> notifiesOf(int32_t code) {
        app.process->flush();
        std::vector<RecordingClient::Notify> found;
        for (const auto& n : app.client->notifies()) {
            if (n.msgType == code) found.push_back(n);
        }
        return found;
    }

    App app;
    sp<ImageEffectService> service;
};

TEST_F(ServiceIsolationTest, AJpegRequestFromAWorkerRunsAnInProcessAndAnIsolatedPluginFirst) {
    sp<IImageEffect> requester = load("isoecho");
    sp<IImageEffect> other = load("isoother");
    ASSERT_NE(nullptr, requester);
    ASSERT_NE(nullptr, other);
    ASSERT_NE(nullptr, load("mirror"));  // in this process: the setting does not name it
    requester->setParameters(String8("level=1;jpeg=1"));
    other->setParameters(String8("level=10"));
    attachCamera();

    Nv21Frame frame(64, 48, true);
    service->processDataFromCameraClient(frame.packet());

    // By hand, in the walk's name order: isoecho +1, its request (isoother +10, mirror, the
    // encoder), isoecho +1 again; then the walk's isoother +10 and mirror.
    Nv21Frame expected(64, 48, true);
    InProcessModule mirror("mirror");
    ASSERT_TRUE(mirror.open());
    IEPlugInFrame e;
    IEPlugInFrame_Read(expected.packet(), &e);
    auto add = [&](int level) {
        for (size_t i = 0; i < kY; ++i) e.plane[0][i] = uint8_t(e.plane[0][i] + level);
    };
    add(1);
    add(10);
    mirror.processFrame(expected.packet());
    const std::vector<uint8_t> encoded(e.plane[0], e.plane[0] + kY);
    add(1);
    add(10);
    mirror.processFrame(expected.packet());

    std::lock_guard<std::mutex> guard(gEncodedLock);
    ASSERT_EQ(1u, gEncoded.size());
    EXPECT_EQ(encoded, gEncoded[0]);
    EXPECT_EQ(expected.pixels(), frame.pixels());
}

TEST_F(ServiceIsolationTest, AStillAWorkerMadeItselfTravelsWithItsPlanes) {
    service->setIsolation(String8("capture,isoecho"));
    sp<IImageEffect> capture = load("capture");
    sp<IImageEffect> echo = load("isoecho");
    ASSERT_NE(nullptr, capture);
    ASSERT_NE(nullptr, echo);
    capture->setParameters(String8("interval=1;sound=0"));
    echo->setParameters(String8("level=5"));
    attachCamera();

    Nv21Frame frame(64, 48, false);
    const std::vector<uint8_t> before = frame.pixels();
    service->processDataFromCameraClient(frame.packet());

    // capture copied the frame into a still of its own memory in its worker; the still came
    // to this process in the worker's scratch, isoecho (another worker) added 5 to it, and
    // the encoder saw that. The preview frame then had its own +5.
    std::vector<uint8_t> expected(before.begin(), before.begin() + kY);
    for (uint8_t& y : expected) y = uint8_t(y + 5);
    std::lock_guard<std::mutex> guard(gEncodedLock);
    ASSERT_EQ(1u, gEncoded.size());
    EXPECT_EQ(expected, gEncoded[0]);
    const std::vector<uint8_t> after = frame.pixels();
    EXPECT_EQ(expected, std::vector<uint8_t>(after.begin(), after.begin() + kY));
}

TEST_F(ServiceIsolationTest, ACrashUnloadsThatPluginAloneTellsItsAppAndIsListed) {
    ASSERT_NE(nullptr, load("isocrash"));
    sp<IImageEffect> echo = load("isoecho");
    ASSERT_NE(nullptr, echo);
    ASSERT_NE(nullptr, load("mirror"));
    echo->setParameters(String8("event=1"));
    attachCamera();

    Nv21Frame frame(64, 48, true);
    Nv21Frame reference(64, 48, true);
    imageeffect_test::LogCapture log;
    service->processDataFromCameraClient(frame.packet());
    ASSERT_TRUE(eventually([&] { return registered().size() == 2; }));
    const std::vector<imageeffect_test::LogLine> lines = log.stop();

    EXPECT_EQ((std::vector<std::string>{"isoecho", "mirror"}), registered());
    EXPECT_EQ(1, imageeffect_test::LogCapture::countLines(
                         lines, "ImageEffectClient", 'E',
                         "plug-in isocrash lost: SIGSEGV in ProcessFrame"));
    const auto lost = notifiesOf(IEPLUGIN_MSG_PLUGIN_LOST);
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ("plug-in isocrash lost: SIGSEGV in ProcessFrame", lost[0].text);
    // The walk went on past the crash: isoecho and mirror had the same packet.
    ASSERT_EQ(1u, notifiesOf(103).size());
    InProcessModule mirror("mirror");
    IEPlugInFrame r;
    IEPlugInFrame_Read(reference.packet(), &r);
    for (size_t i = 0; i < kY; ++i) r.plane[0][i] = uint8_t(r.plane[0][i] + 1);
    mirror.processFrame(reference.packet());
    EXPECT_EQ(reference.pixels(), frame.pixels());

    // The loss is recorded by the thread that unloaded it, just after the unload.
    Vector<String16> args;
    args.push(String16("--stats"));
    std::string failures;
    EXPECT_TRUE(eventually([&] {
        const std::string dump = writtenTo([&](int fd) { service->dump(fd, args); });
        failures = dump.substr(dump.find("== Failed loads"));
        return failures.find("isocrash") != std::string::npos;
    })) << failures;
    EXPECT_NE(std::string::npos, failures.find("lost: SIGSEGV in ProcessFrame")) << failures;

    // The next packet meets the two that are left.
    service->processDataFromCameraClient(frame.packet());
    EXPECT_EQ(2u, notifiesOf(103).size());
}

TEST(IsolationPolicyTest, ReadsAllNamesAndNothing) {
    struct Case {
        const char* text;
        bool all;
        std::set<std::string> names;
    };
    const Case cases[] = {
            {"", false, {}},
            {"all", true, {}},
            {"blur", false, {"blur"}},
            {" blur , mirror,,", false, {"blur", "mirror"}},
            {"mirror,all", true, {"mirror"}},
    };
    for (const Case& c : cases) {
        const IsolationPolicy policy = IsolationPolicy::parse(c.text);
        EXPECT_EQ(c.all, policy.all) << c.text;
        EXPECT_EQ(c.names, policy.names) << c.text;
        EXPECT_EQ(c.all || !c.names.empty(), policy.any()) << c.text;
    }
    EXPECT_TRUE(IsolationPolicy::parse("all").isolates("anything"));
    EXPECT_FALSE(IsolationPolicy::parse("blur").isolates("mirror"));
}

}  // namespace
}  // namespace test
}  // namespace android
