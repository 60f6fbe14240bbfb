/*
 * The service's unload notices: off by default, an app hears nothing when another process's
 * unload, load or an app's death takes its plug-in out of the service; on, it gets one
 * IEPLUGIN_MSG_PLUGIN_UNLOADED event saying which and whose, and none for its own unload or
 * load. And the unload call's reply says whether anything was loaded under the name. Apps are
 * modelled processes of their own, calling the service through their own proxies.
 */
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <binder/HostProcess.h>
#include <gtest/gtest.h>

#include "FixtureControl.h"
#include "IEPlugIn.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

const String16 kCamera("android.permission.CAMERA");

struct NoticeCase {
    const char* what;
    bool noticesOn;
    DeathScope scope;
    /* Takes the first app's plug-in "a" away; `other` is the app whose call or death it is. */
    void (*takeAway)(const sp<ImageEffectService>& service, App& first, App& other);
    /* The event's ext1 and the start of its text; no event when null. */
    int32_t reason;
    const char* text;
};

void loadAs(const sp<ImageEffectService>& service, App& app, const char* name) {
    sp<IImageEffectService> proxy = app.serviceProxy(service);
    app.process->run([&] {
        ASSERT_NE(nullptr, proxy->load_ImageEffect_Plugin(app.client, String8(name)));
    });
}
void unloadAs(const sp<ImageEffectService>& service, App& app) {
    sp<IImageEffectService> proxy = app.serviceProxy(service);
    app.process->run([&] { proxy->unload_ImageEffect_Plugin(String8("a")); });
}

void unloadByAnotherApp(const sp<ImageEffectService>& service, App&, App& other) {
    unloadAs(service, other);
}
void replaceByAnotherApp(const sp<ImageEffectService>& service, App&, App& other) {
    loadAs(service, other, "a");
}
void killAnotherApp(const sp<ImageEffectService>& service, App&, App& other) {
    loadAs(service, other, "b");
    other.process->kill();
}
void unloadByItsOwnApp(const sp<ImageEffectService>& service, App& first, App&) {
    unloadAs(service, first);
}
void replaceByItsOwnApp(const sp<ImageEffectService>& service, App& first, App&) {
    loadAs(service, first, "a");
}

const NoticeCase kCases[] = {
        {"offByDefault_unload", false, DeathScope::OwnPlugins, unloadByAnotherApp, 0, nullptr},
        {"offByDefault_replace", false, DeathScope::OwnPlugins, replaceByAnotherApp, 0, nullptr},
        {"offByDefault_death", false, DeathScope::EveryPlugin, killAnotherApp, 0, nullptr},
        {"unload", true, DeathScope::OwnPlugins, unloadByAnotherApp, IEPLUGIN_UNLOADED_BY_NAME,
         "plug-in a unloaded by pid 5101 (uid 10601)"},
        {"replace", true, DeathScope::OwnPlugins, replaceByAnotherApp,
         IEPLUGIN_UNLOADED_REPLACED, "plug-in a replaced by a load from pid 5101 (uid 10601)"},
        {"death", true, DeathScope::EveryPlugin, killAnotherApp, IEPLUGIN_UNLOADED_EVERY,
         "plug-in a unloaded: an app died, and the service unloads every plug-in when one "
         "does"},
        // An app's death under its own scope takes only that app's plug-ins: nobody to tell.
        {"deathOwnScope", true, DeathScope::OwnPlugins, killAnotherApp, 0, nullptr},
        // The app's own calls are no news to it.
        {"ownUnload", true, DeathScope::OwnPlugins, unloadByItsOwnApp, 0, nullptr},
        {"ownReplace", true, DeathScope::OwnPlugins, replaceByItsOwnApp, 0, nullptr},
};

class UnloadNotices : public ::testing::TestWithParam<NoticeCase> {
protected:
    void SetUp() override {
        fixture::reset();
        service = new ImageEffectService();
    }
    void TearDown() override {
        service->unloadAllPlugin();
        HostPermissions::clear();
    }
    sp<ImageEffectService> service;
};

