// Keeps a growable byte buffer with one cursor for both reading and writing, and beside it a table
// of the binders and file descriptors placed in the bytes. A write makes room with growData, drops
// the objects it overwrites with forgetObjectsIn, then stores its bytes and moves the cursor. A
// read checks its span against the data size before moving the cursor, so values have to be read
// in the order and with the types they were written. The table, not the bytes, decides what is an
// object. HostParcelAccess copies that table out for a transport and rebuilds a parcel from
// received parts.
#define LOG_TAG "Parcel"

#include <binder/Parcel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <binder/HostProcess.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>
#include <utils/String8.h>

#include "ParcelSizes.h"
#include "ParcelWire.h"

namespace android {

namespace {

/* Every size derived from a length goes through these: see ParcelSizes.h. */
using Sizes = ParcelSizes<size_t>;

/* Room an object takes in the data; its bytes are only a placeholder, the offsets table is
 * what makes it an object. */
const size_t kObjectSize = 16;
/* What the data may hold and a write may add at once; larger lengths are refused, as by the
 * driver. */
const size_t kMaxWrite = Sizes::kMaxLength;

const int32_t kStrictModeHeader = 0x42000004;
const int32_t kWorkSourceUnset = -1;

}  // namespace

// A table entry, either a binder or a descriptor. It has no destructor on purpose of ownership:
// moving it copies the fd number, so closing happens only through release(), which whoever drops
// an entry has to call.
struct Parcel::Object {
    enum Kind : uint32_t {
        BINDER = 1,
        FD = 2,
    };

    // Position in the data of the first placeholder byte, and the key the table is sorted by.
    size_t offset = 0;
    uint32_t kind = BINDER;
    sp<IBinder> binder;
    int fd = -1;
    // False for a borrowed descriptor, which the writer has to keep open for as long as the parcel
    // is used.
    bool ownsFd = false;

    // Resets what it lets go, so a second call on the same entry does nothing.
    void release() {
        if (kind == FD && ownsFd && fd >= 0) close(fd);
        fd = -1;
        ownsFd = false;
        binder.clear();
    }
};

// Created when the first object is stored; a parcel of plain values has a null mObjects, which the
// methods using the table check for.
struct Parcel::ObjectTable {
    std::vector<Object> objects;  // sorted by offset, never overlapping

    ~ObjectTable() {
        for (Object& object : objects) object.release();
    }

    // Binary search for the first object whose last byte lies at or after the offset. With objects
    // at 0 and 20, offset 15 finds the first and offset 16 the second. The same call gives the
    // start of an overlap, the place to insert and the candidate for an exact match.
    std::vector<Object>::iterator firstEndingAfter(size_t offset) {
        return std::lower_bound(objects.begin(), objects.end(), offset,
                                [](const Object& o, size_t at) {
                                    // Subtracting avoids an overflow in o.offset + 16, and the
                                    // first test keeps the subtraction from wrapping when the
                                    // offset is below 16.
                                    return at >= kObjectSize && o.offset <= at - kObjectSize;
                                });
    }
};

Parcel::Parcel()
    : mError(NO_ERROR),
      mData(nullptr),
      mDataSize(0),
      mDataCapacity(0),
      mDataPos(0),
      mObjects(nullptr) {}

Parcel::~Parcel() {
    freeData();
}

const uint8_t* Parcel::data() const {
    return mData;
}

size_t Parcel::dataSize() const {
    return mDataSize;
}

size_t Parcel::dataAvail() const {
    // The cursor may stand past the end after setDataPosition, where a plain subtraction would
    // wrap to a huge count.
    return mDataPos < mDataSize ? mDataSize - mDataPos : 0;
}

size_t Parcel::dataPosition() const {
    return mDataPos;
}

size_t Parcel::dataCapacity() const {
    return mDataCapacity;
}

// Growing adds zeros and shrinking drops the objects that reach into the removed part, even if
// they begin before it. Cutting 24 bytes to 20 drops an object at 8, since it covers bytes 8 to
// 23.
status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxWrite) return BAD_VALUE;
    status_t status = setDataCapacity(size);
    if (status != NO_ERROR) return status;
    if (size > mDataSize) memset(mData + mDataSize, 0, size - mDataSize);
    // Needs the old mDataSize to know how much is cut off, so the new size is stored afterwards.
    if (size < mDataSize) forgetObjectsIn(size, mDataSize - size);
    mDataSize = size;
    if (mDataPos > mDataSize) mDataPos = mDataSize;
    return NO_ERROR;
}

