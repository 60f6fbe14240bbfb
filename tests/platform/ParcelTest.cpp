/*
 * Marshalling: every value the interfaces carry comes back as written, and a Parcel that is
 * short, malformed or forged is refused with a status instead of read past or trusted.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <binder/BpBinder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "TestObjects.h"

namespace android {
namespace test {
namespace {

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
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
    const String8 embedded(withNul, sizeof(withNul));
    const String16 wide(u"camera \u00e9\u4e2d");

    Parcel parcel;
    ASSERT_EQ(NO_ERROR, parcel.writeInt32(-7));
    ASSERT_EQ(NO_ERROR, parcel.writeUint32(0xfffffff0u));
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
    ASSERT_EQ(NO_ERROR, parcel.writeString16(nullptr, 0));
    ASSERT_EQ(0u, parcel.dataSize() % 4);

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
    EXPECT_EQ(0, memcmp(withNul, text.string(), sizeof(withNul)));
    ASSERT_EQ(NO_ERROR, parcel.readString8(&text));
    EXPECT_EQ(0u, text.size());

    String16 wideText;
    ASSERT_EQ(NO_ERROR, parcel.readString16(&wideText));
    EXPECT_EQ(wide, wideText);
    ASSERT_EQ(NO_ERROR, parcel.readString16(&wideText));
    EXPECT_EQ(0u, wideText.size());
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readString16(&wideText));

    EXPECT_EQ(0u, parcel.dataAvail());
    int32_t past = 99;
    EXPECT_EQ(NOT_ENOUGH_DATA, parcel.readInt32(&past));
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
                 const int fd = p.readFileDescriptor();
                 return fd >= 0 ? NO_ERROR : fd;
             }},
    };
    for (const Case& c : cases) {
        Parcel full;
        c.write(full);
        for (size_t cut = 0; cut < full.dataSize(); ++cut) {
            Parcel shortParcel;
            ASSERT_EQ(NO_ERROR, shortParcel.setData(full.data(), cut));
            EXPECT_EQ(NOT_ENOUGH_DATA, c.read(shortParcel)) << c.name << " cut to " << cut;
        }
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
        parcel.setDataPosition(0);
        EXPECT_EQ(c.string8, parcel.readString8(&text)) << c.length;
        parcel.setDataPosition(0);
        EXPECT_EQ(c.string16, parcel.readString16(&wide)) << c.length;
        parcel.setDataPosition(0);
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
    ASSERT_EQ(NO_ERROR, forged.setData(real.data(), real.dataSize()));
    sp<IBinder> binder;
    EXPECT_EQ(BAD_TYPE, forged.readStrongBinder(&binder));
    forged.setDataPosition(real.dataSize() / 2);
    EXPECT_EQ(BAD_TYPE, forged.readFileDescriptor());

    // Plain integers written where an object is expected.
    Parcel ints;
    for (int i = 0; i < 8; ++i) ints.writeInt32(i == 0 ? 1 : 0);
    ints.setDataPosition(0);
    EXPECT_EQ(BAD_TYPE, ints.readNullableStrongBinder(&binder));
    EXPECT_EQ(nullptr, ints.readStrongBinder());

    // The wrong kind of object, and the middle of an object.
    real.setDataPosition(0);
    EXPECT_EQ(BAD_TYPE, real.readFileDescriptor());
    real.setDataPosition(4);
    EXPECT_EQ(BAD_TYPE, real.readStrongBinder(&binder));
    real.setDataPosition(0);
    EXPECT_EQ(NO_ERROR, real.readStrongBinder(&binder));
    EXPECT_EQ(BAD_TYPE, real.readStrongBinder(&binder));
    EXPECT_EQ(pipe.write, real.readFileDescriptor());

    // Raw data written over an object unmakes it.
    real.setDataPosition(0);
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

    sp<IBinder> binder = new Echo();
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readStrongBinder(&binder));
    EXPECT_EQ(nullptr, binder);
    EXPECT_EQ(NO_ERROR, parcel.readNullableStrongBinder(&binder));
    EXPECT_EQ(nullptr, binder);
    sp<IEcho> echo;
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readStrongBinder(&echo));
}

TEST(ParcelTest, LocalBinderComesBackAsItself) {
    const sp<Echo> echo = new Echo();
    Parcel parcel;
    parcel.writeStrongBinder(IInterface::asBinder(echo));
    parcel.writeStrongBinder(IInterface::asBinder(echo));
    parcel.setDataPosition(0);

    const sp<IBinder> binder = parcel.readStrongBinder();
    EXPECT_EQ(IInterface::asBinder(echo), binder);
    EXPECT_EQ(nullptr, binder->remoteBinder());
    EXPECT_EQ(echo.get(), binder->queryLocalInterface(IEcho::descriptor).get());
    EXPECT_EQ(nullptr, binder->queryLocalInterface(String16("android.test.IOther")));
    EXPECT_EQ(IEcho::descriptor, binder->getInterfaceDescriptor());

    sp<IEcho> typed;
    ASSERT_EQ(NO_ERROR, parcel.readStrongBinder(&typed));
    EXPECT_EQ(echo.get(), typed.get());
    EXPECT_EQ(echo.get(), interface_cast<IEcho>(binder).get());
    EXPECT_EQ(nullptr, IEcho::asInterface(nullptr));
    EXPECT_EQ(nullptr, IInterface::asBinder(static_cast<IInterface*>(nullptr)));
    EXPECT_EQ(nullptr, IInterface::asBinder(sp<IInterface>()));
}

TEST(ParcelTest, FileDescriptorsKeepOrDropOwnership) {
    Pipe pipe;
    int duplicate = -1;
    {
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.writeFileDescriptor(pipe.write));
        ASSERT_EQ(NO_ERROR, parcel.writeDupFileDescriptor(pipe.write));
        EXPECT_EQ(BAD_VALUE, parcel.writeFileDescriptor(-1));
        EXPECT_TRUE(parcel.hasFileDescriptors());
        parcel.setDataPosition(0);
        EXPECT_EQ(pipe.write, parcel.readFileDescriptor());
        duplicate = parcel.readFileDescriptor();
        ASSERT_GE(duplicate, 0);
        EXPECT_NE(pipe.write, duplicate);
        ASSERT_EQ(1, ::write(duplicate, "x", 1));
        char got = 0;
        ASSERT_EQ(1, ::read(pipe.read, &got, 1));
        EXPECT_EQ('x', got);
        EXPECT_EQ(NOT_ENOUGH_DATA, parcel.readFileDescriptor());
    }
    EXPECT_TRUE(isOpen(pipe.write));  // lent, not given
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
        copy.writeInt32(10);
        ASSERT_EQ(NO_ERROR, copy.appendFrom(&source, 0, source.dataSize()));
        EXPECT_EQ(BAD_VALUE, copy.appendFrom(&source, 4, source.dataSize()));
        EXPECT_EQ(2u, copy.objectsCount());
        copy.setDataPosition(0);
        EXPECT_EQ(10, copy.readInt32());
        EXPECT_EQ(11, copy.readInt32());
        EXPECT_EQ(echo, copy.readStrongBinder());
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
    EXPECT_TRUE(parcel.checkInterface(IInterface::asBinder(sp<IEcho>(new Echo())).get()));

    Parcel empty;
    EXPECT_FALSE(empty.enforceInterface(IEcho::descriptor));

    // A stub refuses a request for another interface before reading it.
    const sp<Echo> echo = new Echo();
    Parcel wrong;
    wrong.writeInterfaceToken(String16("android.test.IOther"));
    wrong.writeInt32(3);
    Parcel reply;
    EXPECT_EQ(PERMISSION_DENIED, IInterface::asBinder(echo)->transact(IEcho::ECHO, wrong, &reply));
}

}  // namespace
}  // namespace test
}  // namespace android
