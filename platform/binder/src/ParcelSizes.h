/*
 * Size arithmetic for Parcel. Lengths are read off the wire, so no sum or product of them is
 * trusted to fit: where size_t has 32 bits, a String16 of INT32_MAX units needs
 * (INT32_MAX + 1) * sizeof(char16_t) bytes, which wraps to 0, and a read bounded by that would
 * hand out INT32_MAX units of whatever lies past the data. Every helper computes the exact
 * result; when it does not fit (or lies past its limit) the helper answers false and leaves
 * its result untouched, and the caller answers the error it answers for short data.
 *
 * A template over the size type, so that the 32-bit arithmetic can be tried on a 64-bit host:
 * Parcel uses ParcelSizes<size_t>.
 */
#ifndef ANDROID_PARCEL_SIZES_H
#define ANDROID_PARCEL_SIZES_H

#include <stdint.h>

#include <type_traits>

namespace android {

template <typename Size>
struct ParcelSizes {
    static_assert(std::is_unsigned<Size>::value, "sizes are unsigned");

    /* The most a Parcel holds or a write adds at once, as the driver allows. */
    static constexpr Size kMaxLength = INT32_MAX;
    /* The least capacity a Parcel allocates, so small writes do not realloc each time. */
    static constexpr Size kMinCapacity = 64;

    static bool add(Size a, Size b, Size* out) {
        Size sum;
        if (__builtin_add_overflow(a, b, &sum)) return false;
        *out = sum;
        return true;
    }

    static bool mul(Size a, Size b, Size* out) {
        Size product;
        if (__builtin_mul_overflow(a, b, &product)) return false;
        *out = product;
        return true;
    }

    /* len rounded up to the four-byte alignment every value in the data keeps. */
    static bool pad4(Size len, Size* out) {
        Size sum;
        if (!add(len, 3, &sum)) return false;
        *out = sum & ~static_cast<Size>(3);
        return true;
    }

    /* Whether [pos, pos + len) ends at or before limit; *end is pos + len. */
    static bool within(Size pos, Size len, Size limit, Size* end) {
        Size sum;
        if (!add(pos, len, &sum) || sum > limit) return false;
        *end = sum;
        return true;
    }

    /* The room a read of len bytes at pos takes, padding included, when the data of
     * dataSize bytes holds all of it. */
    static bool readSpan(Size pos, Size len, Size dataSize, Size* span) {
        Size padded;
        Size end;
        if (!pad4(len, &padded) || !within(pos, padded, dataSize, &end)) return false;
        *span = padded;
        return true;
    }

    /* The bytes of a String16 of units units followed by its terminator. */
    static bool string16Bytes(Size units, Size* out) {
        Size count;
        return add(units, 1, &count) && mul(count, static_cast<Size>(sizeof(char16_t)), out);
    }

    /* The capacity to grow to for data that must reach end: half as much again, so that a
     * run of writes reallocates a logarithmic number of times, but never past kMaxLength. */
    static Size grownCapacity(Size end) {
        Size wanted;
        if (!add(end, end / 2, &wanted) || wanted > kMaxLength) return kMaxLength;
        return wanted < kMinCapacity ? kMinCapacity : wanted;
    }
};

}  // namespace android

#endif  // ANDROID_PARCEL_SIZES_H
