/*
 * The service object, its registry, packet dispatch, plug-in requests and the event relay,
 * with real fixture modules.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "EffectChain.h"
#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

// Tests ImageEffectService with real fixture modules: how loads and unloads change the registry,
// how a packet walks through the registered plug-ins, and how their requests and events travel
// back out. A packet enters through processDataFromCameraClient and reaches the modules whose
// capability matches its data type. Requests return through the callback and cookie a module
// received at Open, and end at the camera recorder or the app's client. The event list, the
// recorder and the log level outlive a single call, so tests clear or set them just before the
// step they measure. A successful load empties the camera slots, so tests that need a slot attach
// after loading.
const char kServiceTag[] = "ImageEffectService";

// Only the addresses matter: eight distinct pointers, enough for slots 0 to 7, show which handle a
// camera callback was given.
int gHandles[8];
void* handle(int i) { return &gHandles[i]; }

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        CameraRecorder::reset();
        setLogLevel(0);
        service = new ImageEffectService();
    }
    void TearDown() override {
        setLogLevel(0);
        // Empties the registry while the app and the service still exist; the members are
        // destroyed only after TearDown.
        if (service != nullptr) service->unloadAllPlugin();
    }

    // The registry holds its own reference. A caller that drops the result leaves the object to
    // the registry alone, so a later load of the same name can destroy it.
    sp<IImageEffect> load(const char* name) {
        return service->load_ImageEffect_Plugin(app.clientInService, String8(name));
    }
    // The index picks both the slot and the handle, so a callback that receives handle(1) must
    // have gone through slot 1.
    void attach(int index) {
        ImageEffectService::getGlobalImageEffectService(handle(index),
                                                        CameraRecorder::callbacks(), index);
    }
    // Reads the registry by sending a packet through it. A plug-in that is uninitialised leaves no
    // event and would be missing from the answer, and a negative result would end the walk early.
    std::vector<std::string> registry() {
        // The registry order is what dispatch follows: let every plug-in match.
        QZ_Media_Plugin_Packet packet = makePacket(0xffffffff);
        // Restricts the answer to this walk. It also discards earlier events, so a test must check
        // those before it calls registry().
        fixture::clearEvents();
        service->processDataFromCameraClient(&packet);
        return fixture::eventsOf("ProcessFrame");
    }

    App app;
    sp<ImageEffectService> service;
};

// --- service object and camera-client link --------------------------------------------

TEST(ServiceObjectTest, AttachBeforeTheFirstStrongReferenceFindsNothing) {
    // Held by a raw pointer, the object has no strong reference yet, and the static getter returns
    // null even for the valid indexes 0 and 7.
    ImageEffectService* raw = new ImageEffectService();
    for (int index : {-1, 0, 7}) {
        EXPECT_EQ(nullptr, ImageEffectService::getGlobalImageEffectService(
                                   handle(0), CameraRecorder::callbacks(), index));
    }
    sp<ImageEffectService> service = raw;  // first strong reference
    // Index -1 returns the instance without storing anything, so the null handle and the empty
    // callbacks leave no trace.
    EXPECT_EQ(raw, ImageEffectService::getGlobalImageEffectService(nullptr, {}, -1));
}

TEST(ServiceObjectTest, ConstructorLogsOnlyWithLogLevel) {
    for (int level : {0, 1}) {
        setLogLevel(level);
        LogCapture log;
        // Lives for one round of the loop, so the service of the second round is created after the
        // first is gone.
        sp<ImageEffectService> service = new ImageEffectService();
        // At level 0 the capture must be empty; at level 1 it holds exactly the one line.
        EXPECT_EQ((level > 0 ? std::vector<std::string>{">>>ImageEffectService create!"}
                             : std::vector<std::string>{}),
                  LogCapture::texts(log.stop(), kServiceTag));
    }
    setLogLevel(0);
}

TEST_F(ServiceTest, AttachStoresSlotsAndCallbacksOnlyForIndexesZeroToSeven) {
    CameraRecorder::reset();
    // Out-of-range indexes return the instance and store nothing.
    for (int index : {-1, 8, 100}) {
        EXPECT_EQ(service.get(), ImageEffectService::getGlobalImageEffectService(
                                         handle(1), CameraRecorder::callbacks(), index));
    }
    // The sound request serves as a probe: had any of the three attaches stored its callbacks, a
    // handle would be recorded here.
    service->doPlaySound();
    EXPECT_TRUE(CameraRecorder::soundHandles().empty()) << "no callback was stored";

    attach(1);
    service->doPlaySound();  // slot 0 empty: slot 1's handle
    // A handle that differs from its index makes the replacement visible. handle(2) is overwritten
    // before the next sound, so it must not appear in the list.
    ImageEffectService::getGlobalImageEffectService(handle(2), CameraRecorder::callbacks(), 0);
    ImageEffectService::getGlobalImageEffectService(handle(0), CameraRecorder::callbacks(), 0);
    service->doPlaySound();  // the second attach with index 0 replaced the first
    EXPECT_EQ((std::vector<void*>{handle(1), handle(0)}), CameraRecorder::soundHandles());

    // Null callbacks clear both: requests then do nothing.
    ImageEffectService::getGlobalImageEffectService(handle(3), {nullptr, nullptr}, 3);
    CameraRecorder::reset();
    service->doPlaySound();
    // The third argument is the slot the JPEG should go to. Slot 3 has just been attached, so it
    // is the null callback that stops the delivery.
    QZ_Media_Plugin_Packet packet = makePacket(1, 0, 3);
    service->doJpegEncoder(&packet, nullptr);
    EXPECT_TRUE(CameraRecorder::soundHandles().empty());
    EXPECT_TRUE(CameraRecorder::jpegHandles().empty());
}

TEST_F(ServiceTest, UnsetSlotsAreNeverHandedOut) {
    // Callbacks set through slot 5 only: slots 0 and 1 were never written.
    attach(5);
    service->doPlaySound();
    // The sound goes out once with a null handle, because slots 0 and 1 are empty and slot 5 is
    // not consulted.
    EXPECT_EQ((std::vector<void*>{nullptr}), CameraRecorder::soundHandles());
    QZ_Media_Plugin_Packet packet = makePacket(1, 0, 2);
    service->doJpegEncoder(&packet, nullptr);
    // An empty slot drops a JPEG altogether, where a sound is still sent.
    EXPECT_TRUE(CameraRecorder::jpegHandles().empty());
}

// --- registry ----------------------------------------------------------------------------

TEST_F(ServiceTest, LoadOpensTheNamedModuleAndClearsTheSlots) {
    attach(0);
    attach(4);
    sp<IImageEffect> face = load("face");
    ASSERT_NE(nullptr, face);
    EXPECT_EQ("face", std::string(face->getType().c_str()));
    EXPECT_EQ((std::vector<std::string>{"face:Open", "face:Init"}), fixture::events());
    // Slots are empty, the callbacks are kept: sound goes out with a null handle.
    service->doPlaySound();
    EXPECT_EQ((std::vector<void*>{nullptr}), CameraRecorder::soundHandles());
    // Slot 4 was attached before the load, so a delivery here would mean the load had left it
    // filled.
    QZ_Media_Plugin_Packet packet = makePacket(1, 0, 4);
    service->doJpegEncoder(&packet, nullptr);
    EXPECT_TRUE(CameraRecorder::jpegHandles().empty());
}

TEST_F(ServiceTest, RegistryIsInByteOrder) {
    for (const char* name : {"b", "a", "B"}) ASSERT_NE(nullptr, load(name));
    // Loaded as b, a, B but walked as B, a, b: capital letters have lower byte values than small
    // ones, and neither load order nor the alphabet counts.
    EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), registry());
}

TEST_F(ServiceTest, SecondLoadReplacesTheEntryAndTheFirstObjectKeepsItsModule) {
    sp<IImageEffect> first = load("face");
    sp<IImageEffect> second = load("face");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first.get(), second.get());
    // A load of a name already in use opens an instance of its own and does not share the one that
    // is there.
    EXPECT_EQ(2, fixture::count("face", "Open"));
    EXPECT_EQ(0, fixture::count("face", "Close")) << "the first object is still held";
    EXPECT_EQ((std::vector<std::string>{"face"}), registry());
    // The registry gave this object up when the second took its name, so this is its last
    // reference and its destructor closes the module.
    first.clear();
    EXPECT_EQ(1, fixture::count("face", "Close"));
}

TEST_F(ServiceTest, ReplacedObjectReleasedByTheRegistryUnloadsAtOnce) {
    ASSERT_NE(nullptr, load("face"));  // nobody keeps the result
    ASSERT_NE(nullptr, load("face"));
    // The first object had only the registry to hold it, so the second load released it. The count
    // is 1 because the new object stays open.
    EXPECT_EQ(1, fixture::count("face", "Close"));
}

TEST_F(ServiceTest, FailedLoadChangesNothing) {
    ASSERT_NE(nullptr, load("a"));
    // A successful load empties the slots, so a filled slot 0 lets the end of the test tell
    // whether a failed load did the same.
    attach(0);
    // The three fail at different stages: the file cannot be found, Open fails, Init fails.
    for (const char* name : {"absent", "openfails", "initfails"}) {
        SCOPED_TRACE(name);
        LogCapture log;
        EXPECT_EQ(nullptr, load(name));
        EXPECT_EQ(1, LogCapture::countLines(log.stop(), kServiceTag, 'E',
                                            ">>>>>>>>loading plugin interface is failed"));
    }
    EXPECT_EQ((std::vector<std::string>{"a"}), registry());
    CameraRecorder::reset();
    service->doPlaySound();
    // The real handle shows that slot 0 survived the three failures; an emptied slot would have
    // given null.
    EXPECT_EQ((std::vector<void*>{handle(0)}), CameraRecorder::soundHandles());
}

/* A folder under /tmp that is the current directory while it lives. */
class ScratchWorkingDirectory {
public:
    ScratchWorkingDirectory() {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char pattern[] = "/tmp/imageeffect-names-XXXXXX";
        if (mkdtemp(pattern) != nullptr) mPath = pattern;
        // Saved even when no folder was made, because the destructor goes back to it in either
        // case.
        mPrevious = std::filesystem::current_path();
        if (!mPath.empty()) std::filesystem::current_path(mPath);
    }
    ~ScratchWorkingDirectory() {
        // Leaves the folder before deleting it, so the process is not left with a current
        // directory that no longer exists.
        std::filesystem::current_path(mPrevious);
        if (!mPath.empty()) std::filesystem::remove_all(mPath);
    }
    // The constructor does not report that mkdtemp failed, so a test has to ask before it writes
    // anything: the current directory would still be the old one.
    bool made() const { return !mPath.empty(); }

private:
    std::filesystem::path mPath;
    std::filesystem::path mPrevious;
};

