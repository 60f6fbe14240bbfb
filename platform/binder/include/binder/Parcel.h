/*
 * Parcel: the container a transaction carries. Plain values are marshalled into a byte
 * buffer, four-byte aligned; binders and file descriptors are objects, recorded in an
 * offsets table so that only what the Parcel itself wrote can be read back as one.
 *
 * Every read checks its bounds: a status form answers NOT_ENOUGH_DATA past the end and
 * BAD_TYPE where a different kind of object (or none) was written; a value form then
 * answers 0 or an empty value. A length read from the data is never trusted to size a read:
 * one whose byte count would not fit (or would reach past the data) is refused as short data.
 */
#ifndef ANDROID_PARCEL_H
#define ANDROID_PARCEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <binder/IInterface.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

namespace android {

class IBinder;
class IPCThreadState;

class Parcel {
public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;

    status_t setDataSize(size_t size);
    /* Reading is const, the position is not: a received request can be re-read. */
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);

    /* Replaces the contents by raw bytes; they carry no objects. */
    status_t setData(const uint8_t* buffer, size_t len);
    /* Appends [start, start + len) of another Parcel at the current position, objects
     * included; file descriptors are duplicated and owned by this Parcel. */
    status_t appendFrom(const Parcel* parcel, size_t start, size_t len);

    bool hasFileDescriptors() const;
    size_t objectsCount() const;

    /* The request header: names the interface the request is for. */
    status_t writeInterfaceToken(const String16& interface);
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;
    bool checkInterface(IBinder* binder) const;

    void freeData();

    /* The first allocation failure seen while writing, or NO_ERROR. */
    status_t errorCheck() const;
    void setError(status_t err);

    status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    status_t writeUint64(uint64_t val);
    status_t writeFloat(float val);
    status_t writeDouble(double val);
    status_t writeBool(bool val);
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeStrongBinder(const sp<IBinder>& val);
    /* The Parcel closes fd when it is freed only if takeOwnership. */
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    status_t writeDupFileDescriptor(int fd);

    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* pArg) const;
    float readFloat() const;
    status_t readFloat(float* pArg) const;
    double readDouble() const;
    status_t readDouble(double* pArg) const;
    bool readBool() const;
    status_t readBool(bool* pArg) const;
    const char* readCString() const;
    String8 readString8() const;
    status_t readString8(String8* pArg) const;
    String16 readString16() const;
    /* A null string (length -1) answers UNEXPECTED_NULL. */
    status_t readString16(String16* pArg) const;
    const char16_t* readString16Inplace(size_t* outLen) const;

    /* Binders come back translated for the reading thread's process: its own object as
     * itself, another process's as this process's proxy for it. */
    sp<IBinder> readStrongBinder() const;
    /* Null answers UNEXPECTED_NULL. */
    status_t readStrongBinder(sp<IBinder>* val) const;
    status_t readNullableStrongBinder(sp<IBinder>* val) const;
    template <typename T>
    status_t readStrongBinder(sp<T>* val) const;
    template <typename T>
    status_t readNullableStrongBinder(sp<T>* val) const;

    /* Not owned by the caller: valid while the Parcel holds it. BAD_TYPE when the next
     * object is not a file descriptor. */
    int readFileDescriptor() const;

private:
    struct Object;
    struct ObjectTable;

    uint8_t* growData(size_t len);
    void forgetObjectsIn(size_t start, size_t len);
    status_t writeObject(Object&& object);
    const Object* readObject(uint32_t kind, status_t* status) const;
    status_t readString16Span(const char16_t** outStr, size_t* outLen) const;

    template <typename T>
    status_t writeAligned(T val);
    template <typename T>
    status_t readAligned(T* pArg) const;
    template <typename T>
    T readAligned() const;

    status_t mError;
    uint8_t* mData;
    size_t mDataSize;
    size_t mDataCapacity;
    mutable size_t mDataPos;
    /* The binders and file descriptors written, by offset; null until the first one. */
    ObjectTable* mObjects;

    /* Host only: the socket transport flattens a Parcel for the wire and builds the one it
     * receives (src/ParcelWire.h). */
    friend class HostParcelAccess;
};

template <typename T>
status_t Parcel::readStrongBinder(sp<T>* val) const {
    sp<IBinder> binder;
    status_t status = readStrongBinder(&binder);
    if (status == OK) {
        *val = interface_cast<T>(binder);
        if (val->get() == nullptr) return UNKNOWN_ERROR;
    }
    return status;
}

template <typename T>
status_t Parcel::readNullableStrongBinder(sp<T>* val) const {
    sp<IBinder> binder;
    status_t status = readNullableStrongBinder(&binder);
    if (status == OK) {
        *val = interface_cast<T>(binder);
        if (val->get() == nullptr && binder.get() != nullptr) return UNKNOWN_ERROR;
    }
    return status;
}

}  // namespace android

#endif  // ANDROID_PARCEL_H
