/*
 * Marshalling: every value the interfaces carry comes back as written, and a Parcel that is
 * short, malformed or forged is refused with a status instead of read past or trusted.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <binder/BpBinder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "ParcelSizes.h"
#include "TestObjects.h"

namespace android {
namespace test {
namespace {

// Checks that Parcel gives back what was written and turns down data that is short, forged or
// badly sized. The early tests cover round trips, truncation, objects and descriptor ownership;
// the later ones use lengths and positions chosen so that size sums wrap. A Parcel has one
// position shared by writing and reading, so the tests rewind it with setDataPosition before they
// read. The typed tests at the end run the ParcelSizes helpers directly, at two widths of size_t.
// This helper asks the kernel whether a descriptor number is still in use.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Owns both ends of a pipe and closes them when it leaves scope. Tests declare it before their
// Parcels, so it is destroyed after them and its descriptors outlive any Parcel that borrows them.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // An EXPECT, because a gtest ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

TEST(ParcelTest, ValuesRoundTrip) {
    const char withNul[] = {'a', '\0', 'b', 'c'};
    // The length is passed explicitly: these are four bytes with a NUL in second place, and a
    // length found by scanning for the terminator would be 1.
    const String8 embedded(withNul, sizeof(withNul));
    const String16 wide(u"camera \u00e9\u4e2d");

    Parcel parcel;
    ASSERT_EQ(NO_ERROR, parcel.writeInt32(-7));
    ASSERT_EQ(NO_ERROR, parcel.writeUint32(0xfffffff0u));
    // The two 32-bit halves of this value differ (0x80000000 and 3), so swapped or dropped halves
    // would be noticed. The unsigned value below has unequal halves as well.
    ASSERT_EQ(NO_ERROR, parcel.writeInt64(INT64_MIN + 3));
    ASSERT_EQ(NO_ERROR, parcel.writeUint64(UINT64_MAX - 1));
    ASSERT_EQ(NO_ERROR, parcel.writeBool(true));
    ASSERT_EQ(NO_ERROR, parcel.writeFloat(1.5f));
    ASSERT_EQ(NO_ERROR, parcel.writeDouble(-2.25));
    ASSERT_EQ(NO_ERROR, parcel.writeCString("plain"));
    ASSERT_EQ(NO_ERROR, parcel.writeString8(embedded));
    ASSERT_EQ(NO_ERROR, parcel.writeString8(String8()));
    ASSERT_EQ(NO_ERROR, parcel.writeString16(wide));
    ASSERT_EQ(NO_ERROR, parcel.writeString16(String16()));
    // A null string is not the same as the empty one written just before it: the empty one reads
    // back with size 0, this one as UNEXPECTED_NULL.
    ASSERT_EQ(NO_ERROR, parcel.writeString16(nullptr, 0));
    // Each item is padded to four bytes, so the total stays a multiple of four whatever the string
    // lengths were.
    ASSERT_EQ(0u, parcel.dataSize() % 4);

    // Reading has to follow the order of the writes exactly, since the reads below depend on
    // position alone.
    parcel.setDataPosition(0);
    EXPECT_EQ(-7, parcel.readInt32());
    EXPECT_EQ(0xfffffff0u, parcel.readUint32());
    EXPECT_EQ(INT64_MIN + 3, parcel.readInt64());
    EXPECT_EQ(UINT64_MAX - 1, parcel.readUint64());
    EXPECT_TRUE(parcel.readBool());
    EXPECT_EQ(1.5f, parcel.readFloat());
    EXPECT_EQ(-2.25, parcel.readDouble());
    EXPECT_STREQ("plain", parcel.readCString());

    String8 text;
    ASSERT_EQ(NO_ERROR, parcel.readString8(&text));
    ASSERT_EQ(sizeof(withNul), text.size());
    // memcmp, because a string comparison would stop at the embedded NUL and miss the last two
    // bytes.
    EXPECT_EQ(0, memcmp(withNul, text.string(), sizeof(withNul)));
    // text still holds the previous four bytes, so a size of 0 shows that reading an empty string
    // replaces the old value.
    ASSERT_EQ(NO_ERROR, parcel.readString8(&text));
    EXPECT_EQ(0u, text.size());

    String16 wideText;
    ASSERT_EQ(NO_ERROR, parcel.readString16(&wideText));
    EXPECT_EQ(wide, wideText);
    ASSERT_EQ(NO_ERROR, parcel.readString16(&wideText));
    EXPECT_EQ(0u, wideText.size());
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readString16(&wideText));

    // Nothing is left over, so the null string just refused was consumed along with the rest.
    EXPECT_EQ(0u, parcel.dataAvail());
    int32_t past = 99;
    EXPECT_EQ(NOT_ENOUGH_DATA, parcel.readInt32(&past));
    // The overloads that return the value have no status to give; past the end they answer 0 or an
    // empty string.
    EXPECT_EQ(0, parcel.readInt32());
    EXPECT_EQ(0u, parcel.readString8().size());
}

/* Each kind of value, cut short at every length below its full size. */
TEST(ParcelTest, TruncatedValuesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Parcel&)> write;
        std::function<status_t(const Parcel&)> read;
    };
    const std::vector<Case> cases = {
            {"int32", [](Parcel& p) { p.writeInt32(5); },
             [](const Parcel& p) { int32_t v; return p.readInt32(&v); }},
            {"int64", [](Parcel& p) { p.writeInt64(5); },
             [](const Parcel& p) { int64_t v; return p.readInt64(&v); }},
            {"double", [](Parcel& p) { p.writeDouble(5); },
             [](const Parcel& p) { double v; return p.readDouble(&v); }},
            {"String8", [](Parcel& p) { p.writeString8(String8("hello")); },
             [](const Parcel& p) { String8 v; return p.readString8(&v); }},
            {"String16", [](Parcel& p) { p.writeString16(String16("hello")); },
             [](const Parcel& p) { String16 v; return p.readString16(&v); }},
            {"binder", [](Parcel& p) { p.writeStrongBinder(new Echo()); },
             [](const Parcel& p) { sp<IBinder> v; return p.readStrongBinder(&v); }},
            {"fd", [](Parcel& p) { p.writeFileDescriptor(STDIN_FILENO); },
             [](const Parcel& p) {
                 // The call returns either a descriptor or a negative status in the same int.
                 // Descriptor 0 is valid, as STDIN_FILENO is here, so the test is for 0 or more.
                 const int fd = p.readFileDescriptor();
                 return fd >= 0 ? NO_ERROR : fd;
             }},
    };
    for (const Case& c : cases) {
        Parcel full;
        c.write(full);
        // Runs from no bytes at all to one byte short. A binder takes 16 bytes, so it is tried at
        // 0 to 15.
        for (size_t cut = 0; cut < full.dataSize(); ++cut) {
            Parcel shortParcel;
            // setData copies bytes and no objects, yet the cut binder and descriptor must report
            // NOT_ENOUGH_DATA and not BAD_TYPE, so the length has to be checked before the object
            // lookup.
            ASSERT_EQ(NO_ERROR, shortParcel.setData(full.data(), cut));
            EXPECT_EQ(NOT_ENOUGH_DATA, c.read(shortParcel)) << c.name << " cut to " << cut;
        }
        // The control: the same reader accepts the uncut Parcel, so the refusals above come from
        // the cut and not from the reader.
        full.setDataPosition(0);
        EXPECT_EQ(NO_ERROR, c.read(full)) << c.name;
    }
}

