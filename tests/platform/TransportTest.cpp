/*
 * The in-process transport between modelled processes: translation of binders, caller
 * identity, one-way delivery, death, the platform's own transactions, permissions and the
 * service manager.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/BpBinder.h>
#include <binder/HostProcess.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "TestObjects.h"
#include "TestSupport.h"

namespace android {
namespace test {
namespace {

// Codes for the handlers given to Echo. They start one past FIRST_CALL_TRANSACTION because that
// value is ECHO, which Echo answers itself before it looks at the handler.
enum {
    WHO_CALLS = IBinder::FIRST_CALL_TRANSACTION + 1,
    CALL_ONWARD,
    RECORD,
    FAIL_AFTER_WRITING,
};

// Keeps apart who is calling, as IPCThreadState reports it, and which process the code is acting
// as. Inside a call between two processes the two pids differ; outside a call they agree.
struct Identity {
    pid_t callingPid;
    uid_t callingUid;
    pid_t actingPid;
    std::thread::id thread;
};

// Has to run on the thread being examined, since both the caller and the thread id are taken from
// the current thread.
Identity observe() {
    IPCThreadState* ipc = IPCThreadState::self();
    return {ipc->getCallingPid(), ipc->getCallingUid(), HostProcess::current()->pid(),
            std::this_thread::get_id()};
}

// The three values must stay in the order readIdentity expects. The thread id is not sent, so an
// identity that came through a Parcel has only a default one.
void writeIdentity(Parcel* reply, const Identity& who) {
    reply->writeInt32(who.callingPid);
    reply->writeInt32(static_cast<int32_t>(who.callingUid));
    reply->writeInt32(who.actingPid);
}

// Reads on from the current position, so a reply holding two identities is unpacked by calling
// this twice.
Identity readIdentity(const Parcel& reply) {
    Identity who{};
    who.callingPid = reply.readInt32();
    who.callingUid = static_cast<uid_t>(reply.readInt32());
    who.actingPid = reply.readInt32();
    return who;
}

/* Answers WHO_CALLS with the identity it runs under, and CALL_ONWARD by asking the binder
 * in the request the same, reporting both the onward answer and its own identity after. */
sp<Echo> makeIdentityProbe() {
    return new Echo([](uint32_t code, const Parcel& data, Parcel* reply, uint32_t) -> status_t {
        if (code == WHO_CALLS) {
            writeIdentity(reply, observe());
            return NO_ERROR;
        }
        if (code == CALL_ONWARD) {
            sp<IBinder> next;
            status_t status = data.readStrongBinder(&next);
            if (status != NO_ERROR) return status;
            Parcel request;
            Parcel answer;
            // This makes the probe a caller in the middle of serving a call, which replaces the
            // thread's calling identity for a while. The observe() below then shows whether the
            // first caller came back.
            status = next->transact(WHO_CALLS, request, &answer);
            if (status != NO_ERROR) return status;
            // The onward answer goes first and the probe's own identity second; the test reads
            // them back in that order.
            writeIdentity(reply, readIdentity(answer));
            writeIdentity(reply, observe());
            return NO_ERROR;
        }
        // Leaves any other code to Echo's base class, so the probe still answers the platform's
        // own transactions.
        return UNKNOWN_TRANSACTION;
    });
}

/* A binder owned by process, as another process sees it after a Parcel. */
sp<IBinder> handOver(const sp<IBinder>& binder, const sp<HostProcess>& to) {
    // Writing happens in whichever process the caller is acting as, and reading inside run, so the
    // translation is made for the receiving process. The position must go back to 0 first, because
    // writing leaves it at the end of the data.
    Parcel parcel;
    parcel.writeStrongBinder(binder);
    sp<IBinder> received;
    to->run([&] {
        parcel.setDataPosition(0);
        received = parcel.readStrongBinder();
    });
    return received;
}

class TransportTest : public AppProcessTest {};