TEST_F(ServiceTest, UnsafeNamesAndNullClientAreRefusedBeforeAnyLoad) {
    // Each name leads the loader to a real module (the face fixture): "" and the name cut at
    // its NUL through copies on the search path, the ones with '/' through copies below the
    // current directory. Only the name check keeps them out.
    ScratchWorkingDirectory scratch;
    ASSERT_TRUE(scratch.made());
    const std::filesystem::path face = FIXTURE_PLUGIN_DIR "/libplugin_face.so";
    for (const char* folder : {"libplugin_..", "libplugin_sub"}) {
        // The loader's path is libplugin_ plus the name plus .so. The name ../face therefore
        // becomes libplugin_../face.so, a file inside a folder called libplugin_.. below the
        // current directory.
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(face, std::string(folder) + "/face.so");
    }
    // The explicit length of 6 takes in the NUL and the x after it; without it the string would
    // end at face and be an acceptable name.
    const String8 refused[] = {String8(""), String8("../face"), String8("sub/face"),
                               String8("face\0x", 6)};
    for (const String8& name : refused) {
        String8 path("libplugin_");
        path.append(name);
        path.append(".so");
        SCOPED_TRACE(path.c_str());
        // Proves that the path leads to a module before the name is refused. For the name with the
        // NUL, c_str() ends early and the loader sees libplugin_face without the .so.
        void* reachable = dlopen(path.c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, reachable) << "no module to refuse: " << dlerror();
        // The probe's reference is given back before the service is asked.
        dlclose(reachable);

        LogCapture log;
        EXPECT_EQ(nullptr, service->load_ImageEffect_Plugin(app.clientInService, name));
        std::vector<LogLine> lines = log.stop();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ('E', lines[0].priority);
    }
    LogCapture log;
    // Here the name is good and only the client is null.
    EXPECT_EQ(nullptr, service->load_ImageEffect_Plugin(nullptr, String8("face")));
    EXPECT_EQ(1u, log.stop().size());
    // Covers the probes as well: opening and closing a library with the loader alone calls no
    // entry point.
    EXPECT_TRUE(fixture::events().empty()) << "no module may be opened";
}

