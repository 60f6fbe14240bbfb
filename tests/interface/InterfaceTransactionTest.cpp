/*
 * The three binder interfaces end to end: proxy, transaction and stub, with each side in a
 * modelled process of its own, and every stub fed parcels that must not reach its methods.
 */
#include <stdint.h>
#include <string.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/HostProcess.h>
#include <binder/IPCThreadState.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>

#include "IImageEffect.h"
#include "IImageEffectClient.h"
#include "IImageEffectService.h"

namespace android {
namespace {

// The length is passed on explicitly so that an embedded NUL survives; a conversion through
// c_str() alone would stop at it and hide a truncated name.
std::string toStd(const String8& text) {
    return std::string(text.c_str(), text.length());
}

String8 toString8(const std::string& text) {
    return String8(text.data(), text.size());
}

// One call as a fake object saw it.
struct Call {
    explicit Call(std::string m, std::string t = {}, std::array<int32_t, 3> v = {},
                  sp<IBinder> b = nullptr, std::string bytes = {})
        : method(std::move(m)), text(std::move(t)), values(v), binder(b),
          memoryBytes(std::move(bytes)) {}

    std::string method;
    std::string text;
    // The numbers in the order the method took them: postData stores {what, arg1, arg2}, the
    // client events store {msgType, ext1, ext2}, and dump stores only its argument count in
    // values[0]. Unused slots stay 0.
    std::array<int32_t, 3> values;
    // Kept as a binder rather than an interface so that tests can compare identity and ask whether
    // the object was local or a proxy. It stays null when the method got null or takes no object.
    sp<IBinder> binder;
    std::string memoryBytes;  // what the received memory held, read during the call
};

// Copies size() bytes from the start of the region, NULs included. Null memory and memory without
// a mapping both give an empty string, so a test that must tell them apart has to look at
// Call::binder as well.
std::string bytesOf(const sp<IMemory>& memory) {
    if (memory == nullptr || memory->pointer() == nullptr) {
        return std::string();
    }
    return std::string(static_cast<const char*>(memory->pointer()), memory->size());
}

// The record every fake keeps. One-way calls arrive on the callee process's own thread.
class CallLog {
public:
    void add(Call call) {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(std::move(call));
    }
    // Returns a copy taken under the lock, so a test can index into it while a late one-way call
    // still appends to the original.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls.size();
    }

private:
    mutable std::mutex mLock;  // guards mCalls
    std::vector<Call> mCalls;
};

class FakeEffect : public BnImageEffect {
public:
    void setParameters(const String8& params) override {
        mLog.add(Call("setParameters", toStd(params)));
    }
    String8 getParameters() override {
        mLog.add(Call("getParameters"));
        return mParameters;
    }
    String8 getType() override {
        mLog.add(Call("getType"));
        return mType;
    }
    // The bytes are copied out during the call, so the record does not depend on what happens to
    // the shared region afterwards.
    void postData(int32_t what, const sp<IMemory>& memory, int32_t arg1, int32_t arg2) override {
        mLog.add(Call("postData", "", {what, arg1, arg2}, IInterface::asBinder(memory),
                  bytesOf(memory)));
    }
    // Only the number of arguments is recorded; PlatformRequestsReachTheBinderBase sends two and
    // expects values[0] to be 2.
    status_t dump(int /*fd*/, const Vector<String16>& args) override {
        mLog.add(Call("dump", "", {static_cast<int32_t>(args.size())}));
        return NO_ERROR;
    }

    CallLog mLog;
    // The canned answers for getParameters and getType. They are empty until a test sets them,
    // which EmptyResultsComeBackEmpty relies on.
    String8 mParameters;
    String8 mType;
};

class FakeClient : public BnImageEffectClient {
public:
    void onNotify(int32_t msgType, String8 text, int32_t ext1, int32_t ext2) override {
        // Waits before the call is logged, so a logged onNotify has already passed the gate. The
        // gate starts open, so tests that never close it are not delayed here. onData does not use
        // the gate.
        waitAtGate();
        mLog.add(Call("onNotify", toStd(text), {msgType, ext1, ext2}));
    }
    void onData(int32_t msgType, const sp<IMemory>& memory, int32_t ext1,
                int32_t ext2) override {
        mLog.add(Call("onData", "", {msgType, ext1, ext2}, IInterface::asBinder(memory),
                  bytesOf(memory)));
    }

    /* The next onNotify waits (bounded) until openGate(), then records whether the caller
     * had already got its call back by then. */
    void closeGate() {
        // Has to run before the onNotify it is meant to hold; a call already past waitAtGate is
        // not affected.
        std::lock_guard<std::mutex> lock(mGateLock);
        mGateClosed = true;
    }
    void openGate(bool callerReturned) {
        std::lock_guard<std::mutex> lock(mGateLock);
        mGateClosed = false;
        // Set under the same lock as mGateClosed, so a handler that wakes because the gate opened
        // also sees the matching value.
        mCallerReturned = callerReturned;
        mGateChanged.notify_all();
    }
    bool callerReturnedBeforeDelivery() const {
        std::lock_guard<std::mutex> lock(mGateLock);
        return mCallerReturnedSeen;
    }

