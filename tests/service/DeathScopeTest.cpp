/*
 * What an app's death unloads: every plug-in (the default, one death registration per load)
 * or only the app's own (one registration per app, withdrawn once its last plug-in is gone).
 * Apps are processes of their own; a kill delivers one notice per registration.
 */
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EffectChain.h"
#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

/* Ten loads by the dying app: five names, each loaded twice (the second replaces the first). */
const char* const kDyingAppsLoads[] = {"a", "b", "c", "A", "B", "a", "b", "c", "A", "B"};
/* The other app's plug-ins. */
const char* const kOtherAppsPlugins[] = {"C", "full"};

class DeathScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        service = new ImageEffectService();
    }
    void TearDown() override { service->unloadAllPlugin(); }

    sp<IImageEffect> load(const App& app, const char* name) {
        return service->load_ImageEffect_Plugin(app.clientInService, String8(name));
    }
    std::vector<std::string> loaded() {
        std::vector<std::string> names;
        const Vector<sp<ImageEffectClient>> clients = service->chain()->snapshotClients(nullptr);
        for (size_t i = 0; i < clients.size(); ++i) names.push_back(clients[i]->getType().c_str());
        return names;
    }
    /* The plug-ins a packet that every one of them takes reaches. */
    std::vector<std::string> served() {
        QZ_Media_Plugin_Packet packet = makePacket(0xffffffff);
        fixture::clearEvents();
        service->processDataFromCameraClient(&packet);
        return fixture::eventsOf("ProcessFrame");
    }

    sp<ImageEffectService> service;
};

struct ScopeCase {
    const char* what;
    DeathScope scope;
    size_t noticesOnDeath;
    std::vector<std::string> loadedAfter;
};