TEST_F(ServiceTest, UnloadByName) {
    setLogLevel(1);
    ASSERT_NE(nullptr, load("a"));
    {
        LogCapture log;
        service->unload_ImageEffect_Plugin(String8("zzz"));
        // The lock is taken for an unknown name too, but the two remove lines are absent.
        EXPECT_EQ((std::vector<std::string>{"unload_ImageEffect_Plugin E (plugname zzz)",
                                            "unload_ImageEffect_Plugin lock"}),
                  LogCapture::texts(log.stop(), kServiceTag));
    }
    // Keeps a reference on the app's side, so that the unload by name has to close a module whose
    // object lives on.
    sp<IImageEffect> held = load("face");
    LogCapture log;
    service->unload_ImageEffect_Plugin(String8("face"));
    EXPECT_EQ((std::vector<std::string>{"unload_ImageEffect_Plugin E (plugname face)",
                                        "unload_ImageEffect_Plugin lock",
                                        "unload_ImageEffect_Plugin remove begin",
                                        "unload_ImageEffect_Plugin remove end"}),
              LogCapture::texts(log.stop(), kServiceTag));
    setLogLevel(0);
    // An unload by name closes the module at once. It does not wait for the last reference, as
    // happens with an object that was merely replaced.
    EXPECT_EQ(1, fixture::count("face", "Close"));
    EXPECT_EQ((std::vector<std::string>{"a"}), registry());
    // The app's object stays valid and skips module calls.
    EXPECT_EQ("face", std::string(held->getType().c_str()));
    // The object now counts as uninitialised, so the text is empty.
    EXPECT_EQ("", std::string(held->getParameters().c_str()));
}