    CallLog mLog;

private:
    void waitAtGate() {
        std::unique_lock<std::mutex> lock(mGateLock);
        // The wait gives up the lock, which lets openGate in. The predicate covers a gate that was
        // opened before the handler got here as well as spurious wakeups. The time limit keeps a
        // synchronous call from hanging the test for ever: its caller could not open the gate
        // until the handler had returned.
        mGateChanged.wait_for(lock, std::chrono::seconds(10), [this] { return !mGateClosed; });
        // Takes a snapshot at the moment of delivery. After a timeout mCallerReturned is still
        // false, and a later openGate(true) can no longer change what was seen here.
        mCallerReturnedSeen = mCallerReturned;
    }

    mutable std::mutex mGateLock;  // guards the gate fields
    std::condition_variable mGateChanged;
    bool mGateClosed = false;
    bool mCallerReturned = false;
    bool mCallerReturnedSeen = false;
};

class FakeService : public BnImageEffectService {
public:
    sp<IImageEffect> load_ImageEffect_Plugin(const sp<IImageEffectClient>& client,
                                             String8 name) override {
        mLog.add(Call("load", toStd(name), {}, IInterface::asBinder(client)));
        // Kept so that a test can call back through exactly the object the stub handed over, after
        // the load has returned.
        mLastClient = client;
        return mLoadResult;
    }
    void unload_ImageEffect_Plugin(String8 name) override { mLog.add(Call("unload", toStd(name))); }
    void set_ImageEffect_Mode(String8 name) override { mLog.add(Call("mode", toStd(name))); }

    CallLog mLog;
    // What a load returns. SetUp points it at mEffect; a test sets it to null to see how a null
    // plug-in object travels back.
    sp<IImageEffect> mLoadResult;
    sp<IImageEffectClient> mLastClient;
};

// An object that fills the reply and still fails: a proxy that ignored the status would
// return what it wrote. Local, so nothing between proxy and object clears the reply.
class StaleReplyBinder : public BBinder {
public:
    // The function writes the reply contents that a proxy must not read, since onTransact reports
    // failure after filling them.
    explicit StaleReplyBinder(std::function<void(Parcel&)> fill) : mFill(std::move(fill)) {}

protected:
    status_t onTransact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* reply,
                        uint32_t /*flags*/) override {
        if (reply != nullptr) mFill(*reply);
        return FAILED_TRANSACTION;
    }

private:
    std::function<void(Parcel&)> mFill;
};

class InterfaceTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        mServiceProcess = HostProcess::create(2001, 1047, "imageeffect");
        mAppProcess = HostProcess::create(3001, 10050, "app");
        // The fakes are created inside run() of the process that is to own them. That ownership is
        // what makes import() in the other process yield a proxy instead of the object itself, as
        // proxyIn checks.
        mServiceProcess->run([this] {
            mService = new FakeService;
            mEffect = new FakeEffect;
            mService->mLoadResult = mEffect;
        });
        mAppProcess->run([this] {
            mClient = new FakeClient;
            mHeap = new MemoryHeapBase(4096, 0, "interface-test");
            // Sixteen characters without a terminator. mMemory below starts at offset 4 and is 8
            // bytes long, so a receiver has to read "456789ab"; an ignored offset would give
            // "01234567" instead.
            memcpy(mHeap->getBase(), "0123456789abcdef", 16);
            mMemory = new MemoryBase(mHeap, 4, 8);
        });
    }

    void TearDown() override {
        // A one-way call may still be under way when a test body ends, so both processes are
        // flushed while the fakes it could reach are still held by the fixture.
        mAppProcess->flush();
        mServiceProcess->flush();
    }

    /* What one process holds for an object of another: its proxy. */
    template <typename I>
    sp<I> proxyIn(const sp<HostProcess>& process, const sp<IInterface>& object) {
        // A non-null remoteBinder() shows that the import gave a proxy. Without that check a test
        // could call the fake directly and pass without any transaction taking place.
        sp<IBinder> binder = process->import(IInterface::asBinder(object));
        EXPECT_NE(binder->remoteBinder(), nullptr);
        sp<I> proxy;
        // The cast runs inside the process that will use the proxy, as the calls through it do
        // later.
        process->run([&] { proxy = interface_cast<I>(binder); });
        return proxy;
    }

    sp<HostProcess> mServiceProcess;
    sp<HostProcess> mAppProcess;
    sp<FakeService> mService;
    sp<FakeEffect> mEffect;
    sp<FakeClient> mClient;
    sp<MemoryHeapBase> mHeap;
    sp<IMemory> mMemory;
};

