/*
 * One log line per episode per peer (private to the library).
 *
 * A peer can cause a line as often as it sends a frame; left alone, a flood of bad frames
 * becomes a flood of lines. Every transport line a peer can cause asks shouldLog() first,
 * keyed by the peer's pid and the kind of line: the first event of an episode is logged,
 * later ones of that key are only counted, and once the key has been quiet for the window
 * the next event starts a new episode, whose line may say how many were left out of the
 * last one.
 *
 * The table is bounded: when it is full, the keys quiet for longer than the window are
 * pruned, or if none is, the key quiet for longest goes (its next event is logged again,
 * which costs a line, not memory).
 *
 * Lock: mLock guards the table; a leaf (nothing is called and nothing else is locked under
 * it), so it may be asked under any lock of the transport.
 */
#ifndef HOST_BINDER_EPISODE_LOG_H
#define HOST_BINDER_EPISODE_LOG_H

#include <stddef.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <utils/Mutex.h>

namespace android {

class EpisodeLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuietWindow{10};
    static constexpr size_t kMaxKeys = 1024;

    /* The process's instance, on the steady clock; never destroyed. */
    static EpisodeLog& instance();

    /* `now` is asked for the time of each event (tests step it by hand). */
    explicit EpisodeLog(std::function<Clock::time_point()> now = Clock::now,
                        Clock::duration quietWindow = kQuietWindow, size_t maxKeys = kMaxKeys);

    /* True for the first event of an episode of (pid, kind); `suppressed`, when given, is
     * then set to the events left out of the key's previous episode (0 for its first). */
    bool shouldLog(pid_t pid, const char* kind, size_t* suppressed = nullptr);

    /* "" for none, else "; N more like it were not logged", to end a line with. */
    static std::string leftOutNote(size_t suppressed);

    size_t keyCount() const;
    /* Forgets every episode (a test's raw peers all have the test's pid: each case starts
     * as a new peer would). */
    void clear();

private:
    struct Episode {
        Clock::time_point last;  // the latest event, logged or not
        size_t suppressed = 0;   // events of this episode not logged
    };
    using Key = std::pair<pid_t, std::string>;

    /* Makes room for one more key: drops the quiet ones, else the one quiet for longest. */
    void makeRoomLocked(Clock::time_point now) REQUIRES(mLock);

    const std::function<Clock::time_point()> mNow;
    const Clock::duration mQuietWindow;
    const size_t mMaxKeys;

    mutable Mutex mLock;
    std::map<Key, Episode> mEpisodes GUARDED_BY(mLock);
};

}  // namespace android

#endif  // HOST_BINDER_EPISODE_LOG_H