/* Lengths a sender controls: refused before anything is allocated for them. */
TEST(ParcelTest, MalformedStringLengthsAreRefused) {
    struct Case {
        int32_t length;
        status_t string8;
        status_t string16;
    };
    // -1 is the null marker for String16 only; String8 has no such marker and treats it as a bad
    // length. For the last case String8 would need 9 bytes and String16 18.
    const Case cases[] = {
            {-1, BAD_VALUE, UNEXPECTED_NULL},
            {-2, BAD_VALUE, BAD_VALUE},
            {INT32_MIN, BAD_VALUE, BAD_VALUE},
            {INT32_MAX, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},
            {INT32_MAX - 1, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},
            {8, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},  // four bytes follow the length
    };
    for (const Case& c : cases) {
        Parcel parcel;
        parcel.writeInt32(c.length);
        parcel.writeInt32(0x41414141);
        String8 text;
        String16 wide;
        // Rewound before each reader, because they all start from the same length word.
        parcel.setDataPosition(0);
        EXPECT_EQ(c.string8, parcel.readString8(&text)) << c.length;
        parcel.setDataPosition(0);
        EXPECT_EQ(c.string16, parcel.readString16(&wide)) << c.length;
        parcel.setDataPosition(0);
        // Starts at 1 so that the 0 checked below shows the refused call reset it.
        size_t len = 1;
        EXPECT_EQ(nullptr, parcel.readString16Inplace(&len)) << c.length;
        EXPECT_EQ(0u, len);
    }
}

