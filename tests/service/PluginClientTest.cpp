/*
 * The plug-in client object driving one real fixture module through dlopen.
 */
#include <dlfcn.h>

#include <chrono>
#include <thread>

#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <gtest/gtest.h>

#include "EffectChain.h"
#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

// Drives ImageEffectClient against real fixture libraries, from load through the module calls to
// unload, and checks what the module saw, what was logged and whether the library is still mapped.
// A test makes a client under one name and hands loadPlugin a library path built separately, so
// the two can differ. The fixture's events and behaviours belong to the process and not to a
// client, so they are reset before a test, and a behaviour is set before the call it should
// affect. The threaded tests hold the module lock or block inside an entry point to control how
// load, unload and calls meet.
const char kClientTag[] = "ImageEffectClient";

class PluginClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        setLogLevel(0);
        service = new ImageEffectService();
    }
    // SetParametersTraceOnlyWithLogLevel ends with the level at 1, and an ASSERT can leave a test
    // early; this runs in both cases.
    void TearDown() override { setLogLevel(0); }

    // The client uses the service's chain but is not entered in its registry, so the test holds
    // the only lasting reference and clearing it runs the destructor.
    sp<ImageEffectClient> makeClient(const char* name) {
        return new ImageEffectClient(service->chain(), app.clientInService, String8(name));
    }
    static String8 path(const char* name) { return String8::format("libplugin_%s.so", name); }
    static bool libraryIsOpen(const char* name) {
        // RTLD_NOLOAD gives a handle only if the library is already mapped. That handle counts as
        // one more reference, so it must be closed again, or the probe itself would keep the
        // library open.
        void* handle = dlopen(path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) dlclose(handle);
        return handle != nullptr;
    }
    static std::string dumpOf(const sp<ImageEffectClient>& client) {
        return writtenTo([&](int fd) { client->dumpClient(fd, Vector<String16>()); });
    }

    // Declared before the service and therefore destroyed after it.
    App app;
    sp<ImageEffectService> service;
};

TEST_F(PluginClientTest, FullModuleSeesEveryCallInOrder) {
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    client->setParameters(String8("radius=3;mode=fast"));
    // The text comes back with its keys sorted: radius was set first, but mode is returned first.
    EXPECT_EQ("mode=fast;radius=3", std::string(client->getParameters().c_str()));
    QZ_Media_Plugin_Packet packet = makePacket(1);
    EXPECT_EQ(7, client->processData(&packet));
    EXPECT_EQ(1, client->getCapability());
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    // Recorded as 5,1,6,7: the first argument, a 1 because memory was passed (a null gives 0),
    // then the last two arguments.
    client->postData(5, new MemoryBase(heap, 0, 128), 6, 7);
    client->unloadPlugin();

    // The whole list is compared, so an extra, missing or reordered entry point call fails the
    // test.
    const std::vector<std::string> expected = {
            "full:Open",         "full:Init",          "full:SetParameters",
            "full:GetParameters", "full:ProcessFrame", "full:getCapability",
            "full:PostData:5,1,6,7", "full:UnInit",    "full:Close"};
    EXPECT_EQ(expected, fixture::events());
    EXPECT_FALSE(libraryIsOpen("full"));
    EXPECT_EQ(0, fixture::count("full", "GetType")) << "the type is the load name";
}

TEST_F(PluginClientTest, SecondLoadOfAnInitialisedObjectChangesNothing) {
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    // Loading an open object reports success without touching the module, so Open stays at one
    // call.
    EXPECT_EQ(0, client->loadPlugin(path("full")));
    EXPECT_EQ(1, fixture::count("full", "Open"));
}

TEST_F(PluginClientTest, LoadWhileAnUnloadWaitsForTheLockOpensNoSecondModule) {
    Watchdog watchdog(60);
    fixture::Behaviour blocking;
    blocking.blockInProcessFrame = true;
    fixture::setBehaviour("full", blocking);
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    QZ_Media_Plugin_Packet packet = makePacket(1);
    // processData keeps the module lock for as long as the module is inside ProcessFrame, so this
    // thread makes the load and the unload wait until releaseBlocked.
    std::thread holder([&] { client->processData(&packet); });
    fixture::waitUntilBlocked("full");
    // Both wait for the module lock, the load first; the unload has begun closing.
    std::thread loader([&] { EXPECT_EQ(0, client->loadPlugin(path("full"))); });
    // Makes it likely, but not certain, that the loader queues first. The checks at the end
    // therefore accept either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread unloader([&] { client->unloadPlugin(); });
    while (client->module().state() != PluginModule::State::Closing) std::this_thread::yield();
    // The state became Closing while the holder was still inside, so the unload marks it before it
    // has the lock. This pause gives it time to start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fixture::releaseBlocked();
    holder.join();
    loader.join();
    unloader.join();

    // Whichever got the lock first, every module opened is closed but a Ready one.
    const int ready = client->module().state() == PluginModule::State::Ready ? 1 : 0;
    // One Open and one Close give 0 and need a module that is not Ready; two Opens and one Close
    // give 1 and need a Ready one. A second module opened over the first would break the balance.
    EXPECT_EQ(ready, fixture::count("full", "Open") - fixture::count("full", "Close"));
    EXPECT_EQ(ready == 1, libraryIsOpen("full"));
}