TEST_F(InterfaceTransactionTest, DescriptorsAndLocalInterfaces) {
    EXPECT_EQ(String8(IImageEffectService::descriptor), String8("android.media.IImageEffectService"));
    EXPECT_EQ(String8(IImageEffect::descriptor), String8("android.media.IImageEffect"));
    EXPECT_EQ(String8(IImageEffectClient::descriptor), String8("android.media.IImageEffectClient"));

    sp<IBinder> serviceBinder = IInterface::asBinder(mService);
    EXPECT_EQ(serviceBinder->getInterfaceDescriptor(), IImageEffectService::descriptor);
    // For an object in the same process the cast finds the local interface by its descriptor and
    // returns the very same object, with no proxy in between.
    EXPECT_EQ(interface_cast<IImageEffectService>(serviceBinder), mService);
    // A local lookup under another interface's descriptor has to give null; otherwise
    // interface_cast would take an object of one interface for another.
    EXPECT_EQ(serviceBinder->queryLocalInterface(IImageEffect::descriptor), nullptr);
    EXPECT_EQ(IInterface::asBinder(mEffect)->queryLocalInterface(IImageEffectClient::descriptor),
              nullptr);
    EXPECT_EQ(interface_cast<IImageEffectClient>(IInterface::asBinder(mClient)), mClient);

    // A proxy answers the descriptor of the object behind it.
    sp<IBinder> remote = mAppProcess->import(IInterface::asBinder(mEffect));
    EXPECT_EQ(remote->getInterfaceDescriptor(), IImageEffect::descriptor);
    // The proxy knows the descriptor but has no local implementation to offer, which is why
    // interface_cast has to wrap it in a proxy class.
    EXPECT_EQ(remote->queryLocalInterface(IImageEffect::descriptor), nullptr);
}

TEST_F(InterfaceTransactionTest, LoadCarriesClientAndNameAndReturnsThePlugInObject) {
    sp<IImageEffectService> service = proxyIn<IImageEffectService>(mAppProcess, mService);
    sp<IImageEffect> effect;
    mAppProcess->run([&] { effect = service->load_ImageEffect_Plugin(mClient, String8("blur")); });

    std::vector<Call> calls = mService->mLog.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "blur");
    // The service holds its own process's proxy for the app's object, not a copy.
    EXPECT_EQ(calls[0].binder, mServiceProcess->import(IInterface::asBinder(mClient)));
    ASSERT_NE(effect, nullptr);
    // Importing the same object again must give the same proxy, so equality here shows that the
    // returned plug-in is mEffect and not merely some working object.
    EXPECT_EQ(IInterface::asBinder(effect), mAppProcess->import(IInterface::asBinder(mEffect)));

    // The type is set only after the load has returned. Reading "blur" through the returned
    // interface therefore shows that it reaches the live mEffect and not a state copied during the
    // load.
    mEffect->mType = String8("blur");
    String8 type;
    mAppProcess->run([&] { type = effect->getType(); });
    EXPECT_EQ(toStd(type), "blur");
}

TEST_F(InterfaceTransactionTest, LoadPassesNullsAndNamesThrough) {
    sp<IImageEffectService> service = proxyIn<IImageEffectService>(mAppProcess, mService);
    // The length 5 is given because the constructor from a plain literal would stop at the NUL and
    // keep only "ab".
    const std::string withNul("ab\0cd", 5);
    mService->mLoadResult = nullptr;
    // Starts out non-null, so the check for null below cannot pass on a variable that was never
    // assigned.
    sp<IImageEffect> effect = mEffect;
    mAppProcess->run([&] {
        effect = service->load_ImageEffect_Plugin(nullptr, toString8(withNul));
    });
    EXPECT_EQ(effect, nullptr);
    mAppProcess->run([&] { effect = service->load_ImageEffect_Plugin(mClient, String8()); });
    EXPECT_EQ(effect, nullptr);

    std::vector<Call> calls = mService->mLog.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The service decides about a null client and an odd name; the stub passes both on.
    EXPECT_EQ(calls[0].binder, nullptr);
    EXPECT_EQ(calls[0].text, withNul);
    EXPECT_NE(calls[1].binder, nullptr);
    EXPECT_EQ(calls[1].text, "");
}

TEST_F(InterfaceTransactionTest, LoadWithAForeignObjectAsClientGivesAProxyTheObjectRefuses) {
    sp<FakeEffect> foreign;
    mAppProcess->run([&] { foreign = new FakeEffect; });
    sp<IBinder> service = mAppProcess->import(IInterface::asBinder(mService));
    status_t status = UNKNOWN_ERROR;
    mAppProcess->run([&] {
        // The parcel is written by hand because the typed proxy accepts only an
        // IImageEffectClient. The order is that of the load request: token, client binder, name.
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffectService::descriptor);
        data.writeStrongBinder(IInterface::asBinder(foreign));
        data.writeString8(String8("blur"));
        status = service->transact(IImageEffectService::LOAD_IMAGEEFFECT_PLUGIN, data, &reply);
    });
    // The load itself succeeds: the stub does not find out what kind of object it was given. The
    // mismatch shows only when the service calls back.
    ASSERT_EQ(status, NO_ERROR);
    ASSERT_NE(mService->mLastClient, nullptr);

    // Its calls carry the client's token, which the foreign stub refuses.
    mServiceProcess->run([&] {
        // Both callbacks return void, so the refusal cannot be seen by the caller; only the empty
        // log of the foreign object shows it.
        mService->mLastClient->onNotify(1, String8("x"), 2, 3);
        mService->mLastClient->onData(1, nullptr, 2, 3);
    });
    // Without the flush a count of zero could just mean that the one-way calls had not arrived
    // yet.
    mAppProcess->flush();
    EXPECT_EQ(foreign->mLog.count(), 0u);
}