class DeathOfAnAppWithTenLoads : public DeathScopeTest,
                                 public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(DeathOfAnAppWithTenLoads, UnloadsWhatItsScopeSays) {
    const ScopeCase& c = GetParam();
    service->setDeathScope(c.scope);
    App dying(5000, 10500);
    App other(5001, 10501);
    for (const char* name : kOtherAppsPlugins) ASSERT_NE(nullptr, load(other, name)) << name;
    for (const char* name : kDyingAppsLoads) ASSERT_NE(nullptr, load(dying, name)) << name;
    ASSERT_EQ(7u, loaded().size());
    if (c.scope == DeathScope::OwnPlugins) {
        EXPECT_EQ(2u, service->appDeathLinks());
    }

    dying.process->kill();

    EXPECT_EQ(c.noticesOnDeath, service->deathNoticesReceived());
    EXPECT_EQ(c.loadedAfter, loaded());
    // What stays loaded is still served.
    EXPECT_EQ(c.loadedAfter, served());
    if (c.scope == DeathScope::OwnPlugins) {
        EXPECT_EQ(1u, service->appDeathLinks());
    }
    for (const char* name : {"a", "b", "c", "A", "B"}) {
        EXPECT_EQ(fixture::count(name, "Open"), fixture::count(name, "Close")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Scopes, DeathOfAnAppWithTenLoads,
        ::testing::Values(
                // Today's: a registration per load, each notice unloads everything.
                ScopeCase{"every", DeathScope::EveryPlugin, 10, {}},
                // One registration for the app; the other app's plug-ins stay.
                ScopeCase{"own", DeathScope::OwnPlugins, 1, {"C", "full"}}),
        [](const ::testing::TestParamInfo<ScopeCase>& info) { return std::string(info.param.what); });

/* The ways an app's last plug-in can go without its death, each of which must withdraw its
 * registration: its death then sends no notice and unloads nothing. */
struct WithdrawCase {
    const char* what;
    void (*leave)(ImageEffectService& service, const App& successor);
};

class LastPluginGone : public DeathScopeTest,
                       public ::testing::WithParamInterface<WithdrawCase> {};

TEST_P(LastPluginGone, WithdrawsTheAppsRegistration) {
    service->setDeathScope(DeathScope::OwnPlugins);
    App first(5002, 10502);
    App successor(5003, 10503);
    ASSERT_NE(nullptr, load(first, "a"));
    ASSERT_NE(nullptr, load(first, "b"));
    ASSERT_EQ(1u, service->appDeathLinks());

    GetParam().leave(*service, successor);
    service->unload_ImageEffect_Plugin(String8("b"));
    const std::vector<std::string> before = loaded();

    first.process->kill();
    EXPECT_EQ(0u, service->deathNoticesReceived());
    EXPECT_EQ(before, loaded());
}

INSTANTIATE_TEST_SUITE_P(
        Ways, LastPluginGone,
        ::testing::Values(
                WithdrawCase{"unloadByName",
                             [](ImageEffectService& service, const App&) {
                                 service.unload_ImageEffect_Plugin(String8("a"));
                             }},
                WithdrawCase{"replacedByAnotherApp",
                             [](ImageEffectService& service, const App& successor) {
                                 ASSERT_NE(nullptr, service.load_ImageEffect_Plugin(
                                                            successor.clientInService,
                                                            String8("a")));
                                 EXPECT_EQ(2u, service.appDeathLinks());
                             }},
                WithdrawCase{"unloadAll",
                             [](ImageEffectService& service, const App&) {
                                 service.unloadAllPlugin();
                                 EXPECT_EQ(0u, service.appDeathLinks());
                             }}),
        [](const ::testing::TestParamInfo<WithdrawCase>& info) {
            return std::string(info.param.what);
        });

/* A load that takes the service lock only after its app's death notice was handled (the app
 * died while the load was on its way): its registration fails, since the binder is dead, and
 * no later notice will come. Today's scope keeps the plug-in, as it keeps any plug-in whose
 * registration failed, until another app's death; under the app scope nothing else would
 * ever unload it, so it goes at once. */
struct LateLoadCase {
    const char* what;
    DeathScope scope;
    std::vector<std::string> loadedAfter;
};

class LoadAfterTheAppsDeath : public DeathScopeTest,
                              public ::testing::WithParamInterface<LateLoadCase> {};

TEST_P(LoadAfterTheAppsDeath, LeavesNoPluginBehindUnderTheAppScope) {
    const LateLoadCase& c = GetParam();
    service->setDeathScope(c.scope);
    App dying(5004, 10504);
    App other(5005, 10505);
    ASSERT_NE(nullptr, load(dying, "a"));
    dying.process->kill();
    ASSERT_EQ(1u, service->deathNoticesReceived());
    ASSERT_NE(nullptr, load(other, "C"));

    load(dying, "b");

    EXPECT_EQ(c.loadedAfter, loaded());
    EXPECT_EQ(c.loadedAfter, served());
    if (c.scope == DeathScope::OwnPlugins) {
        EXPECT_EQ(1u, service->appDeathLinks());
        EXPECT_EQ(fixture::count("b", "Open"), fixture::count("b", "Close"));
    }
}

INSTANTIATE_TEST_SUITE_P(
        Scopes, LoadAfterTheAppsDeath,
        ::testing::Values(LateLoadCase{"every", DeathScope::EveryPlugin, {"C", "b"}},
                          LateLoadCase{"own", DeathScope::OwnPlugins, {"C"}}),
        [](const ::testing::TestParamInfo<LateLoadCase>& info) {
            return std::string(info.param.what);
        });

// The same race left to the scheduler: an app loads while it is killed, its last loads
// overlapping the notice. Under the app scope none of its plug-ins may stay behind.
TEST_F(DeathScopeTest, LoadsRacingTheirAppsDeathLeaveNothingUnderTheAppScope) {
    Watchdog watchdog(120);
    service->setDeathScope(DeathScope::OwnPlugins);
    App other(5006, 10506);
    ASSERT_NE(nullptr, load(other, "C"));
    for (int round = 0; round < 40; ++round) {
        App dying(5100 + round, 10600 + round);
        std::atomic<bool> killed{false};
        std::thread loader([&] {
            const char* const names[] = {"a", "b", "c"};
            for (int n = 0; !killed.load(); ++n) load(dying, names[n % 3]);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        dying.process->kill();
        killed.store(true);
        loader.join();
        ASSERT_EQ(std::vector<std::string>{"C"}, loaded()) << "round " << round;
        ASSERT_EQ(1u, service->appDeathLinks()) << "round " << round;
    }
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(fixture::count(name, "Open"), fixture::count(name, "Close")) << name;
    }
}

TEST_F(DeathScopeTest, AppScopeComesFromTheEnvironmentWhenTheServiceIsMade) {
    setenv("IMAGEEFFECT_DEATH_SCOPE", "app", 1);
    sp<ImageEffectService> fromEnvironment = new ImageEffectService();
    unsetenv("IMAGEEFFECT_DEATH_SCOPE");
    EXPECT_EQ(DeathScope::OwnPlugins, fromEnvironment->deathScope());
    EXPECT_EQ(DeathScope::EveryPlugin, service->deathScope());
}

}  // namespace