// The position is not checked here: reading past the end fails later, and writing there first
// fills the gap with zeros.
void Parcel::setDataPosition(size_t pos) const {
    mDataPos = pos;
}

// Only grows; a smaller size is a successful no-op. Growing may move the buffer, which invalidates
// pointers obtained earlier from data(), writeInplace or readInplace.
status_t Parcel::setDataCapacity(size_t size) {
    if (size > kMaxWrite) return BAD_VALUE;
    if (size <= mDataCapacity) return NO_ERROR;
    // A failed realloc leaves the old block allocated, so the result goes to a separate variable
    // and mData stays usable.
    uint8_t* grown = static_cast<uint8_t*>(realloc(mData, size));
    if (grown == nullptr) {
        mError = NO_MEMORY;
        return NO_MEMORY;
    }
    mData = grown;
    mDataCapacity = size;
    return NO_ERROR;
}

// Copies the buffer in and drops all former contents, objects included. The arguments are checked
// first, so a refused call changes nothing. The buffer must not belong to this parcel, as freeData
// runs before the copy.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxWrite || (buffer == nullptr && len > 0)) return BAD_VALUE;
    freeData();
    status_t status = setDataCapacity(len);
    if (status != NO_ERROR) return status;
    if (len > 0) memcpy(mData, buffer, len);
    mDataSize = len;
    return NO_ERROR;
}

// Copies a byte range to the cursor together with the objects lying wholly inside it. Appending a
// parcel to itself is refused, because growing the destination could move the source bytes.
status_t Parcel::appendFrom(const Parcel* parcel, size_t start, size_t len) {
    if (parcel == nullptr || parcel == this) return BAD_VALUE;
    size_t sourceEnd = 0;
    if (!Sizes::within(start, len, parcel->mDataSize, &sourceEnd)) return BAD_VALUE;
    if (len == 0) return NO_ERROR;
    const size_t at = mDataPos;
    uint8_t* out = growData(len);
    if (out == nullptr) return mError != NO_ERROR ? mError : BAD_VALUE;
    // Old entries in the overwritten range have to go before the new ones are inserted, or the
    // table would hold overlapping objects.
    forgetObjectsIn(at, len);
    memcpy(out, parcel->mData + start, len);
    mDataPos += len;  // growData found room for at + len
    mDataSize = std::max(mDataSize, mDataPos);

    if (parcel->mObjects == nullptr) return NO_ERROR;
    for (const Object& source : parcel->mObjects->objects) {
        size_t objectEnd = 0;
        // An object cut by either end of the range contributes its bytes but no entry, so it
        // cannot be read as an object from the copy.
        if (source.offset < start ||
            !Sizes::within(source.offset, kObjectSize, sourceEnd, &objectEnd)) {
            continue;
        }
        Object copy;
        // Inside [at, at + len), which growData bounded.
        if (!Sizes::add(at, source.offset - start, &copy.offset)) return BAD_VALUE;
        copy.kind = source.kind;
        copy.binder = source.binder;
        if (source.kind == Object::FD) {
            // Each parcel gets its own descriptor, so either one can be destroyed first.
            copy.fd = fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
            if (copy.fd < 0) {
                // Saved before logging, which may change errno.
                const status_t status = -errno;
                ALOGE("cannot duplicate fd %d: %s", source.fd, strerror(errno));
                return status;
            }
            copy.ownsFd = true;
        }
        if (mObjects == nullptr) mObjects = new ObjectTable();
        auto& objects = mObjects->objects;
        objects.insert(mObjects->firstEndingAfter(copy.offset), std::move(copy));
    }
    return NO_ERROR;
}