/* Objects are what the Parcel wrote as objects, at the offsets it wrote them. */
TEST(ParcelTest, ForgedAndMismatchedObjectsAreRefused) {
    Pipe pipe;
    Parcel real;
    real.writeStrongBinder(new Echo());
    real.writeFileDescriptor(pipe.write);
    ASSERT_EQ(2u, real.objectsCount());

    // The same bytes, copied as data: no object comes out of them.
    Parcel forged;
    // setData carries the bytes but not the record of where objects lie, and that record is what
    // makes a binder or descriptor readable.
    ASSERT_EQ(NO_ERROR, forged.setData(real.data(), real.dataSize()));
    sp<IBinder> binder;
    EXPECT_EQ(BAD_TYPE, forged.readStrongBinder(&binder));
    // Each object takes 16 bytes, so half of the 32 is exactly where the descriptor starts.
    forged.setDataPosition(real.dataSize() / 2);
    EXPECT_EQ(BAD_TYPE, forged.readFileDescriptor());

    // Plain integers written where an object is expected.
    Parcel ints;
    // Eight integers are 32 bytes, more than the 16 an object needs, so the refusal is about the
    // type and not the length.
    for (int i = 0; i < 8; ++i) ints.writeInt32(i == 0 ? 1 : 0);
    ints.setDataPosition(0);
    EXPECT_EQ(BAD_TYPE, ints.readNullableStrongBinder(&binder));
    EXPECT_EQ(nullptr, ints.readStrongBinder());

    // The wrong kind of object, and the middle of an object.
    real.setDataPosition(0);
    EXPECT_EQ(BAD_TYPE, real.readFileDescriptor());
    // Offset 4 lies inside the first object, which starts at 0; only an object's exact start
    // offset will do.
    real.setDataPosition(4);
    EXPECT_EQ(BAD_TYPE, real.readStrongBinder(&binder));
    real.setDataPosition(0);
    EXPECT_EQ(NO_ERROR, real.readStrongBinder(&binder));
    // The position is now 16, at the descriptor. The refusal must not move it, because the next
    // line reads the descriptor from the same place.
    EXPECT_EQ(BAD_TYPE, real.readStrongBinder(&binder));
    EXPECT_EQ(pipe.write, real.readFileDescriptor());

    // Raw data written over an object unmakes it.
    real.setDataPosition(0);
    // Replaces just the first 4 of the binder's 16 bytes, which is enough to drop the whole
    // object. The descriptor at 16 is untouched, which leaves a count of 1.
    real.writeInt32(0);
    real.setDataPosition(0);
    EXPECT_EQ(BAD_TYPE, real.readStrongBinder(&binder));
    EXPECT_EQ(1u, real.objectsCount());
}

TEST(ParcelTest, NullBinderIsUnexpectedUnlessNullable) {
    Parcel parcel;
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(nullptr);
    parcel.setDataPosition(0);

    // Starts out non-null so that the null checked below must have been stored by the refused
    // read.
    sp<IBinder> binder = new Echo();
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readStrongBinder(&binder));
    EXPECT_EQ(nullptr, binder);
    EXPECT_EQ(NO_ERROR, parcel.readNullableStrongBinder(&binder));
    EXPECT_EQ(nullptr, binder);
    sp<IEcho> echo;
    // The typed overload reports a null binder with the same status as the plain one.
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readStrongBinder(&echo));
}

TEST(ParcelTest, LocalBinderComesBackAsItself) {
    const sp<Echo> echo = new Echo();
    Parcel parcel;
    parcel.writeStrongBinder(IInterface::asBinder(echo));
    parcel.writeStrongBinder(IInterface::asBinder(echo));
    parcel.setDataPosition(0);

    const sp<IBinder> binder = parcel.readStrongBinder();
    // Within one process no proxy is made: the reader gets the very object that was written, and
    // its remoteBinder() is null.
    EXPECT_EQ(IInterface::asBinder(echo), binder);
    EXPECT_EQ(nullptr, binder->remoteBinder());
    EXPECT_EQ(echo.get(), binder->queryLocalInterface(IEcho::descriptor).get());
    // The local object is handed out only for its own descriptor, which keeps a caller from
    // treating it as another interface.
    EXPECT_EQ(nullptr, binder->queryLocalInterface(String16("android.test.IOther")));
    EXPECT_EQ(IEcho::descriptor, binder->getInterfaceDescriptor());

    sp<IEcho> typed;
    ASSERT_EQ(NO_ERROR, parcel.readStrongBinder(&typed));
    EXPECT_EQ(echo.get(), typed.get());
    // For a local binder the cast gives the original object back, so calls through it need no
    // transaction.
    EXPECT_EQ(echo.get(), interface_cast<IEcho>(binder).get());
    EXPECT_EQ(nullptr, IEcho::asInterface(nullptr));
    // The cast picks the overload that takes a raw pointer; the line below covers the one that
    // takes an sp. Null goes through both as null.
    EXPECT_EQ(nullptr, IInterface::asBinder(static_cast<IInterface*>(nullptr)));
    EXPECT_EQ(nullptr, IInterface::asBinder(sp<IInterface>()));
}

TEST(ParcelTest, FileDescriptorsKeepOrDropOwnership) {
    Pipe pipe;
    // Declared outside the block so that the number can still be checked after the Parcel is
    // destroyed.
    int duplicate = -1;
    {
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.writeFileDescriptor(pipe.write));
        ASSERT_EQ(NO_ERROR, parcel.writeDupFileDescriptor(pipe.write));
        // Refused without leaving anything behind: after the two good descriptors are read, a
        // third read finds no data.
        EXPECT_EQ(BAD_VALUE, parcel.writeFileDescriptor(-1));
        EXPECT_TRUE(parcel.hasFileDescriptors());
        parcel.setDataPosition(0);
        EXPECT_EQ(pipe.write, parcel.readFileDescriptor());
        duplicate = parcel.readFileDescriptor();
        ASSERT_GE(duplicate, 0);
        EXPECT_NE(pipe.write, duplicate);
        // A byte written to the duplicate comes out of the original pipe, so the new number refers
        // to the same pipe end.
        ASSERT_EQ(1, ::write(duplicate, "x", 1));
        char got = 0;
        ASSERT_EQ(1, ::read(pipe.read, &got, 1));
        EXPECT_EQ('x', got);
        EXPECT_EQ(NOT_ENOUGH_DATA, parcel.readFileDescriptor());
    }
    EXPECT_TRUE(isOpen(pipe.write));  // lent, not given
    // Works only while nothing opens a descriptor after the block ends, as the kernel could hand
    // out the same number again.
    EXPECT_FALSE(isOpen(duplicate));  // the Parcel's own copy went with it
}

