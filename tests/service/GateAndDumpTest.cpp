/*
 * The binder entry's permission gate and the diagnostic dump, called through the binder
 * layer from other (modelled) processes where the caller's identity matters.
 */
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <memunreachable/memunreachable.h>

#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "PeerLog.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

// The permission the binder gate asks of callers from other processes. Tests grant it by uid, so a
// modelled process has it only after an explicit grant.
const String16 kCamera("android.permission.CAMERA");
const String16 kDump("android.permission.DUMP");

// Each test gets its own service, but the plug-in fixtures, the log level and the granted
// permissions outlive a test, so both SetUp and TearDown put them back. A new test that changes
// other process-wide state has to restore it here too.
class GateAndDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        setLogLevel(0);
        HostPermissions::clear();
        // The own process may dump, whoever runs the tests.
        HostPermissions::grant(getuid(), kDump);
        service = new ImageEffectService();
    }
    void TearDown() override {
        // A test that ended early may leave a plug-in call blocked with the service lock held. It
        // is let go before the unload, so that the unload does not have to wait for it.
        fixture::releaseBlocked();
        service->unloadAllPlugin();
        SetUnreachableMemoryCollectorForTesting(nullptr);
        HostPermissions::clear();
        setLogLevel(0);
    }

    /* A service request as the proxy writes it. */
    static void writeRequest(Parcel* data, uint32_t code, const sp<IImageEffectClient>& client,
                             const char* name) {
        // The reader takes values in the order they were written: token, then the client binder
        // for a load only, then the name. An unload request therefore carries just token and name.
        data->writeInterfaceToken(IImageEffectService::descriptor);
        if (code == IImageEffectService::LOAD_IMAGEEFFECT_PLUGIN) {
            data->writeStrongBinder(IInterface::asBinder(client));
        }
        data->writeString8(String8(name));
    }

    /* Runs the dump with args, as binder's dump request from process (null: the own
     * process, calling the object directly), and returns what it wrote. */
    std::string dump(std::vector<const char*> args, const sp<HostProcess>& process = nullptr) {
        Vector<String16> list;
        for (const char* arg : args) list.add(String16(arg));
        return writtenTo([&](int fd) {
            if (process == nullptr) {
                // A direct call runs under this process's own uid, which SetUp granted the dump
                // permission.
                EXPECT_EQ(0, service->dump(fd, list));
            } else {
                sp<IBinder> binder = process->import(IInterface::asBinder(service));
                // The status is NO_ERROR even for a caller that is refused: the denial is only in
                // the text, so tests must compare the returned string.
                process->run([&] { EXPECT_EQ(NO_ERROR, binder->dump(fd, list)); });
            }
        });
    }

    /* The dump with args while a camera thread's packet walk is stuck in b's ProcessFrame,
     * holding the service lock. */
    std::string dumpWhileBIsStuck(std::vector<const char*> args) {
        // The blocking starts only here, so packets a test sent earlier pass through b normally.
        // The caller must have loaded b already, or no call would ever block and waitUntilBlocked
        // would not return.
        fixture::Behaviour blocks;
        blocks.blockInProcessFrame = true;
        fixture::setBehaviour("b", blocks);
        std::thread camera([&] {
            QZ_Media_Plugin_Packet packet = makePacket(1);
            service->processDataFromCameraClient(&packet);
        });
        // Only once b is inside the call is the service lock certain to be held, so the dump must
        // not start earlier.
        fixture::waitUntilBlocked("b");
        const std::string output = dump(std::move(args));
        // The output is complete by now. The release has to come before the join, because the
        // camera thread cannot return while b blocks it.
        fixture::releaseBlocked();
        camera.join();
        return output;
    }

    // Reads the stored level itself, so a test can tell a changed level from a mere line saying
    // so.
    static int logLevel() { return __atomic_load_n(&gLogLevel, __ATOMIC_ACQUIRE); }

    // The modelled app, with pid 4242 and uid 10042 as the denial texts show. Being declared
    // before the service, it is destroyed after it.
    App app;
    sp<ImageEffectService> service;
};

// --- gate ------------------------------------------------------------------------------