bool Parcel::hasFileDescriptors() const {
    if (mObjects == nullptr) return false;
    for (const Object& object : mObjects->objects) {
        if (object.kind == Object::FD) return true;
    }
    return false;
}

size_t Parcel::objectsCount() const {
    return mObjects != nullptr ? mObjects->objects.size() : 0;
}

// The order here is mirrored by enforceInterface: two integers, then the interface name.
status_t Parcel::writeInterfaceToken(const String16& interface) {
    writeInt32(kStrictModeHeader);
    writeInt32(kWorkSourceUnset);
    return writeString16(interface);
}

// Moves the cursor past the token, so on success the next read is the first argument. The name
// alone decides the match: lengths are compared first, then the characters.
bool Parcel::enforceInterface(const String16& interface, IPCThreadState* /*threadState*/) const {
    int32_t header = 0;
    if (readInt32(&header) != NO_ERROR || readInt32(&header) != NO_ERROR) return false;
    const char16_t* token = nullptr;
    size_t len = 0;
    if (readString16Span(&token, &len) != NO_ERROR) {
        ALOGW("request has no interface token; expected '%s'", String8(interface).c_str());
        return false;
    }
    size_t bytes = 0;
    if (len == interface.size() && Sizes::mul(len, sizeof(char16_t), &bytes) &&
        (len == 0 || memcmp(token, interface.string(), bytes) == 0)) {
        return true;
    }
    ALOGW("request is for '%s', expected '%s'", String8(token, len).c_str(),
          String8(interface).c_str());
    return false;
}

bool Parcel::checkInterface(IBinder* binder) const {
    return binder != nullptr && enforceInterface(binder->getInterfaceDescriptor());
}

// Returns the parcel to its newly constructed state, error included. Deleting the table closes the
// descriptors the parcel owns.
void Parcel::freeData() {
    delete mObjects;
    mObjects = nullptr;
    free(mData);
    mData = nullptr;
    mDataSize = 0;
    mDataCapacity = 0;
    mDataPos = 0;
    mError = NO_ERROR;
}

// Failed growth sets this, and it stays until setError or freeData replaces it; a later successful
// write does not clear it.
status_t Parcel::errorCheck() const {
    return mError;
}

void Parcel::setError(status_t err) {
    mError = err;
}

// ---- writing ---------------------------------------------------------------------------

uint8_t* Parcel::growData(size_t len) {
    // Makes room for len bytes at the cursor and returns their address, or null with no cursor
    // change. Callers advance mDataPos and mDataSize themselves once they have the address.
    size_t end = 0;
    if (!Sizes::within(mDataPos, len, kMaxWrite, &end)) {
        mError = NO_MEMORY;
        return nullptr;
    }
    if (end > mDataCapacity && setDataCapacity(Sizes::grownCapacity(end)) != NO_ERROR) {
        return nullptr;
    }
    // A position set past the end leaves a gap; it reads as zeros, never as old memory.
    if (mDataPos > mDataSize) memset(mData + mDataSize, 0, mDataPos - mDataSize);
    return mData + mDataPos;
}

// Releases the objects that overlap the range, even by one byte. With objects at 0, 16 and 40, the
// range from 20 to 28 removes only the one at 16.
void Parcel::forgetObjectsIn(size_t start, size_t len) {
    if (mObjects == nullptr || len == 0) return;
    auto& objects = mObjects->objects;
    // Callers pass ranges growData or setDataSize bounded; one past the largest size would
    // still only mean "everything from start on".
    size_t end = 0;
    if (!Sizes::add(start, len, &end)) end = SIZE_MAX;
    auto first = mObjects->firstEndingAfter(start);
    auto last = first;
    while (last != objects.end() && last->offset < end) {
        // Erasing an entry does not close its descriptor, so it is released first.
        last->release();
        ++last;
    }
    objects.erase(first, last);
}

