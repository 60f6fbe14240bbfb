/*
 * BpBinder: a process's proxy for a binder object that lives in another process. A process
 * holds at most one proxy per remote object; binders read out of a Parcel come back as it.
 */
#ifndef ANDROID_BPBINDER_H
#define ANDROID_BPBINDER_H

#include <binder/IBinder.h>

namespace android {

class BBinder;
class HostProcess;

class BpBinder : public IBinder {
public:
    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    /* Sends a dump request (the fd and the arguments) to the remote object. */
    status_t dump(int fd, const Vector<String16>& args) override;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) final;

    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;

    BpBinder* remoteBinder() override;

protected:
    ~BpBinder() override;

private:
    BpBinder(const sp<HostProcess>& owner, const sp<BBinder>& target);
    BpBinder(const BpBinder&) = delete;
    BpBinder& operator=(const BpBinder&) = delete;

    /* Everything the transport keeps about the proxy; see HostTransport. */
    struct State;
    /* Host only: takes the state (a proxy of the socket transport). */
    explicit BpBinder(State* state);
    State* const mState;
    friend class HostTransport;
    friend class SocketConnection;
};

}  // namespace android

#endif  // ANDROID_BPBINDER_H
