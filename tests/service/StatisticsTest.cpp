/*
 * Per-plug-in statistics, the failed-load ring, and the dump's "--stats".
 */
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        setLogLevel(0);
        HostPermissions::grant(getuid(), String16("android.permission.DUMP"));
        service = new ImageEffectService();
    }
    void TearDown() override { service->unloadAllPlugin(); }

    sp<ImageEffectClient> load(const char* name, void (*edit)(fixture::Behaviour&)) {
        fixture::Behaviour behaviour;
        edit(behaviour);
        fixture::setBehaviour(name, behaviour);
        sp<IImageEffect> effect =
                service->load_ImageEffect_Plugin(app.clientInService, String8(name));
        return static_cast<ImageEffectClient*>(effect.get());
    }
    void dispatch(uint32_t dataType, int times) {
        for (int i = 0; i < times; ++i) {
            QZ_Media_Plugin_Packet packet = makePacket(dataType);
            service->processDataFromCameraClient(&packet);
        }
    }
    std::string dump(const char* arg) {
        Vector<String16> args;
        if (arg != nullptr) args.add(String16(arg));
        return writtenTo([&](int fd) { service->dump(fd, args); });
    }

    App app;
    sp<ImageEffectService> service;
};

TEST_F(StatisticsTest, CountersAfterAKnownSequence) {
    sp<ImageEffectClient> a = load("a", [](fixture::Behaviour& b) { b.capability = 1; });
    sp<ImageEffectClient> b = load("b", [](fixture::Behaviour& b) {
        b.capability = 1;
        b.resultToSet = -1;
    });
    sp<ImageEffectClient> c = load("c", [](fixture::Behaviour& b) { b.capability = 2; });
    ImageEffectService::getGlobalImageEffectService(nullptr, {nullptr, nullptr}, 0);

    dispatch(1, 3);  // a and b process, b stops the walk before c
    dispatch(2, 2);  // only c matches
    fixture::OpenedModule module = fixture::opened("a");
    QZ_Media_Plugin_Packet packet = makePacket(1);
    // Without an encoder the JPEG request runs nobody, but it is counted.
    module.callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, &packet, 0, 0, module.cookie);
    service->doOtherEffect(&packet, module.cookie);  // the walk itself: b matches, c does not
    module.callback.notifyCallback(IEPLUGIN_MSG_PLAY_SOUND, nullptr, 0, 0, module.cookie);
    module.callback.notifyCallback(103, const_cast<char*>("hello"), 0, 0, module.cookie);
    module.callback.dataCallback(5, nullptr, 0, 0, module.cookie);

    struct Expected {
        sp<ImageEffectClient> client;
        uint64_t offered, processed, stopped, jpeg, sound, events;
    };
    const Expected table[] = {
            {a, 5, 3, 0, 1, 1, 2},
            {b, 6, 4, 3, 0, 0, 0},
            {c, 3, 2, 0, 0, 0, 0},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.client->getType().c_str());
        const PluginStatistics::Snapshot s = e.client->statistics().snapshot();
        EXPECT_EQ(e.offered, s.offered);
        EXPECT_EQ(e.processed, s.processed);
        EXPECT_EQ(e.stopped, s.stopped);
        EXPECT_EQ(e.jpeg, s.jpegRequests);
        EXPECT_EQ(e.sound, s.soundRequests);
        EXPECT_EQ(e.events, s.eventsRelayed);
        // One call in kSampleEvery is timed, the first among them.
        EXPECT_EQ(1u, s.timedFrames);
        EXPECT_GE(s.maxNs, s.totalNs / s.timedFrames);
        uint64_t histogramTotal = 0;
        for (uint64_t n : s.histogram) histogramTotal += n;
        EXPECT_EQ(s.timedFrames, histogramTotal);
        EXPECT_GE(s.percentileUs(0.99), s.percentileUs(0.5));
    }
}

TEST_F(StatisticsTest, SamplingTimesOneCallInN) {
    sp<ImageEffectClient> a = load("a", [](fixture::Behaviour&) {});
    dispatch(1, 2 * PluginStatistics::kSampleEvery + 1);
    const PluginStatistics::Snapshot s = a->statistics().snapshot();
    EXPECT_EQ(2u * PluginStatistics::kSampleEvery + 1, s.processed);
    EXPECT_EQ(3u, s.timedFrames);
}