// Reserves len bytes plus padding to a multiple of four and moves the cursor over both. For len 5
// it takes 8 bytes and zeroes the last three. The caller has to fill the rest before the next
// write, which may move the buffer.
void* Parcel::writeInplace(size_t len) {
    size_t size = 0;
    if (len > kMaxWrite || !Sizes::pad4(len, &size)) return nullptr;
    uint8_t* out = growData(size);
    if (out == nullptr) return nullptr;
    forgetObjectsIn(mDataPos, size);
    // Clearing the padding keeps leftover heap contents out of the data that is sent.
    memset(out + len, 0, size - len);
    mDataPos += size;
    mDataSize = std::max(mDataSize, mDataPos);
    return out;
}

status_t Parcel::write(const void* data, size_t len) {
    if (data == nullptr && len > 0) return BAD_VALUE;
    void* out = writeInplace(len);
    // Tells a length that is refused outright from one the parcel has no room for.
    if (out == nullptr) return len > kMaxWrite ? BAD_VALUE : NO_MEMORY;
    if (len > 0) memcpy(out, data, len);
    return NO_ERROR;
}

// Stores the value's bytes in the machine's own order; readAligned has to be used with a type of
// the same size.
template <typename T>
status_t Parcel::writeAligned(T val) {
    static_assert(sizeof(T) % 4 == 0, "values stay four-byte aligned");
    return write(&val, sizeof(val));
}

status_t Parcel::writeInt32(int32_t val) {
    return writeAligned(val);
}

status_t Parcel::writeUint32(uint32_t val) {
    return writeAligned(val);
}

status_t Parcel::writeInt64(int64_t val) {
    return writeAligned(val);
}

status_t Parcel::writeUint64(uint64_t val) {
    return writeAligned(val);
}

status_t Parcel::writeFloat(float val) {
    return writeAligned(val);
}

status_t Parcel::writeDouble(double val) {
    return writeAligned(val);
}

// Takes a full four bytes, which keeps the next value aligned.
status_t Parcel::writeBool(bool val) {
    return writeInt32(val ? 1 : 0);
}

// No length is stored: readCString finds the end by the terminator, which is why it is counted
// here.
status_t Parcel::writeCString(const char* str) {
    if (str == nullptr) return BAD_VALUE;
    size_t bytes = 0;
    if (!Sizes::add(strlen(str), 1, &bytes)) return BAD_VALUE;
    return write(str, bytes);
}

status_t Parcel::writeString8(const String8& str) {
    // Length, then the bytes with their terminator; the empty string is only its length.
    // Refused before the length goes out: a length that does not fit int32_t, or bytes that
    // do not fit a write, would leave a length the reader cannot trust.
    size_t bytes = 0;
    if (!Sizes::add(str.bytes(), 1, &bytes) || bytes > kMaxWrite) return BAD_VALUE;
    status_t status = writeInt32(static_cast<int32_t>(str.bytes()));
    // "abc" takes 8 bytes, four for the length and four for the text with its terminator, while an
    // empty string takes four.
    if (status == NO_ERROR && str.bytes() > 0) status = write(str.string(), bytes);
    return status;
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.string(), str.size());
}

// A null pointer is sent as length -1, which the reader can tell from an empty string: that one
// has length 0 and still carries a terminator. Three characters take 4 bytes of length and 8 of
// text.
status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    size_t withTerminator = 0;
    // Checked before the length is written, so a refused string leaves nothing behind in the data.
    if (!Sizes::string16Bytes(len, &withTerminator) || withTerminator > kMaxWrite) {
        return BAD_VALUE;
    }
    status_t status = writeInt32(static_cast<int32_t>(len));
    if (status != NO_ERROR) return status;
    uint8_t* out = static_cast<uint8_t*>(writeInplace(withTerminator));
    if (out == nullptr) return NO_MEMORY;
    const size_t bytes = withTerminator - sizeof(char16_t);
    memcpy(out, str, bytes);
    // The terminator is written separately because str need not have one after its len characters.
    memset(out + bytes, 0, sizeof(char16_t));
    return NO_ERROR;
}