TEST_F(InterfaceTransactionTest, UnloadAndModeCarryTheFullName) {
    sp<IImageEffectService> service = proxyIn<IImageEffectService>(mAppProcess, mService);
    // Six bytes, counting the NUL in the middle. A name cut at the NUL would arrive as "blur" and
    // look valid.
    const std::string withNul("blur\0x", 6);
    mAppProcess->run([&] {
        service->unload_ImageEffect_Plugin(toString8(withNul));
        service->set_ImageEffect_Mode(String8("night"));
        service->unload_ImageEffect_Plugin(String8());
    });
    // The log is read without a flush, so this test also depends on unload and mode returning only
    // after the service has handled them, unlike the one-way client events.
    std::vector<Call> calls = mService->mLog.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "unload");
    EXPECT_EQ(calls[0].text, withNul);
    EXPECT_EQ(calls[1].method, "mode");
    EXPECT_EQ(calls[1].text, "night");
    EXPECT_EQ(calls[2].method, "unload");
    EXPECT_EQ(calls[2].text, "");
}

TEST_F(InterfaceTransactionTest, EffectMethodsReachThePlugInObject) {
    sp<IImageEffect> effect = proxyIn<IImageEffect>(mAppProcess, mEffect);
    // The backslash and the separators must come back exactly as they are; nothing on the way may
    // parse or unescape the parameter text.
    mEffect->mParameters = String8("gain=2;mode=a\\=b");
    mEffect->mType = String8("sharpen");
    String8 parameters, type;
    mAppProcess->run([&] {
        effect->setParameters(String8("a\\;b=1;c="));
        parameters = effect->getParameters();
        type = effect->getType();
        // Negative and extreme values check that the numbers keep their sign and full width, and
        // the distinct values would expose swapped arguments.
        effect->postData(7, mMemory, -1, INT32_MIN);
        effect->postData(INT32_MAX, nullptr, 0, 1);
    });
    EXPECT_EQ(toStd(parameters), "gain=2;mode=a\\=b");
    EXPECT_EQ(toStd(type), "sharpen");

    std::vector<Call> calls = mEffect->mLog.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].method, "setParameters");
    EXPECT_EQ(calls[0].text, "a\\;b=1;c=");
    EXPECT_EQ(calls[1].method, "getParameters");
    EXPECT_EQ(calls[2].method, "getType");
    EXPECT_EQ(calls[3].method, "postData");
    EXPECT_EQ(calls[3].values[0], 7);
    EXPECT_EQ(calls[3].values[1], -1);
    EXPECT_EQ(calls[3].values[2], INT32_MIN);
    ASSERT_NE(calls[3].binder, nullptr);
    // The memory belongs to the app, so the plug-in side holds a proxy for it and still reads the
    // shared bytes through that proxy.
    EXPECT_NE(calls[3].binder->remoteBinder(), nullptr);
    EXPECT_EQ(calls[3].memoryBytes, "456789ab");
    EXPECT_EQ(calls[4].values[0], INT32_MAX);
    EXPECT_EQ(calls[4].binder, nullptr);
}

TEST_F(InterfaceTransactionTest, EmptyResultsComeBackEmpty) {
    sp<IImageEffect> effect = proxyIn<IImageEffect>(mAppProcess, mEffect);
    // Both start as "x" so that only a real assignment of an empty result satisfies the checks
    // below.
    String8 parameters("x"), type("x");
    mAppProcess->run([&] {
        parameters = effect->getParameters();
        type = effect->getType();
    });
    EXPECT_EQ(parameters.length(), 0u);
    EXPECT_EQ(type.length(), 0u);
}

TEST_F(InterfaceTransactionTest, ClientCallbacksArriveInTheAppProcess) {
    sp<IImageEffectClient> client = proxyIn<IImageEffectClient>(mServiceProcess, mClient);
    mServiceProcess->run([&] {
        client->onNotify(200, String8("face found"), INT32_MIN, -1);
        client->onData(300, mMemory, 0, INT32_MAX);
        client->onData(301, nullptr, 5, 6);
    });
    // Client events are one-way, so the log is complete only after the app process has worked off
    // what was sent to it.
    mAppProcess->flush();

    std::vector<Call> calls = mClient->mLog.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "onNotify");
    EXPECT_EQ(calls[0].text, "face found");
    EXPECT_EQ(calls[0].values[0], 200);
    EXPECT_EQ(calls[0].values[1], INT32_MIN);
    EXPECT_EQ(calls[0].values[2], -1);
    EXPECT_EQ(calls[1].method, "onData");
    EXPECT_EQ(calls[1].values[0], 300);
    EXPECT_EQ(calls[1].values[2], INT32_MAX);
    // The app's own memory object comes back to it as itself.
    EXPECT_EQ(calls[1].binder, IInterface::asBinder(mMemory));
    EXPECT_EQ(calls[1].memoryBytes, "456789ab");
    EXPECT_EQ(calls[2].values[0], 301);
    EXPECT_EQ(calls[2].binder, nullptr);
}

