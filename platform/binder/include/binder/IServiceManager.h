/*
 * The service manager, and the permission checks services make of their callers.
 */
#ifndef ANDROID_ISERVICE_MANAGER_H
#define ANDROID_ISERVICE_MANAGER_H

#include <sys/types.h>

#include <binder/IInterface.h>
#include <utils/String16.h>
#include <utils/Vector.h>

namespace android {

// Maps String16 names to binders, through an interface that can itself be called over binder. Code
// reaches it with defaultServiceManager(); the getService template adds the cast to a typed
// interface and a status.
class IServiceManager : public IInterface {
public:
    DECLARE_META_INTERFACE(ServiceManager)

    enum {
        DUMP_FLAG_PRIORITY_CRITICAL = 1 << 0,
        DUMP_FLAG_PRIORITY_HIGH = 1 << 1,
        DUMP_FLAG_PRIORITY_NORMAL = 1 << 2,
        DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3,
        DUMP_FLAG_PRIORITY_ALL = DUMP_FLAG_PRIORITY_CRITICAL | DUMP_FLAG_PRIORITY_HIGH |
                                 DUMP_FLAG_PRIORITY_NORMAL | DUMP_FLAG_PRIORITY_DEFAULT,
        // Lies outside DUMP_FLAG_PRIORITY_ALL: the four priorities combine to 1 | 2 | 4 | 8 = 15
        // and this bit is 16, so the default mask of listServices leaves it out.
        DUMP_FLAG_PROTO = 1 << 4,
    };

    /* The named service, translated for the calling thread's process; null if none. */
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false,
                                int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
    virtual Vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_ALL) = 0;

    // Codes count up from FIRST_CALL_TRANSACTION in this order; inserting one in the middle
    // renumbers those after it, and both ends must agree on the numbers.
    enum {
        GET_SERVICE_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
        CHECK_SERVICE_TRANSACTION,
        ADD_SERVICE_TRANSACTION,
        LIST_SERVICES_TRANSACTION,
    };
};

sp<IServiceManager> defaultServiceManager();

template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    const sp<IServiceManager> sm = defaultServiceManager();
    if (sm != nullptr) {
        *outService = interface_cast<INTERFACE>(sm->getService(name));
        // An asInterface from IMPLEMENT_META_INTERFACE gives null only for a null binder, so null
        // here means the lookup found nothing. *outService is then null too; without a service
        // manager it is left untouched.
        if ((*outService) != nullptr) return NO_ERROR;
    }
    return NAME_NOT_FOUND;
}

/* Whether the caller of the transaction this thread serves holds the permission. */
bool checkCallingPermission(const String16& permission);
bool checkCallingPermission(const String16& permission, int32_t* outPid, int32_t* outUid);
bool checkPermission(const String16& permission, pid_t pid, uid_t uid);

}  // namespace android

#endif  // ANDROID_ISERVICE_MANAGER_H