// Takes over the object whatever happens: on failure it is released, so an owned descriptor is
// closed and callers have nothing to clean up.
status_t Parcel::writeObject(Object&& object) {
    // Taken before writeInplace moves the cursor past the placeholder.
    const size_t at = mDataPos;
    uint8_t* out = static_cast<uint8_t*>(writeInplace(kObjectSize));
    if (out == nullptr) {
        object.release();
        return NO_MEMORY;
    }
    memcpy(out, &object.kind, sizeof(object.kind));
    object.offset = at;
    if (mObjects == nullptr) mObjects = new ObjectTable();
    auto& objects = mObjects->objects;
    // writeInplace has already dropped overlapping entries, so inserting at this place keeps the
    // table sorted.
    objects.insert(mObjects->firstEndingAfter(at), std::move(object));
    return NO_ERROR;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    Object object;
    object.kind = Object::BINDER;
    object.binder = val;
    return writeObject(std::move(object));
}

// With takeOwnership, a valid fd belongs to the parcel from here on, even if the write fails, and
// the caller must not close it. Without it, the caller keeps the fd open while the parcel needs
// it.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return BAD_VALUE;
    Object object;
    object.kind = Object::FD;
    object.fd = fd;
    object.ownsFd = takeOwnership;
    return writeObject(std::move(object));
}

// The caller keeps its own fd. The copy needs no close here, as writeObject releases it on
// failure.
status_t Parcel::writeDupFileDescriptor(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -errno;
    return writeFileDescriptor(copy, true);
}

// ---- reading ---------------------------------------------------------------------------

const void* Parcel::readInplace(size_t len) const {
    // Gives a pointer into the parcel instead of a copy, valid until the buffer is moved or freed.
    // The cursor also skips the padding that writeInplace added; when the data is too short it
    // stays put.
    size_t span = 0;
    if (len > kMaxWrite || !Sizes::readSpan(mDataPos, len, mDataSize, &span)) return nullptr;
    const uint8_t* in = mData + mDataPos;
    mDataPos += span;
    return in;
}

// On failure outData is left as it was.
status_t Parcel::read(void* outData, size_t len) const {
    const void* in = readInplace(len);
    if (in == nullptr) return NOT_ENOUGH_DATA;
    if (len > 0) memcpy(outData, in, len);
    return NO_ERROR;
}

// Copies with memcpy because setDataPosition may have put the cursor at an address not aligned for
// T. On failure neither pArg nor the cursor changes.
template <typename T>
status_t Parcel::readAligned(T* pArg) const {
    static_assert(sizeof(T) % 4 == 0, "values stay four-byte aligned");
    size_t span = 0;
    if (!Sizes::readSpan(mDataPos, sizeof(T), mDataSize, &span)) return NOT_ENOUGH_DATA;
    memcpy(pArg, mData + mDataPos, sizeof(T));
    mDataPos += span;
    return NO_ERROR;
}

// Gives zero when the data runs out, which looks the same as a zero that was sent; the overloads
// returning a status tell them apart.
template <typename T>
T Parcel::readAligned() const {
    T result{};
    if (readAligned(&result) != NO_ERROR) return T{};
    return result;
}

int32_t Parcel::readInt32() const {
    return readAligned<int32_t>();
}

status_t Parcel::readInt32(int32_t* pArg) const {
    return readAligned(pArg);
}

uint32_t Parcel::readUint32() const {
    return readAligned<uint32_t>();
}

status_t Parcel::readUint32(uint32_t* pArg) const {
    return readAligned(pArg);
}

int64_t Parcel::readInt64() const {
    return readAligned<int64_t>();
}

status_t Parcel::readInt64(int64_t* pArg) const {
    return readAligned(pArg);
}

uint64_t Parcel::readUint64() const {
    return readAligned<uint64_t>();
}

status_t Parcel::readUint64(uint64_t* pArg) const {
    return readAligned(pArg);
}

float Parcel::readFloat() const {
    return readAligned<float>();
}

status_t Parcel::readFloat(float* pArg) const {
    return readAligned(pArg);
}

double Parcel::readDouble() const {
    return readAligned<double>();
}

status_t Parcel::readDouble(double* pArg) const {
    return readAligned(pArg);
}

