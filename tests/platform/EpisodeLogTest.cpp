#include "EpisodeLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace android {
namespace {

using namespace std::chrono_literals;
using Clock = EpisodeLog::Clock;

/* A clock the test steps by hand: no sleeping through the window. */
struct ManualClock {
    Clock::time_point now = Clock::time_point() + 1h;
    std::function<Clock::time_point()> source() {
        return [this] { return now; };
    }
};

TEST(EpisodeLogTest, OneLinePerEpisodePerPeerAndKind) {
    struct Event {
        const char* name;
        Clock::duration after;  // time since the previous event
        pid_t pid;
        const char* kind;
        bool logged;
        size_t suppressed;  // reported with a logged event
    };
    // The same text as "backlog" in another buffer: keys compare the text, not the pointer.
    const std::string sameText = std::string("back") + "log";
    const std::vector<Event> events = {
            {"first event logs", 0s, 100, "bad frame", true, 0},
            {"a repeat at once does not", 0s, 100, "bad frame", false, 0},
            {"nor one within the window", 9s, 100, "bad frame", false, 0},
            {"each repeat keeps the episode going", 9s, 100, "bad frame", false, 0},
            {"another pid is its own episode", 0s, 200, "bad frame", true, 0},
            {"another kind is its own episode", 0s, 100, "backlog", true, 0},
            {"the same kind's text is the same key", 0s, 100, sameText.c_str(), false, 0},
            {"one short of the quiet window still counts", 10s - 1ms, 100, "bad frame", false,
             0},
            {"after the quiet window a new episode logs with the count left out", 10s, 100,
             "bad frame", true, 4},
            {"the new episode counts afresh", 1s, 100, "bad frame", false, 0},
            {"the other pid's quiet episode ends with none left out", 0s, 200, "bad frame",
             true, 0},
            {"a repeat of it", 1s, 200, "bad frame", false, 0},
            {"its next episode reports the one left out", 10s, 200, "bad frame", true, 1},
    };
    ManualClock clock;
    EpisodeLog log(clock.source());
    for (const Event& e : events) {
        SCOPED_TRACE(e.name);
        clock.now += e.after;
        size_t suppressed = 12345;
        EXPECT_EQ(log.shouldLog(e.pid, e.kind, &suppressed), e.logged);
        if (e.logged) {
            EXPECT_EQ(suppressed, e.suppressed);
        }
    }
}

TEST(EpisodeLogTest, LeftOutNoteNamesTheCountOnlyWhenThereIsOne) {
    EXPECT_EQ(EpisodeLog::leftOutNote(0), "");
    EXPECT_EQ(EpisodeLog::leftOutNote(999), "; 999 more like it were not logged");
}

TEST(EpisodeLogTest, TableStaysBoundedAndDropsQuietKeysFirst) {
    ManualClock clock;
    constexpr pid_t kCap = 16;
    EpisodeLog log(clock.source(), 10s, static_cast<size_t>(kCap));
    // A peer that cycles through pids (or kinds) cannot grow the table past the cap.
    for (pid_t pid = 1; pid <= 1000; ++pid) {
        EXPECT_TRUE(log.shouldLog(pid, "kind"));
        EXPECT_LE(log.keyCount(), static_cast<size_t>(kCap));
    }
    EXPECT_EQ(log.keyCount(), static_cast<size_t>(kCap));

    // A busy key survives a stream of newcomers once the others have gone quiet: the quiet
    // ones are dropped, not the one still in its episode.
    clock.now += 1min;
    EXPECT_TRUE(log.shouldLog(7, "busy"));
    for (pid_t pid = 2000; pid < 2000 + 3 * kCap; ++pid) {
        clock.now += 1s;
        EXPECT_FALSE(log.shouldLog(7, "busy")) << pid;
        log.shouldLog(pid, "kind");
        EXPECT_LE(log.keyCount(), static_cast<size_t>(kCap));
    }
}

}  // namespace
}  // namespace android