TEST_F(GateAndDumpTest, ServiceCallsFromAnotherProcessNeedTheCameraPermission) {
    // Loaded by a direct call, which does not pass the binder gate, so that there is a plug-in a
    // refused unload could wrongly close.
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(app.clientInService, String8("a")));
    sp<IBinder> binder = app.process->import(IInterface::asBinder(service));
    ASSERT_NE(nullptr, binder->remoteBinder()) << "the app holds a proxy";
    // Starts the peer log afresh, so that the refusal of code 1 below counts as the first of its
    // episode and gets the line.
    PeerLog::instance().clear();
    for (uint32_t code : {1u, 2u, 3u}) {
        SCOPED_TRACE(code);
        Parcel data, reply;
        writeRequest(&data, code, app.client, "a");
        LogCapture log;
        // Starts at a value other than the expected -1, so a transaction that never ran cannot
        // pass for a refusal.
        status_t status = UNKNOWN_ERROR;
        app.process->run([&] { status = binder->transact(code, data, &reply); });
        std::vector<LogLine> lines = log.stop();
        EXPECT_EQ(-1, status);
        // One line for the episode: the first refusal's.
        if (code != 1u) {
            EXPECT_EQ(0u, lines.size());
            continue;
        }
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("Permission Denial: can't use the camera pid=4242, uid=10042", lines[0].text);
        EXPECT_EQ('E', lines[0].priority);
    }
    // The same refusals through the typed proxy. A refused load shows as null, but unload returns
    // nothing, so the Open and Close counts below have to prove that neither call reached a
    // module.
    sp<IImageEffectService> proxy = app.serviceProxy(service);
    app.process->run([&] {
        EXPECT_EQ(nullptr, proxy->load_ImageEffect_Plugin(app.client, String8("b")));
        proxy->unload_ImageEffect_Plugin(String8("a"));
    });
    EXPECT_EQ(0, fixture::count("b", "Open"));
    EXPECT_EQ(0, fixture::count("a", "Close")) << "nothing was unloaded";
}

// The grant is made to the uid, and the load, the call on the returned effect and the unload all
// run as the app.
TEST_F(GateAndDumpTest, GrantedCallerIsServed) {
    HostPermissions::grant(app.process->uid(), kCamera);
    sp<IImageEffectService> proxy = app.serviceProxy(service);
    app.process->run([&] {
        sp<IImageEffect> effect = proxy->load_ImageEffect_Plugin(app.client, String8("a"));
        ASSERT_NE(nullptr, effect);
        EXPECT_EQ("a", std::string(effect->getType().c_str()));
        proxy->unload_ImageEffect_Plugin(String8("a"));
    });
    EXPECT_EQ(1, fixture::count("a", "Close"));
}

// The modelled process has this process's pid but the ungranted uid 10077, so it is the pid that
// lets it through. The Open count proves that the load really ran, beyond the transaction's good
// status.
TEST_F(GateAndDumpTest, OwnProcessIsServedWithoutACheck) {
    // Nobody holds the permission, and the calling uid is not privileged.
    sp<HostProcess> sameProcess = HostProcess::create(getpid(), 10077, "own process, app uid");
    Parcel data, reply;
    writeRequest(&data, 1, app.clientInService, "a");
    status_t status = UNKNOWN_ERROR;
    sp<IBinder> binder = sameProcess->import(IInterface::asBinder(service));
    sameProcess->run([&] { status = binder->transact(1, data, &reply); });
    EXPECT_EQ(NO_ERROR, status);
    EXPECT_EQ(1, fixture::count("a", "Open"));
}

// The app holds no permission here. Ping and the interface query use binder's reserved codes,
// outside the range of the service's own calls, and must work for a caller the gate would refuse.
TEST_F(GateAndDumpTest, PlatformTransactionsAreNotGated) {
    sp<IBinder> binder = app.process->import(IInterface::asBinder(service));
    app.process->run([&] {
        EXPECT_EQ(NO_ERROR, binder->pingBinder());
        Parcel data, reply;
        EXPECT_EQ(NO_ERROR, binder->transact(IBinder::INTERFACE_TRANSACTION, data, &reply));
        EXPECT_EQ(IImageEffectService::descriptor, reply.readString16());
    });
    // The dump answers with its own denial, not the camera gate.
    EXPECT_EQ("Permission Denial: can't dump ImageEffectService from pid=4242, uid=10042\n",
              dump({}, app.process));
}

// --- dump ------------------------------------------------------------------------------

TEST_F(GateAndDumpTest, EmptyDumpIsOneNewline) { EXPECT_EQ("\n", dump({})); }