bool Parcel::readBool() const {
    return readInt32() != 0;
}

status_t Parcel::readBool(bool* pArg) const {
    int32_t value = 0;
    status_t status = readInt32(&value);
    if (status == NO_ERROR) *pArg = value != 0;
    return status;
}

const char* Parcel::readCString() const {
    const size_t avail = dataAvail();
    if (avail == 0) return nullptr;
    const char* str = reinterpret_cast<const char*>(mData + mDataPos);
    // The search stops at the end of the data, so an unterminated string gives null and leaves the
    // cursor alone.
    const void* end = memchr(str, 0, avail);
    if (end == nullptr) return nullptr;
    const size_t len = static_cast<const char*>(end) - str;  // below avail
    // The terminator lies within the data, its padding may not: a C string may end it.
    size_t withNul = 0;
    size_t span = 0;
    // Falling back to avail puts the cursor exactly at the end of the data.
    if (!Sizes::add(len, 1, &withNul) || !Sizes::readSpan(0, withNul, avail, &span)) span = avail;
    mDataPos += span;
    return str;
}

status_t Parcel::readString8(String8* pArg) const {
    int32_t len = 0;
    status_t status = readInt32(&len);
    if (status != NO_ERROR) return status;
    if (len < 0) return BAD_VALUE;
    // Matches writeString8, which sends no terminator for an empty string; reading one would eat
    // into the next value.
    if (len == 0) {
        *pArg = String8();
        return NO_ERROR;
    }
    size_t bytes = 0;
    if (!Sizes::add(static_cast<size_t>(len), 1, &bytes)) return NOT_ENOUGH_DATA;
    // If this fails, the cursor stays behind the length already read.
    const char* str = static_cast<const char*>(readInplace(bytes));
    if (str == nullptr) return NOT_ENOUGH_DATA;
    // By length: embedded NUL bytes reach the receiver as they were sent.
    return pArg->setTo(str, static_cast<size_t>(len));
}

String8 Parcel::readString8() const {
    String8 str;
    if (readString8(&str) != NO_ERROR) return String8();
    return str;
}

status_t Parcel::readString16Span(const char16_t** outStr, size_t* outLen) const {
    *outStr = nullptr;
    *outLen = 0;
    int32_t len = 0;
    status_t status = readInt32(&len);
    if (status != NO_ERROR) return status;
    // Only -1 stands for a null string; other negative lengths are malformed.
    if (len == -1) return UNEXPECTED_NULL;
    if (len < 0) return BAD_VALUE;
    const size_t units = static_cast<size_t>(len);
    size_t bytes = 0;
    if (!Sizes::string16Bytes(units, &bytes)) return NOT_ENOUGH_DATA;
    const void* str = readInplace(bytes);
    if (str == nullptr) return NOT_ENOUGH_DATA;
    *outStr = static_cast<const char16_t*>(str);
    *outLen = units;
    return NO_ERROR;
}

// The status is dropped: null means a null string or a failed read, while an empty string gives a
// valid pointer and length 0. The characters live in the parcel's buffer.
const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    const char16_t* str = nullptr;
    size_t len = 0;
    readString16Span(&str, &len);
    if (outLen != nullptr) *outLen = len;
    return str;
}

// Empties pArg on failure, unlike readString8, which leaves its argument alone when the data is
// short.
status_t Parcel::readString16(String16* pArg) const {
    const char16_t* str = nullptr;
    size_t len = 0;
    status_t status = readString16Span(&str, &len);
    if (status != NO_ERROR) {
        *pArg = String16();
        return status;
    }
    return pArg->setTo(str, len);
}

String16 Parcel::readString16() const {
    String16 str;
    if (readString16(&str) != NO_ERROR) return String16();
    return str;
}