TEST_F(TransportTest, BindersAreTranslatedForTheReadingProcess) {
    sp<Echo> echo;
    // The process a binder is created in becomes its owner, so the object has to be made inside
    // run. Made outside, it would belong to the test's own process and the handover below would
    // give back the object, not a proxy.
    mApp->run([&] { echo = new Echo(); });
    const sp<IBinder> local = IInterface::asBinder(echo);

    const sp<IBinder> proxy = handOver(local, HostProcess::self());
    ASSERT_NE(nullptr, proxy);
    EXPECT_NE(local, proxy);
    EXPECT_EQ(nullptr, proxy->localBinder());
    ASSERT_NE(nullptr, proxy->remoteBinder());
    EXPECT_EQ(proxy, handOver(local, HostProcess::self()));  // one proxy per object
    // With no local interface to be found, interface_cast has to wrap the proxy in a BpEcho, so
    // the echo below really goes through transact.
    EXPECT_EQ(nullptr, proxy->queryLocalInterface(IEcho::descriptor));

    const sp<IEcho> remote = interface_cast<IEcho>(proxy);
    ASSERT_NE(nullptr, remote);
    EXPECT_NE(echo.get(), remote.get());
    EXPECT_EQ(proxy, IInterface::asBinder(remote));
    EXPECT_EQ(42, remote->echo(42));

    // Back home it is the object again; a third process gets its own proxy of it.
    EXPECT_EQ(local, handOver(proxy, mApp));
    const sp<HostProcess> other = makeAppProcess(10062);
    const sp<IBinder> otherProxy = handOver(proxy, other);
    ASSERT_NE(nullptr, otherProxy->remoteBinder());
    EXPECT_NE(proxy, otherProxy);
    EXPECT_EQ(local, handOver(otherProxy, mApp));
    sp<IEcho> fromOther;
    // The cast is done while acting as the other process, but the call is made from the test's
    // own: the typed wrapper is not tied to the process it was made in.
    other->run([&] { fromOther = interface_cast<IEcho>(otherProxy); });
    EXPECT_EQ(7, fromOther->echo(7));
}

TEST_F(TransportTest, CallerIdentityInsideOutsideAndAcrossNestedCalls) {
    const sp<HostProcess> self = HostProcess::self();
    // Outside any call a process counts as its own caller, both for the real process and, through
    // run, for a modelled one.
    Identity outside = observe();
    EXPECT_EQ(self->pid(), outside.callingPid);
    EXPECT_EQ(self->uid(), outside.callingUid);
    mApp->run([&] { outside = observe(); });
    EXPECT_EQ(mApp->pid(), outside.callingPid);
    EXPECT_EQ(kAppUid, outside.callingUid);

    const sp<HostProcess> other = makeAppProcess(10062);
    sp<Echo> service = makeIdentityProbe();  // in the real process
    sp<Echo> otherObject;
    other->run([&] { otherObject = makeIdentityProbe(); });

    const sp<IBinder> serviceForApp = handOver(IInterface::asBinder(service), mApp);
    // An ASSERT that fails in here leaves only the lambda, not the test, so whatever follows run
    // would still be executed.
    mApp->run([&] {
        Parcel request;
        Parcel reply;
        ASSERT_EQ(NO_ERROR, serviceForApp->transact(WHO_CALLS, request, &reply));
        const Identity inside = readIdentity(reply);
        EXPECT_EQ(mApp->pid(), inside.callingPid);
        EXPECT_EQ(kAppUid, inside.callingUid);
        EXPECT_EQ(self->pid(), inside.actingPid);

        // app -> service -> other: each callee sees its direct caller, and the service sees
        // the app again once the nested call has returned.
        request.writeStrongBinder(IInterface::asBinder(otherObject));
        // The reply still holds the first answer, already read. The second call must replace it
        // and start again at its beginning, or the reads below would not find the nested identity
        // first.
        ASSERT_EQ(NO_ERROR, serviceForApp->transact(CALL_ONWARD, request, &reply));
        const Identity nested = readIdentity(reply);
        const Identity after = readIdentity(reply);
        EXPECT_EQ(self->pid(), nested.callingPid);
        EXPECT_EQ(self->uid(), nested.callingUid);
        EXPECT_EQ(other->pid(), nested.actingPid);
        EXPECT_EQ(mApp->pid(), after.callingPid);
        EXPECT_EQ(kAppUid, after.callingUid);

        // Having made calls must leave no trace on the app's side: it is its own caller again.
        const Identity back = observe();
        EXPECT_EQ(mApp->pid(), back.callingPid);
        EXPECT_EQ(kAppUid, back.callingUid);
    });
}