TEST_F(ServiceTest, AnyWatchedDeathUnloadsEveryApp) {
    App other(4343, 10043);
    ASSERT_NE(nullptr, load("a"));
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(other.clientInService, String8("b")));
    service->unload_ImageEffect_Plugin(String8("a"));
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(other.clientInService, String8("c")));
    LogCapture log;
    app.process->kill();  // its plug-in was unloaded long ago: the watch stays
    EXPECT_EQ(1, LogCapture::countLines(log.stop(), kServiceTag, 'E',
                                        "[zk] java clients' binder died"));
    // b and c belong to the other app, which is still alive: one death clears the registry for
    // everybody.
    EXPECT_EQ(1, fixture::count("b", "Close"));
    EXPECT_EQ(1, fixture::count("c", "Close"));
    EXPECT_TRUE(registry().empty());
}

TEST_F(ServiceTest, ThreeLoadsGiveThreeDeathNotices) {
    for (const char* name : {"a", "b", "c"}) ASSERT_NE(nullptr, load(name));
    setLogLevel(1);
    LogCapture log;
    app.process->kill();
    std::vector<LogLine> lines = log.stop();
    // Each load sets a watch of its own, even though all three come from the same client, so one
    // death brings three notices.
    EXPECT_EQ(3, LogCapture::countLines(lines, kServiceTag, 'E', "[zk] java clients' binder died"));
    EXPECT_EQ(1, LogCapture::countLines(lines, kServiceTag, 'W', "unloadAllPlugin size 3"));
    // The first notice finds three entries and unloads them; the other two find an empty registry
    // and must cope with that.
    EXPECT_EQ(2, LogCapture::countLines(lines, kServiceTag, 'W', "unloadAllPlugin size 0"));
}