// Finds the object that starts exactly at the cursor. A wrong kind leaves the cursor in place, so
// the caller may try another kind. The result points into the table and lasts until the table
// changes.
const Parcel::Object* Parcel::readObject(uint32_t kind, status_t* status) const {
    size_t span = 0;
    if (!Sizes::readSpan(mDataPos, kObjectSize, mDataSize, &span)) {
        *status = NOT_ENOUGH_DATA;
        return nullptr;
    }
    // Only an offset the Parcel itself wrote an object at holds one: bytes that merely look
    // like an object are not one.
    const Object* found = nullptr;
    if (mObjects != nullptr) {
        auto candidate = mObjects->firstEndingAfter(mDataPos);
        // The search may return an object that merely covers the cursor: with one at 16 and the
        // cursor at 20 it is found, but the offsets differ and the read fails.
        if (candidate != mObjects->objects.end() && candidate->offset == mDataPos) {
            found = &*candidate;
        }
    }
    if (found == nullptr || found->kind != kind) {
        *status = BAD_TYPE;
        return nullptr;
    }
    mDataPos += span;
    *status = NO_ERROR;
    return found;
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* val) const {
    status_t status;
    const Object* object = readObject(Object::BINDER, &status);
    if (object == nullptr) return status;
    *val = HostProcess::current()->import(object->binder);
    return NO_ERROR;
}

// By the time a null binder is reported, the cursor has already passed it.
status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    status_t status = readNullableStrongBinder(val);
    if (status == NO_ERROR && *val == nullptr) return UNEXPECTED_NULL;
    return status;
}

// Null covers both a failed read and a null binder.
sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> binder;
    readNullableStrongBinder(&binder);
    return binder;
}

// The descriptor still belongs to the parcel or its writer, so a caller that needs it longer has
// to duplicate it. Failures come back as a negative status in place of a descriptor.
int Parcel::readFileDescriptor() const {
    status_t status;
    const Object* object = readObject(Object::FD, &status);
    if (object == nullptr) return status;
    return object->fd;
}

}  // namespace android

// ---- the socket transport's view (ParcelWire.h) -----------------------------------------

namespace android {

// The views hold their own binder references but only borrow the descriptors: these are not
// duplicated, so the receiver must not close them.
std::vector<ParcelObject> HostParcelAccess::objects(const Parcel& parcel) {
    std::vector<ParcelObject> out;
    if (parcel.mObjects == nullptr) return out;
    out.reserve(parcel.mObjects->objects.size());
    for (const Parcel::Object& object : parcel.mObjects->objects) {
        ParcelObject view;
        view.offset = object.offset;
        view.kind = object.kind == Parcel::Object::FD ? ParcelObject::FD : ParcelObject::BINDER;
        view.binder = object.binder;
        view.fd = object.fd;
        out.push_back(std::move(view));
    }
    return out;
}

// Takes over the descriptors in the list on success and failure alike. Entries keep the order they
// arrive in, so the list has to be sorted by offset for the table's binary search.
status_t HostParcelAccess::assemble(Parcel* out, const uint8_t* bytes, size_t size,
                                    std::vector<ParcelObject>&& objects) {
    status_t status = out->setData(bytes, size);
    if (status == NO_ERROR && !objects.empty()) out->mObjects = new Parcel::ObjectTable();
    for (ParcelObject& source : objects) {
        // With size 40, offset 24 leaves exactly 16 bytes and is accepted, while 28 leaves 12 and
        // is refused. Testing the offset first keeps the subtraction from wrapping.
        if (status != NO_ERROR || source.offset > size || size - source.offset < kObjectSize) {
            // After an error the loop carries on only to close the remaining descriptors, which
            // would otherwise leak; the first error is the one returned.
            if (source.kind == ParcelObject::FD && source.fd >= 0) close(source.fd);
            if (status == NO_ERROR) status = BAD_VALUE;
            continue;
        }
        Parcel::Object object;
        object.offset = source.offset;
        if (source.kind == ParcelObject::FD) {
            object.kind = Parcel::Object::FD;
            object.fd = source.fd;
            object.ownsFd = true;
        } else {
            object.kind = Parcel::Object::BINDER;
            object.binder = std::move(source.binder);
        }
        out->mObjects->objects.push_back(std::move(object));
    }
    objects.clear();
    return status;
}

}  // namespace android
