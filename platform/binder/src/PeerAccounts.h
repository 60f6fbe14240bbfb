/*
 * What each peer process has pending in this process (private to the library): the bytes of
 * the calls it sent that are read and not yet served, and the descriptors they carry, across
 * all its connections, as the driver's per-process transaction buffer bounds them on a
 * device. A call that would take a pid past its cap is refused (the routing answers
 * FAILED_TRANSACTION, as the driver does when the buffer is full); so is one that would take
 * its uid past the uid's cap, for uids other than this process's own and root's (a user may
 * run many apps of their own against their daemon, and each still has its per-pid caps).
 *
 * A Charge is what one call holds; it gives it back when it goes, on every path (served,
 * refused, dropped with its dead peer).
 *
 * Lock: mLock guards the tables; a leaf (nothing is called under it).
 */
#ifndef HOST_BINDER_PEER_ACCOUNTS_H
#define HOST_BINDER_PEER_ACCOUNTS_H

#include <stddef.h>
#include <sys/types.h>

#include <map>

#include <utils/Mutex.h>

#include "WireFormat.h"

namespace android {

class PeerAccounts {
public:
    /* What a queued call costs beside its frame's bytes: its bookkeeping (the received
     * call, its place in a queue, the pool's work), so that a flood of empty calls is
     * bounded too. */
    static constexpr size_t kCallOverhead = 512;
    /* The largest frame a peer may send. */
    static constexpr size_t kMaxFrame = wire::kHeaderSize + wire::kMaxBody;
    /* Exactly one largest call: the driver's buffer is about 1 MiB, as large as the largest
     * transaction. */
    static constexpr size_t kBytesPerPid = kMaxFrame + kCallOverhead;
    /* Four calls' worth of descriptors at most (16 each). */
    static constexpr size_t kFdsPerPid = 4 * wire::kMaxFds;
    /* A capped uid's processes together. */
    static constexpr size_t kBytesPerUid = 8 * kBytesPerPid;
    static constexpr size_t kFdsPerUid = 4 * kFdsPerPid;

    /* What a call of `frameBytes` bytes (header and body) is charged. */
    static constexpr size_t chargeOf(size_t frameBytes) { return frameBytes + kCallOverhead; }

    /* Whether the per-uid caps apply to `uid`: not to this process's own uid, nor root's. */
    static bool capsUid(uid_t uid);

    enum class Refusal {
        NONE,
        PID_BYTES,
        PID_FDS,
        UID_BYTES,
        UID_FDS,
    };
    /* A few words for the log line of a refusal: "1049648 bytes pending from this pid". */
    static const char* refusalName(Refusal refusal);

    /* What one call holds; given back when it goes. Move-only. */
    class Charge {
    public:
        Charge() = default;
        ~Charge() { giveBack(); }
        Charge(Charge&& other) noexcept { *this = std::move(other); }
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        /* Gives it back now (once). */
        void giveBack();

    private:
        friend class PeerAccounts;
        pid_t mPid = 0;
        uid_t mUid = 0;
        size_t mBytes = 0;
        size_t mFds = 0;
        bool mHeld = false;
    };

    /* The process's accounts; never destroyed (pool threads may give back during exit). */
    static PeerAccounts& instance();

    /* Charges a call of `frameBytes` carrying `fds` descriptors to its pid (and uid) into
     * `out`, or answers what it would take past its cap (charging nothing). */
    Refusal charge(pid_t pid, uid_t uid, size_t frameBytes, size_t fds, Charge* out);

    struct Usage {
        size_t bytes = 0;
        size_t fds = 0;
    };
    /* What `pid` (`uid`) has pending now. */
    Usage ofPid(pid_t pid) const;
    Usage ofUid(uid_t uid) const;

private:
    PeerAccounts() = default;
    void giveBack(const Charge& charge);

    mutable Mutex mLock;
    std::map<pid_t, Usage> mPids GUARDED_BY(mLock);
    // Capped uids only.
    std::map<uid_t, Usage> mUids GUARDED_BY(mLock);
};

}  // namespace android

#endif  // HOST_BINDER_PEER_ACCOUNTS_H
