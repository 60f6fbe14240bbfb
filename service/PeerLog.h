/*
 * One log line per episode per peer, for the lines that a caller of the service can cause
 * (a refused call, a dump that its reader did not take): a peer that repeats the call must
 * not fill the log. Calls from this process itself are no peer's and are logged as before.
 * The first event of an episode of (calling pid, kind of line) is logged; later ones are
 * counted until that key has been quiet for kQuietNs, and the next event then starts a new
 * episode, whose line tells how many the last one left out.
 *
 * The service builds against the device's libbinder, so this is its own, not the host
 * transport's. The table is bounded: past kMaxKeys the key quiet for longest makes room (its
 * next event is logged again, which costs a line, not memory).
 *
 * Lock: mLock guards the table; a leaf (nothing is called under it), so it may be taken
 * under any lock of the service.
 */
#ifndef IMAGEEFFECT_PEERLOG_H
#define IMAGEEFFECT_PEERLOG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <utils/String8.h>

#include "EffectMutex.h"

namespace android {

class PeerLog {
public:
    static constexpr int64_t kQuietNs = 10000000000;
    static constexpr size_t kMaxKeys = 256;

    static PeerLog& instance();

    /* True for the first event of an episode of (pid, kind); *leftOut is then the number of
     * events of the key's previous episode that were not logged. kind is a literal. pid 0
     * keys a line of this process's own work that a peer's plug-in can cause at any rate
     * (a frame's failure), which has no calling pid. */
    bool shouldLog(pid_t pid, const char* kind, size_t* leftOut);

    /* Forgets every episode: the next event of any key is logged (a test's fresh start). */
    void clear();

    /* "" or "; N more like it were not logged", to end the line with. */
    static String8 leftOutNote(size_t leftOut);

private:
    struct Episode {
        pid_t pid = 0;
        const char* kind = nullptr;
        int64_t lastNs = 0;  // the latest event, logged or not
        size_t leftOut = 0;
    };

    EffectMutex mLock;
    Episode mEpisodes[kMaxKeys] GUARDED_BY(mLock);
    size_t mUsed GUARDED_BY(mLock) = 0;
};

}  // namespace android

/* An error line that the calling peer caused: one per episode per peer and kind. */
#define IE_PEER_ERROR(pid, kind, format, ...)                                           \
    do {                                                                                \
        size_t ieLeftOut_ = 0;                                                          \
        if (::android::PeerLog::instance().shouldLog((pid), (kind), &ieLeftOut_)) {     \
            IE_ERROR(format "%s", ##__VA_ARGS__,                                        \
                     ::android::PeerLog::leftOutNote(ieLeftOut_).c_str());              \
        }                                                                               \
    } while (0)

#endif  // IMAGEEFFECT_PEERLOG_H