TEST_F(InterfaceTransactionTest, ClientCallbacksDoNotWaitForTheApp) {
    sp<IImageEffectClient> client = proxyIn<IImageEffectClient>(mServiceProcess, mClient);
    mClient->closeGate();
    // Were the call synchronous, it would sit in the app's handler until the gate gave up.
    mServiceProcess->run([&] { client->onNotify(1, String8("slow app"), 0, 0); });
    // Reached only once the service's call has returned, hence the true. With a synchronous
    // onNotify this line would come after the handler had timed out and recorded false, and the
    // last check would fail.
    mClient->openGate(true);
    // The handler may still be between the gate and its log entry, so both results are read only
    // after the flush.
    mAppProcess->flush();
    ASSERT_EQ(mClient->mLog.count(), 1u);
    EXPECT_TRUE(mClient->callerReturnedBeforeDelivery());
}

TEST_F(InterfaceTransactionTest, ProxiesReturnNothingWhenTheTransactionFails) {
    sp<IBinder> staleText = new StaleReplyBinder([](Parcel& reply) {
        reply.writeString8(String8("stale"));
    });
    sp<IBinder> staleObject = new StaleReplyBinder([this](Parcel& reply) {
        reply.writeStrongBinder(IInterface::asBinder(mEffect));
    });
    // The stale binder offers no local interface, so the cast wraps it in the real proxy class.
    // That proxy's handling of a failed status is what is under test here.
    sp<IImageEffect> effect = interface_cast<IImageEffect>(staleText);
    sp<IImageEffectService> service = interface_cast<IImageEffectService>(staleObject);
    // Confirms that the proxy sits directly on the local object. A binder proxy in between could
    // drop the reply of a failed call, and the test would no longer prove anything.
    ASSERT_EQ(IInterface::asBinder(effect), staleText);

    // The reply does hold "stale", so an empty result shows that the status was checked before the
    // reply was read.
    EXPECT_EQ(toStd(effect->getParameters()), "");
    EXPECT_EQ(toStd(effect->getType()), "");
    EXPECT_EQ(service->load_ImageEffect_Plugin(mClient, String8("blur")), nullptr);
}

TEST_F(InterfaceTransactionTest, CallsToADeadProcessFailQuietlyAndSayWhy) {
    sp<IImageEffect> effect = proxyIn<IImageEffect>(mAppProcess, mEffect);
    sp<IImageEffectService> service = proxyIn<IImageEffectService>(mAppProcess, mService);
    sp<IImageEffectClient> client = proxyIn<IImageEffectClient>(mServiceProcess, mClient);
    mEffect->mType = String8("blur");
    // The proxies are obtained above, while both processes are alive, so the failures below come
    // from the calls and not from getting the objects.
    mServiceProcess->kill();
    mAppProcess->kill();

    ::testing::internal::CaptureStderr();
    // Result variables start with values that a failed call must replace by an empty string and
    // null.
    String8 type("x");
    sp<IImageEffect> loaded = mEffect;
    mAppProcess->run([&] {
        type = effect->getType();
        loaded = service->load_ImageEffect_Plugin(nullptr, String8("blur"));
        effect->setParameters(String8("a=1"));
    });
    // An app that is gone fails every event: the first failure is said, the rest are not.
    mServiceProcess->run([&] {
        // The three notifications and the onData after them fail with the same status on one
        // proxy, so they form a single episode: only onNotify(5) may be logged, and a different
        // event type does not start a new one.
        for (int32_t msgType : {5, 6, 7}) client->onNotify(msgType, String8("late"), 0, 0);
        client->onData(8, nullptr, 0, 0);
    });
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(type.length(), 0u);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(mEffect->mLog.count(), 0u);
    EXPECT_EQ(mService->mLog.count(), 0u);
    EXPECT_EQ(mClient->mLog.count(), 0u);
    const std::string dead = "status " + std::to_string(DEAD_OBJECT);
    EXPECT_NE(log.find("getType failed: " + dead), std::string::npos) << log;
    EXPECT_NE(log.find("setParameters failed: " + dead), std::string::npos) << log;
    EXPECT_NE(log.find("onNotify(5) not delivered: " + dead), std::string::npos) << log;
    EXPECT_EQ(log.find("onNotify(6)"), std::string::npos) << log;
    EXPECT_EQ(log.find("onData(8)"), std::string::npos) << log;
}

/* The app's end as its transport answers it: each one-way call takes the next status. */
class ScriptedApp : public BBinder {
public:
    // The list is used up in call order, one entry for each transaction, whichever event it
    // carries.
    explicit ScriptedApp(std::vector<status_t> statuses) : mStatuses(std::move(statuses)) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        // Once the list is used up every further call succeeds. The status is returned straight to
        // the proxy because the object is local, so even a one-way call reports its scripted
        // failure.
        return mNext < mStatuses.size() ? mStatuses[mNext++] : NO_ERROR;
    }

private:
    const std::vector<status_t> mStatuses;
    size_t mNext = 0;
};