TEST_F(ServiceTest, GetRemotePluginFindsTheFirstEntryOfABinder) {
    App other(4343, 10043);
    // The binder is known to the app but not to the registry yet, so there is nothing to find.
    EXPECT_EQ(nullptr, service->getRemotePlugin(IInterface::asBinder(app.clientInService)));
    ASSERT_NE(nullptr, load("b"));
    ASSERT_NE(nullptr, load("a"));
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(other.clientInService, String8("B")));
    sp<ImageEffectClient> found =
            service->getRemotePlugin(IInterface::asBinder(app.clientInService));
    ASSERT_NE(nullptr, found);
    // The registry order is B, a, b. B has another app's binder and is passed over, so a is found
    // although b was loaded earlier.
    EXPECT_EQ("a", std::string(found->getType().c_str()));
    EXPECT_EQ(nullptr, service->getRemotePlugin(IInterface::asBinder(app.client)))
            << "the app's own object is not the binder the service holds";
}

TEST_F(ServiceTest, SetModeDoesNothing) {
    ASSERT_NE(nullptr, load("a"));
    fixture::clearEvents();
    // The name is that of a loaded plug-in, so the lack of any effect is not due to an unknown
    // name.
    service->set_ImageEffect_Mode(String8("a"));
    EXPECT_TRUE(fixture::events().empty());
    EXPECT_EQ((std::vector<std::string>{"a"}), registry());
}

// --- dispatch ----------------------------------------------------------------------------

TEST_F(ServiceTest, EmptyRegistryReturnsThePacketsResult) {
    setLogLevel(1);
    LogCapture log;
    QZ_Media_Plugin_Packet packet = makePacket(1, 42);
    EXPECT_EQ(42, service->processDataFromCameraClient(&packet));
    // Tracing is on, so the silence shows that the walk writes lines for entries only.
    EXPECT_TRUE(log.stop().empty());
}

TEST_F(ServiceTest, DataTypeZeroReachesNobodyButIsTraced) {
    for (const char* name : {"a", "b"}) ASSERT_NE(nullptr, load(name));
    setLogLevel(1);
    fixture::clearEvents();
    LogCapture log;
    // Data type 0 shares no bit with capability 1, so neither module is called and the result of 5
    // comes back unchanged. The trace line is written before the match is decided.
    QZ_Media_Plugin_Packet packet = makePacket(0, 5);
    EXPECT_EQ(5, service->processDataFromCameraClient(&packet));
    EXPECT_EQ((std::vector<std::string>{">>>>>>> with client a and capability 1  data type 0",
                                        ">>>>>>> with client b and capability 1  data type 0"}),
              LogCapture::texts(log.stop(), kServiceTag));
    EXPECT_TRUE(fixture::eventsOf("ProcessFrame").empty());
}

TEST_F(ServiceTest, WalkStopsAfterANegativeResult) {
    fixture::Behaviour stops;
    stops.resultToSet = -1;
    fixture::setBehaviour("b", stops);
    for (const char* name : {"a", "b", "c"}) ASSERT_NE(nullptr, load(name));
    fixture::clearEvents();
    QZ_Media_Plugin_Packet packet = makePacket(1);
    EXPECT_EQ(-1, service->processDataFromCameraClient(&packet));
    // a leaves the result alone and the walk goes on; b sets it to -1, so c is not reached.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), fixture::eventsOf("ProcessFrame"));
}

TEST_F(ServiceTest, NegativeResultOnArrivalStillReachesTheFirstMatch) {
    fixture::Behaviour other;
    // Capability 2 does not match data type 1, so a is passed over and b becomes the first match.
    other.capability = 2;
    fixture::setBehaviour("a", other);
    for (const char* name : {"a", "b", "c"}) ASSERT_NE(nullptr, load(name));
    fixture::clearEvents();
    QZ_Media_Plugin_Packet packet = makePacket(1, -3);
    EXPECT_EQ(-3, service->processDataFromCameraClient(&packet));
    // The result is looked at after a plug-in has run and not before: b is called with -3 already
    // in the packet, leaves it there, and the walk ends before c.
    EXPECT_EQ((std::vector<std::string>{"b"}), fixture::eventsOf("ProcessFrame"));

    fixture::Behaviour heals;
    heals.resultToSet = 0;
    fixture::setBehaviour("b", heals);
    fixture::clearEvents();
    packet = makePacket(1, -3);
    EXPECT_EQ(0, service->processDataFromCameraClient(&packet));
    // b put the result back to 0 before it was looked at, so this time the walk reaches c.
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), fixture::eventsOf("ProcessFrame"));
}

