// Maps names to binders and decides who may change that map. Requests from elsewhere arrive
// through the proxy as transactions, which the stub turns into the same virtual calls that local
// users make directly. Adding a service checks the caller's identity, links to the owner's death,
// files the name and then checks for a death that came in between; a death heard later removes the
// names through OwnerDeath. A separate table of grants per uid backs both the permission checks
// and the right to add services. Each table has its own lock, and binder references are released
// and imported outside it.
#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>

#include <unistd.h>

#include <map>
#include <set>

#include <binder/HostProcess.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <log/log.h>
#include <utils/Mutex.h>
#include <utils/String8.h>

#include "EpisodeLog.h"
#include "SocketTransport.h"

namespace android {

namespace {

const uid_t kRootUid = 0;
const uid_t kSystemUid = 1000;
/* Lets a uid other than the serving process's add or replace services; granted only by the
 * permission table itself (root and the system uid hold it no more than others). */
const char kAddServicePermission[] = "imageeffect.permission.ADD_SERVICE";

struct PermissionTable {
    Mutex lock;  // a leaf: nothing is called under it
    // A uid without an entry and one with an empty set mean the same: nothing is granted.
    std::map<uid_t, std::set<String16>> granted GUARDED_BY(lock);
};

PermissionTable& permissionTable() {
    // Allocated once and not freed, so threads still running at program exit can keep using it.
    static PermissionTable* const sTable = new PermissionTable();
    return *sTable;
}

/* What the table grants, without the root and system uid's blanket grant. */
bool grantedByTable(uid_t uid, const String16& permission) {
    PermissionTable& table = permissionTable();
    Mutex::Autolock lock(table.lock);
    // Uses find() rather than operator[], so that asking about an unknown uid does not add an
    // entry for it.
    auto found = table.granted.find(uid);
    return found != table.granted.end() && found->second.count(permission) != 0;
}

class BpServiceManager : public BpInterface<IServiceManager> {
public:
    explicit BpServiceManager(const sp<IBinder>& impl) : BpInterface<IServiceManager>(impl) {}

    // Differs from checkService() only in the code sent; the serving side logs a missing name for
    // this one.
    sp<IBinder> getService(const String16& name) const override {
        return lookUp(GET_SERVICE_TRANSACTION, name);
    }

    sp<IBinder> checkService(const String16& name) const override {
        return lookUp(CHECK_SERVICE_TRANSACTION, name);
    }

    // Two results are folded into one: a failed transaction returns its own status, otherwise the
    // status that the serving side wrote into the reply is returned. A refusal such as
    // PERMISSION_DENIED comes by the second way.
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

    // Errors are not reported: a failed call gives an empty list, and a reply that ends early
    // gives the names read up to there.
    Vector<String16> listServices(int dumpsysFlags) override {
        Vector<String16> names;
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeInt32(dumpsysFlags);
        if (remote()->transact(LIST_SERVICES_TRANSACTION, data, &reply) != NO_ERROR) return names;
        int32_t count = 0;
        if (reply.readInt32(&count) != NO_ERROR) return names;
        // The count comes from the other side and is not used to reserve memory. A negative one
        // runs no iterations, and one that is too large ends at the first failed read.
        for (int32_t i = 0; i < count; ++i) {
            String16 name;
            if (reply.readString16(&name) != NO_ERROR) break;
            names.add(name);
        }
        return names;
    }

private:
    // A null answer can mean either that the name is not registered or that the service manager
    // could not be reached.
    sp<IBinder> lookUp(uint32_t code, const String16& name) const {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        if (remote()->transact(code, data, &reply) != NO_ERROR) return nullptr;
        return reply.readStrongBinder();
    }
};

class HostServiceManager;

/* Drops the registrations of a service whose process died. */
class OwnerDeath : public IBinder::DeathRecipient {
public:
    explicit OwnerDeath(HostServiceManager* manager) : mManager(manager) {}
    void binderDied(const wp<IBinder>& who) override;

private:
    HostServiceManager* const mManager;  // never destroyed (see defaultServiceManager)
};

/* The service manager of the host: a table in the real process. */
class HostServiceManager : public BnInterface<IServiceManager> {
public:
    // One recipient serves all registrations. It only stores the pointer here, so passing this
    // before construction has finished does no harm.
    HostServiceManager() : mOwnerDeath(new OwnerDeath(this)) {}