TEST_F(TransportTest, ClearAndRestoreCallingIdentity) {
    const sp<HostProcess> self = HostProcess::self();
    struct Seen {
        int64_t token;
        Identity cleared;
        Identity restored;
    } seen{};
    // The handler records everything in seen rather than in a reply, since the expectations are
    // checked after the call has returned.
    const sp<Echo> service = new Echo([&](uint32_t, const Parcel&, Parcel*, uint32_t) {
        IPCThreadState* ipc = IPCThreadState::self();
        seen.token = ipc->clearCallingIdentity();
        // With the identity cleared, the service counts as its own caller, so its own rights would
        // be checked instead of the app's.
        seen.cleared = observe();
        ipc->restoreCallingIdentity(seen.token);
        seen.restored = observe();
        return NO_ERROR;
    });
    const sp<IBinder> proxy = handOver(IInterface::asBinder(service), mApp);
    mApp->run([&] {
        Parcel request;
        ASSERT_EQ(NO_ERROR, proxy->transact(RECORD, request, nullptr));
    });
    // The token packs the uid in the upper 32 bits and the pid in the lower. Uid 10062 with pid 5
    // would give 0x274E00000005. The cast has to come before the shift, because uid_t is too
    // narrow to be shifted by 32.
    EXPECT_EQ((static_cast<int64_t>(kAppUid) << 32) | mApp->pid(), seen.token);
    EXPECT_EQ(self->pid(), seen.cleared.callingPid);
    EXPECT_EQ(self->uid(), seen.cleared.callingUid);
    EXPECT_EQ(mApp->pid(), seen.restored.callingPid);
    EXPECT_EQ(kAppUid, seen.restored.callingUid);
}

TEST_F(TransportTest, CalleeAlwaysGetsAReplyAndFailuresReturnNone) {
    bool hadReply = false;
    const sp<Echo> service = new Echo([&](uint32_t code, const Parcel&, Parcel* reply, uint32_t) {
        // Handlers may write to the reply without checking it only if one is there even when the
        // sender passed null, which is what this flag records.
        hadReply = reply != nullptr;
        if (reply != nullptr) reply->writeInt32(1);
        return code == FAIL_AFTER_WRITING ? BAD_VALUE : NO_ERROR;
    });
    const sp<IBinder> proxy = handOver(IInterface::asBinder(service), mApp);
    mApp->run([&] {
        Parcel request;
        EXPECT_EQ(NO_ERROR, proxy->transact(RECORD, request, nullptr));
        EXPECT_TRUE(hadReply);
        Parcel reply;
        // The handler has already written an integer when it reports failure. The sender must get
        // the status alone, with none of that half-finished reply.
        EXPECT_EQ(BAD_VALUE, proxy->transact(FAIL_AFTER_WRITING, request, &reply));
        EXPECT_EQ(0u, reply.dataSize());
    });
}