TEST_F(ServiceTest, UninitialisedObjectMatchesEveryTypeAndSkips) {
    // Without an Open its capability is -1, which has every bit set, so any data type other than 0
    // matches it.
    ASSERT_NE(nullptr, load("noopen"));
    ASSERT_NE(nullptr, load("a"));
    LogCapture log;
    QZ_Media_Plugin_Packet packet = makePacket(1);
    // The walk returns the packet's result, still 0, and not the -1 that a skipped processData
    // gives its caller.
    EXPECT_EQ(0, service->processDataFromCameraClient(&packet));
    std::vector<LogLine> lines = log.stop();
    EXPECT_EQ(1, LogCapture::countLines(lines, "ImageEffectClient", 'E',
                                        ">>>>>>>skip processData while uninitialed"));
    EXPECT_EQ((std::vector<std::string>{"a"}), fixture::eventsOf("ProcessFrame"));
}

// --- JPEG and sound requests ------------------------------------------------------------

TEST_F(ServiceTest, JpegRequestWithoutEncoderDoesNothing) {
    for (const char* name : {"a", "b"}) ASSERT_NE(nullptr, load(name));
    fixture::clearEvents();
    fixture::OpenedModule a = fixture::opened("a");
    QZ_Media_Plugin_Packet packet = makePacket(1);
    // Sends the request as the module would, with the callback and cookie it was given at Open.
    a.callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, &packet, 0, 0, a.cookie);
    // b matches the packet, yet it is not run: with no encoder attached the request ends before
    // the other plug-ins are called.
    EXPECT_TRUE(fixture::events().empty());
}

TEST_F(ServiceTest, JpegRequestRunsTheOthersThenTheEncoder) {
    fixture::Behaviour noMatch;
    // c is registered but does not match data type 1, so it must stay out of the request just as
    // it stays out of a normal walk.
    noMatch.capability = 2;
    fixture::setBehaviour("c", noMatch);
    for (const char* name : {"a", "b", "c"}) ASSERT_NE(nullptr, load(name));
    // Attached after the loads, because each of them would have emptied the slot again.
    attach(3);
    fixture::clearEvents();
    fixture::OpenedModule b = fixture::opened("b");
    QZ_Media_Plugin_Packet packet = makePacket(1, -1, 3);
    b.callback.notifyCallback(IEPLUGIN_MSG_JPEG_ENCODE, &packet, 9, 9, b.cookie);
    // Every matching plug-in of another name, whatever result says; the requester never.
    EXPECT_EQ((std::vector<std::string>{"a"}), fixture::eventsOf("ProcessFrame"));
    EXPECT_EQ((std::vector<void*>{handle(3)}), CameraRecorder::jpegHandles());
    // The encoder gets the same packet the plug-ins worked on, by address, and not a copy.
    EXPECT_EQ((std::vector<QZ_Media_Plugin_Packet*>{&packet}), CameraRecorder::jpegPackets());
}

TEST_F(ServiceTest, JpegRequestTraceLines) {
    ASSERT_NE(nullptr, load("a"));
    ASSERT_NE(nullptr, load("b"));
    attach(0);
    setLogLevel(1);
    LogCapture log;
    QZ_Media_Plugin_Packet packet = makePacket(1);
    service->doOtherEffect(&packet, nullptr);
    service->doJpegEncoder(&packet, fixture::opened("a").cookie);
    // The first line is from the call with a null cookie, which stops there. The other four are
    // from the JPEG request. The total of 2 counts the whole registry, including a, the requester
    // that is then skipped.
    EXPECT_EQ((std::vector<std::string>{">>>>>>>do the doOtherEffect begin",
                                        ">>>>>>>do the doOtherEffect begin",
                                        ">>>>>>>do the doOtherEffect getsize begin",
                                        ">>>>>>>do the doOtherEffect getsize end",
                                        ">>>>>>>do the doOtherEffect with total 2"}),
              LogCapture::texts(log.stop(), kServiceTag));
}