TEST(ParcelTest, AppendFromCopiesObjectsWithTheirOwnDescriptors) {
    Pipe pipe;
    const sp<IBinder> echo = new Echo();
    Parcel source;
    source.writeInt32(11);
    source.writeStrongBinder(echo);
    source.writeFileDescriptor(pipe.write);

    int copied = -1;
    {
        Parcel copy;
        // The integer already in the copy shifts what is appended: the binder lies at 4 in the
        // source and at 8 here, so the recorded object offsets have to move with the bytes.
        copy.writeInt32(10);
        ASSERT_EQ(NO_ERROR, copy.appendFrom(&source, 0, source.dataSize()));
        // The source holds 4 + 16 + 16 = 36 bytes, and a range from 4 of length 36 would end at
        // 40. The count of 2 on the next line shows that nothing of it was added.
        EXPECT_EQ(BAD_VALUE, copy.appendFrom(&source, 4, source.dataSize()));
        EXPECT_EQ(2u, copy.objectsCount());
        copy.setDataPosition(0);
        EXPECT_EQ(10, copy.readInt32());
        EXPECT_EQ(11, copy.readInt32());
        EXPECT_EQ(echo, copy.readStrongBinder());
        // The copy gets a duplicate of its own, closed along with the copy, while the source's
        // descriptor stays open.
        copied = copy.readFileDescriptor();
        ASSERT_GE(copied, 0);
        EXPECT_NE(pipe.write, copied);
        EXPECT_TRUE(isOpen(copied));
    }
    EXPECT_FALSE(isOpen(copied));
    EXPECT_TRUE(isOpen(pipe.write));
}

TEST(ParcelTest, InterfaceTokenNamesTheInterface) {
    Parcel parcel;
    parcel.writeInterfaceToken(IEcho::descriptor);
    parcel.setDataPosition(0);
    EXPECT_TRUE(parcel.enforceInterface(IEcho::descriptor));
    parcel.setDataPosition(0);
    EXPECT_FALSE(parcel.enforceInterface(String16("android.test.IEch")));
    parcel.setDataPosition(0);
    // checkInterface takes the expected name from the binder it is given instead of from a string.
    // The temporary Echo lives until the end of the whole expression, so the raw pointer stays
    // valid for the call.
    EXPECT_TRUE(parcel.checkInterface(IInterface::asBinder(sp<IEcho>(new Echo())).get()));

    Parcel empty;
    // With no token to read, the check has to fail instead of matching by default.
    EXPECT_FALSE(empty.enforceInterface(IEcho::descriptor));

    // A stub refuses a request for another interface before reading it.
    const sp<Echo> echo = new Echo();
    Parcel wrong;
    wrong.writeInterfaceToken(String16("android.test.IOther"));
    wrong.writeInt32(3);
    Parcel reply;
    EXPECT_EQ(PERMISSION_DENIED, IInterface::asBinder(echo)->transact(IEcho::ECHO, wrong, &reply));
}

/* Lengths off the wire around every limit the size arithmetic has: the exact fits are read,
 * anything larger is refused without consuming a byte past the length. The data is exactly
 * as large as what was received, so a read past it is a heap overflow the ASan build sees. */