TEST_F(TransportTest, OneWayCallsArriveInOrderOnTheCalleeThread) {
    struct Call {
        int32_t value;
        Identity who;
        std::string fromFd;
    };
    std::mutex lock;
    std::vector<Call> calls;  // guarded by lock
    std::promise<void> released;
    // Shared because each of the three calls waits on it, and copyable so that the handler can
    // hold its own copy inside a std::function. Once released it stays open, so later calls pass
    // straight through.
    std::shared_future<void> gate = released.get_future().share();

    sp<Echo> callback;
    mApp->run([&] {
        callback = new Echo([&, gate](uint32_t, const Parcel& data, Parcel*, uint32_t flags) {
            EXPECT_TRUE(flags & IBinder::FLAG_ONEWAY);
            gate.wait();
            // The value is read before the descriptor, in the order the sender wrote them.
            Call call{data.readInt32(), observe(), ""};
            char buffer[16] = {};
            const int fd = data.readFileDescriptor();
            // Reads from offset 0 explicitly: duplicated descriptors share one file offset, and
            // the sender's write left it at the end, at 8 for "payload1". A plain read would find
            // nothing. Leaving out the last byte of the zeroed buffer keeps the text terminated.
            if (fd >= 0 && pread(fd, buffer, sizeof(buffer) - 1, 0) > 0) call.fromFd = buffer;
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(call);
            return NO_ERROR;
        });
    });
    const sp<IBinder> proxy = handOver(IInterface::asBinder(callback), HostProcess::self());

    // The callee is held at the gate: a sender that waited would never get past the loop.
    for (int32_t value = 1; value <= 3; ++value) {
        // Each call gets a file of its own, so a descriptor delivered with the wrong call would
        // show up as the wrong payload number.
        int fd = memfd_create("one-way", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string text = "payload" + std::to_string(value);
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        Parcel data;
        data.writeInt32(value);
        data.writeFileDescriptor(fd);
        EXPECT_EQ(NO_ERROR, proxy->transact(RECORD, data, nullptr, IBinder::FLAG_ONEWAY));
        close(fd);  // the queued call holds its own copy
    }
    // The gate must open before flush. The test counts on flush to return only when the queued
    // calls have been served, and they cannot finish while they wait at the gate.
    released.set_value();
    mApp->flush();

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(3u, calls.size());
    for (int32_t i = 0; i < 3; ++i) {
        const Call& call = calls[i];
        EXPECT_EQ(i + 1, call.value);
        EXPECT_EQ("payload" + std::to_string(i + 1), call.fromFd);
        EXPECT_EQ(HostProcess::self()->pid(), call.who.callingPid);
        EXPECT_EQ(HostProcess::self()->uid(), call.who.callingUid);
        EXPECT_EQ(mApp->pid(), call.who.actingPid);
        // One-way calls run on a thread other than the sender's, and all three on the same one,
        // which is what keeps them in order.
        EXPECT_NE(std::this_thread::get_id(), call.who.thread);
        EXPECT_EQ(calls[0].who.thread, call.who.thread);
    }
}

// Keeps each notice as a strong reference to the binder reported dead, so a test can compare both
// how many came and for which proxy. The acting pid is that of the latest notice.
class CountingRecipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> guard(mLock);
        mDied.push_back(who.promote());
        mActingPid = HostProcess::current()->pid();
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<sp<IBinder>> died() {
        std::lock_guard<std::mutex> guard(mLock);
        return mDied;
    }
    pid_t actingPid() {
        std::lock_guard<std::mutex> guard(mLock);
        return mActingPid;
    }

private:
    std::mutex mLock;  // guards the fields below
    std::vector<sp<IBinder>> mDied;
    pid_t mActingPid = 0;
};

