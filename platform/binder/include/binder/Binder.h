/*
 * BBinder: the local side of a binder object. BpRefBase: the base of interface proxies,
 * holding the remote binder they talk to.
 */
#ifndef ANDROID_BINDER_H
#define ANDROID_BINDER_H

#include <binder/IBinder.h>

namespace android {

class HostProcess;

class BBinder : public IBinder {
public:
    BBinder();

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t dump(int fd, const Vector<String16>& args) override;

    /* Rewinds the request, answers a ping itself and hands everything else to onTransact. */
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) final;

    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;

    BBinder* localBinder() override;

protected:
    ~BBinder() override;

    /* Serves the interface-descriptor and dump requests; anything else is an unknown code. */
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags = 0);

private:
    BBinder(const BBinder&) = delete;
    BBinder& operator=(const BBinder&) = delete;

    /* Host only: the modelled process the object was created in; fixed for its life. */
    sp<HostProcess> mHostProcess;
    friend class HostTransport;
};

class BpRefBase : public virtual RefBase {
protected:
    explicit BpRefBase(const sp<IBinder>& o);
    ~BpRefBase() override;

    inline IBinder* remote() { return mRemote.get(); }
    inline IBinder* remote() const { return mRemote.get(); }

private:
    BpRefBase(const BpRefBase&) = delete;
    BpRefBase& operator=(const BpRefBase&) = delete;

    const sp<IBinder> mRemote;
};

}  // namespace android

#endif  // ANDROID_BINDER_H
