#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>

#include <map>
#include <mutex>
#include <set>

#include <binder/HostProcess.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <log/log.h>
#include <utils/String8.h>

#include "SocketTransport.h"

namespace android {

namespace {

const uid_t kRootUid = 0;
const uid_t kSystemUid = 1000;

class BpServiceManager : public BpInterface<IServiceManager> {
public:
    explicit BpServiceManager(const sp<IBinder>& impl) : BpInterface<IServiceManager>(impl) {}

    sp<IBinder> getService(const String16& name) const override {
        return lookUp(GET_SERVICE_TRANSACTION, name);
    }

    sp<IBinder> checkService(const String16& name) const override {
        return lookUp(CHECK_SERVICE_TRANSACTION, name);
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated,
                        int dumpsysFlags) override {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        data.writeStrongBinder(service);
        data.writeBool(allowIsolated);
        data.writeInt32(dumpsysFlags);
        status_t status = remote()->transact(ADD_SERVICE_TRANSACTION, data, &reply);
        if (status != NO_ERROR) return status;
        int32_t result = UNKNOWN_ERROR;
        status = reply.readInt32(&result);
        return status != NO_ERROR ? status : result;
    }

    Vector<String16> listServices(int dumpsysFlags) override {
        Vector<String16> names;
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeInt32(dumpsysFlags);
        if (remote()->transact(LIST_SERVICES_TRANSACTION, data, &reply) != NO_ERROR) return names;
        int32_t count = 0;
        if (reply.readInt32(&count) != NO_ERROR) return names;
        for (int32_t i = 0; i < count; ++i) {
            String16 name;
            if (reply.readString16(&name) != NO_ERROR) break;
            names.add(name);
        }
        return names;
    }

private:
    sp<IBinder> lookUp(uint32_t code, const String16& name) const {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        if (remote()->transact(code, data, &reply) != NO_ERROR) return nullptr;
        return reply.readStrongBinder();
    }
};

/* The service manager of the host: a table in the real process. */
class HostServiceManager : public BnInterface<IServiceManager> {
public:
    sp<IBinder> getService(const String16& name) const override {
        sp<IBinder> service = checkService(name);
        if (service == nullptr) {
            ALOGW("service '%s' is not registered", String8(name).c_str());
        }
        return service;
    }

    sp<IBinder> checkService(const String16& name) const override {
        sp<IBinder> service;
        {
            std::lock_guard<std::mutex> lock(mLock);
            auto found = mServices.find(name);
            if (found != mServices.end()) service = found->second;
        }
        return HostProcess::current()->import(service);
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool /*allowIsolated*/,
                        int /*dumpsysFlags*/) override {
        if (service == nullptr) return BAD_VALUE;
        sp<IBinder> replaced;  // released outside the lock
        std::lock_guard<std::mutex> lock(mLock);
        sp<IBinder>& slot = mServices[name];
        replaced = slot;
        slot = service;
        return NO_ERROR;
    }

    Vector<String16> listServices(int /*dumpsysFlags*/) override {
        Vector<String16> names;
        std::lock_guard<std::mutex> lock(mLock);
        for (const auto& entry : mServices) names.add(entry.first);
        return names;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case GET_SERVICE_TRANSACTION:
            case CHECK_SERVICE_TRANSACTION: {
                CHECK_INTERFACE(IServiceManager, data, reply);
                String16 name;
                status_t status = data.readString16(&name);
                if (status != NO_ERROR) return status;
                return reply->writeStrongBinder(code == GET_SERVICE_TRANSACTION
                                                        ? getService(name)
                                                        : checkService(name));
            }
            case ADD_SERVICE_TRANSACTION: {
                CHECK_INTERFACE(IServiceManager, data, reply);
                String16 name;
                sp<IBinder> service;
                status_t status = data.readString16(&name);
                if (status == NO_ERROR) status = data.readStrongBinder(&service);
                if (status != NO_ERROR) return status;
                const bool allowIsolated = data.readBool();
                const int32_t dumpsysFlags = data.readInt32();
                return reply->writeInt32(addService(name, service, allowIsolated, dumpsysFlags));
            }
            case LIST_SERVICES_TRANSACTION: {
                CHECK_INTERFACE(IServiceManager, data, reply);
                const Vector<String16> names = listServices(data.readInt32());
                reply->writeInt32(static_cast<int32_t>(names.size()));
                for (size_t i = 0; i < names.size(); ++i) reply->writeString16(names[i]);
                return reply->errorCheck();
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    mutable std::mutex mLock;  // guards mServices; nothing is called under it
    std::map<String16, sp<IBinder>> mServices;
};

struct PermissionTable {
    std::mutex lock;  // guards granted; nothing is called under it
    std::map<uid_t, std::set<String16>> granted;
};

PermissionTable& permissionTable() {
    static PermissionTable* const sTable = new PermissionTable();
    return *sTable;
}

}  // namespace

IMPLEMENT_META_INTERFACE(ServiceManager, "android.os.IServiceManager")

sp<IServiceManager> defaultServiceManager() {
    // A process connected to a serving one asks that one's service manager.
    sp<IServiceManager> remote = SocketTransport::remoteServiceManager();
    if (remote != nullptr) return remote;
    static const sp<IServiceManager>* const sManager = [] {
        // It lives in the real process whoever asks first.
        HostProcess::Scope scope(HostProcess::self());
        return new sp<IServiceManager>(new HostServiceManager());
    }();
    return *sManager;
}

bool checkCallingPermission(const String16& permission) {
    return checkCallingPermission(permission, nullptr, nullptr);
}

bool checkCallingPermission(const String16& permission, int32_t* outPid, int32_t* outUid) {
    const IPCThreadState* ipc = IPCThreadState::self();
    const pid_t pid = ipc->getCallingPid();
    const uid_t uid = ipc->getCallingUid();
    if (outPid != nullptr) *outPid = pid;
    if (outUid != nullptr) *outUid = static_cast<int32_t>(uid);
    return checkPermission(permission, pid, uid);
}

bool checkPermission(const String16& permission, pid_t /*pid*/, uid_t uid) {
    if (uid == kRootUid || uid == kSystemUid) return true;
    PermissionTable& table = permissionTable();
    std::lock_guard<std::mutex> lock(table.lock);
    auto found = table.granted.find(uid);
    return found != table.granted.end() && found->second.count(permission) != 0;
}

void HostPermissions::grant(uid_t uid, const String16& permission) {
    PermissionTable& table = permissionTable();
    std::lock_guard<std::mutex> lock(table.lock);
    table.granted[uid].insert(permission);
}

void HostPermissions::revoke(uid_t uid, const String16& permission) {
    PermissionTable& table = permissionTable();
    std::lock_guard<std::mutex> lock(table.lock);
    auto found = table.granted.find(uid);
    if (found != table.granted.end()) found->second.erase(permission);
}

void HostPermissions::clear() {
    PermissionTable& table = permissionTable();
    std::lock_guard<std::mutex> lock(table.lock);
    table.granted.clear();
}

}  // namespace android