TEST(ParcelTest, HostileStringLengthsReadNothingPastTheData) {
    // Both widths of string can fill 64 bytes exactly: 31 units take (31 + 1) * 2, and 63 chars
    // take 63 + 1.
    const size_t kPayload = 64;
    // A token of 31 units fills the payload exactly, terminator's place included.
    const std::vector<char16_t> tokenUnits(31, u'\x4141');
    const String16 token(tokenUnits.data(), tokenUnits.size());
    struct Case {
        uint32_t length;
        status_t string8;
        status_t string16;
    };
    // Lengths from 0x80000000 up are negative once read as int32_t, hence BAD_VALUE instead of
    // NOT_ENOUGH_DATA. In the cases that fit, the terminator's place holds 0x41 and not zero, so
    // the reader must take the length from the length word and not look for a NUL.
    const Case cases[] = {
            {31, NO_ERROR, NO_ERROR},              // String16: 64 bytes, the whole payload
            {32, NO_ERROR, NOT_ENOUGH_DATA},       // String16: 66 bytes
            {63, NO_ERROR, NOT_ENOUGH_DATA},       // String8: 64 bytes, the whole payload
            {64, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},  // String8: 65 bytes
            {0x3ffffffe, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},  // String16 bytes just below 2^31
            {0x3fffffff, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},  // String16 bytes 2^31
            {0x40000000, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},  // units * 2 leaves int32_t
            {0x7ffffffe, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},
            // String16 bytes 2^32: 0 where size_t has 32 bits.
            {0x7fffffff, NOT_ENOUGH_DATA, NOT_ENOUGH_DATA},
            {0x80000000, BAD_VALUE, BAD_VALUE},
            {0xfffffffe, BAD_VALUE, BAD_VALUE},
            {0xffffffff, BAD_VALUE, UNEXPECTED_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length 0x" << std::hex << c.length);
        // The request header, the length, then the payload.
        std::vector<uint8_t> bytes(12 + kPayload, 0x41);
        const int32_t header[] = {0x42000004, -1};
        memcpy(bytes.data(), header, sizeof(header));
        memcpy(bytes.data() + 8, &c.length, sizeof(c.length));
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.setData(bytes.data(), bytes.size()));
        const size_t afterLength = 12;

        // Skips the two header words and starts at the length; only the enforceInterface check at
        // the end starts from 0.
        parcel.setDataPosition(8);
        String8 text("left over");
        EXPECT_EQ(c.string8, parcel.readString8(&text));
        if (c.string8 == NO_ERROR) {
            EXPECT_EQ(std::string(c.length, 'A'), std::string(text.string(), text.size()));
        } else {
            // A refused read has consumed the length word and none of the payload.
            EXPECT_EQ(afterLength, parcel.dataPosition());
        }

        parcel.setDataPosition(8);
        String16 wide(u"left over");
        EXPECT_EQ(c.string16, parcel.readString16(&wide));
        if (c.string16 == NO_ERROR) {
            // Builds the expected text from the length alone. This branch is reached just for 31
            // units, where the read ends at the last byte of the data.
            EXPECT_EQ(String16(std::vector<char16_t>(c.length, u'\x4141').data(), c.length),
                      wide);
            EXPECT_EQ(bytes.size(), parcel.dataPosition());
        } else {
            // A refused String16 read must also clear the old text, so a caller who ignores the
            // status does not keep stale content.
            EXPECT_EQ(0u, wide.size());
            EXPECT_EQ(afterLength, parcel.dataPosition());
        }

        parcel.setDataPosition(8);
        // 99 is neither the length that fits nor 0, so the call must store a count on both paths.
        size_t units = 99;
        const char16_t* inplace = parcel.readString16Inplace(&units);
        EXPECT_EQ(c.string16 == NO_ERROR, inplace != nullptr);
        EXPECT_EQ(c.string16 == NO_ERROR ? c.length : 0u, units);

        parcel.setDataPosition(0);
        // True just for the length of 31: the header is stepped over, the string fits, and its
        // units equal the token.
        EXPECT_EQ(c.string16 == NO_ERROR, parcel.enforceInterface(token));
    }
}

/* Sizes and positions a caller passes near SIZE_MAX: each is refused and leaves the Parcel as
 * it was, where a sum that wrapped would make it look small enough to go through. */