TEST_F(TransportTest, KillDeliversOneNoticePerRegistrationThenDeadObject) {
    sp<Echo> echo;
    mApp->run([&] { echo = new Echo(); });
    const wp<Echo> weakEcho = echo;
    const sp<IBinder> proxy = handOver(IInterface::asBinder(echo), HostProcess::self());
    const sp<HostProcess> other = makeAppProcess(10062);
    const sp<IBinder> otherProxy = handOver(IInterface::asBinder(echo), other);
    // Drops the test's own strong reference. From here on the object lives only through what the
    // transport and its proxies hold, which the weak reference checks after the kill.
    echo.clear();

    const sp<CountingRecipient> first = new CountingRecipient();
    const sp<CountingRecipient> second = new CountingRecipient();
    const sp<CountingRecipient> unlinked = new CountingRecipient();
    const sp<CountingRecipient> inOther = new CountingRecipient();
    int cookie = 0;
    ASSERT_EQ(NO_ERROR, proxy->linkToDeath(first));
    // The same recipient with another cookie is a registration of its own, so first is due two
    // notices for one death.
    ASSERT_EQ(NO_ERROR, proxy->linkToDeath(first, &cookie));
    ASSERT_EQ(NO_ERROR, proxy->linkToDeath(second));
    ASSERT_EQ(NO_ERROR, proxy->linkToDeath(unlinked));
    wp<IBinder::DeathRecipient> removed;
    // Unlinking hands back the recipient it removed. The registration is then gone, so a second
    // attempt finds nothing.
    EXPECT_EQ(NO_ERROR, proxy->unlinkToDeath(unlinked, nullptr, 0, &removed));
    EXPECT_EQ(unlinked.get(), removed.unsafe_get());
    EXPECT_EQ(NAME_NOT_FOUND, proxy->unlinkToDeath(unlinked));
    // Linked while acting as the other process, so that the notice is expected to run as that
    // process too.
    other->run([&] { ASSERT_EQ(NO_ERROR, otherProxy->linkToDeath(inOther)); });
    {
        // Held only weakly by the proxy: once gone it is skipped.
        sp<CountingRecipient> forgotten = new CountingRecipient();
        ASSERT_EQ(NO_ERROR, proxy->linkToDeath(forgotten));
    }

    mApp->kill();
    mApp->kill();  // a second kill tells nobody again
    EXPECT_FALSE(mApp->isAlive());

    EXPECT_EQ((std::vector<sp<IBinder>>{proxy, proxy}), first->died());
    EXPECT_EQ((std::vector<sp<IBinder>>{proxy}), second->died());
    EXPECT_TRUE(unlinked->died().empty());
    EXPECT_EQ((std::vector<sp<IBinder>>{otherProxy}), inOther->died());
    EXPECT_EQ(other->pid(), inOther->actingPid());

    // The dead process's object is gone once the proxies let go of it.
    EXPECT_EQ(nullptr, weakEcho.promote());
    EXPECT_FALSE(proxy->isBinderAlive());
    Parcel data;
    Parcel reply;
    // The request lacks the interface token on purpose or not at no cost: DEAD_OBJECT has to be
    // decided before a callee would look at the data.
    EXPECT_EQ(DEAD_OBJECT, proxy->transact(IEcho::ECHO, data, &reply));
    EXPECT_EQ(DEAD_OBJECT, proxy->transact(IEcho::ECHO, data, nullptr, IBinder::FLAG_ONEWAY));
    EXPECT_EQ(DEAD_OBJECT, proxy->pingBinder());
    EXPECT_EQ(DEAD_OBJECT, proxy->linkToDeath(first));
    EXPECT_EQ(DEAD_OBJECT, proxy->unlinkToDeath(first));
    // The proxy turns the failed transact into INT32_MIN, so callers of the typed interface see no
    // status.
    EXPECT_EQ(INT32_MIN, interface_cast<IEcho>(proxy)->echo(1));
}

TEST_F(TransportTest, LocalObjectsCannotBeWatched) {
    const sp<IBinder> local = new Echo();
    const sp<CountingRecipient> recipient = new CountingRecipient();
    // Both calls go to the object itself and not to a proxy, and are refused whether or not a
    // registration exists.
    EXPECT_EQ(INVALID_OPERATION, local->linkToDeath(recipient));
    EXPECT_EQ(INVALID_OPERATION, local->unlinkToDeath(recipient));
    HostProcess::self()->kill();  // refused: the real process stays
    EXPECT_TRUE(HostProcess::self()->isAlive());
}