std::vector<RecordingClient::Notify> unloadNotices(RecordingClient& client) {
    std::vector<RecordingClient::Notify> found;
    for (const RecordingClient::Notify& n : client.notifies()) {
        if (n.msgType == IEPLUGIN_MSG_PLUGIN_UNLOADED) found.push_back(n);
    }
    return found;
}

TEST_P(UnloadNotices, TellTheAppOnlyWhenOnAndSayWhy) {
    const NoticeCase& c = GetParam();
    if (c.noticesOn) service->setUnloadNotices(true);
    service->setDeathScope(c.scope);
    App first(5100, 10600);
    App other(5101, 10601);
    for (const App* app : {&first, &other}) HostPermissions::grant(app->process->uid(), kCamera);
    loadAs(service, first, "a");
    c.takeAway(service, first, other);
    // The notice is a one-way call: served once the app's queue is empty.
    first.process->flush();
    const std::vector<RecordingClient::Notify> notices = unloadNotices(*first.client);
    if (c.text == nullptr) {
        EXPECT_TRUE(notices.empty()) << notices[0].text;
        return;
    }
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(c.reason, notices[0].ext1);
    EXPECT_EQ(0u, notices[0].text.find(c.text)) << notices[0].text;
    // The process whose call did it; nobody for a death.
    EXPECT_EQ(c.reason == IEPLUGIN_UNLOADED_EVERY ? 0 : other.process->pid(), notices[0].ext2);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnloadNotices, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NoticeCase>& info) {
                             return std::string(info.param.what);
                         });

TEST(UnloadNoticeFromAModule, IsNotRelayed) {
    // The notice is the service's word to an app; a module's event by its code would tell
    // the app of an unload that never happened (a load session would end on it). Its other
    // events still go through.
    for (const bool noticesOn : {false, true}) {
        SCOPED_TRACE(noticesOn ? "notices on" : "notices off");
        fixture::reset();
        sp<ImageEffectService> service = new ImageEffectService();
        service->setUnloadNotices(noticesOn);
        App app(5105, 10605);
        fixture::Behaviour forging;
        forging.notifyInProcessFrame = IEPLUGIN_MSG_PLUGIN_UNLOADED;
        fixture::setBehaviour("a", forging);
        fixture::Behaviour honest;
        honest.notifyInProcessFrame = 103;
        fixture::setBehaviour("b", honest);
        ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(app.clientInService, String8("a")));
        ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(app.clientInService, String8("b")));
        QZ_Media_Plugin_Packet packet = makePacket(0xffffffff);
        service->processDataFromCameraClient(&packet);
        ASSERT_EQ(1, fixture::count("a", "ProcessFrame"));
        app.process->flush();
        EXPECT_TRUE(unloadNotices(*app.client).empty()) << unloadNotices(*app.client)[0].text;
        std::vector<int32_t> codes;
        for (const RecordingClient::Notify& n : app.client->notifies()) codes.push_back(n.msgType);
        EXPECT_EQ(std::vector<int32_t>{103}, codes);
        service->unloadAllPlugin();
    }
}

/* The unload transaction as an app makes it; the int32 the service put in the reply. */
int32_t unloadAnswer(const sp<ImageEffectService>& service, const char* name) {
    Parcel data, reply;
    data.writeInterfaceToken(IImageEffectService::descriptor);
    data.writeString8(String8(name));
    EXPECT_EQ(NO_ERROR, IInterface::asBinder(service)->transact(
                                IImageEffectService::UNLOAD_IMAGEEFFECT_PLUGIN, data, &reply));
    int32_t answer = 1;
    EXPECT_EQ(NO_ERROR, reply.readInt32(&answer));
    return answer;
}

TEST(UnloadAnswer, SaysWhetherAnythingWasLoadedUnderTheName) {
    fixture::reset();
    sp<ImageEffectService> service = new ImageEffectService();
    App app(5104, 10604);
    EXPECT_EQ(NAME_NOT_FOUND, unloadAnswer(service, "a"));
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(app.clientInService, String8("a")));
    EXPECT_EQ(NO_ERROR, unloadAnswer(service, "a"));
    EXPECT_EQ(fixture::count("a", "Open"), fixture::count("a", "Close"));
    EXPECT_EQ(NAME_NOT_FOUND, unloadAnswer(service, "a"));
}

}  // namespace
