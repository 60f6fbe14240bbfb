/*
 * Keeps running totals of pending bytes and descriptors, one table by pid and one by uid, and
 * refuses a call that would push a total past its cap. charge() checks and adds under mLock, then
 * hands the caller a Charge. That object returns the same amounts through the singleton when it is
 * destroyed, overwritten or told to give back.
 */
#include "PeerAccounts.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace android {

namespace {

// A total exactly at the cap still fits. With nothing pending, the largest frame is charged
// kMaxFrame + 512 bytes, just kBytesPerPid, and passes; while it is pending, any further call adds
// at least 512 and is refused. When both bytes and descriptors run short, callers name the
// descriptors.
bool fits(const PeerAccounts::Usage& usage, size_t bytes, size_t fds, size_t maxBytes,
          size_t maxFds, bool* fdsShort) {
    *fdsShort = usage.fds + fds > maxFds;
    return usage.bytes + bytes <= maxBytes && !*fdsShort;
}

}  // namespace

bool PeerAccounts::capsUid(uid_t uid) {
    return uid != 0 && uid != geteuid();
}

const char* PeerAccounts::refusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::NONE: return "nothing";
        case Refusal::PID_BYTES: return "the bytes its process may have pending";
        case Refusal::PID_FDS: return "the descriptors its process may have pending";
        case Refusal::UID_BYTES: return "the bytes its uid may have pending";
        case Refusal::UID_FDS: return "the descriptors its uid may have pending";
    }
    return "?";
}

// Returns what this one held before taking the other's amounts, and clears the other's mHeld so
// that they go back once, not twice.
PeerAccounts::Charge& PeerAccounts::Charge::operator=(Charge&& other) noexcept {
    if (this == &other) return *this;
    giveBack();
    mPid = other.mPid;
    mUid = other.mUid;
    mBytes = other.mBytes;
    mFds = other.mFds;
    mHeld = other.mHeld;
    other.mHeld = false;
    return *this;
}

void PeerAccounts::Charge::giveBack() {
    if (!mHeld) return;
    // Cleared first, so that a second call or the destructor finds nothing to return.
    mHeld = false;
    PeerAccounts::instance().giveBack(*this);
}

PeerAccounts& PeerAccounts::instance() {
    static PeerAccounts* const sAccounts = new PeerAccounts();
    return *sAccounts;
}

PeerAccounts::Refusal PeerAccounts::charge(pid_t pid, uid_t uid, size_t frameBytes, size_t fds,
                                           Charge* out) {
    const size_t bytes = chargeOf(frameBytes);
    const bool perUid = capsUid(uid);
    {
        Mutex::Autolock lock(mLock);
        bool fdsShort = false;
        const auto known = mPids.find(pid);
        if (!fits(known != mPids.end() ? known->second : Usage(), bytes, fds, kBytesPerPid,
                  kFdsPerPid, &fdsShort)) {
            return fdsShort ? Refusal::PID_FDS : Refusal::PID_BYTES;
        }
        if (perUid) {
            const auto user = mUids.find(uid);
            if (!fits(user != mUids.end() ? user->second : Usage(), bytes, fds, kBytesPerUid,
                      kFdsPerUid, &fdsShort)) {
                return fdsShort ? Refusal::UID_FDS : Refusal::UID_BYTES;
            }
            // Both the pid and the uid check have passed by now, so a refusal leaves both tables
            // as they were.
            mUids[uid].bytes += bytes;
            mUids[uid].fds += fds;
        }
        Usage& usage = mPids[pid];
        usage.bytes += bytes;
        usage.fds += fds;
    }
    // Outside the lock: what `out` held before goes back through it.
    Charge charge;
    charge.mPid = pid;
    charge.mUid = uid;
    charge.mBytes = bytes;
    charge.mFds = fds;
    charge.mHeld = true;
    *out = std::move(charge);
    return Refusal::NONE;
}

void PeerAccounts::giveBack(const Charge& charge) {
    Mutex::Autolock lock(mLock);
    auto take = [&](auto& table, auto key) {
        auto entry = table.find(key);
        if (entry == table.end()) return;
        // Clamped because size_t would wrap below zero and leave the peer with a huge usage.
        entry->second.bytes -= std::min(entry->second.bytes, charge.mBytes);
        entry->second.fds -= std::min(entry->second.fds, charge.mFds);
        // Entries at zero go, or the table would grow with every pid that ever called.
        if (entry->second.bytes == 0 && entry->second.fds == 0) table.erase(entry);
    };
    take(mPids, charge.mPid);
    if (capsUid(charge.mUid)) take(mUids, charge.mUid);
}

PeerAccounts::Usage PeerAccounts::ofPid(pid_t pid) const {
    Mutex::Autolock lock(mLock);
    const auto entry = mPids.find(pid);
    return entry != mPids.end() ? entry->second : Usage();
}

PeerAccounts::Usage PeerAccounts::ofUid(uid_t uid) const {
    Mutex::Autolock lock(mLock);
    const auto entry = mUids.find(uid);
    return entry != mUids.end() ? entry->second : Usage();
}

}  // namespace android