TEST(ParcelTest, SizesNearTheLimitAreRefused) {
    const size_t kMax = std::numeric_limits<size_t>::max();
    struct Case {
        const char* name;
        size_t position;
        // Returns true when the call was turned down. Each call has its own way of saying so,
        // either a null pointer or a status, so the check is wrapped per case.
        std::function<bool(Parcel&)> refused;
    };
    // For the two string writes the byte count is (units + 1) * 2. SIZE_MAX units wrap at the
    // addition, and SIZE_MAX / 2 units give 2 to the power of the width of size_t, which wraps to
    // 0.
    const std::vector<Case> cases = {
            // Padding these to four bytes wraps to 0.
            {"readInplace(SIZE_MAX)", 0, [&](Parcel& p) { return !p.readInplace(kMax); }},
            {"readInplace(SIZE_MAX - 1)", 0, [&](Parcel& p) { return !p.readInplace(kMax - 1); }},
            {"readInplace(SIZE_MAX - 2)", 0, [&](Parcel& p) { return !p.readInplace(kMax - 2); }},
            {"read(SIZE_MAX - 2)", 0,
             [&](Parcel& p) {
                 // The buffer has four bytes, so a size that slipped through would overrun it at
                 // once.
                 uint8_t out[4];
                 return p.read(out, kMax - 2) == NOT_ENOUGH_DATA;
             }},
            // Reads at a position where position + size wraps to a small number.
            {"readInplace at SIZE_MAX - 1", kMax - 1, [](Parcel& p) { return !p.readInplace(4); }},
            {"readInt32 at SIZE_MAX - 1", kMax - 1,
             [](Parcel& p) {
                 // SIZE_MAX - 1 + 4 wraps to 2, which would pass as lying inside the 16 bytes.
                 int32_t v;
                 return p.readInt32(&v) == NOT_ENOUGH_DATA;
             }},
            {"readInt64 at SIZE_MAX - 3", kMax - 3,
             [](Parcel& p) {
                 // SIZE_MAX - 3 + 8 wraps to 4, again inside the data.
                 int64_t v;
                 return p.readInt64(&v) == NOT_ENOUGH_DATA;
             }},
            {"readCString at SIZE_MAX", kMax, [](Parcel& p) { return !p.readCString(); }},
            {"readString8 at SIZE_MAX - 1", kMax - 1,
             [](Parcel& p) {
                 String8 v;
                 return p.readString8(&v) == NOT_ENOUGH_DATA;
             }},
            {"readStrongBinder at SIZE_MAX - 7", kMax - 7,
             [](Parcel& p) {
                 // An object takes 16 bytes, so SIZE_MAX - 7 + 16 wraps to 8, halfway into the
                 // data.
                 sp<IBinder> v;
                 return p.readStrongBinder(&v) == NOT_ENOUGH_DATA;
             }},
            {"readFileDescriptor at SIZE_MAX - 7", kMax - 7,
             [](Parcel& p) { return p.readFileDescriptor() == NOT_ENOUGH_DATA; }},
            // Writes: the end they would reach is past the limit, however it wraps.
            {"writeInt32 at SIZE_MAX - 1", kMax - 1,
             [](Parcel& p) { return p.writeInt32(1) != NO_ERROR; }},
            {"writeInplace(SIZE_MAX - 2)", 0, [&](Parcel& p) { return !p.writeInplace(kMax - 2); }},
            {"write(SIZE_MAX)", 0,
             [&](Parcel& p) {
                 const uint8_t in[4] = {};
                 return p.write(in, kMax) == BAD_VALUE;
             }},
            {"writeString16 of SIZE_MAX units", 0,
             [&](Parcel& p) { return p.writeString16(u"x", kMax) == BAD_VALUE; }},
            {"writeString16 of SIZE_MAX / 2 units", 0,
             [&](Parcel& p) { return p.writeString16(u"x", kMax / 2) == BAD_VALUE; }},
            {"appendFrom, len SIZE_MAX - 3", 0,
             [&](Parcel& p) {
                 // The source has 8 bytes. Start 4 plus length SIZE_MAX - 3 wraps to 0, so
                 // comparing the sum with the size would accept it.
                 Parcel source;
                 source.writeInt64(1);
                 return p.appendFrom(&source, 4, kMax - 3) == BAD_VALUE;
             }},
            {"appendFrom, start SIZE_MAX", 0,
             [&](Parcel& p) {
                 // Here the start is the huge value: SIZE_MAX + 8 wraps to 7, below the source's 8
                 // bytes.
                 Parcel source;
                 source.writeInt64(1);
                 return p.appendFrom(&source, kMax, 8) == BAD_VALUE;
             }},
            {"setDataSize(SIZE_MAX)", 0,
             [&](Parcel& p) { return p.setDataSize(kMax) == BAD_VALUE; }},
            {"setDataCapacity(SIZE_MAX)", 0,
             [&](Parcel& p) { return p.setDataCapacity(kMax) == BAD_VALUE; }},
    };
    const uint8_t contents[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const Case& c : cases) {
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.setData(contents, sizeof(contents)));
        // Positions beyond the data are stored as given, so the check has to happen in the read or
        // write that follows.
        parcel.setDataPosition(c.position);
        EXPECT_TRUE(c.refused(parcel)) << c.name;
        EXPECT_EQ(c.position, parcel.dataPosition()) << c.name;
        // An ASSERT, because the memcmp below reads 16 bytes and needs the Parcel to still have
        // them.
        ASSERT_EQ(sizeof(contents), parcel.dataSize()) << c.name;
        EXPECT_EQ(0, memcmp(contents, parcel.data(), sizeof(contents))) << c.name;
    }
}

/* An object comes along only when the range holds all of it. */
TEST(ParcelTest, AppendFromLeavesOutObjectsItCuts) {
    Pipe pipe;
    Parcel source;
    source.writeInt32(7);                    // [0, 4)
    source.writeStrongBinder(new Echo());    // [4, 20)
    source.writeFileDescriptor(pipe.write);  // [20, 36)
    ASSERT_EQ(36u, source.dataSize());
    struct Case {
        size_t start;
        size_t len;
        size_t objects;
    };
    // From 5 for 16 bytes covers [5, 21), which cuts both objects, so none comes along. From 8 for
    // 28 covers [8, 36), which cuts the binder but holds the whole descriptor. An empty range at
    // the very end is allowed.
    const Case cases[] = {
            {0, 36, 2}, {4, 16, 1}, {4, 15, 0}, {5, 16, 0}, {8, 28, 1},
            {19, 17, 1}, {20, 16, 1}, {21, 15, 0}, {36, 0, 0},
    };
    for (const Case& c : cases) {
        Parcel copy;
        ASSERT_EQ(NO_ERROR, copy.appendFrom(&source, c.start, c.len)) << c.start << "+" << c.len;
        // The bytes of a cut object are still copied; what is left out is its record as an object.
        EXPECT_EQ(c.len, copy.dataSize()) << c.start << "+" << c.len;
        EXPECT_EQ(c.objects, copy.objectsCount()) << c.start << "+" << c.len;
    }
}