// Loaded b first and set radius before mode, yet a is listed before b and mode before radius: both
// orders are by name. Each block ends with two newlines after its parameters, and the last newline
// is the one an empty dump prints.
TEST_F(GateAndDumpTest, PluginsInNameOrderWithTheirLatestParameters) {
    sp<IImageEffect> b = service->load_ImageEffect_Plugin(app.clientInService, String8("b"));
    sp<IImageEffect> a = service->load_ImageEffect_Plugin(app.clientInService, String8("a"));
    b->setParameters(String8("radius=4;mode=x"));
    EXPECT_EQ("Client[a] \nLatest set parameters:\n\n\n"
              "Client[b] \nLatest set parameters:\n    mode = x\n    radius = 4\n\n\n"
              "\n",
              dump({}));
}

// Lengths just below, at and well above 20 characters. Each has a plug-in of its own, named by one
// repeated letter: 19 n, 20 t or 40 f.
TEST_F(GateAndDumpTest, ClientLinePrintsTheWholeNameOfAnyLength) {
    for (size_t length : {19u, 20u, 40u}) {
        const char letter = length == 19 ? 'n' : length == 20 ? 't' : 'f';
        const std::string name(length, letter);
        service->load_ImageEffect_Plugin(app.clientInService, String8(name.c_str()));
        EXPECT_NE(std::string::npos,
                  dump({}).find("Client[" + name + "] \nLatest set parameters:\n"))
                << length;
        service->unloadAllPlugin();
    }
}