TEST_F(StatisticsTest, PercentilesComeFromTheHistogramBuckets) {
    PluginStatistics::Snapshot s;
    s.histogram[0] = 50;  // below 1 us
    s.histogram[4] = 49;  // 8 to 16 us
    s.histogram[10] = 1;  // 512 to 1024 us
    EXPECT_EQ(1u, s.percentileUs(0.5));
    EXPECT_EQ(16u, s.percentileUs(0.99));
    EXPECT_EQ(1024u, s.percentileUs(1.0));
    EXPECT_EQ(0u, PluginStatistics::Snapshot().percentileUs(0.5));
}

TEST_F(StatisticsTest, DumpPrintsOneRowPerPluginInRegistryOrderThenFailedLoads) {
    load("b", [](fixture::Behaviour&) {});
    load("a", [](fixture::Behaviour&) {});
    dispatch(1, 4);
    service->load_ImageEffect_Plugin(app.clientInService, String8("absent"));

    const std::string plain = dump(nullptr);
    const std::string withStats = dump("--stats");
    // Without "--stats" nothing changes; with it the tables follow the usual output.
    ASSERT_EQ(0u, withStats.find(plain));
    std::istringstream rows(withStats.substr(plain.size()));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(rows, line)) lines.push_back(line);
    ASSERT_GE(lines.size(), 9u) << withStats;
    EXPECT_EQ("", lines[0]);
    EXPECT_EQ("== Plug-in statistics ==", lines[1]);
    EXPECT_EQ(0u, lines[2].find("plug-in "));
    unsigned long long offered = 0, processed = 0;
    char name[32];
    ASSERT_EQ(3, sscanf(lines[3].c_str(), "%31s %llu %llu", name, &offered, &processed));
    EXPECT_STREQ("a", name);
    EXPECT_EQ(4u, offered);
    EXPECT_EQ(4u, processed);
    ASSERT_EQ(1, sscanf(lines[4].c_str(), "%31s", name));
    EXPECT_STREQ("b", name);
    EXPECT_EQ("== Failed loads (last 1 of 1) ==", lines[7]);
    EXPECT_NE(std::string::npos,
              lines[8].find("absent               dlopen: libplugin_absent.so: cannot open"))
            << lines[8];
}

TEST_F(StatisticsTest, FailedLoadRingKeepsTheLatestWithTheirReasons) {
    service->load_ImageEffect_Plugin(app.clientInService, String8("../x"));
    service->load_ImageEffect_Plugin(nullptr, String8("face"));
    service->load_ImageEffect_Plugin(app.clientInService, String8("openfailsneg"));
    service->load_ImageEffect_Plugin(app.clientInService, String8("initfails"));
    std::string text = dump("--stats");
    const size_t failures = text.find("== Failed loads (last 4 of 4) ==\n");
    ASSERT_NE(std::string::npos, failures) << text;
    text = text.substr(failures);
    const char* reasons[] = {"../x                 refused: name empty, longer than 242 bytes, or with '/' "
                             "or NUL",
                             "face                 refused: no client",
                             "openfailsneg         IEPlugIn_Open returned -1",
                             "initfails            IEPlugIn_Init returned -5"};
    size_t at = 0;
    for (const char* reason : reasons) {
        const size_t found = text.find(reason, at);
        EXPECT_NE(std::string::npos, found) << reason << "\n" << text;
        at = found == std::string::npos ? at : found;
    }

    // The ring is bounded: the oldest give way.
    for (int i = 0; i < 10; ++i) {
        service->load_ImageEffect_Plugin(app.clientInService, String8::format("missing%d", i));
    }
    text = dump("--stats");
    EXPECT_NE(std::string::npos, text.find("== Failed loads (last 8 of 14) ==\n"));
    EXPECT_EQ(std::string::npos, text.find("initfails"));
    EXPECT_EQ(std::string::npos, text.find("missing1 "));
    EXPECT_NE(std::string::npos, text.find("missing2 "));
    EXPECT_NE(std::string::npos, text.find("missing9 "));
}

TEST_F(StatisticsTest, SwitchedOffTheWalkCountsNothing) {
    sp<ImageEffectClient> a = load("a", [](fixture::Behaviour&) {});
    ImageEffectClient::setStatisticsEnabled(false);
    dispatch(1, 5);
    ImageEffectClient::setStatisticsEnabled(true);
    EXPECT_EQ(0u, a->statistics().snapshot().offered);
    EXPECT_EQ(0u, a->statistics().snapshot().processed);
    EXPECT_EQ(5, fixture::count("a", "ProcessFrame"));
}

}  // namespace
