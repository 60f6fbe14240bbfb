/*
 * Per-plug-in statistics, the failed-load ring, and the dump's "--stats".
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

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
    constexpr uint64_t kFrameUs = 50 * 1000;
    constexpr uint64_t kCeilingUs = 10 * 1000 * 1000;
    // Every frame takes a known time, so what is timed can be checked against it.
    sp<ImageEffectClient> a = load("a", [](fixture::Behaviour& b) {
        b.capability = 1;
        b.processFrameSleepUs = kFrameUs;
    });
    sp<ImageEffectClient> b = load("b", [](fixture::Behaviour& b) {
        b.capability = 1;
        b.resultToSet = -1;
        b.processFrameSleepUs = kFrameUs;
    });
    sp<ImageEffectClient> c = load("c", [](fixture::Behaviour& b) {
        b.capability = 2;
        b.processFrameSleepUs = kFrameUs;
    });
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
        // Each plug-in's first frame is timed; the first timed walk is further off.
        ASSERT_EQ(1u, s.timedFrames);
        uint64_t histogramTotal = 0;
        for (uint64_t n : s.histogram) histogramTotal += n;
        EXPECT_EQ(s.timedFrames, histogramTotal);
        // At least the frame's own time, and below a ceiling that only a hang would pass (a
        // bucket's upper bound may be up to twice the time in it).
        EXPECT_GE(s.maxNs, kFrameUs * 1000u);
        EXPECT_LT(s.maxNs, kCeilingUs * 1000u);
        EXPECT_GE(s.totalNs / s.timedFrames, kFrameUs * 1000u);
        EXPECT_LT(s.totalNs / s.timedFrames, kCeilingUs * 1000u);
        EXPECT_GE(s.percentileUs(0.5), kFrameUs);
        EXPECT_LT(s.percentileUs(0.5), 2 * kCeilingUs);
        EXPECT_GE(s.percentileUs(0.99), s.percentileUs(0.5));
    }
}

TEST_F(StatisticsTest, SamplingTimesEachFirstFrameAndAboutOneWalkInN) {
    // Preview and video packets in turn: a timed walk every kSampleEvery (an even number)
    // would always meet the same type, and b would never be timed after its first frame.
    sp<ImageEffectClient> a = load("a", [](fixture::Behaviour& b) { b.capability = 1; });
    sp<ImageEffectClient> b = load("b", [](fixture::Behaviour& b) { b.capability = 2; });
    constexpr uint64_t kEach = 40 * PluginStatistics::kSampleEvery;
    for (uint64_t i = 0; i < kEach; ++i) {
        dispatch(1, 1);
        dispatch(2, 1);
    }
    for (const sp<ImageEffectClient>& client : {a, b}) {
        SCOPED_TRACE(client->getType().c_str());
        const PluginStatistics::Snapshot s = client->statistics().snapshot();
        EXPECT_EQ(kEach, s.processed);
        // Its first frame and about half of the 80 timed walks: 40 expected, far from 0
        // and from all of them.
        EXPECT_GE(s.timedFrames, 1u + 20u);
        EXPECT_LE(s.timedFrames, 1u + 60u);
        uint64_t histogramTotal = 0;
        for (uint64_t n : s.histogram) histogramTotal += n;
        EXPECT_EQ(s.timedFrames, histogramTotal);
    }
    // A plug-in loaded into a running chain has its first frame timed, whichever walk it is.
    sp<ImageEffectClient> c = load("c", [](fixture::Behaviour& b) { b.capability = 2; });
    dispatch(2, 1);
    EXPECT_EQ(1u, c->statistics().snapshot().timedFrames);
    // And a reload gives the new build's first frame a time of its own.
    const uint64_t timedBefore = a->statistics().snapshot().timedFrames;
    String8 error;
    ASSERT_EQ(NO_ERROR, service->reloadPlugin(String8("a"), &error)) << error.c_str();
    dispatch(1, 1);
    EXPECT_EQ(timedBefore + 1, a->statistics().snapshot().timedFrames);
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

TEST_F(StatisticsTest, PercentileEstimatesLieWithinTheirBucketsAndUnderTheLongest) {
    struct Case {
        std::vector<std::pair<int, uint64_t>> buckets;  // bucket, frames
        uint64_t maxNs;
        double fraction;
        double expectedUs;
    };
    const Case cases[] = {
            // All in [8, 16) us: the middle frame half-way across.
            {{{4, 100}}, 15000, 0.5, 12.0},
            {{{4, 100}}, 15000, 0.99, 15.0},
            // Never beyond the longest time seen.
            {{{4, 100}}, 9000, 0.99, 9.0},
            // 50 below 1 us, 50 in [512, 1024): p50 at the end of the first bucket.
            {{{0, 50}, {10, 50}}, 1000000, 0.5, 1.0},
            {{{0, 50}, {10, 50}}, 1000000, 0.75, 768.0},
            {{}, 0, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        PluginStatistics::Snapshot s;
        for (const auto& b : c.buckets) s.histogram[b.first] = b.second;
        s.maxNs = c.maxNs;
        EXPECT_NEAR(c.expectedUs, s.percentileEstimateUs(c.fraction), 0.01)
                << "fraction " << c.fraction << ", max " << c.maxNs << " ns";
    }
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
    ASSERT_GE(lines.size(), 10u) << withStats;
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
    // Every column of a row ends where its name in the header ends, times are numbers.
    for (size_t row : {size_t(3), size_t(4)}) {
        SCOPED_TRACE(lines[row]);
        ASSERT_EQ(lines[2].size(), lines[row].size()) << lines[2];
        for (size_t at = 1; at < lines[2].size(); ++at) {
            const bool headerEnds = lines[2][at - 1] != ' ' && lines[2][at] == ' ';
            const bool rowEnds = lines[row][at - 1] != ' ' && lines[row][at] == ' ';
            if (at > 20) {
                EXPECT_EQ(headerEnds, rowEnds) << "column ending at " << at;
            }
        }
        EXPECT_EQ(std::string::npos, lines[row].find('<'));
    }
    EXPECT_EQ(0u, lines[5].find("(times: ProcessFrame, timed on each plug-in's first frame and "
                                "in about one packet walk in "))
            << lines[5];
    EXPECT_EQ(0u, lines[6].find("(offered: every packet handed to the plug-in")) << lines[6];
    EXPECT_EQ("== Failed loads (last 1 of 1) ==", lines[8]);
    EXPECT_NE(std::string::npos,
              lines[9].find("absent               dlopen: libplugin_absent.so: cannot open"))
            << lines[9];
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

// A snapshot reads the counters one by one while a JPEG walk bumps them: a difference of two
// counters caught between their bumps must not show as a count near 2^64. The writer bumps in
// the less favourable order on purpose: the snapshot must hold either way.
TEST(PluginStatisticsTest, SnapshotDuringAWalkNeverShowsAWrappedCount) {
    PluginStatistics statistics;
    PluginModule::ObjectLock objectLock;
    constexpr uint64_t kRounds = 20000;
    std::atomic<bool> done{false};
    std::thread walk([&] {
        for (uint64_t i = 0; i < kRounds; ++i) {
            statistics.offeredByJpegWalk();
            statistics.handedByJpegWalk();
            // A window between the two bumps, as a module call would make.
            std::this_thread::yield();
            PluginModule::ObjectLock::Autolock lock(objectLock);
            statistics.frameHanded(objectLock);
            statistics.uninitialisedFrame(objectLock);
        }
        done.store(true);
    });
    uint64_t worstOffered = 0;
    uint64_t worstProcessed = 0;
    while (!done.load()) {
        const PluginStatistics::Snapshot s = statistics.snapshot();
        worstOffered = std::max(worstOffered, s.offered);
        worstProcessed = std::max(worstProcessed, s.processed);
    }
    walk.join();
    EXPECT_LE(worstOffered, kRounds);
    EXPECT_LE(worstProcessed, kRounds);
    EXPECT_EQ(kRounds, statistics.snapshot().offered);
    EXPECT_EQ(0u, statistics.snapshot().processed);
}

// A name is part of a file name: the longest that still makes one is tried, anything longer
// refused before dlopen; what is kept and logged of a refused name is bounded.
TEST_F(StatisticsTest, OverlongNamesAreRefusedAndKeptShort) {
    const std::string longest(242, 'n');
    const std::string tooLong(243, 'n');
    const std::string huge(1 << 20, 'h');
    LogCapture log;
    EXPECT_EQ(nullptr, service->load_ImageEffect_Plugin(app.clientInService,
                                                        String8(longest.c_str())).get());
    EXPECT_EQ(nullptr, service->load_ImageEffect_Plugin(app.clientInService,
                                                        String8(tooLong.c_str())).get());
    for (int i = 0; i < 20; ++i) {
        service->load_ImageEffect_Plugin(app.clientInService, String8(huge.c_str()));
    }
    std::vector<LogLine> lines = log.stop();
    size_t longestLine = 0;
    int refusals = 0;
    bool triedTheLongest = false;
    for (const std::string& text : LogCapture::texts(lines, "ImageEffectService")) {
        longestLine = std::max(longestLine, text.size());
        refusals += text.rfind("refusing to load plugin", 0) == 0;
    }
    for (const std::string& text : LogCapture::texts(lines, "ImageEffectClient")) {
        triedTheLongest |= text.find("libplugin_" + longest + ".so: cannot open") !=
                           std::string::npos;
    }
    EXPECT_TRUE(triedTheLongest) << "a 242-byte name still names a file";
    EXPECT_EQ(21, refusals);
    EXPECT_LT(longestLine, 300u);

    const std::string text = dump("--stats");
    EXPECT_LT(text.size(), 8u * 1024) << "the failed-load list keeps no whole name";
    EXPECT_NE(std::string::npos,
              text.find(std::string(64, 'h') + " refused: name empty, longer than 242 bytes"));
}

// A dump whose reader stops reading blocks in its write; a load that fails meanwhile records
// its failure and returns, instead of waiting for the reader with mServiceLock held.
TEST_F(StatisticsTest, StalledDumpReaderDoesNotStallAFailingLoad) {
    Watchdog watchdog(60);
    // Failures with the longest names: the list is longer than the pipe can hold.
    for (int i = 0; i < 8; ++i) {
        service->load_ImageEffect_Plugin(app.clientInService,
                                         String8((std::to_string(i) + std::string(241, 'm')).c_str()));
    }
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ASSERT_GE(fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 4096);
    std::atomic<bool> dumped{false};
    std::thread dumper([&] {
        Vector<String16> args;
        args.add(String16("--stats"));
        service->dump(pipeFds[1], args);
        dumped.store(true);
    });
    // Read up to the start of the list, a byte at a time, then stop reading.
    const std::string marker = "== Failed loads";
    std::string seen;
    char c;
    while (seen.find(marker) == std::string::npos && read(pipeFds[0], &c, 1) == 1) seen += c;
    // Wait until the dump is blocked in a write: the pipe holds nearly all it can, and the
    // dump has not finished.
    int queued = 0;
    while (!dumped.load() && (ioctl(pipeFds[0], FIONREAD, &queued), queued < 3000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(dumped.load()) << "the list fitted into the pipe; the test needs it not to";

    std::thread loader([&] {
        service->load_ImageEffect_Plugin(app.clientInService, String8("absent"));
    });
    loader.join();  // with the old lock order this waits for the reader: the watchdog fires

    std::string rest;
    char buffer[4096];
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    for (;;) {
        const bool finished = dumped.load();
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n > 0) {
            rest.append(buffer, static_cast<size_t>(n));
        } else if (finished) {
            break;  // all written before it finished, and all read since
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    dumper.join();
    close(pipeFds[1]);
    close(pipeFds[0]);
    EXPECT_NE(std::string::npos, rest.find("7" + std::string(241, 'm')));
    EXPECT_EQ(std::string::npos, rest.find("absent")) << "the list was copied before the write";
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
