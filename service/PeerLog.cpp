#include "PeerLog.h"

#include <string.h>
#include <unistd.h>

#include <utils/Timers.h>

namespace android {

PeerLog& PeerLog::instance() {
    // Never destroyed: a binder thread may still log while the process exits.
    static PeerLog* log = new PeerLog;
    return *log;
}

bool PeerLog::shouldLog(pid_t pid, const char* kind, size_t* leftOut) {
    *leftOut = 0;
    // This process's own calls (the camera's, in the hosting process) are no peer's: their
    // lines are logged as they come.
    if (pid == getpid()) return true;
    const int64_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    EffectMutex::Autolock guard(mLock);
    Episode* oldest = nullptr;
    for (size_t i = 0; i < mUsed; ++i) {
        Episode& e = mEpisodes[i];
        if (e.pid == pid && strcmp(e.kind, kind) == 0) {
            const bool quietLongEnough = now - e.lastNs >= kQuietNs;
            e.lastNs = now;
            if (!quietLongEnough) {
                ++e.leftOut;
                return false;
            }
            *leftOut = e.leftOut;
            e.leftOut = 0;
            return true;
        }
        if (oldest == nullptr || e.lastNs < oldest->lastNs) oldest = &e;
    }
    Episode* slot = mUsed < kMaxKeys ? &mEpisodes[mUsed++] : oldest;
    *slot = Episode{pid, kind, now, 0};
    return true;
}

void PeerLog::clear() {
    EffectMutex::Autolock guard(mLock);
    mUsed = 0;
}

String8 PeerLog::leftOutNote(size_t leftOut) {
    if (leftOut == 0) return String8();
    return String8::format("; %zu more like it were not logged", leftOut);
}

}  // namespace android
