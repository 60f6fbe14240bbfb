/*
 * Thins out repeated log messages, keeping one episode per pid and kind. shouldLog lets the first
 * event through and counts those that follow within the quiet window; the next one let through
 * reports that count, which leftOutNote turns into text. The lock guards the episode map, whose
 * size is capped.
 */
#include "EpisodeLog.h"

#include <algorithm>

namespace android {

EpisodeLog& EpisodeLog::instance() {
    // Never destroyed: connections log from their threads until the process is gone.
    static EpisodeLog* const log = new EpisodeLog();
    return *log;
}

// At least one key is kept: with a cap of 0, makeRoomLocked would reach erase on an empty map.
EpisodeLog::EpisodeLog(std::function<Clock::time_point()> now, Clock::duration quietWindow,
                       size_t maxKeys)
    : mNow(std::move(now)), mQuietWindow(quietWindow), mMaxKeys(std::max<size_t>(maxKeys, 1)) {}

bool EpisodeLog::shouldLog(pid_t pid, const char* kind, size_t* suppressed) {
    const Clock::time_point now = mNow();
    Mutex::Autolock lock(mLock);
    Key key(pid, kind != nullptr ? kind : "");
    auto found = mEpisodes.find(key);
    if (found != mEpisodes.end() && now - found->second.last < mQuietWindow) {
        // Each suppressed event restarts the window. With a 10 s window and events at 0, 8 and 16
        // s, the last two are suppressed; one at 27 s is logged and reports 2.
        found->second.last = now;
        ++found->second.suppressed;
        return false;
    }
    size_t leftOut = 0;
    if (found != mEpisodes.end()) {
        leftOut = found->second.suppressed;
        found->second = Episode{now, 0};
    } else {
        if (mEpisodes.size() >= mMaxKeys) makeRoomLocked(now);
        mEpisodes.emplace(std::move(key), Episode{now, 0});
    }
    if (suppressed != nullptr) *suppressed = leftOut;
    return true;
}

// Drops every episode whose window has passed, then, if the map is still full, the one quiet
// longest. Their suppressed counts are lost.
void EpisodeLog::makeRoomLocked(Clock::time_point now) {
    for (auto it = mEpisodes.begin(); it != mEpisodes.end();) {
        it = now - it->second.last >= mQuietWindow ? mEpisodes.erase(it) : std::next(it);
    }
    if (mEpisodes.size() < mMaxKeys) return;
    auto oldest = std::min_element(mEpisodes.begin(), mEpisodes.end(),
                                   [](const auto& a, const auto& b) {
                                       return a.second.last < b.second.last;
                                   });
    mEpisodes.erase(oldest);
}

std::string EpisodeLog::leftOutNote(size_t suppressed) {
    if (suppressed == 0) return std::string();
    return "; " + std::to_string(suppressed) + " more like it were not logged";
}

size_t EpisodeLog::keyCount() const {
    Mutex::Autolock lock(mLock);
    return mEpisodes.size();
}

void EpisodeLog::clear() {
    Mutex::Autolock lock(mLock);
    mEpisodes.clear();
}

}  // namespace android