    sp<IBinder> getService(const String16& name) const override {
        // Looks once and does not wait for the name to appear.
        sp<IBinder> service = checkService(name);
        size_t leftOut = 0;
        // A peer may ask as often as it likes: one line per episode of it.
        if (service == nullptr &&
            EpisodeLog::instance().shouldLog(IPCThreadState::self()->getCallingPid(),
                                             "no such service", &leftOut)) {
            ALOGW("service '%s' is not registered%s", String8(name).c_str(),
                  EpisodeLog::leftOutNote(leftOut).c_str());
        }
        return service;
    }

    sp<IBinder> checkService(const String16& name) const override {
        sp<IBinder> service;
        {
            // Only the reference is copied under the lock. The import below leaves this class and
            // therefore runs after the lock is released.
            Mutex::Autolock lock(mLock);
            auto found = mServices.find(name);
            if (found != mServices.end()) service = found->second;
        }
        // The caller may act in another process than the one that registered the service, so the
        // binder is converted for the current process before it is handed out.
        return HostProcess::current()->import(service);
    }

    /* Only the serving process, or a uid the table grants kAddServicePermission. A service of
     * another process is watched: when that process dies, its name goes too. */
    status_t addService(const String16& name, const sp<IBinder>& service, bool /*allowIsolated*/,
                        int /*dumpsysFlags*/) override {
        if (service == nullptr) return BAD_VALUE;
        if (!callerMayAddServices(name)) return PERMISSION_DENIED;
        const bool remote = service->remoteBinder() != nullptr;
        if (remote) {
            // Linked before the name is filed, so a failure here leaves the table untouched and
            // whatever held the name stays registered.
            const status_t status = service->linkToDeath(mOwnerDeath);
            if (status != NO_ERROR) return status;  // DEAD_OBJECT: its owner is gone already
        }
        const sp<IBinder> replaced = swapIn(name, service);
        // Adding the same remote binder again under the same name links it a second time just
        // above, and this takes one link away, leaving one. A binder filed under two names keeps
        // one link for the other name. Local services were not linked, so they are skipped.
        if (replaced != nullptr && replaced->remoteBinder() != nullptr) {
            replaced->unlinkToDeath(mOwnerDeath);  // one registration per name it held
        }
        // A death heard before the name was filed found nothing to drop: drop it here.
        if (remote && !service->isBinderAlive()) {
            // Removes every name of this binder, not just the one added now. Doing it twice is
            // harmless, since the second pass finds nothing.
            dropDead(service);
            return DEAD_OBJECT;
        }
        return NO_ERROR;
    }

    Vector<String16> listServices(int /*dumpsysFlags*/) override {
        Vector<String16> names;
        Mutex::Autolock lock(mLock);
        // The names come out in the map's key order, not in the order of registration.
        for (const auto& entry : mServices) names.add(entry.first);
        return names;
    }