TEST(ClientProxyLogTest, FailedEventsAreLoggedOncePerEpisode) {
    struct Case {
        const char* what;
        std::vector<status_t> statuses;
        // The expected number of log lines. For {FAILED_TRANSACTION, NO_ERROR, FAILED_TRANSACTION}
        // the first failure gives one line, the success ends the episode, and the last failure
        // gives a second line, so 2.
        size_t lines;
    };
    const Case cases[] = {
            {"a run of one failure is one line", {FAILED_TRANSACTION, FAILED_TRANSACTION,
                                                   FAILED_TRANSACTION}, 1},
            {"a delivered call ends the episode", {FAILED_TRANSACTION, NO_ERROR,
                                                    FAILED_TRANSACTION}, 2},
            {"another failure is said too", {FAILED_TRANSACTION, DEAD_OBJECT, DEAD_OBJECT}, 2},
            {"delivered calls say nothing", {NO_ERROR, NO_ERROR}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs a proxy with no earlier failure remembered. The second case ends with
        // FAILED_TRANSACTION and the third begins with it: carried over, that status would be
        // silent and the third case would give 1 line instead of 2.
        sp<IImageEffectClient> client =
                interface_cast<IImageEffectClient>(sp<IBinder>(new ScriptedApp(c.statuses)));
        ::testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            // Both kinds of event count alike.
            if (i % 2 == 0) {
                // Events alternate by index, so in the first case the calls are onNotify, onData,
                // onNotify. One line in total is possible only if both methods share the same
                // record of the last failure.
                client->onNotify(200, String8("frame"), 0, 0);
            } else {
                client->onData(201, nullptr, 0, 0);
            }
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        size_t lines = 0;
        // Counts occurrences of the message; starting at + 1 moves past the match just found, so
        // the loop ends.
        for (size_t at = log.find("not delivered"); at != std::string::npos;
             at = log.find("not delivered", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, c.lines) << log;
    }
}

// ---- Parcels that must not reach a method ----

enum class Kind { Int32, String8, Binder };

// One request argument. kind decides which of the other fields writeArg reads; the rest keep
// neutral values and are ignored.
struct Arg {
    Kind kind;
    int32_t value = 0;
    std::string text;
    sp<IBinder> binder;
};

Arg int32Arg(int32_t value) {
    return {Kind::Int32, value, "", nullptr};
}
Arg string8Arg(const std::string& text) {
    return {Kind::String8, 0, text, nullptr};
}
Arg binderArg(const sp<IBinder>& binder) {
    return {Kind::Binder, 0, "", binder};
}

void writeArg(Parcel& parcel, const Arg& arg) {
    switch (arg.kind) {
        case Kind::Int32:
            parcel.writeInt32(arg.value);
            break;
        case Kind::String8:
            parcel.writeString8(toString8(arg.text));
            break;
        case Kind::Binder:
            parcel.writeStrongBinder(arg.binder);
            break;
    }
}

// One transaction of one interface together with a complete valid request for it. The tests for
// refused parcels start from this request and spoil one thing at a time.
struct StubCase {
    const char* label;
    sp<IBinder> target;
    // Points into a fake held by the fixture, so a case must not outlive the test that made it.
    // Cases for the same object share one log, and counts therefore add up across them.
    const CallLog* log;
    String16 descriptor;
    uint32_t code;
    // In the order the stub reads them; a row whose order differs from the stub would fail
    // WellFormedRequestsAreServed.
    std::vector<Arg> args;
    // True where the stub must write an answer and therefore refuses a null reply; see
    // CallsWithAResultNeedAReply.
    bool hasResult;
};

class StubTest : public InterfaceTransactionTest {
protected:
    std::vector<StubCase> cases() {
        sp<IBinder> service = IInterface::asBinder(mService);
        sp<IBinder> effect = IInterface::asBinder(mEffect);
        sp<IBinder> client = IInterface::asBinder(mClient);
        sp<IBinder> memory = IInterface::asBinder(mMemory);
        const String16& sd = IImageEffectService::descriptor;
        const String16& ed = IImageEffect::descriptor;
        const String16& cd = IImageEffectClient::descriptor;
        // A new transaction code needs its row here, or none of the stub tests will cover it. Rows
        // without arguments pass the tests for missing, cut and corrupted arguments without
        // sending anything.
        return {
                {"load", service, &mService->mLog, sd, IImageEffectService::LOAD_IMAGEEFFECT_PLUGIN,
                 {binderArg(client), string8Arg("blur")}, true},
                {"unload", service, &mService->mLog, sd,
                 IImageEffectService::UNLOAD_IMAGEEFFECT_PLUGIN, {string8Arg("blur")}, false},
                {"mode", service, &mService->mLog, sd, IImageEffectService::SET_IMAGEEFFECT_MODE,
                 {string8Arg("night")}, false},
                {"setParameters", effect, &mEffect->mLog, ed, IImageEffect::SET_PARAMETERS,
                 {string8Arg("a=1")}, false},
                {"getParameters", effect, &mEffect->mLog, ed, IImageEffect::GET_PARAMETERS, {},
                 true},
                {"getType", effect, &mEffect->mLog, ed, IImageEffect::GET_TYPE, {}, true},
                {"postData", effect, &mEffect->mLog, ed, IImageEffect::POST_DATA,
                 {int32Arg(1), binderArg(memory), int32Arg(2), int32Arg(3)}, false},
                {"onNotify", client, &mClient->mLog, cd, IImageEffectClient::ON_NOTIFY,
                 {int32Arg(1), string8Arg("face"), int32Arg(2), int32Arg(3)}, false},
                {"onData", client, &mClient->mLog, cd, IImageEffectClient::ON_DATA,
                 {int32Arg(1), binderArg(memory), int32Arg(2), int32Arg(3)}, false},
        };
    }

    /* Delivers a request straight to the stub, in the process of the object. */
    status_t deliver(const StubCase& c, const std::function<void(Parcel&)>& fill,
                     bool withReply = true) {
        // Starts as an error so that a transaction that never ran cannot be taken for a success.
        status_t status = UNKNOWN_ERROR;
        mServiceProcess->run([&] {
            Parcel data, reply;
            fill(data);
            // Filling leaves the position at the end of the parcel. Without the rewind the stub
            // would start reading there and even a valid request would look empty.
            data.setDataPosition(0);
            // The target is the fake itself, not a proxy, so the stub's own status comes back
            // unchanged, for the one-way codes too.
            status = c.target->transact(c.code, data, withReply ? &reply : nullptr);
        });
        return status;
    }

    static std::function<void(Parcel&)> request(const StubCase& c, const String16& token,
                                                size_t argCount) {
        // The case is captured by reference and must stay alive until the returned function has
        // run; the token is copied, so a temporary will do. argCount must not exceed
        // c.args.size(), as the loop does not check it.
        return [&c, token, argCount](Parcel& data) {
            data.writeInterfaceToken(token);
            for (size_t i = 0; i < argCount; ++i) {
                writeArg(data, c.args[i]);
            }
        };
    }
};

TEST_F(StubTest, WellFormedRequestsAreServed) {
    for (const StubCase& c : cases()) {
        SCOPED_TRACE(c.label);
        // The count is compared with its value before the call because several cases share a log:
        // load takes the service log from 0 to 1, unload to 2 and mode to 3.
        size_t before = c.log->count();
        EXPECT_EQ(deliver(c, request(c, c.descriptor, c.args.size())), NO_ERROR);
        EXPECT_EQ(c.log->count(), before + 1);
    }
}

TEST_F(StubTest, ForeignOrMissingTokenIsRefused) {
    for (const StubCase& c : cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(deliver(c, request(c, String16("android.foreign.IOther"), c.args.size())),
                  PERMISSION_DENIED);
        // Another of our interfaces is just as foreign.
        const String16& other = c.descriptor == IImageEffect::descriptor
                                        ? IImageEffectClient::descriptor
                                        : IImageEffect::descriptor;
        EXPECT_EQ(deliver(c, request(c, other, c.args.size())), PERMISSION_DENIED);
        // An empty parcel has no token to read at all, and this must count as a refusal and not as
        // a read error.
        EXPECT_EQ(deliver(c, [](Parcel&) {}), PERMISSION_DENIED);
        // Valid arguments without a token: the stub tries to read the token from the argument
        // bytes and must not go on to use them.
        EXPECT_EQ(deliver(c, [&c](Parcel& data) {
                      for (const Arg& arg : c.args) writeArg(data, arg);
                  }),
                  PERMISSION_DENIED);
        EXPECT_EQ(c.log->count(), 0u);
    }
}

TEST_F(StubTest, MissingArgumentsGetTheReadsError) {
    for (const StubCase& c : cases()) {
        // Leaves arguments off from the end. For load the request is sent with no argument and
        // then with the client alone; the full request is left out since kept stays below the
        // number of arguments.
        for (size_t kept = 0; kept < c.args.size(); ++kept) {
            SCOPED_TRACE(std::string(c.label) + " with " + std::to_string(kept) + " arguments");
            status_t status = deliver(c, request(c, c.descriptor, kept));
            EXPECT_EQ(status, NOT_ENOUGH_DATA);
        }
        EXPECT_EQ(c.log->count(), 0u) << c.label;
    }
}

TEST_F(StubTest, EveryByteCutIsRefused) {
    for (const StubCase& c : cases()) {
        // Measures where the arguments begin. Cuts start there, because a shorter parcel would
        // damage the token and be refused for that reason instead.
        Parcel token;
        token.writeInterfaceToken(c.descriptor);
        Parcel full;
        request(c, c.descriptor, c.args.size())(full);
        for (size_t cut = token.dataSize(); cut < full.dataSize(); ++cut) {
            SCOPED_TRACE(std::string(c.label) + " cut at " + std::to_string(cut));
            status_t status = deliver(c, [&](Parcel& data) {
                // The full request is written first and then shortened, so that a cut can fall
                // inside an argument, such as in the middle of a string or a binder object, and
                // not just between two.
                request(c, c.descriptor, c.args.size())(data);
                data.setDataSize(cut);
            });
            // Only failure is required here, because the status may depend on which argument the
            // cut falls in.
            EXPECT_NE(status, NO_ERROR);
        }
        EXPECT_EQ(c.log->count(), 0u) << c.label;
    }
}

TEST_F(StubTest, WrongKindOfArgumentIsRefused) {
    const struct {
        const char* label;
        // The kind of argument this corruption stands in for; it is tried at every position of a
        // case that holds that kind.
        Kind replaces;
        std::function<void(Parcel&)> write;
        status_t expected;
    } corruptions[] = {
            // The bytes of a binder object, written as plain data, are still not one.
            {"plain bytes shaped like a binder", Kind::Binder,
             [](Parcel& p) {
                 for (int32_t word : {1, 0, 0, 0}) p.writeInt32(word);
             },
             BAD_TYPE},
            {"file descriptor for a binder", Kind::Binder,
             [](Parcel& p) { p.writeDupFileDescriptor(0); }, BAD_TYPE},
            {"negative string length", Kind::String8, [](Parcel& p) { p.writeInt32(-1); },
             BAD_VALUE},
            {"string length past the end", Kind::String8,
             [](Parcel& p) {
                 // Claims 64 characters but supplies four bytes. Even in onNotify, where two more
                 // integers follow the string, only 12 bytes remain, so the length cannot be
                 // satisfied by the later arguments.
                 p.writeInt32(64);
                 p.writeInt32(0x41414141);
             },
             NOT_ENOUGH_DATA},
            {"huge string length", Kind::String8, [](Parcel& p) { p.writeInt32(INT32_MAX); },
             NOT_ENOUGH_DATA},
    };
    for (const StubCase& c : cases()) {
        for (size_t i = 0; i < c.args.size(); ++i) {
            for (const auto& corruption : corruptions) {
                if (corruption.replaces != c.args[i].kind) continue;
                SCOPED_TRACE(std::string(c.label) + " argument " + std::to_string(i) + ": " +
                             corruption.label);
                status_t status = deliver(c, [&](Parcel& data) {
                    data.writeInterfaceToken(c.descriptor);
                    for (size_t j = 0; j < c.args.size(); ++j) {
                        // All other arguments are still written correctly, so the expected status
                        // can only come from the one that was replaced.
                        if (j == i) {
                            corruption.write(data);
                        } else {
                            writeArg(data, c.args[j]);
                        }
                    }
                });
                EXPECT_EQ(status, corruption.expected);
            }
        }
        // A status alone would not show that the method was skipped; the empty log does.
        EXPECT_EQ(c.log->count(), 0u) << c.label;
    }
}

TEST_F(StubTest, CallsWithAResultNeedAReply) {
    for (const StubCase& c : cases()) {
        if (!c.hasResult) continue;
        SCOPED_TRACE(c.label);
        // The request itself is valid and only the reply is null. The stub has to notice this
        // before calling the method, since the log must stay empty: a load whose result cannot be
        // returned must not happen.
        EXPECT_EQ(deliver(c, request(c, c.descriptor, c.args.size()), false), BAD_VALUE);
        EXPECT_EQ(c.log->count(), 0u);
    }
}

TEST_F(StubTest, UnknownCodesAreUnknownTransactions) {
    const uint32_t codes[] = {0, IBinder::LAST_CALL_TRANSACTION, 0xdeadbeef};
    // Taken by value because the code is overwritten below.
    for (StubCase c : cases()) {
        // FIRST_CALL_TRANSACTION + 4 is tried on all three interfaces, so none of them may use it.
        // An interface that gains a method with that code needs a different value here.
        for (uint32_t code : {codes[0], codes[1], codes[2],
                              static_cast<uint32_t>(IBinder::FIRST_CALL_TRANSACTION + 4)}) {
            SCOPED_TRACE(std::string(c.label) + " code " + std::to_string(code));
            c.code = code;
            EXPECT_EQ(deliver(c, request(c, c.descriptor, c.args.size())), UNKNOWN_TRANSACTION);
        }
        EXPECT_EQ(c.log->count(), 0u) << c.label;
    }
}

TEST_F(StubTest, PlatformRequestsReachTheBinderBase) {
    for (StubCase c : cases()) {
        SCOPED_TRACE(c.label);
        String16 answered;
        mServiceProcess->run([&] {
            Parcel data, reply;
            // A failed ASSERT leaves only the lambda, not the test. In that case answered stays
            // empty and the descriptor check after run() fails as well. The request carries no
            // interface token, since it is not one of the interface's own calls.
            ASSERT_EQ(c.target->transact(IBinder::INTERFACE_TRANSACTION, data, &reply), NO_ERROR);
            reply.setDataPosition(0);
            ASSERT_EQ(reply.readString16(&answered), NO_ERROR);
            Parcel ping, pong;
            EXPECT_EQ(c.target->transact(IBinder::PING_TRANSACTION, ping, &pong), NO_ERROR);
        });
        EXPECT_EQ(answered, c.descriptor);
    }

    // The dump request reaches the object's dump with its arguments, no token needed.
    sp<IBinder> effect = IInterface::asBinder(mEffect);
    status_t status = UNKNOWN_ERROR;
    mServiceProcess->run([&] {
        Parcel data, reply;
        // The order of a dump request: file descriptor, number of arguments, then the arguments.
        // The parcel gets a duplicate of the descriptor, so the test's own stderr stays open when
        // the parcel goes away.
        data.writeDupFileDescriptor(2);
        // Must match the number of strings that follow, because the receiver reads as many as this
        // says.
        data.writeInt32(2);
        data.writeString16(String16("-v"));
        data.writeString16(String16("1"));
        data.setDataPosition(0);
        status = effect->transact(IBinder::DUMP_TRANSACTION, data, &reply);
    });
    EXPECT_EQ(status, NO_ERROR);
    std::vector<Call> calls = mEffect->mLog.calls();
    // Exactly one entry: the descriptor and ping requests sent to the same object in the loop
    // above must not have reached any of its methods.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "dump");
    EXPECT_EQ(calls[0].values[0], 2);
}

}  // namespace
}  // namespace android