/* The size arithmetic itself, at the width of a 32-bit size_t and at the host's. */
template <typename Size>
class ParcelSizesTest : public testing::Test {
protected:
    using Sizes = ParcelSizes<Size>;
    static constexpr Size kMax = std::numeric_limits<Size>::max();
    static constexpr Size kHalf = kMax / 2;
    // The cases below fix this at 0x7fffffff for both widths, so the wide version is bounded by
    // the limit long before size_t runs out.
    static constexpr Size kLimit = Sizes::kMaxLength;
    /* What a helper must leave in place when it refuses. */
    static constexpr Size kUntouched = 0x5a5a5a5a;
};

struct SizeWidthNames {
    template <typename Size>
    static std::string GetName(int) {
        // Yields names such as 32bit and 64bit, which gtest puts in the test name in place of an
        // index.
        return std::to_string(std::numeric_limits<Size>::digits) + "bit";
    }
};

using SizeWidths = testing::Types<uint32_t, size_t>;
TYPED_TEST_SUITE(ParcelSizesTest, SizeWidths, SizeWidthNames);

/* Cases that answer nothing carry kUntouched as their result. */
TYPED_TEST(ParcelSizesTest, AddAndMulAnswerOnlyExactResults) {
    using Size = TypeParam;
    using Sizes = typename TestFixture::Sizes;
    // Copied from TestFixture because the fixture is a dependent base class, whose members are not
    // found by their bare names in a typed test.
    const Size kMax = TestFixture::kMax;
    const Size kHalf = TestFixture::kHalf;
    const Size kNone = TestFixture::kUntouched;
    // The square root of the range, 0x10000 at 32 bits. Its square is the first value that no
    // longer fits, while (kRoot - 1) * (kRoot + 1) is one less and equals kMax.
    const Size kRoot = static_cast<Size>(1) << (std::numeric_limits<Size>::digits / 2);
    struct Case {
        Size a;
        Size b;
        bool sumFits;
        Size sum;
        bool productFits;
        Size product;
    };
    // The sum and the product are judged separately, since one can fit when the other does not:
    // kHalf + (kHalf + 1) is exactly kMax, but their product is far too large.
    const Case cases[] = {
            {0, 0, true, 0, true, 0},
            {kMax, 0, true, kMax, true, 0},
            {kMax, 1, false, kNone, true, kMax},
            {kMax - 1, 1, true, kMax, true, kMax - 1},
            {kHalf, kHalf + 1, true, kMax, false, kNone},
            {kHalf + 1, kHalf + 1, false, kNone, false, kNone},
            {kHalf, 2, true, kHalf + 2, true, kMax - 1},
            // Twice 2^(bits - 1) is 0 once wrapped: the String16 size of INT32_MAX units.
            {kHalf + 1, 2, true, kHalf + 3, false, kNone},
            {kRoot, kRoot, true, 2 * kRoot, false, kNone},
            {kRoot - 1, kRoot + 1, true, 2 * kRoot, true, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << ", " << c.b);
        // Preset to the marker so that a helper which stored a wrapped result before refusing
        // would be caught.
        Size sum = kNone;
        EXPECT_EQ(c.sumFits, Sizes::add(c.a, c.b, &sum));
        EXPECT_EQ(c.sum, sum);
        Size product = kNone;
        EXPECT_EQ(c.productFits, Sizes::mul(c.a, c.b, &product));
        EXPECT_EQ(c.product, product);
    }
}

TYPED_TEST(ParcelSizesTest, Pad4RoundsUpOrRefuses) {
    using Size = TypeParam;
    using Sizes = typename TestFixture::Sizes;
    const Size kMax = TestFixture::kMax;
    const Size kLimit = TestFixture::kLimit;
    const Size kNone = TestFixture::kUntouched;
    struct Case {
        Size len;
        bool fits;
        Size padded;
    };
    // Padding is bounded by the type and not by kLimit: 0x7fffffff becomes 0x80000000 and is still
    // answered. kMax - 3 is the largest multiple of four, so it is the last length that fits.
    const Case cases[] = {
            {0, true, 0},
            {1, true, 4},
            {3, true, 4},
            {4, true, 4},
            {5, true, 8},
            {kLimit, true, kLimit + 1},
            {kMax - 4, true, kMax - 3},
            {kMax - 3, true, kMax - 3},
            // One past the last multiple of four: rounding up wraps to 0.
            {kMax - 2, false, kNone},
            {kMax - 1, false, kNone},
            {kMax, false, kNone},
    };
    for (const Case& c : cases) {
        Size padded = kNone;
        EXPECT_EQ(c.fits, Sizes::pad4(c.len, &padded)) << std::hex << c.len;
        EXPECT_EQ(c.padded, padded) << std::hex << c.len;
    }
}