TEST_F(TransportTest, KillDropsQueuedOneWayCalls) {
    std::mutex lock;
    std::vector<int32_t> served;  // guarded by lock
    std::promise<void> entered;
    std::promise<void> finished;
    std::promise<void> released;
    std::shared_future<void> gate = released.get_future().share();
    sp<Echo> callback;
    mApp->run([&] {
        callback = new Echo([&, gate](uint32_t, const Parcel& data, Parcel*, uint32_t) {
            const int32_t value = data.readInt32();
            // Only the first call signals and waits. A promise can be set just once, so a second
            // call doing the same would throw.
            if (value == 1) {
                entered.set_value();
                gate.wait();
            }
            {
                // The inner block gives up the lock before finished is signalled, so the value is
                // stored by the time the test wakes.
                std::lock_guard<std::mutex> guard(lock);
                served.push_back(value);
            }
            if (value == 1) finished.set_value();
            return NO_ERROR;
        });
    });
    const wp<Echo> weakCallback = callback;
    const sp<IBinder> proxy = handOver(IInterface::asBinder(callback), HostProcess::self());
    callback.clear();
    for (int32_t value = 1; value <= 2; ++value) {
        Parcel data;
        data.writeInt32(value);
        ASSERT_EQ(NO_ERROR, proxy->transact(RECORD, data, nullptr, IBinder::FLAG_ONEWAY));
    }
    // The first call must be inside the handler before the kill. If it were still queued it would
    // be dropped with the second, and the wait for finished would never end.
    entered.get_future().wait();
    mApp->kill();
    released.set_value();
    // A call already running is allowed to complete after the kill; only the one behind it is
    // lost.
    finished.get_future().wait();
    EXPECT_EQ(DEAD_OBJECT, proxy->transact(RECORD, Parcel(), nullptr, IBinder::FLAG_ONEWAY));
    // Only queued calls hold the object now; it goes once they are dropped (a queue that
    // kept the second call would hang here and fail by the test's timeout).
    while (weakCallback.promote() != nullptr) usleep(1000);

    std::lock_guard<std::mutex> guard(lock);
    // Value 1 was being served when the process died and value 2 was still queued, so the list
    // holds 1 alone.
    EXPECT_EQ(std::vector<int32_t>{1}, served);
}

TEST_F(TransportTest, PingInterfaceAndUnknownTransactions) {
    sp<Echo> echo;
    mApp->run([&] { echo = new Echo(); });
    const sp<IBinder> proxy = handOver(IInterface::asBinder(echo), HostProcess::self());
    EXPECT_EQ(NO_ERROR, proxy->pingBinder());
    EXPECT_EQ(IEcho::descriptor, proxy->getInterfaceDescriptor());

    Parcel data;
    Parcel reply;
    ASSERT_EQ(NO_ERROR, proxy->transact(IBinder::INTERFACE_TRANSACTION, data, &reply));
    EXPECT_EQ(IEcho::descriptor, reply.readString16());
    // This Echo has no handler, so the code passes through to the base class, which does not know
    // it either. The status must reach the sender unchanged.
    EXPECT_EQ(UNKNOWN_TRANSACTION, proxy->transact(IBinder::LAST_CALL_TRANSACTION, data, &reply));
    EXPECT_EQ(NO_ERROR, IInterface::asBinder(echo)->pingBinder());
}

// The starting values tell "never called" apart from a call: no descriptor, no arguments and a
// count of zero.
struct DumpCall {
    int fd = -1;
    std::vector<std::string> args;
    int calls = 0;
};