TEST_F(ServiceTest, RequesterIsSkippedByNameAlsoAfterAReload) {
    ASSERT_NE(nullptr, load("a"));
    // Held so that the cookie taken below still belongs to a living object after the reload.
    sp<IImageEffect> oldFace = load("face");
    // Read before the second load, while the first object is the only face that was opened.
    void* oldCookie = fixture::opened("face").cookie;
    ASSERT_NE(nullptr, load("face"));  // the registry now holds a newer object
    attach(0);
    fixture::clearEvents();
    QZ_Media_Plugin_Packet packet = makePacket(1);
    service->doJpegEncoder(&packet, oldCookie);
    // The registered face is a different object from the requester. A comparison of objects would
    // have run it; the comparison of names leaves it out.
    EXPECT_EQ((std::vector<std::string>{"a"}), fixture::eventsOf("ProcessFrame"));
}

TEST_F(ServiceTest, JpegDeliveryNeedsAValidSetSlot) {
    ASSERT_NE(nullptr, load("a"));
    attach(0);
    // Slot 1 is a valid index that nobody attached; 8, -1 and 1000 lie outside the slots. Both
    // kinds must end without a delivery.
    for (int32_t index : {1, 8, -1, 1000}) {
        SCOPED_TRACE(index);
        fixture::clearEvents();
        QZ_Media_Plugin_Packet packet = makePacket(1, 0, index);
        service->doJpegEncoder(&packet, fixture::opened("a").cookie);
        EXPECT_TRUE(CameraRecorder::jpegHandles().empty());
    }
    QZ_Media_Plugin_Packet packet = makePacket(1, 0, 0);
    service->doJpegEncoder(&packet, fixture::opened("a").cookie);
    // One handle in the list shows that slot 0 works and that none of the four requests before it
    // was delivered late.
    EXPECT_EQ((std::vector<void*>{handle(0)}), CameraRecorder::jpegHandles());
}

TEST_F(ServiceTest, JpegAndSoundFromInsideProcessFrameDuringDispatch) {
    // b makes its requests while the walk is still inside its ProcessFrame. A request that waited
    // for a lock held by the walk would hang, and the watchdog is there for that case.
    Watchdog watchdog(30);
    fixture::Behaviour requester;
    requester.jpegInProcessFrame = true;
    requester.soundInProcessFrame = true;
    fixture::setBehaviour("b", requester);
    for (const char* name : {"a", "b", "c"}) ASSERT_NE(nullptr, load(name));
    attach(1);
    fixture::clearEvents();
    QZ_Media_Plugin_Packet packet = makePacket(1, 0, 1);
    service->processDataFromCameraClient(&packet);
    // a, then b, whose request runs a and c, then the walk goes on to c.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "c", "c"}),
              fixture::eventsOf("ProcessFrame"));
    // The encoder ran once, for b's request. The walk itself does not hand the packet to the
    // encoder.
    EXPECT_EQ((std::vector<void*>{handle(1)}), CameraRecorder::jpegHandles());
    EXPECT_EQ((std::vector<void*>{handle(1)}), CameraRecorder::soundHandles());
}

TEST_F(ServiceTest, SoundPrefersSlotZero) {
    ASSERT_NE(nullptr, load("a"));
    fixture::OpenedModule a = fixture::opened("a");
    a.callback.notifyCallback(IEPLUGIN_MSG_PLAY_SOUND, nullptr, 0, 0, a.cookie);
    EXPECT_TRUE(CameraRecorder::soundHandles().empty()) << "no callback yet";
    attach(1);
    a.callback.notifyCallback(IEPLUGIN_MSG_PLAY_SOUND, nullptr, 0, 0, a.cookie);
    attach(0);
    a.callback.notifyCallback(IEPLUGIN_MSG_PLAY_SOUND, nullptr, 0, 0, a.cookie);
    // Slot 1 is used only while slot 0 is empty. The request made before any attach is not kept
    // for later, so two handles are listed for three requests.
    EXPECT_EQ((std::vector<void*>{handle(1), handle(0)}), CameraRecorder::soundHandles());
}