TYPED_TEST(ParcelSizesTest, WithinBoundsTheEnd) {
    using Size = TypeParam;
    using Sizes = typename TestFixture::Sizes;
    const Size kMax = TestFixture::kMax;
    const Size kLimit = TestFixture::kLimit;
    const Size kNone = TestFixture::kUntouched;
    struct Case {
        Size pos;
        Size len;
        Size limit;
        bool fits;
        Size end;
    };
    // The limit is inclusive: 0 + 8 fits in 8, and kMax + 0 fits in kMax. An empty range still
    // needs a position that is not beyond the limit.
    const Case cases[] = {
            {0, 0, 0, true, 0},
            {0, 8, 8, true, 8},
            {4, 5, 8, false, kNone},
            {9, 0, 8, false, kNone},  // a position already past the end
            {kLimit - 4, 4, kLimit, true, kLimit},
            {kLimit - 3, 4, kLimit, false, kNone},
            {kMax, 0, kMax, true, kMax},
            {kMax, 1, kMax, false, kNone},
            // Wrapped, these would end at 2 and at 1, well inside the limit.
            {kMax - 1, 4, kLimit, false, kNone},
            {4, kMax - 2, kLimit, false, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pos << " + " << c.len << " <= "
                                        << c.limit);
        Size end = kNone;
        EXPECT_EQ(c.fits, Sizes::within(c.pos, c.len, c.limit, &end));
        EXPECT_EQ(c.end, end);
    }
}

TYPED_TEST(ParcelSizesTest, ReadSpanHoldsThePadding) {
    using Size = TypeParam;
    using Sizes = typename TestFixture::Sizes;
    const Size kMax = TestFixture::kMax;
    const Size kLimit = TestFixture::kLimit;
    const Size kNone = TestFixture::kUntouched;
    struct Case {
        Size pos;
        Size len;
        Size dataSize;
        bool fits;
        Size span;
    };
    // The answer is the padded length and not the end position. At the top, kLimit - 8 pads to
    // kLimit - 7, which from 4 ends at kLimit - 3 and fits; kLimit - 4 pads to kLimit - 3, which
    // from 4 ends at kLimit + 1 and does not.
    const Case cases[] = {
            {0, 0, 0, true, 0},
            {0, 1, 4, true, 4},
            {0, 5, 8, true, 8},
            {4, 5, 8, false, kNone},  // the bytes fit, their padding does not
            {8, 0, 8, true, 0},
            {9, 0, 8, false, kNone},
            {4, kLimit - 8, kLimit, true, kLimit - 7},
            {4, kLimit - 4, kLimit, false, kNone},
            {0, kMax - 3, kMax, true, kMax - 3},
            // Padding wraps to 0: a zero-length read that would then hand out kMax bytes.
            {4, kMax - 2, kMax, false, kNone},
            {4, kMax, kLimit, false, kNone},
            // The position wraps: it would end at 2.
            {kMax - 1, 4, kLimit, false, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pos << " + " << c.len << " in "
                                        << c.dataSize);
        Size span = kNone;
        EXPECT_EQ(c.fits, Sizes::readSpan(c.pos, c.len, c.dataSize, &span));
        EXPECT_EQ(c.span, span);
    }
}

TYPED_TEST(ParcelSizesTest, String16BytesCountTheTerminator) {
    using Size = TypeParam;
    using Sizes = typename TestFixture::Sizes;
    const Size kMax = TestFixture::kMax;
    const Size kHalf = TestFixture::kHalf;
    const Size kNone = TestFixture::kUntouched;
    struct Case {
        Size units;
        bool fits;
        Size bytes;
    };
    // The result is (units + 1) * 2, so 0 units still take 2 bytes. It needs to fit only the type,
    // not kLimit: 0x3fffffff units give 0x80000000 and are answered.
    const Case cases[] = {
            {0, true, 2},
            {1, true, 4},
            {0x3fffffff, true, 0x80000000},
            {kHalf - 1, true, kMax - 1},
            // At 32 bits: INT32_MAX units, (INT32_MAX + 1) * 2 wraps to 0.
            {kHalf, false, kNone},
            {kMax - 1, false, kNone},
            {kMax, false, kNone},  // the terminator alone wraps
    };
    for (const Case& c : cases) {
        Size bytes = kNone;
        EXPECT_EQ(c.fits, Sizes::string16Bytes(c.units, &bytes)) << std::hex << c.units;
        EXPECT_EQ(c.bytes, bytes) << std::hex << c.units;
    }
}

TYPED_TEST(ParcelSizesTest, GrownCapacityStaysWithinTheLimit) {
    using Size = TypeParam;
    using Sizes = typename TestFixture::Sizes;
    const Size kMax = TestFixture::kMax;
    const Size kLimit = TestFixture::kLimit;
    struct Case {
        Size end;
        Size capacity;
    };
    // Capacity is one and a half times the end, at least 64 and at most kLimit: 42 gives 63 and is
    // raised to 64, and 1000 gives 1500. 0x55555556 would give 0x80000001 and is held at the
    // limit. For kMax the answer is smaller than the end asked for, so the result alone does not
    // promise enough room.
    const Case cases[] = {
            {0, 64},
            {42, 64},
            {64, 96},
            {1000, 1500},
            {0x55555555, kLimit},  // half as much again is the limit exactly
            {0x55555556, kLimit},
            {kLimit, kLimit},
            // Half as much again wraps: growing must not fall back to a small capacity.
            {kMax, kLimit},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.capacity, Sizes::grownCapacity(c.end)) << std::hex << c.end;
    }
}

}  // namespace
}  // namespace test
}  // namespace android
