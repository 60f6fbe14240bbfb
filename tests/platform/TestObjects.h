/*
 * Binder objects the platform tests talk to: a small interface with its proxy and stub, and
 * a stub whose extra transactions a test hands in.
 */
#ifndef IMAGEEFFECT_PLATFORM_TEST_OBJECTS_H
#define IMAGEEFFECT_PLATFORM_TEST_OBJECTS_H

#include <functional>
#include <mutex>
#include <vector>

#include <binder/IInterface.h>
#include <binder/Parcel.h>

namespace android {
namespace test {

class IEcho : public IInterface {
public:
    DECLARE_META_INTERFACE(Echo)

    enum {
        ECHO = IBinder::FIRST_CALL_TRANSACTION,
    };

    /* value back, or INT32_MIN when the call failed. */
    virtual int32_t echo(int32_t value) = 0;
};

/* Serves ECHO itself; any other code goes to handler (when set) and then to BBinder. */
class Echo : public BnInterface<IEcho> {
public:
    using Handler = std::function<status_t(uint32_t code, const Parcel& data, Parcel* reply,
                                           uint32_t flags)>;
    using Dumper = std::function<status_t(int fd, const Vector<String16>& args)>;

    explicit Echo(Handler handler = nullptr, Dumper dumper = nullptr)
        : mHandler(std::move(handler)), mDumper(std::move(dumper)) {}

    int32_t echo(int32_t value) override { return value; }

    status_t dump(int fd, const Vector<String16>& args) override {
        return mDumper ? mDumper(fd, args) : BBinder::dump(fd, args);
    }

    /* Lets a test reach the protected entry directly, as a service's own code would. */
    status_t callOnTransact(uint32_t code, const Parcel& data, Parcel* reply) {
        return onTransact(code, data, reply, 0);
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override;

private:
    const Handler mHandler;
    const Dumper mDumper;
};

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_PLATFORM_TEST_OBJECTS_H