TEST_F(PluginClientTest, UnloadThatBeganDuringALoadUnloadsOnceTheLoadIsDone) {
    Watchdog watchdog(60);
    sp<ImageEffectClient> client = makeClient("full");
    // Declared outside the block because they can be joined only after the lock is released: both
    // threads need it to finish, so a join inside would hang.
    std::thread loader;
    std::thread unloader;
    {
        // In the load's place while it runs: both wait for the lock, the load first, and the
        // unload begins while the module is not open yet.
        PluginModule::ModuleLock held(&client->module());
        // The load must still succeed although an unload is already waiting behind it.
        loader = std::thread([&] { EXPECT_EQ(0, client->loadPlugin(path("full"))); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unloader = std::thread([&] { client->unloadPlugin(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    loader.join();
    unloader.join();

    EXPECT_EQ(PluginModule::State::Closed, client->module().state());
    // The unload found nothing open when it began, yet it must not be dropped: the complete cycle
    // shows that it acted after the load had finished.
    EXPECT_EQ((std::vector<std::string>{"full:Open", "full:Init", "full:UnInit", "full:Close"}),
              fixture::events());
    EXPECT_FALSE(libraryIsOpen("full"));
}

TEST_F(PluginClientTest, MissingFileFailsWithTheLoadersReason) {
    sp<ImageEffectClient> client = makeClient("absent");
    LogCapture log;
    EXPECT_EQ(-1, client->loadPlugin(path("absent")));
    std::vector<LogLine> lines = log.stop();
    // Asserted, not just expected, because the lines below index the first entry.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(kClientTag, lines[0].tag);
    EXPECT_EQ('E', lines[0].priority);
    // Position 0 means the line starts with this text; whatever the loader adds after it is left
    // open.
    EXPECT_EQ(0u, lines[0].text.find(">>>>>>>>>>>load plugin lib libplugin_absent.so failed "
                                     "reason=libplugin_absent.so: cannot open shared object"))
            << lines[0].text;
}

TEST_F(PluginClientTest, ModuleWithoutOpenIsInertAndStaysOpen) {
    sp<ImageEffectClient> client = makeClient("noopen");
    // A missing Open is not a load failure. The call returns 0, but the object stays uninitialised
    // and skips each module call below.
    ASSERT_EQ(0, client->loadPlugin(path("noopen")));
    LogCapture log;
    // The packet starts with result 4, so the check below shows that a skipped processData reports
    // -1 only as its return value and leaves the packet's own result alone.
    QZ_Media_Plugin_Packet packet = makePacket(1, 4);
    EXPECT_EQ(-1, client->getCapability());
    EXPECT_EQ(-1, client->processData(&packet));
    EXPECT_EQ(4, packet.result);
    EXPECT_EQ("", std::string(client->getParameters().c_str()));
    client->setParameters(String8("k=v"));
    client->postData(1, nullptr, 2, 3);
    const std::vector<std::string> expected = {
            ">>>>>>>skip getCapability while uninitialed",
            ">>>>>>>skip processData while uninitialed",
            ">>>>>>>skip getParameters while uninitialed",
            ">>>>>>>skip setParameters while uninitialed",
            ">>>>>>>skip postData while uninitialed"};
    EXPECT_EQ(expected, LogCapture::texts(log.stop(), kClientTag));
    // Skipped parameters are not recorded either, so the dump has nothing to show for k.
    EXPECT_EQ(std::string::npos, dumpOf(client).find("k = v"));
    EXPECT_TRUE(fixture::events().empty()) << "no entry point may be called";
    // Both ways out are tried, the explicit unload and then the destructor, and neither may close
    // this library.
    client->unloadPlugin();
    client.clear();
    EXPECT_TRUE(libraryIsOpen("noopen")) << "kept open for the life of the process";
}

TEST_F(PluginClientTest, FailingOpenOrInitClosesTheLibrary) {
    struct Case {
        const char* name;
        std::vector<std::string> calls;
        const char* line;
    };
    // A failed Open is followed by no further call, and a failed Init by neither UnInit nor Close.
    // The calls column is the module's complete record, including the destructor's time.
    const Case cases[] = {
            {"openfails", {"openfails:Open"},
             "there is something wrong while load the lib libplugin_openfails.so"},
            {"openfailsneg", {"openfailsneg:Open"},
             "there is something wrong while load the lib libplugin_openfailsneg.so"},
            {"initfails", {"initfails:Open", "initfails:Init"},
             "there is something wrong while init the lib libplugin_initfails.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::clearEvents();
        sp<ImageEffectClient> client = makeClient(c.name);
        LogCapture log;
        EXPECT_EQ(-1, client->loadPlugin(path(c.name)));
        EXPECT_EQ(1, LogCapture::countLines(log.stop(), kClientTag, 'E', c.line));
        // Checked while the client still exists, so it is the failed load that closed the library
        // and not the destructor.
        EXPECT_FALSE(libraryIsOpen(c.name));
        client.clear();  // the destructor calls no entry point
        EXPECT_EQ(c.calls, fixture::events());
    }
}

TEST_F(PluginClientTest, UnloadRunsOnceAndDestructorUnloadsInOrder) {
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    client->unloadPlugin();
    // The second unload and the destructor after it both find the module closed, so UnInit and
    // Close stay at one call each.
    client->unloadPlugin();
    client.clear();
    EXPECT_EQ(1, fixture::count("full", "UnInit"));
    EXPECT_EQ(1, fixture::count("full", "Close"));

    fixture::clearEvents();
    client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    EXPECT_TRUE(libraryIsOpen("full"));
    // With no explicit unload before it, the destructor itself has to run UnInit, then Close, then
    // release the library.
    client.clear();
    EXPECT_EQ((std::vector<std::string>{"full:Open", "full:Init", "full:UnInit", "full:Close"}),
              fixture::events());
    EXPECT_FALSE(libraryIsOpen("full"));
}

TEST_F(PluginClientTest, ParametersAfterUnloadOnlyLogAndDumpKeepsTheLast) {
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    client->setParameters(String8("level=2"));
    client->unloadPlugin();
    LogCapture log;
    client->setParameters(String8("level=9"));
    EXPECT_EQ((std::vector<std::string>{">>>>>>>skip setParameters while uninitialed"}),
              LogCapture::texts(log.stop(), kClientTag));
    // Shows level 2 and not 9: the skipped call left the record alone, and the unload did not
    // clear it.
    EXPECT_EQ("Client[full] \nLatest set parameters:\n    level = 2\n\n\n", dumpOf(client));
}

TEST_F(PluginClientTest, SetParametersTraceOnlyWithLogLevel) {
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    for (int level : {0, 1}) {
        setLogLevel(level);
        LogCapture log;
        client->setParameters(String8("a=b"));
        // The level doubles as the expected count: no line at 0, one line at 1.
        EXPECT_EQ(level, LogCapture::countLines(log.stop(), kClientTag, 'W', "setParameters"));
    }
}

TEST_F(PluginClientTest, OptionalEntryPointsMissing) {
    {
        sp<ImageEffectClient> client = makeClient("nullparams");
        ASSERT_EQ(0, client->loadPlugin(path("nullparams")));
        client->setParameters(String8("x=1"));
        LogCapture log;
        EXPECT_EQ("", std::string(client->getParameters().c_str()));
        // An initialised module that has no parameters to give yields an empty text silently,
        // whereas an uninitialised object logs a skip.
        EXPECT_TRUE(log.stop().empty());
    }
    {
        sp<ImageEffectClient> client = makeClient("noprocess");
        ASSERT_EQ(0, client->loadPlugin(path("noprocess")));
        QZ_Media_Plugin_Packet packet = makePacket(1, 3);
        // A full copy is kept because no byte of the packet may change, not just its result.
        const QZ_Media_Plugin_Packet before = packet;
        EXPECT_EQ(0, client->processData(&packet));
        EXPECT_EQ(0, memcmp(&before, &packet, sizeof(packet)));
    }
    {
        sp<ImageEffectClient> client = makeClient("nopostdata");
        ASSERT_EQ(0, client->loadPlugin(path("nopostdata")));
        LogCapture log;
        client->postData(1, nullptr, 0, 0);
        EXPECT_EQ((std::vector<std::string>{"postData"}),
                  LogCapture::texts(log.stop(), kClientTag));
    }
    {
        sp<ImageEffectClient> client = makeClient("openonly");
        ASSERT_EQ(0, client->loadPlugin(path("openonly")));
        // This is 0, where an uninitialised object gives -1. The difference matters to dispatch: 0
        // has no bit to match a data type, -1 has them all.
        EXPECT_EQ(0, client->getCapability());
        client->setParameters(String8("only=recorded"));
        EXPECT_EQ("", std::string(client->getParameters().c_str()));
        // The client keeps its own record of the parameters, so they appear in the dump although
        // getParameters returned nothing.
        EXPECT_NE(std::string::npos, dumpOf(client).find("    only = recorded\n"));
        client->unloadPlugin();
        // Unlike noopen, this library is released by the unload.
        EXPECT_FALSE(libraryIsOpen("openonly"));
    }
}

TEST_F(PluginClientTest, TypeIsTheLoadNameInEveryState) {
    // The object is named face but loads the full library, so a type taken from the module or the
    // path would show up as a wrong name.
    sp<ImageEffectClient> client = makeClient("face");
    EXPECT_EQ("face", std::string(client->getType().c_str()));
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    EXPECT_EQ("face", std::string(client->getType().c_str()));
    client->unloadPlugin();
    EXPECT_EQ("face", std::string(client->getType().c_str()));
    // The unload gives up the module but not the app's client.
    EXPECT_EQ(app.clientInService, client->remote());
}

// postData runs without the object's lock, so the unload must neither let a new one in once
// it has begun (the gate) nor close and unmap the module under one already inside (the
// drain). UnInit may overlap it.
TEST_F(PluginClientTest, PostDataRacingUnloadNeverRunsUnmappedCode) {
    Watchdog watchdog(60);
    fixture::Behaviour blocking;
    blocking.blockInPostData = true;
    fixture::setBehaviour("full", blocking);
    sp<ImageEffectClient> client = makeClient("full");
    ASSERT_EQ(0, client->loadPlugin(path("full")));
    // This PostData stays blocked inside the module until releaseBlocked, which gives the unload
    // something to wait for.
    std::thread poster([&] { client->postData(1, nullptr, 0, 0); });
    fixture::waitUntilBlocked("full");
    std::thread unloader([&] { client->unloadPlugin(); });
    while (fixture::count("full", "UnInit") == 0) std::this_thread::yield();
    fixture::setBehaviour("full", fixture::Behaviour());  // a PostData that got in would return
    // UnInit has already run, so the unload is under way and this call must be turned away: the
    // event list below has no PostData starting with 2.
    client->postData(2, nullptr, 0, 0);
    EXPECT_EQ(0, fixture::count("full", "Close")) << "closed under the PostData inside";
    EXPECT_TRUE(libraryIsOpen("full")) << "unmapped under the PostData inside";
    fixture::releaseBlocked();
    poster.join();
    unloader.join();
    // PostDataReturn comes before Close, which shows that the unload waited for the call inside.
    // UnInit comes before the return, which is the permitted overlap.
    EXPECT_EQ((std::vector<std::string>{"full:Open", "full:Init", "full:PostData:1,0,0,0",
                                        "full:UnInit", "full:PostDataReturn", "full:Close"}),
              fixture::events());
    EXPECT_FALSE(libraryIsOpen("full"));
}

// The record the lifetime tests rely on: a call on an instance whose Close has run is seen.
TEST_F(PluginClientTest, FixtureRecordsACallOnAClosedInstance) {
    // The test keeps its own handle, so the code stays mapped after Close and the late call below
    // can run at all.
    void* library = dlopen(path("full").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, library);
    auto open = reinterpret_cast<IEPlugIn_Open_t>(dlsym(library, "IEPlugIn_Open"));
    auto close = reinterpret_cast<IEPlugIn_Close_t>(dlsym(library, "IEPlugIn_Close"));
    auto getType = reinterpret_cast<IEPlugIn_GetType_t>(dlsym(library, "IEPlugIn_GetType"));
    void* instance = nullptr;
    ASSERT_EQ(0, open(&instance, PlugInCallback{}, nullptr));
    EXPECT_EQ(0, close(instance));
    // Close itself does not count as a late call; only what follows it does.
    EXPECT_EQ(std::vector<std::string>(), fixture::lateCalls());
    getType(instance);
    EXPECT_EQ((std::vector<std::string>{"full:GetType"}), fixture::lateCalls());
    dlclose(library);
}

}  // namespace