TEST_F(GateAndDumpTest, VerboseArgumentSetsTheLogLevel) {
    struct Case {
        std::vector<const char*> args;
        std::string output;
        int level;
    };
    // The argument after -v is read as a number but still handled as an option in its turn: in "-v
    // -v 2" the first -v reads "-v" as 0, then the second reads 2. Leading space and a sign are
    // accepted and reading stops at the first other character, so " +7x" gives 7. A final -v
    // without a value does nothing, and options are case-sensitive.
    const Case cases[] = {
            {{"-v", "3"}, "\n\nSetting log level to 3.\n", 3},
            {{"-v", "-v", "2"}, "\n\nSetting log level to 0.\n\nSetting log level to 2.\n", 2},
            {{"-v", "-1"}, "\n\nSetting log level to -1.\n", -1},
            {{"-v", " +7x"}, "\n\nSetting log level to 7.\n", 7},
            {{"-v", "abc"}, "\n\nSetting log level to 0.\n", 0},
            // Beyond the int range: the nearest int, never a wrapped value.
            {{"-v", "-2147483649"}, "\n\nSetting log level to -2147483648.\n", INT_MIN},
            {{"-v", "2147483648"}, "\n\nSetting log level to 2147483647.\n", INT_MAX},
            {{"-v", "99999999999999999999999"}, "\n\nSetting log level to 2147483647.\n",
             INT_MAX},
            {{"-v", "2147483647"}, "\n\nSetting log level to 2147483647.\n", INT_MAX},
            {{"-V", "5", "--Unreachable"}, "\n", 9},
            {{"-v"}, "\n", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // No case asks for 9, so finding 9 afterwards proves that the arguments left the level
        // alone.
        setLogLevel(9);
        EXPECT_EQ(c.output, dump(c.args));
        EXPECT_EQ(c.level, logLevel());
    }
}

// Stands in for the real collector with fixed figures, and checks the limit the dump passes. The
// test also calls it directly to build the expected report.
bool collectSome(UnreachableMemoryInfo& info, size_t limit) {
    EXPECT_EQ(10000u, limit);
    info.num_leaks = 2;
    info.leak_bytes = 48;
    return true;
}
bool collectNothing(UnreachableMemoryInfo&, size_t) { return false; }

// The option given twice yields two full reports. The newline in front of them is the empty
// plug-in listing.
TEST_F(GateAndDumpTest, UnreachableMemoryReport) {
    SetUnreachableMemoryCollectorForTesting(collectSome);
    UnreachableMemoryInfo expected;
    collectSome(expected, 10000);
    const std::string report = "\n== Dumping unreachable memory: ==\n" + expected.ToString(true);
    EXPECT_EQ("\n" + report + report, dump({"--unreachable", "--unreachable"}));

    SetUnreachableMemoryCollectorForTesting(collectNothing);
    // With -v directly before it, --unreachable is read as level 0 and still acted on as an
    // option, so the level drops from 4 to 0.
    setLogLevel(4);
    // The workstation's reason: a device build keeps the platform's SELinux hint.
    EXPECT_EQ("\n\nSetting log level to 0.\n"
              "\n== Unable to dump unreachable memory. On the workstation LeakSanitizer "
              "collects it: use a build with -DIMAGEEFFECT_SANITIZE=address, without "
              "detect_leaks=0 in ASAN_OPTIONS or LSAN_OPTIONS. ==\n",
              dump({"-v", "--unreachable"}));
    EXPECT_EQ(0, logLevel());
}

// Kept outside the collector, a plain function, so that the test can reset and read it.
int gCollections = 0;
bool countCollection(UnreachableMemoryInfo&, size_t) {
    ++gCollections;
    return true;
}

// A full copy of the expected usage: a change to the service's text has to be made here as well.
const char kDumpUsage[] =
        "ImageEffectService dump options:\n"
        "  -h, --help       this text, and nothing else\n"
        "  -v <level>       set the trace level (priority-5 lines while above 0)\n"
        "  --unreachable    report unreachable native memory\n"
        "  --stats          per-plug-in statistics and the last failed loads\n"
        "Without them: whether the service lock is free, then each loaded plug-in with the\n"
        "parameters last set on it. Other arguments are passed over.\n";

/* As dumpsys services answer -h: the usage instead of the dump, wherever it stands and
 * whatever else is asked; no other argument is acted on. */
TEST_F(GateAndDumpTest, HelpPrintsTheUsageInsteadOfTheDump) {
    service->load_ImageEffect_Plugin(app.clientInService, String8("a"));
    SetUnreachableMemoryCollectorForTesting(countCollection);
    gCollections = 0;
    // Help must be looked for among all arguments before any is acted on: in "-v 5 -h" the level
    // stays 9 although -v comes first. In "-v -h" the help counts even where a level would stand.
    const std::vector<std::vector<const char*>> asks = {
            {"-h"}, {"--help"}, {"-v", "5", "-h"}, {"-v", "-h"}, {"--unreachable", "--help"},
            {"--stats", "-h", "--stats"}, {"-x", "-h"}};
    for (const auto& args : asks) {
        SCOPED_TRACE(args.size() > 1 ? std::string(args[0]) + " " + args[1] : args[0]);
        setLogLevel(9);
        EXPECT_EQ(kDumpUsage, dump(args));
        EXPECT_EQ(9, logLevel());
    }
    // Checked once for all rounds, including the one that put --unreachable ahead of --help.
    EXPECT_EQ(0, gCollections);
    // From another process it still needs the dump permission, as every dump does.
    EXPECT_EQ("Permission Denial: can't dump ImageEffectService from pid=4242, uid=10042\n",
              dump({"-h"}, app.process));
    HostPermissions::grant(app.process->uid(), kDump);
    EXPECT_EQ(kDumpUsage, dump({"-h"}, app.process));
}

TEST_F(GateAndDumpTest, OtherArgumentsKeepTheNormalDump) {
    service->load_ImageEffect_Plugin(app.clientInService, String8("a"));
    // Pinned to a literal first, so that the comparisons in the loop rest on a known listing.
    const std::string normal = dump({});
    ASSERT_EQ("Client[a] \nLatest set parameters:\n\n\n\n", normal);
    // Near misses of the help options: other case, wrong dashes, joined letters, an attached value
    // and an empty argument.
    for (const char* other : {"-H", "-help", "--HELP", "help", "h", "-hv", "--help=1", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(normal, dump({other}));
    }
}

/* The usage needs no lock: a stuck service answers with it alone, no warning, no listing. */
TEST_F(GateAndDumpTest, HelpIsTheWholeAnswerWhileTheServiceLockIsStuck) {
    Watchdog watchdog(60);
    service->load_ImageEffect_Plugin(app.clientInService, String8("b"));
    EXPECT_EQ(kDumpUsage, dumpWhileBIsStuck({"-h"}));
}

TEST_F(GateAndDumpTest, CallerWithoutDumpPermissionGetsOnlyTheDenial) {
    service->load_ImageEffect_Plugin(app.clientInService, String8("a"));
    setLogLevel(1);
    EXPECT_EQ("Permission Denial: can't dump ImageEffectService from pid=4242, uid=10042\n",
              dump({"-v", "5"}, app.process));
    // The permission is checked before the arguments take effect: -v 5 from the refused caller
    // leaves level 1, and the same request sets 5 once granted.
    EXPECT_EQ(1, logLevel());
    HostPermissions::grant(app.process->uid(), kDump);
    EXPECT_EQ("Client[a] \nLatest set parameters:\n\n\n\n\nSetting log level to 5.\n",
              dump({"-v", "5"}, app.process));
}

TEST_F(GateAndDumpTest, StuckServiceLockIsReportedAndThePluginsStillListed) {
    Watchdog watchdog(60);
    service->load_ImageEffect_Plugin(app.clientInService, String8("a"));
    service->load_ImageEffect_Plugin(app.clientInService, String8("b"));
    const std::string output = dumpWhileBIsStuck({});
    // The warning, then the plug-in that holds the lock and where, then the listing.
    const std::string warning = "!! ImageEffectService may be deadlocked !!\n";
    const std::string listing = "Client[a] \nLatest set parameters:\n\n\n"
                                "Client[b] \nLatest set parameters:\n\n\n"
                                "\n";
    ASSERT_EQ(0u, output.find(warning)) << output;
    // Guards the subtractions below, which are unsigned and would wrap if the output were shorter
    // than warning and listing together.
    ASSERT_GT(output.size(), warning.size() + listing.size());
    EXPECT_EQ(listing, output.substr(output.size() - listing.size()));
    // What remains between the warning and the listing: the lines about calls in progress.
    const std::string stuck =
            output.substr(warning.size(), output.size() - warning.size() - listing.size());
    double seconds = 0;
    // sscanf counts only converted values, so 1 means the text up to the number matched. It does
    // not vouch for what follows the number, hence the separate newline checks.
    ASSERT_EQ(1, sscanf(stuck.c_str(), "   plug-in b is inside IEPlugIn_ProcessFrame for %lf s\n",
                        &seconds))
            << stuck;
    EXPECT_GT(seconds, 2.9) << "the probe alone waits three seconds";
    EXPECT_EQ('\n', stuck.back());
    EXPECT_EQ(1, std::count(stuck.begin(), stuck.end(), '\n')) << "only b is inside a call";
}

// Only b's first frame is timed, so the one that gets stuck here has no start time of its own. The
// dump can then give just a lower bound, worded "at least", where a timed call gets a plain
// figure.
TEST_F(GateAndDumpTest, StuckCallNamedEvenWhenItWasNotTimed) {
    Watchdog watchdog(60);
    service->load_ImageEffect_Plugin(app.clientInService, String8("b"));
    QZ_Media_Plugin_Packet packet = makePacket(1);
    service->processDataFromCameraClient(&packet);  // the first frame: timed
    const std::string output = dumpWhileBIsStuck({});
    EXPECT_NE(std::string::npos,
              output.find("!! ImageEffectService may be deadlocked !!\n"
                          "   plug-in b is inside IEPlugIn_ProcessFrame for at least 3."))
            << output;
}

// The app's other calls into the module time themselves too: a ProcessFrame that is not
// timed must not be reported as running since the latest of them began.
TEST_F(GateAndDumpTest, UntimedStuckCallIsNotDatedByTheCallBeforeIt) {
    struct Case {
        const char* what;
        void (*call)(ImageEffectClient& client);
    };
    const Case cases[] = {
            {"setParameters", [](ImageEffectClient& c) { c.setParameters(String8("k=v")); }},
            {"getParameters", [](ImageEffectClient& c) { c.getParameters(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watchdog watchdog(60);
        // The previous round told b to block. Were that still in force, the first packet below
        // would block this thread, with nobody left to release it.
        fixture::reset();
        sp<IImageEffect> effect =
                service->load_ImageEffect_Plugin(app.clientInService, String8("b"));
        ASSERT_NE(nullptr, effect);
        QZ_Media_Plugin_Packet packet = makePacket(1);
        service->processDataFromCameraClient(&packet);  // the first frame: timed
        // The cast is valid because a load called in this process returns the object itself, not a
        // proxy. The call leaves a start time newer than the first frame's, and the stuck frame
        // must not borrow it: the line would then lack "at least".
        c.call(*static_cast<ImageEffectClient*>(effect.get()));
        const std::string output = dumpWhileBIsStuck({});
        EXPECT_NE(std::string::npos,
                  output.find("   plug-in b is inside IEPlugIn_ProcessFrame for at least 3."))
                << output;
        service->unloadAllPlugin();
    }
}

}  // namespace