// The recorder keeps the bare pointer, so seen has to outlive every dump made through the returned
// object.
sp<Echo> makeDumpRecorder(DumpCall* seen) {
    return new Echo(nullptr, [seen](int fd, const Vector<String16>& args) {
        ++seen->calls;
        seen->fd = fd;
        for (size_t i = 0; i < args.size(); ++i) seen->args.push_back(String8(args[i]).c_str());
        // Writing the count through the descriptor lets a test prove that it works, whatever
        // number it has on this side.
        dprintf(fd, "dumped %zu\n", args.size());
        return NO_ERROR;
    });
}

TEST_F(TransportTest, DumpReachesDumpWithItsFdAndArguments) {
    DumpCall seen;
    sp<Echo> service;
    mApp->run([&] { service = makeDumpRecorder(&seen); });
    const sp<IBinder> proxy = handOver(IInterface::asBinder(service), HostProcess::self());

    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    Vector<String16> args;
    args.add(String16("-v"));
    args.add(String16("2"));
    ASSERT_EQ(NO_ERROR, proxy->dump(fds[1], args));
    // With this end closed, a dump that wrote nothing makes the read return 0 and fail the check
    // instead of blocking, provided no other copy of the write end is left open.
    close(fds[1]);
    char text[64] = {};
    ASSERT_GT(read(fds[0], text, sizeof(text) - 1), 0);
    close(fds[0]);
    EXPECT_STREQ("dumped 2\n", text);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ((std::vector<std::string>{"-v", "2"}), seen.args);
}

// The argument count in a dump request is only a claim. Reading stops at the count or at the end
// of the data, whichever comes first: 5 with two strings gives two, 1 with two strings gives one,
// and -3 gives none, yet dump still runs.
TEST_F(TransportTest, DumpRequestsAreReadOnlyAsFarAsTheyGo) {
    struct Case {
        const char* name;
        bool withFd;
        int32_t count;
        std::vector<const char*> sent;
        std::vector<std::string> expected;
        status_t status;
    };
    const std::vector<Case> cases = {
            {"count beyond the data", true, 5, {"a", "b"}, {"a", "b"}, NO_ERROR},
            {"huge count", true, INT32_MAX, {"a"}, {"a"}, NO_ERROR},
            {"negative count", true, -3, {"a"}, {}, NO_ERROR},
            {"count below the data", true, 1, {"a", "b"}, {"a"}, NO_ERROR},
            {"no descriptor", false, 1, {"a"}, {}, BAD_TYPE},
    };
    for (const Case& c : cases) {
        DumpCall seen;
        const sp<Echo> service = makeDumpRecorder(&seen);
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        Parcel data;
        if (c.withFd) {
            data.writeFileDescriptor(devnull);
        } else {
            // Puts plain integers where the descriptor object belongs, the first being a valid
            // descriptor number. The request must be turned down with BAD_TYPE and not have that
            // number used as a descriptor.
            data.writeInt32(devnull);
            data.writeInt32(0);
            data.writeInt32(0);
            data.writeInt32(0);
        }
        data.writeInt32(c.count);
        for (const char* arg : c.sent) data.writeString16(String16(arg));
        Parcel reply;
        EXPECT_EQ(c.status,
                  IInterface::asBinder(service)->transact(IBinder::DUMP_TRANSACTION, data, &reply))
                << c.name;
        EXPECT_EQ(c.status == NO_ERROR ? 1 : 0, seen.calls) << c.name;
        EXPECT_EQ(c.expected, seen.args) << c.name;
        if (c.status == NO_ERROR) {
            // The object is called directly in its own process, so the very same descriptor number
            // is expected here.
            EXPECT_EQ(devnull, seen.fd) << c.name;
        }
        close(devnull);
    }
}

