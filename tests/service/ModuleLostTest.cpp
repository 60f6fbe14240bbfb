/*
 * A module that can no longer be called (its worker died) is unloaded as if by name, on a
 * thread of the chain's own, only while the registry still holds its object, and the loss
 * goes to the failed-load list. The backend here is a fake that reports the loss when told.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "EffectChain.h"
#include "ImageEffectClient.h"
#include "ModuleBackend.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

/* Every entry point exported; no library behind it. */
class FakeBackend : public ModuleBackend {
public:
    struct Calls {
        std::atomic<int> unInit{0};
        std::atomic<int> close{0};
        std::atomic<int> frames{0};
        /* Set: the next ProcessFrame reports the loss from inside the call. */
        std::atomic<bool> loseInsideFrame{false};
    };
    explicit FakeBackend(std::shared_ptr<Calls> calls) : mCalls(std::move(calls)) {}

    bool openLibrary(const char*, String8*) override { return true; }
    uint32_t exported() const override { return 0x3ff; }
    int open(const PlugInCallback&, void*) override { return 0; }
    int init() override { return 0; }
    int setParameters(PlugInParameters*) override { return 0; }
    PlugInParameters* getParameters() override { return nullptr; }
    int unInit() override {
        ++mCalls->unInit;
        return 0;
    }
    int close() override {
        ++mCalls->close;
        return 0;
    }
    int getCapability() override { return 1; }
    int postData(int, const sp<IMemory>&, int, int) override { return 0; }
    WalkCalls walkCalls() override { return {capability, processFrame, this}; }
    void closeLibrary() override {}
    void setLossListener(ModuleLossListener* listener) override { mListener.store(listener); }

    void lose(const char* why) { mListener.load()->moduleLost(String8(why)); }

private:
    static int capability(void*) { return 1; }
    static int processFrame(void* self, QZ_Media_Plugin_Packet*) {
        FakeBackend* backend = static_cast<FakeBackend*>(self);
        ++backend->mCalls->frames;
        if (backend->mCalls->loseInsideFrame.exchange(false)) backend->lose("lost in a frame");
        return 0;
    }

    const std::shared_ptr<Calls> mCalls;
    std::atomic<ModuleLossListener*> mListener{nullptr};
};

/* Stops its loss reports as a backend with a thread of its own must: a report already on its
 * way when the stop comes is waited for. Here one is on its way at the first stop. */
class ReportsAtStop : public FakeBackend {
public:
    using FakeBackend::FakeBackend;
    void setLossListener(ModuleLossListener* listener) override {
        if (listener == nullptr && !mReported.exchange(true)) {
            std::thread([this] { lose("worker ended as its object went"); }).join();
        }
        FakeBackend::setLossListener(listener);
    }

private:
    std::atomic<bool> mReported{false};
};

/* An app's client object that says when it is gone. */
class WatchedClient : public RecordingClient {
public:
    explicit WatchedClient(std::atomic<bool>* gone) : mGone(gone) {}
    ~WatchedClient() override { mGone->store(true); }

private:
    std::atomic<bool>* const mGone;
};

/* A chain that notes, for each loss it hears of, whether the object's app client was gone. */
class NotingChain : public ChainCallbacks {
public:
    explicit NotingChain(const std::atomic<bool>* remoteGone) : mRemoteGone(remoteGone) {}
    void jpegRequested(QZ_Media_Plugin_Packet*, ImageEffectClient*) override {}
    void soundRequested() override {}
    void moduleLost(ImageEffectClient*, const String8&) override {
        remoteGoneAtReport.push_back(mRemoteGone->load());
    }
    // Written by the reporting thread, which the stop joins.
    std::vector<bool> remoteGoneAtReport;

private:
    const std::atomic<bool>* const mRemoteGone;
};

TEST(ModuleLostWhileItsObjectGoes, IsReportedBeforeTheObjectIsTakenApart) {
    std::atomic<bool> remoteGone{false};
    sp<NotingChain> chain = new NotingChain(&remoteGone);
    {
        sp<ImageEffectClient> client = new ImageEffectClient(
                chain, new WatchedClient(&remoteGone), String8("going"),
                std::make_unique<ReportsAtStop>(std::make_shared<FakeBackend::Calls>()));
        ASSERT_EQ(0, client->loadPlugin(String8()));
    }
    ASSERT_EQ(1u, chain->remoteGoneAtReport.size());
    EXPECT_FALSE(chain->remoteGoneAtReport[0]);
}

class ModuleLostTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = new ImageEffectService();
        service->chain()->setBackendFactory([this](const String8&) {
            calls.push_back(std::make_shared<FakeBackend::Calls>());
            auto backend = std::make_unique<FakeBackend>(calls.back());
            backends.push_back(backend.get());
            return backend;
        });
    }
    void TearDown() override { service->unloadAllPlugin(); }

    sp<IImageEffect> load(const char* name) {
        return service->load_ImageEffect_Plugin(app.clientInService, String8(name));
    }
    size_t registered() { return service->chain()->snapshotClients(nullptr).size(); }
    bool waitUntilRegistered(size_t count) {
        for (int i = 0; i < 2000; ++i) {
            if (registered() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string failedLoads() {
        Vector<String16> args;
        args.push(String16("--stats"));
        const std::string text = writtenTo([&](int fd) { service->dump(fd, args); });
        return text.substr(text.find("== Failed loads"));
    }
    /* The failed loads once they hold the text, or as they are after a generous wait: a lost
     * module is listed when its unload is done, a moment after it leaves the registry. */
    std::string failedLoadsOnceListed(const char* text) {
        std::string failures = failedLoads();
        for (int i = 0; i < 2000 && failures.find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            failures = failedLoads();
        }
        return failures;
    }

    App app;
    sp<ImageEffectService> service;
    std::vector<std::shared_ptr<FakeBackend::Calls>> calls;
    std::vector<FakeBackend*> backends;
};

TEST_F(ModuleLostTest, IsUnloadedAsIfByNameAndListedWithItsReason) {
    ASSERT_NE(nullptr, load("lost"));
    ASSERT_NE(nullptr, load("kept"));
    backends[0]->lose("worker ended by signal 11 in IEPlugIn_ProcessFrame");
    ASSERT_TRUE(waitUntilRegistered(1));
    EXPECT_EQ(1, calls[0]->unInit.load());
    EXPECT_EQ(1, calls[0]->close.load());
    EXPECT_EQ(0, calls[1]->unInit.load());
    const std::string failures = failedLoadsOnceListed("(last 1 of 1)");
    EXPECT_NE(std::string::npos, failures.find("(last 1 of 1)")) << failures;
    EXPECT_NE(std::string::npos,
              failures.find("lost                 worker ended by signal 11 in "
                            "IEPlugIn_ProcessFrame"))
            << failures;
}

TEST_F(ModuleLostTest, LostInsideTheWalkIsUnloadedAfterTheWalk) {
    Watchdog watchdog(60);
    ASSERT_NE(nullptr, load("lost"));
    calls[0]->loseInsideFrame = true;
    QZ_Media_Plugin_Packet packet = makePacket(1);
    // The walk holds the service lock the unload needs: an unload on this thread would
    // never return.
    service->processDataFromCameraClient(&packet);
    EXPECT_EQ(1, calls[0]->frames.load());
    ASSERT_TRUE(waitUntilRegistered(0));
    EXPECT_EQ(1, calls[0]->close.load());
}

TEST_F(ModuleLostTest, AReplacedObjectsLossLeavesItsSuccessorLoaded) {
    sp<IImageEffect> replaced = load("same");
    ASSERT_NE(nullptr, replaced);
    ASSERT_NE(nullptr, load("same"));
    backends[0]->lose("the old one's worker died");
    // Long enough for the chain's thread to have looked, in practice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, registered());
    EXPECT_EQ(0, calls[1]->unInit.load());

    backends[1]->lose("the new one's worker died");
    ASSERT_TRUE(waitUntilRegistered(0));
    EXPECT_EQ(1, calls[1]->close.load());
    // The replaced object, still held here, was never unloaded for its own loss.
    EXPECT_EQ(0, calls[0]->unInit.load());
    const std::string failures = failedLoadsOnceListed("(last 1 of 1)");
    EXPECT_NE(std::string::npos, failures.find("(last 1 of 1)")) << failures;
    EXPECT_NE(std::string::npos, failures.find("the new one's worker died")) << failures;
}

TEST_F(ModuleLostTest, AStaleLossLeavesTheNextObjectAtTheSameAddressLoaded) {
    // The loss of an object that is unloaded by name and released before the chain's thread
    // looks, while a new load of the same name takes its place: the allocator is free to put
    // the new object where the old one was.
    const String8 name("same");
    EffectChain& chain = *service->chain();
    bool reused = false;
    for (int attempt = 0; attempt < 2000 && !reused; ++attempt) {
        ASSERT_NE(nullptr, load(name.c_str()));
        EffectMutex::Autolock lock(chain.serviceLock());
        // The chain's thread waits for the service lock from here on.
        backends.back()->lose("worker ended by signal 9");
        // An unload by name and a load, as the service makes them.
        sp<ImageEffectClient> gone = chain.clients_l().valueFor(name);
        gone->unloadPlugin();
        chain.remove_l(name);
        const void* goneAt = gone.get();
        gone.clear();
        String8 error;
        sp<ImageEffectClient> next = chain.load_l(app.clientInService, name, String8(), &error);
        ASSERT_NE(nullptr, next) << error.c_str();
        chain.add_l(name, next);
        reused = next.get() == goneAt;
    }
    if (!reused) GTEST_SKIP() << "the allocator never put a new object where a freed one was";
    // Long enough for the chain's threads to have looked, in practice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, registered());
    EXPECT_EQ(0, calls.back()->unInit.load());
}

}  // namespace
