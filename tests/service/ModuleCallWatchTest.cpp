/*
 * The module call records: a fatal signal inside a module call is named before the process
 * ends as it would have; a call past the hang bound is logged, again at growing intervals and
 * once it returns; the dump names stuck calls that no plug-in object's lock tells of.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <binder/IPCThreadState.h>
#include <gtest/gtest.h>

#include "EffectChain.h"
#include "FixtureControl.h"
#include "ImageEffectClient.h"
#include "ModuleCallWatch.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace imageeffect_test;

namespace {

constexpr int kCeilingSeconds = 60;

int* volatile gNowhere = nullptr;

/* As the crashing modules do it, also where UBSan would catch the store first. */
__attribute__((no_sanitize("undefined"))) void storeThroughNull() { *gNowhere = 1; }

struct ChildEnd {
    int status = 0;
    std::string output;  // stderr, where the host's liblog writes too
};

/* Runs body in a child process whose stderr goes to a file, and waits for it to end. */
ChildEnd runInChild(const std::function<void()>& body) {
    char path[] = "/tmp/imageeffect-watch-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    unlink(path);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(file, STDERR_FILENO);
        body();
        _exit(0);
    }
    ChildEnd end;
    EXPECT_EQ(child, waitpid(child, &end.status, 0));
    lseek(file, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got;
    while ((got = read(file, buffer, sizeof(buffer))) > 0) end.output.append(buffer, got);
    close(file);
    return end;
}

/* Whether the process runs the call watch's thread, by its name. */
bool watchThreadRunning() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "ie-callwatch";
    }
    closedir(tasks);
    return found;
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
}

class ModuleCallWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        setLogLevel(0);
        HostPermissions::clear();
        HostPermissions::grant(getuid(), String16("android.permission.DUMP"));
        ModuleCallWatch::setHangBoundMs(3000);
        service = new ImageEffectService();
    }
    void TearDown() override {
        fixture::releaseBlocked();
        service->unloadAllPlugin();
        HostPermissions::clear();
        ModuleCallWatch::setHangBoundMs(3000);
    }

public:
    std::string dump() {
        return writtenTo([&](int fd) { service->dump(fd, Vector<String16>()); });
    }

    App app;
    sp<ImageEffectService> service;
};

// ---------------------------------------------------------------------------------------
// Fatal signals.

struct CrashCase {
    const char* what;
    const char* plugin;
    /* Drives the plug-in until it crashes (or, for none, crashes the host outside a call). */
    std::function<void(const sp<ImageEffectService>&, const char*)> drive;
    /* The line the child must print; empty: no line naming a plug-in at all. */
    std::string line;
};

void loadIt(const sp<ImageEffectService>& service, const char* plugin) {
    sp<ImageEffectClient> client = new ImageEffectClient(service->chain(), nullptr, String8(plugin));
    client->loadPlugin(String8::format("libplugin_%s.so", plugin));
}

void loadAndSendAFrame(const sp<ImageEffectService>& service, const char* plugin) {
    sp<ImageEffectClient> client = new ImageEffectClient(service->chain(), nullptr, String8(plugin));
    ASSERT_EQ(0, client->loadPlugin(String8::format("libplugin_%s.so", plugin)));
    QZ_Media_Plugin_Packet packet = makePacket(1);
    client->processData(&packet);
}

/* Through the service and its packet walk, after a plug-in that takes the packet and comes
 * first in the walk, so the crashing one is not its first step. */
void loadAfterAnotherAndWalkAFrame(const sp<ImageEffectService>& service, const char* plugin) {
    App app;
    ASSERT_NE(nullptr, service->load_ImageEffect_Plugin(app.clientInService, String8("a")).get());
    ASSERT_NE(nullptr,
              service->load_ImageEffect_Plugin(app.clientInService, String8(plugin)).get());
    QZ_Media_Plugin_Packet packet = makePacket(1);
    service->processDataFromCameraClient(&packet);
}

void loadThenCrashOutside(const sp<ImageEffectService>& service, const char* plugin) {
    sp<ImageEffectClient> client = new ImageEffectClient(service->chain(), nullptr, String8(plugin));
    ASSERT_EQ(0, client->loadPlugin(String8::format("libplugin_%s.so", plugin)));
    storeThroughNull();
}

