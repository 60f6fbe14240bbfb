/*
 * Turns fuzzer bytes into a binder request: a header (code, flags, who calls) and a Parcel
 * written by a small recipe language, so that binders, file descriptors and well-formed
 * strings reach the stubs as often as raw garbage does.
 *
 * Input layout:
 *   byte 0      code selector: an index into the target's codes, or past them a raw code
 *   byte 1      bit 0: one-way; bit 1: no reply parcel; bit 2: through the proxy of another process
 *   then ops    each op is one byte (op % 8) followed by its operand
 *     0 int32       4 bytes
 *     1 String8     1 length byte, then that many bytes
 *     2 binder      1 byte: index into the object pool (null included)
 *     3 token       1 byte: index into the descriptor pool, past it a String16 of input
 *     4 raw bytes   1 length byte, then that many bytes, unaligned as they come
 *     5 fd          a duplicate of /dev/null
 *     6 String16    1 length byte (units), then two bytes per unit
 *     7 int64       8 bytes
 * Missing operand bytes read as zero; the recipe ends with the input.
 */
#ifndef IMAGEEFFECT_FUZZ_FUZZPARCEL_H
#define IMAGEEFFECT_FUZZ_FUZZPARCEL_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <binder/HostProcess.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace imageeffect_fuzz {

using android::HostProcess;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }

    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }

    template <typename T>
    T value() {
        T out = 0;
        uint8_t raw[sizeof(T)] = {};
        for (uint8_t& b : raw) b = byte();
        memcpy(&out, raw, sizeof(T));
        return out;
    }

    /* Up to count bytes, fewer when the input ends. */
    std::vector<uint8_t> bytes(size_t count) {
        size_t take = count < mSize - mPos ? count : mSize - mPos;
        std::vector<uint8_t> out(mData + mPos, mData + mPos + take);
        mPos += take;
        return out;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

/* Two input bytes per UTF-16 unit; any unit, paired or not. */
inline String16 string16Of(const std::vector<uint8_t>& raw) {
    std::vector<char16_t> units(raw.size() / 2 + 1, 0);
    if (raw.size() >= 2) memcpy(units.data(), raw.data(), (raw.size() / 2) * 2);
    return String16(units.data(), raw.size() / 2);
}

struct Request {
    uint32_t code = 0;
    bool oneWay = false;
    bool withReply = true;
    bool fromOtherProcess = false;
};

inline Request readRequest(FuzzInput& in, const std::vector<uint32_t>& codes) {
    Request request;
    const uint8_t selector = in.byte();
    request.code = selector < codes.size() ? codes[selector] : in.value<uint32_t>();
    const uint8_t flags = in.byte();
    request.oneWay = flags & 1;
    request.withReply = !(flags & 2);
    request.fromOtherProcess = flags & 4;
    return request;
}

/* The codes every target knows besides its own: the platform's and a few at the edges. */
inline std::vector<uint32_t> withPlatformCodes(std::vector<uint32_t> codes) {
    for (uint32_t code : {0u, static_cast<uint32_t>(IBinder::LAST_CALL_TRANSACTION),
                          static_cast<uint32_t>(IBinder::PING_TRANSACTION),
                          static_cast<uint32_t>(IBinder::DUMP_TRANSACTION),
                          static_cast<uint32_t>(IBinder::INTERFACE_TRANSACTION)}) {
        codes.push_back(code);
    }
    return codes;
}

/* The pools the recipe picks from. Index 0 of binders is null. */
struct ParcelPools {
    std::vector<sp<IBinder>> binders;
    std::vector<String16> descriptors;
};

inline void writeRecipe(FuzzInput& in, Parcel& parcel, const ParcelPools& pools, int devNull) {
    while (!in.empty()) {
        switch (in.byte() % 8) {
            case 0:
                parcel.writeInt32(in.value<int32_t>());
                break;
            case 1: {
                std::vector<uint8_t> text = in.bytes(in.byte());
                parcel.writeString8(
                        String8(reinterpret_cast<const char*>(text.data()), text.size()));
                break;
            }
            case 2: {
                const size_t index = in.byte() % (pools.binders.size() + 1);
                parcel.writeStrongBinder(index < pools.binders.size() ? pools.binders[index]
                                                                      : nullptr);
                break;
            }
            case 3: {
                const size_t index = in.byte();
                if (index < pools.descriptors.size()) {
                    parcel.writeInterfaceToken(pools.descriptors[index]);
                } else {
                    parcel.writeInterfaceToken(
                            string16Of(in.bytes(2 * static_cast<size_t>(in.byte()))));
                }
                break;
            }
            case 4: {
                std::vector<uint8_t> raw = in.bytes(in.byte());
                parcel.write(raw.data(), raw.size());
                break;
            }
            case 5:
                parcel.writeDupFileDescriptor(devNull);
                break;
            case 6: {
                parcel.writeString16(string16Of(in.bytes(2 * static_cast<size_t>(in.byte()))));
                break;
            }
            case 7:
                parcel.writeInt64(in.value<int64_t>());
                break;
        }
    }
    parcel.setDataPosition(0);
}

/*
 * Sends the request to target, an object of owner: straight to the object on a thread acting
 * in owner, or through caller's proxy when the request says it comes from the other process.
 * One-way calls are waited for, so each input is finished when this returns.
 */
inline android::status_t deliver(const Request& request, Parcel& data, const sp<IBinder>& target,
                                 const sp<HostProcess>& owner, const sp<HostProcess>& caller) {
    android::status_t status = android::UNKNOWN_ERROR;
    Parcel reply;
    Parcel* replyOrNull = request.withReply ? &reply : nullptr;
    const uint32_t flags = request.oneWay ? IBinder::FLAG_ONEWAY : 0;
    if (request.fromOtherProcess) {
        sp<IBinder> proxy = caller->import(target);
        caller->run([&] { status = proxy->transact(request.code, data, replyOrNull, flags); });
        owner->flush();
    } else {
        owner->run([&] { status = target->transact(request.code, data, replyOrNull, flags); });
    }
    return status;
}

inline int openDevNull() {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) abort();
    return fd;
}

}  // namespace imageeffect_fuzz

#endif  // IMAGEEFFECT_FUZZ_FUZZPARCEL_H