TEST_F(TransportTest, PermissionTable) {
    const String16 camera("android.permission.CAMERA");
    const String16 dump("android.permission.DUMP");
    // Uids 0 and 1000 pass with no grant made, while the app's uid has nothing until it is
    // granted.
    EXPECT_TRUE(checkPermission(camera, 1, 0));
    EXPECT_TRUE(checkPermission(dump, 1, 1000));
    EXPECT_FALSE(checkPermission(camera, mApp->pid(), kAppUid));

    HostPermissions::grant(kAppUid, camera);
    EXPECT_TRUE(checkPermission(camera, mApp->pid(), kAppUid));
    // A grant covers exactly one permission for one uid: neither another permission nor the next
    // uid gains from it.
    EXPECT_FALSE(checkPermission(dump, mApp->pid(), kAppUid));
    EXPECT_FALSE(checkPermission(camera, mApp->pid(), kAppUid + 1));
    HostPermissions::revoke(kAppUid, camera);
    EXPECT_FALSE(checkPermission(camera, mApp->pid(), kAppUid));
    // Uses the other permission, since camera is already revoked and could not show that clear
    // removed anything.
    HostPermissions::grant(kAppUid, dump);
    HostPermissions::clear();
    EXPECT_FALSE(checkPermission(dump, mApp->pid(), kAppUid));

    // Inside a call the caller is checked, and reported.
    struct Seen {
        bool granted;
        int32_t pid;
        int32_t uid;
    } seen{true, 0, 0};
    const sp<Echo> service = new Echo([&](uint32_t, const Parcel&, Parcel*, uint32_t) {
        seen.granted = checkCallingPermission(camera, &seen.pid, &seen.uid);
        return NO_ERROR;
    });
    const sp<IBinder> proxy = handOver(IInterface::asBinder(service), mApp);
    Parcel data;
    mApp->run([&] { ASSERT_EQ(NO_ERROR, proxy->transact(RECORD, data, nullptr)); });
    EXPECT_FALSE(seen.granted);
    EXPECT_EQ(mApp->pid(), seen.pid);
    EXPECT_EQ(static_cast<int32_t>(kAppUid), seen.uid);
    // The same call is repeated with nothing changed but the grant, so the check is made anew for
    // each call.
    HostPermissions::grant(kAppUid, camera);
    mApp->run([&] { ASSERT_EQ(NO_ERROR, proxy->transact(RECORD, data, nullptr)); });
    EXPECT_TRUE(seen.granted);
    // Outside a call the process itself is checked. The two results are compared with each other
    // because the answer depends on the uid the tests are run under.
    EXPECT_TRUE(checkCallingPermission(camera) == checkPermission(camera, getpid(), getuid()));
}

TEST_F(TransportTest, ServiceManagerHandsOutTranslatedBinders) {
    const String16 name("test.echo.service");
    const sp<Echo> echo = new Echo();
    const sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(nullptr, sm);
    ASSERT_EQ(NO_ERROR, sm->addService(name, IInterface::asBinder(echo)));
    // Asked from the process that owns it, the service manager gives back the object itself and no
    // proxy.
    EXPECT_EQ(IInterface::asBinder(echo), sm->getService(name));
    bool listed = false;
    const Vector<String16> names = sm->listServices();
    // Other services may be registered too, so the name is searched for and the list's size is not
    // checked.
    for (size_t i = 0; i < names.size(); ++i) listed = listed || names[i] == name;
    EXPECT_TRUE(listed);

    mApp->run([&] {
        // The same sm is used as outside, so what it hands out depends on the process acting at
        // the time of the call, not on where sm was obtained.
        const sp<IBinder> found = sm->getService(name);
        ASSERT_NE(nullptr, found);
        EXPECT_NE(nullptr, found->remoteBinder());
        sp<IEcho> typed;
        ASSERT_EQ(NO_ERROR, getService(name, &typed));
        EXPECT_EQ(5, typed->echo(5));
        // An absent name is looked up with checkService because on Android getService may wait for
        // a service to appear.
        EXPECT_EQ(nullptr, sm->checkService(String16("test.absent")));
    });
}

}  // namespace
}  // namespace test
}  // namespace android