TEST_F(ModuleCallWatchTest, AFatalSignalInsideAModuleCallIsNamedAndEndsTheProcessAsBefore) {
    // What a store through null does to this process without any plug-in loaded.
    const ChildEnd before = runInChild([] { storeThroughNull(); });
    ASSERT_FALSE(WIFEXITED(before.status) && WEXITSTATUS(before.status) == 0)
            << "the crash did not crash";
    const CrashCase cases[] = {
            {"in ProcessFrame", "crashframe", loadAndSendAFrame,
             "plug-in crashframe crashed with SIGSEGV inside IEPlugIn_ProcessFrame, fault "
             "address 0x0 (thread "},
            {"in ProcessFrame in the packet walk", "crashframe", loadAfterAnotherAndWalkAFrame,
             "plug-in crashframe crashed with SIGSEGV inside IEPlugIn_ProcessFrame, fault "
             "address 0x0 (thread "},
            {"in getCapability in the packet walk", "crashcapability",
             loadAfterAnotherAndWalkAFrame,
             "plug-in crashcapability crashed with SIGSEGV inside IEPlugIn_getCapability, "
             "fault address 0x0 (thread "},
            {"in Init", "crashinit", loadIt,
             "plug-in crashinit crashed with SIGSEGV inside IEPlugIn_Init, fault address 0x0 "
             "(thread "},
            // Named from the alternate signal stack the thread was given.
            {"a stack overflow in ProcessFrame", "overflowframe", loadAndSendAFrame,
             "plug-in overflowframe crashed with SIGSEGV inside IEPlugIn_ProcessFrame, fault "
             "address 0x"},
            {"in the host after a load", "full", loadThenCrashOutside, ""},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildEnd end = runInChild([&] { c.drive(service, c.plugin); });
        EXPECT_EQ(describeStatus(before.status), describeStatus(end.status)) << end.output;
        if (WIFSIGNALED(before.status)) {
            EXPECT_EQ(SIGSEGV, WTERMSIG(end.status));
        }
        if (c.line.empty()) {
            EXPECT_EQ(std::string::npos, end.output.find("crashed with")) << end.output;
            continue;
        }
        // Once on stderr as it is, once through liblog under the service's tag at ERROR.
        const size_t at = end.output.find(c.line);
        EXPECT_TRUE(at == 0 || (at != std::string::npos && end.output[at - 1] == '\n'))
                << end.output;
        bool logged = false;
        for (size_t line = end.output.find("ImageEffectService E "); line != std::string::npos;
             line = end.output.find("ImageEffectService E ", line + 1)) {
            const size_t eol = end.output.find('\n', line);
            logged = logged || end.output.substr(line, eol - line).find(c.line) != std::string::npos;
        }
        EXPECT_TRUE(logged) << end.output;
    }
}

// ---------------------------------------------------------------------------------------
// Hangs.

struct HangCase {
    const char* plugin;
    const char* call;
    /* Makes the call that blocks, on a thread of its own. */
    std::function<void(ModuleCallWatchTest*)> start;
};