// --- event relay -----------------------------------------------------------------------

TEST_F(ServiceTest, RelayIgnoresANullCookie) {
    ASSERT_NE(nullptr, load("a"));
    // With a slot and callbacks in place, a JPEG or sound request that got past the null cookie
    // would be recorded.
    attach(0);
    fixture::clearEvents();
    QZ_Media_Plugin_Packet packet = makePacket(1);
    for (unsigned code : {102u, 104u, 103u, 0u}) {
        // The shared callback table is called directly, since the cookie of an opened module would
        // not be null.
        ImageEffectClient::mPlugInCallback.notifyCallback(code, &packet, 1, 2, nullptr);
        ImageEffectClient::mPlugInCallback.dataCallback(code, nullptr, 1, 2, nullptr);
    }
    // Flushed before the app's lists are read, so that an empty list does not merely mean a
    // delivery still on its way.
    app.process->flush();
    EXPECT_TRUE(fixture::events().empty());
    EXPECT_TRUE(CameraRecorder::jpegHandles().empty());
    EXPECT_TRUE(CameraRecorder::soundHandles().empty());
    EXPECT_TRUE(app.client->notifies().empty());
    EXPECT_TRUE(app.client->dataCodes().empty());
}

TEST_F(ServiceTest, EventsAndDataReachTheApp) {
    ASSERT_NE(nullptr, load("a"));
    fixture::OpenedModule a = fixture::opened("a");
    // The last number goes in unsigned and arrives signed: 0xffffffff is read back as -1 below.
    a.callback.notifyCallback(103, const_cast<char*>("face found"), 7, 0xffffffffu, a.cookie);
    a.callback.notifyCallback(103, const_cast<char*>(""), 0, 0, a.cookie);
    a.callback.notifyCallback(101, nullptr, 1, 2, a.cookie);  // broken module: empty text
    a.callback.notifyCallback(0, const_cast<char*>("zero"), 3, 4, a.cookie);
    // Data events are passed on with the code they came with and in the order they were sent.
    for (unsigned code : {102u, 104u, 5u}) a.callback.dataCallback(code, nullptr, 0, 0, a.cookie);
    app.process->flush();
    std::vector<RecordingClient::Notify> notifies = app.client->notifies();
    // All four arrive, including the one with a null text and the one with code 0. Asserted
    // because the lines below index the list.
    ASSERT_EQ(4u, notifies.size());
    EXPECT_EQ(103, notifies[0].msgType);
    EXPECT_EQ("face found", notifies[0].text);
    EXPECT_EQ(7, notifies[0].ext1);
    EXPECT_EQ(-1, notifies[0].ext2);
    EXPECT_EQ("", notifies[1].text);
    EXPECT_EQ(101, notifies[2].msgType);
    EXPECT_EQ("", notifies[2].text);
    EXPECT_EQ(0, notifies[3].msgType);
    EXPECT_EQ((std::vector<int32_t>{102, 104, 5}), app.client->dataCodes());
}

TEST_F(ServiceTest, EventsForAnObjectWithoutRemoteAreDropped) {
    // Built directly, because the service refuses a null client. The object is therefore not in
    // the registry either.
    sp<ImageEffectClient> orphan = new ImageEffectClient(service->chain(), nullptr, String8("a"));
    ASSERT_EQ(0, orphan->loadPlugin(String8("libplugin_a.so")));
    fixture::OpenedModule a = fixture::opened("a");
    // The cookie is a valid one here, so the events get as far as the object and are dropped for
    // want of a client to send them to.
    a.callback.notifyCallback(103, const_cast<char*>("lost"), 0, 0, a.cookie);
    a.callback.dataCallback(103, nullptr, 0, 0, a.cookie);
    app.process->flush();
    EXPECT_TRUE(app.client->notifies().empty());
}

}  // namespace
