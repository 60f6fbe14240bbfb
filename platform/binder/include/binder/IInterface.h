/*
 * Binder interfaces: IInterface, the stub (BnInterface) and proxy (BpInterface) templates,
 * interface_cast and the meta-interface macros that give an interface its descriptor and
 * asInterface.
 */
#ifndef ANDROID_IINTERFACE_H
#define ANDROID_IINTERFACE_H

#include <binder/Binder.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/Vector.h>

namespace android {

class IInterface : public virtual RefBase {
public:
    IInterface();
    /* The binder behind an interface: the object itself for a stub, the remote for a proxy.
     * Both forms accept null. */
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& descriptor) override;
    const String16& getInterfaceDescriptor() const override;

protected:
    typedef INTERFACE BaseInterface;
    IBinder* onAsBinder() override;
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote);

protected:
    typedef INTERFACE BaseInterface;
    IBinder* onAsBinder() override;
};

/* Inside class I<NAME>: the descriptor, asInterface, the descriptor accessor and the
 * constructor and destructor, all defined by IMPLEMENT_META_INTERFACE. */
#define DECLARE_META_INTERFACE(INTERFACE)                                                   \
public:                                                                                     \
    static const ::android::String16 descriptor;                                           \
    static ::android::sp<I##INTERFACE> asInterface(                                        \
            const ::android::sp<::android::IBinder>& obj);                                 \
    virtual const ::android::String16& getInterfaceDescriptor() const;                      \
    I##INTERFACE();                                                                         \
    virtual ~I##INTERFACE();

/* In the interface's .cpp, after the proxy class Bp<NAME> is defined. A local object comes
 * back as itself; anything else is wrapped in a new proxy. */
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                                           \
    const ::android::String16 I##INTERFACE::descriptor(NAME);                              \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {              \
        return I##INTERFACE::descriptor;                                                    \
    }                                                                                       \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                                 \
            const ::android::sp<::android::IBinder>& obj) {                                \
        ::android::sp<I##INTERFACE> intr;                                                   \
        if (obj != nullptr) {                                                               \
            intr = static_cast<I##INTERFACE*>(                                              \
                    obj->queryLocalInterface(I##INTERFACE::descriptor).get());             \
            if (intr == nullptr) {                                                          \
                intr = new Bp##INTERFACE(obj);                                              \
            }                                                                               \
        }                                                                                   \
        return intr;                                                                        \
    }                                                                                       \
    I##INTERFACE::I##INTERFACE() {}                                                         \
    I##INTERFACE::~I##INTERFACE() {}

/* At the top of each onTransact case: a request whose token names another interface is
 * refused. */
#define CHECK_INTERFACE(interface, data, reply)                                             \
    do {                                                                                    \
        if (!(data).checkInterface(this)) {                                                 \
            return ::android::PERMISSION_DENIED;                                            \
        }                                                                                   \
    } while (false)

template <typename INTERFACE>
inline sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& descriptor) {
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(this);
    return nullptr;
}

template <typename INTERFACE>
inline const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    return INTERFACE::getInterfaceDescriptor();
}

template <typename INTERFACE>
inline IBinder* BnInterface<INTERFACE>::onAsBinder() {
    return this;
}

template <typename INTERFACE>
inline BpInterface<INTERFACE>::BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

template <typename INTERFACE>
inline IBinder* BpInterface<INTERFACE>::onAsBinder() {
    return remote();
}

}  // namespace android

#endif  // ANDROID_IINTERFACE_H