/* The seconds of every "has not returned" line for the plug-in's call, in order. */
std::vector<double> hangLineAges(const std::string& text, const std::string& plugin,
                                 const std::string& call) {
    std::vector<double> ages;
    const std::string head = "plug-in " + plugin + ": " + call + " has not returned after ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        std::string rest = text.substr(at + head.size());
        if (rest.compare(0, 9, "at least ") == 0) rest = rest.substr(9);
        ages.push_back(atof(rest.c_str()));
    }
    return ages;
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCeilingSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(ModuleCallWatchTest, ACallPastTheBoundIsLoggedAgainAtGrowingIntervalsAndNamedByTheDump) {
    Watchdog watchdog(4 * kCeilingSeconds);
    auto sendFrame = [](ModuleCallWatchTest* test) {
        QZ_Media_Plugin_Packet packet = makePacket(1);
        test->service->processDataFromCameraClient(&packet);
    };
    const HangCase cases[] = {
            // After a plug-in that comes first in the walk and takes the packet.
            {"blockframe", "IEPlugIn_ProcessFrame",
             [&](ModuleCallWatchTest* test) {
                 test->service->load_ImageEffect_Plugin(test->app.clientInService, String8("a"));
                 test->service->load_ImageEffect_Plugin(test->app.clientInService,
                                                        String8("blockframe"));
                 sendFrame(test);
             }},
            // Still loading: not in the registry, and no plug-in object's lock names it.
            {"blockinit", "IEPlugIn_Init",
             [](ModuleCallWatchTest* test) {
                 test->service->load_ImageEffect_Plugin(test->app.clientInService,
                                                        String8("blockinit"));
             }},
            // Called without the plug-in object's lock.
            {"blockcapability", "IEPlugIn_getCapability",
             [&](ModuleCallWatchTest* test) {
                 test->service->load_ImageEffect_Plugin(test->app.clientInService, String8("a"));
                 test->service->load_ImageEffect_Plugin(test->app.clientInService,
                                                        String8("blockcapability"));
                 sendFrame(test);
             }},
    };
    constexpr int64_t kBoundMs = 100;
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.plugin);
        ModuleCallWatch::setHangBoundMs(kBoundMs);
        android::test::StderrCapture capture;
        std::thread caller([&] { c.start(this); });
        fixture::waitUntilBlocked(c.plugin);

        // Three lines, each when the call's age has doubled again.
        ASSERT_TRUE(waitUntil([&] { return hangLineAges(capture.text(), c.plugin, c.call).size() >= 3; }))
                << capture.text();
        const std::string output = dump();

        fixture::releaseBlocked();
        caller.join();
        const std::string returned = "plug-in " + std::string(c.plugin) + ": " + c.call +
                                     " returned after about ";
        EXPECT_TRUE(waitUntil([&] { return capture.text().find(returned) != std::string::npos; }))
                << capture.text();
        const std::string logged = capture.stop();

        const std::vector<double> ages = hangLineAges(logged, c.plugin, c.call);
        for (size_t i = 0; i < ages.size(); ++i) {
            // Reported once the age reached the bound doubled i times (shown cut to 0.1 s).
            EXPECT_GE(ages[i] + 0.1, kBoundMs / 1000.0 * (1 << i)) << logged;
            if (i > 0) {
                EXPECT_GT(ages[i], ages[i - 1]) << logged;
            }
        }
        EXPECT_EQ(1u, android::test::countOf(logged, returned)) << logged;

        EXPECT_NE(std::string::npos, output.find("!! ImageEffectService may be deadlocked !!\n"))
                << output;
        EXPECT_NE(std::string::npos,
                  output.find("   plug-in " + std::string(c.plugin) + " is inside " + c.call +
                              " for "))
                << output;
        service->unloadAllPlugin();
        fixture::reset();
    }
}

TEST_F(ModuleCallWatchTest, ACallPastTheBoundIsNamedByTheDumpWhenTheServiceIsFree) {
    Watchdog watchdog(kCeilingSeconds);
    ModuleCallWatch::setHangBoundMs(0);
    service->load_ImageEffect_Plugin(app.clientInService, String8("blockcapability"));
    EXPECT_FALSE(watchThreadRunning());
    // A bound set after the load starts the watch.
    ModuleCallWatch::setHangBoundMs(100);
    // Through the gate, on a binder thread: no service lock is held.
    sp<ImageEffectClient> client = service->getRemotePlugin(IInterface::asBinder(app.clientInService));
    ASSERT_NE(nullptr, client.get());
    std::thread caller([&] { client->getCapability(); });
    fixture::waitUntilBlocked("blockcapability");
    // The thread names itself once it runs.
    EXPECT_TRUE(waitUntil([] { return watchThreadRunning(); }))
            << "the bound was set after the load";
    std::string output;
    EXPECT_TRUE(waitUntil([&] {
        output = dump();
        return output.find("   plug-in blockcapability is inside IEPlugIn_getCapability for ") !=
               std::string::npos;
    })) << output;
    EXPECT_EQ(0u, output.find("!! plug-in calls running past 0.1 s !!\n")) << output;
    fixture::releaseBlocked();
    caller.join();
}

TEST_F(ModuleCallWatchTest, NoHangLinesWithTheBoundAtZero) {
    Watchdog watchdog(kCeilingSeconds);
    ModuleCallWatch::setHangBoundMs(0);
    android::test::StderrCapture capture;
    service->load_ImageEffect_Plugin(app.clientInService, String8("blockframe"));
    std::thread caller([&] {
        QZ_Media_Plugin_Packet packet = makePacket(1);
        service->processDataFromCameraClient(&packet);
    });
    fixture::waitUntilBlocked("blockframe");
    EXPECT_FALSE(watchThreadRunning()) << "a bound of 0 needs no watch";
    // As long as several of the watch's rounds would take.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fixture::releaseBlocked();
    caller.join();
    const std::string logged = capture.stop();
    EXPECT_EQ(std::string::npos, logged.find("has not returned")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("returned after")) << logged;
}

}  // namespace