    /* Forgets every name `who` is registered under. */
    void dropDead(const wp<IBinder>& who) {
        // Declared before the lock on purpose: locals are destroyed in reverse order, so mLock is
        // released first and the references go afterwards. Swapping the two lines would run binder
        // destructors under the lock.
        std::vector<sp<IBinder>> dropped;  // released outside the lock
        Mutex::Autolock lock(mLock);
        // Goes through the whole table because one binder can be filed under several names.
        // erase() returns the next entry, so the iterator advances by itself only when nothing was
        // erased.
        for (auto it = mServices.begin(); it != mServices.end();) {
            if (who == it->second) {
                ALOGI("service '%s' is gone with its process", String8(it->first).c_str());
                dropped.push_back(std::move(it->second));
                it = mServices.erase(it);
            } else {
                ++it;
            }
        }
    }

protected:
    // The unpacking mirrors the proxy's packing field by field; a change to one needs the same
    // change in the other.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case GET_SERVICE_TRANSACTION:
            case CHECK_SERVICE_TRANSACTION: {
                CHECK_INTERFACE(IServiceManager, data, reply);
                String16 name;
                status_t status = data.readString16(&name);
                if (status != NO_ERROR) return status;
                // A missing service is written as a null binder in a successful reply, not as an
                // error status.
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
                // These two are read without a status check; addService() ignores both.
                const bool allowIsolated = data.readBool();
                const int32_t dumpsysFlags = data.readInt32();
                // The outcome of addService() travels inside the reply, while the transaction
                // itself succeeds. This is what lets the proxy tell a refusal from a failed call.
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
    // Judges the thread's calling identity, which during a transaction is the caller's. For a
    // direct call outside any transaction it is that of the process the thread acts for.
    static bool callerMayAddServices(const String16& name) {
        const IPCThreadState* ipc = IPCThreadState::self();
        const pid_t pid = ipc->getCallingPid();
        const uid_t uid = ipc->getCallingUid();
        // Both must match: a different process running under the same uid still needs the grant.
        if (pid == getpid() && uid == getuid()) return true;
        // Asks the table directly because checkPermission() would let uid 0 and uid 1000 through
        // without a grant.
        if (grantedByTable(uid, String16(kAddServicePermission))) return true;
        size_t leftOut = 0;
        if (EpisodeLog::instance().shouldLog(pid, "add service", &leftOut)) {
            ALOGW("pid %d uid %u may not add or replace the service '%s' (only the serving "
                  "process and uids granted %s may); refused%s",
                  pid, uid, String8(name).c_str(), kAddServicePermission,
                  EpisodeLog::leftOutNote(leftOut).c_str());
        }
        return false;
    }

    /* Files the service under the name; answers what it replaced. */
    sp<IBinder> swapIn(const String16& name, const sp<IBinder>& service) {
        Mutex::Autolock lock(mLock);
        // Creates an empty slot for a new name, in which case the replaced service is null.
        sp<IBinder>& slot = mServices[name];
        // Moved out rather than overwritten, so that the old reference, perhaps the last one, is
        // dropped by the caller after the lock is released.
        sp<IBinder> replaced = std::move(slot);
        slot = service;
        return replaced;
    }

    const sp<OwnerDeath> mOwnerDeath;
    mutable Mutex mLock;  // guards mServices; a leaf, nothing is called under it
    std::map<String16, sp<IBinder>> mServices GUARDED_BY(mLock);
};

void OwnerDeath::binderDied(const wp<IBinder>& who) {
    // A service filed under several names has several links, so this may run more than once for
    // the same death; later runs find nothing left to drop.
    mManager->dropDead(who);
}

}  // namespace

IMPLEMENT_META_INTERFACE(ServiceManager, "android.os.IServiceManager")

sp<IServiceManager> defaultServiceManager() {
    // A process connected to a serving one asks that one's service manager.
    sp<IServiceManager> remote = SocketTransport::remoteServiceManager();
    // Asked on each call and not cached, so the answer follows the state of the connection.
    if (remote != nullptr) return remote;
    // The initializer runs once even if several threads arrive together. The object is held
    // through a pointer that is not deleted, which the plain pointer inside OwnerDeath relies on.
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

// Either out parameter may be null. Both are filled in before the check, so a caller that gets
// false can still report who was refused.
bool checkCallingPermission(const String16& permission, int32_t* outPid, int32_t* outUid) {
    const IPCThreadState* ipc = IPCThreadState::self();
    const pid_t pid = ipc->getCallingPid();
    const uid_t uid = ipc->getCallingUid();
    if (outPid != nullptr) *outPid = pid;
    if (outUid != nullptr) *outUid = static_cast<int32_t>(uid);
    return checkPermission(permission, pid, uid);
}

bool checkPermission(const String16& permission, pid_t /*pid*/, uid_t uid) {
    // The pid plays no part. Uid 1000 passes with an empty table, while uid 10050 passes only
    // after this exact permission was granted to it.
    return uid == kRootUid || uid == kSystemUid || grantedByTable(uid, permission);
}

void HostPermissions::grant(uid_t uid, const String16& permission) {
    PermissionTable& table = permissionTable();
    Mutex::Autolock lock(table.lock);
    // Creates the uid's set on first use; granting the same permission twice changes nothing, so a
    // single revoke undoes both.
    table.granted[uid].insert(permission);
}

void HostPermissions::revoke(uid_t uid, const String16& permission) {
    PermissionTable& table = permissionTable();
    Mutex::Autolock lock(table.lock);
    auto found = table.granted.find(uid);
    // Revoking what was not granted does nothing. For root and the system uid checkPermission()
    // still answers true afterwards, since it does not need the table for them.
    if (found != table.granted.end()) found->second.erase(permission);
}

void HostPermissions::clear() {
    PermissionTable& table = permissionTable();
    Mutex::Autolock lock(table.lock);
    // Drops the grants of every uid at once, including kAddServicePermission; services already
    // registered stay.
    table.granted.clear();
}

}  // namespace android
