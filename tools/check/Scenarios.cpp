/*
 * Defines the scenarios that test one plug-in module and the table through which they are found by
 * name. Apart from the exports scenario, which only reads the ELF file, a scenario drives the
 * module through a CheckHost: start, load, some calls, unload. Verdicts leave through ChildReport,
 * where begin names the check before the risky work starts and pass, warn, fail or skip closes it.
 * Several passes rest on survival alone: a module that faults or hangs ends the child process
 * before the pass line is reached. The JPEG probe is the one part that shares globals, because the
 * host calls it back as a plain function.
 */
#include "Scenarios.h"

#include <dlfcn.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <android-base/strings.h>

#include "CheckHost.h"
#include "CheckReport.h"
#include "CrashSymbolizer.h"
#include "ElfExports.h"
#include "GuardedFrame.h"
#include "IEPlugInFrame.h"
#include "ModuleCallWatch.h"
#include "PlugInParameters.h"
#include "SealedCallStack.h"
#include "StackEvidence.h"

namespace android {
namespace check {

namespace {

// The export checks compare against these names exactly, and once more without regard to case to
// find misspellings. The count 10 is also written out in the verdict of checkEntryPoints and in
// its joined() limit, so a new name here means changing both there.
const char* const kEntryPoints[] = {
        "IEPlugIn_Open",          "IEPlugIn_Init",          "IEPlugIn_SetParameters",
        "IEPlugIn_GetParameters", "IEPlugIn_ProcessFrame",  "IEPlugIn_GetType",
        "IEPlugIn_UnInit",        "IEPlugIn_Close",         "IEPlugIn_getCapability",
        "IEPlugIn_PostData"};

/* Symbols the static linker defines in every shared object. */
const char* const kLinkerSymbols[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};

/* Libraries a module may need on a device, by name up to ".so". */
const char* const kDeviceLibraries[] = {
        "libc",        "libm",     "libdl",        "liblog",       "libutils",
        "libcutils",   "libbinder", "libimageeffect", "libc++",     "libz",
        "libjpeg",     "libandroid", "libEGL",      "libGLESv2",    "libGLESv3",
        "libvulkan",   "libnativewindow", "libmediandk", "libcamera2ndk", "libsync"};

/* What a host build links that stands for a device library or runs only on the host. */
const char* const kHostRuntimes[] = {"libstdc++", "libgcc_s", "libpthread", "librt",
                                     "libasan",   "libtsan",  "libubsan",   "liblsan",
                                     "ld-linux-x86-64", "ld-linux-aarch64"};

/* How long a check waits for a module before it calls it stuck. */
constexpr int64_t kProbeWaitNs = 500 * 1000 * 1000;
/* How long after Close the checker watches for the module's threads and callbacks. */
constexpr int64_t kAfterCloseWatchNs = 300 * 1000 * 1000;
// An upper limit, not a fixed delay: the wait ends as soon as no new thread is left. The verdict
// texts spell out 500 ms, 300 ms and 1 s in words, so changing one of these three constants means
// changing its text as well.
constexpr int64_t kThreadSettleNs = 1000 * 1000 * 1000;

// These four helpers differ only in the status they report. None of them ends the scenario, so
// code that cannot go on after a failure has to return by itself.
void pass(const char* id, const std::string& evidence) {
    ChildReport::result(id, Status::Pass, evidence);
}
void warn(const char* id, const std::string& evidence) {
    ChildReport::result(id, Status::Warn, evidence);
}
void fail(const char* id, const std::string& evidence) {
    ChildReport::result(id, Status::Fail, evidence);
}
void skip(const char* id, const std::string& evidence) {
    ChildReport::result(id, Status::Skip, evidence);
}

// Keeps evidence to a readable length: ten items with the default limit give the first eight, then
// ", and 2 more". An empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, size_t most = 8) {
    const size_t shown = std::min(items.size(), most);
    std::string text = android::base::Join(
            std::vector<std::string>(items.begin(), items.begin() + shown), ", ");
    if (items.size() > most) text += ", and " + std::to_string(items.size() - most) + " more";
    return text;
}

// Takes doubles only, so the format may hold nothing but floating-point conversions, four at most;
// arguments the format does not use are ignored. Text beyond 255 characters is cut off by
// snprintf.
std::string printed(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char text[256];
    snprintf(text, sizeof(text), fmt, a, b, c, d);
    return text;
}

// Cuts at the first ".so", which drops a version suffix too: "libc.so.6" becomes "libc" and
// "ld-linux-x86-64.so.2" becomes "ld-linux-x86-64". A name without ".so" is returned whole.
std::string libraryBase(const std::string& file) {
    const size_t so = file.find(".so");
    return so == std::string::npos ? file : file.substr(0, so);
}

// Compares whole names, so "libc" in a list does not let "libcutils" through. The count is passed
// in because the array arrives as a bare pointer.
bool listed(const std::string& base, const char* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (base == list[i]) return true;
    }
    return false;
}

void sleepNs(int64_t ns) {
    // Callers may pass the rest of a waiting time without checking it: when that time is already
    // used up, the value is zero or negative and there is nothing to wait for.
    if (ns <= 0) return;
    // nanosleep refuses a nanosecond part of a full second or more, so the time is split: 300 ms
    // becomes 0 s and 300000000 ns, 1.5 s becomes 1 s and 500000000 ns.
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

/* Starts the host and loads the module inside the current check; false after reporting. */
bool startAndLoad(CheckHost* host, const char* id) {
    // The caller must have begun the check id already. On false the failure has been reported
    // under that id, so the caller just returns.
    std::string error;
    if (!host->start(&error)) {
        fail(id, "the checker's host did not start: " + error);
        return false;
    }
    if (!host->load(&error)) {
        fail(id, "the service did not load libplugin_" + host->name() +
                         ".so this time: IEPlugIn_Open or IEPlugIn_Init failed (--verbose shows "
                         "the service's log)");
        return false;
    }
    return true;
}

void skipRest(const std::vector<const char*>& ids, const std::string& why) {
    // Gives a verdict to checks that were never begun, because an earlier step of the same
    // scenario made them pointless.
    for (const char* id : ids) skip(id, why);
}

// ---------------------------------------------------------------------------------------
// Exports.

void checkEntryPoints(const ElfExports& elf) {
    const char* id = "exports.entry-points";
    ChildReport::begin(id);
    std::vector<std::string> present;
    for (const char* name : kEntryPoints) {
        if (std::find(elf.defined.begin(), elf.defined.end(), name) != elf.defined.end()) {
            present.push_back(name);
        }
    }
    // Only IEPlugIn_Open decides this check. Other entry points that are absent show up merely as
    // a lower count and a shorter list in the passing text.
    if (std::find(present.begin(), present.end(), "IEPlugIn_Open") == present.end()) {
        fail(id, "IEPlugIn_Open is not exported, so the host calls nothing in this module: define "
                 "it extern \"C\" with default visibility (imageeffect_add_plugin exports every "
                 "IEPlugIn_* symbol)");
        return;
    }
    pass(id, std::to_string(present.size()) + " of 10 entry points: " + joined(present, 10));
}

void checkExtraSymbols(const ElfExports& elf) {
    const char* id = "exports.symbols";
    ChildReport::begin(id);
    std::vector<std::string> extra;
    std::vector<std::string> misspelt;
    for (const std::string& symbol : elf.defined) {
        bool known = false;
        for (const char* name : kEntryPoints) known = known || symbol == name;
        for (const char* name : kLinkerSymbols) known = known || symbol == name;
        if (known) continue;
        for (const char* name : kEntryPoints) {
            // Exact matches have left the loop by now, so equality here means the names differ in
            // letter case alone, as "IEPlugin_Init" does from "IEPlugIn_Init".
            if (strcasecmp(symbol.c_str(), name) == 0) {
                misspelt.push_back(symbol + " (the host looks up " + name + ")");
            }
        }
        // A misspelt name lands in this list as well. That does no harm to the verdict, since the
        // extra symbols are reported only when there are no misspelt ones.
        extra.push_back(demangledName(symbol.c_str()));
    }
    if (!misspelt.empty()) {
        warn(id, "exported under a name the host does not look up: " + joined(misspelt));
    } else if (!extra.empty()) {
        warn(id, std::to_string(extra.size()) + " exported symbol(s) beyond the entry points: " +
                         joined(extra) + "; the host opens modules RTLD_GLOBAL, so these are seen "
                         "by every module loaded after it: link with the SDK's export map");
    } else {
        pass(id, "nothing exported but IEPlugIn_* entry points");
    }
}

void checkLibraries(const ElfExports& elf, const CheckOptions& options) {
    const char* id = "exports.libraries";
    ChildReport::begin(id);
    std::vector<std::string> absent;
    for (const std::string& needed : elf.needed) {
        const std::string base = libraryBase(needed);
        // A device list given in the options replaces the built-in table, and the two are compared
        // differently. The built-in table holds base names, so "libc.so.6" matches "libc"; the
        // given list must contain the needed name in full, suffix included.
        const bool onDevice =
                options.deviceLibraries.empty()
                        ? listed(base, kDeviceLibraries, sizeof(kDeviceLibraries) / sizeof(char*))
                        : std::find(options.deviceLibraries.begin(),
                                    options.deviceLibraries.end(),
                                    needed) != options.deviceLibraries.end();
        // Host runtimes are accepted whichever device list is in use. Otherwise a module built for
        // the host would be warned about its own compiler runtime or sanitizer.
        const bool hostRuntime =
                listed(base, kHostRuntimes, sizeof(kHostRuntimes) / sizeof(char*));
        if (!onDevice && !hostRuntime) absent.push_back(needed);
    }
    const std::string facts = "soname " + (elf.soname.empty() ? "(none)" : elf.soname) +
                              "; needs " + (elf.needed.empty() ? "nothing" : joined(elf.needed, 16));
    if (!absent.empty()) {
        warn(id, facts + "; not on the device's list: " + joined(absent) +
                         " (link it statically, or ship it with the module)");
    } else {
        pass(id, facts);
    }
}

int exportsScenario(const CheckOptions& options) {
    ElfExports elf;
    std::string error;
    // Nothing is loaded or called here, so this scenario also has something to say about a module
    // that cannot be loaded. When the file cannot be read, the reader's error goes to the first
    // check and the other two are skipped.
    if (!readElfExports(options.modulePath, &elf, &error)) {
        ChildReport::begin("exports.entry-points");
        fail("exports.entry-points", error);
        skipRest({"exports.symbols", "exports.libraries"}, "the file could not be read");
        // Zero although a check failed: the scenarios report their verdicts through ChildReport,
        // and the return value does not carry them.
        return 0;
    }
    checkEntryPoints(elf);
    checkExtraSymbols(elf);
    checkLibraries(elf, options);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Whether the module loads at all, and can be called: the one verdict a module that does not
// load gets, with the loader's reason, instead of one "did not load" per check.

/* The loader's text, with the C++ name of an undefined symbol it names, and what to do. */
std::string loaderReason(const char* text) {
    // dlerror may return a null pointer, and a std::string must not be built from one.
    std::string reason = text != nullptr ? text : "no reason given";
    // A library that is not found gets its own advice and returns early, because the text about
    // undefined symbols below would not fit it.
    if (reason.find("cannot open shared object file") != std::string::npos) {
        return reason + ": a library it needs is not found; ship it with the module or link it "
                        "statically (exports.libraries lists what it needs)";
    }
    static const std::string kUndefined = "undefined symbol: ";
    const size_t at = reason.find(kUndefined);
    if (at == std::string::npos) return reason;
    const size_t start = at + kUndefined.size();
    // The symbol ends at a comma, a space, a tab or the end of the text. From "undefined symbol:
    // _Z3fooi, version V1" this takes "_Z3fooi". When nothing follows the name, find_first_of
    // returns npos, the length becomes larger than what is left, and substr stops at the end of
    // the text.
    const std::string symbol = reason.substr(start, reason.find_first_of(", \t", start) - start);
    const std::string readable = demangledName(symbol.c_str());
    // The readable form is added only when it says something new: "_Z3fooi" gains " (foo(int))",
    // while a plain C name would just be repeated.
    if (readable != symbol) reason += " (" + readable + ")";
    return reason + ": nothing the module loads with defines it; link the library that does, "
                    "or define it (imageeffect_add_plugin links with --no-undefined, which "
                    "names it at build time)";
}

int moduleLoadScenario(const CheckOptions& options) {
    // Goes from the loader to the service in steps, so that the verdict names the first one that
    // fails: a plain dlopen, the lookup of IEPlugIn_Open, the start of the host, then the
    // service's own load. Each early return also calls ChildReport::unusable, which gives the
    // reason why checks that call into the module are skipped.
    const char* id = "module.load";
    ChildReport::begin(id);
    // As the service's loader opens it (plugin/InProcessBackend.cpp).
    void* library = dlopen(options.modulePath.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        // dlerror describes the latest loader error and clears it, so it is read straight after
        // the failed dlopen, before another loader call can replace the text.
        fail(id, "dlopen: " + loaderReason(dlerror()));
        ChildReport::unusable("the module did not load (module.load)");
        return 0;
    }
    if (dlsym(library, "IEPlugIn_Open") == nullptr) {
        // A skip and not a failure, since the missing export is already the failure of
        // exports.entry-points. The module is still marked unusable, because there is no entry
        // through which to call it.
        skip(id, "dlopen loaded it, but it has no IEPlugIn_Open, so the host calls nothing in it");
        ChildReport::unusable("IEPlugIn_Open is not exported, so the host calls nothing in "
                              "this module (exports.entry-points)");
        return 0;
    }
    CheckHost host(options.name);
    std::string error;
    if (!host.start(&error)) {
        fail(id, "the checker's host did not start: " + error);
        ChildReport::unusable("the checker's host did not start (module.load)");
        return 0;
    }
    if (!host.load(&error)) {
        fail(id, "dlopen loaded it, but the service's load failed: IEPlugIn_Open or "
                 "IEPlugIn_Init returned an error (--verbose shows the service's log)");
        ChildReport::unusable("the module did not load (module.load)");
        return 0;
    }
    host.unload();
    pass(id, "dlopen (RTLD_NOW | RTLD_GLOBAL, as the service opens it), then Open and Init "
             "through the service");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Lifecycle: two load/unload cycles, then what the module left running.

std::vector<std::string> newThreads(const std::vector<std::string>& before) {
    std::vector<std::string> added;
    // Threads are compared by the whole text that processThreads gives for them. One counts as new
    // only if the same text was not in the earlier list.
    for (const std::string& thread : processThreads()) {
        if (std::find(before.begin(), before.end(), thread) == before.end()) added.push_back(thread);
    }
    return added;
}

std::string realPath(const std::string& path) {
    // Resolves symbolic links and relative parts, so that two spellings of one file compare equal.
    // A path that cannot be resolved is returned as it came.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

int lifecycleScenario(const CheckOptions& options) {
    const char* id = "lifecycle.load";
    ChildReport::begin(id);
    CheckHost host(options.name);
    std::string error;
    if (!host.start(&error)) {
        fail(id, "the checker's host did not start: " + error);
        return 0;
    }
    // The host's own watch thread is there before the count, also in a scenario's child,
    // where a fork left it behind in the parent.
    ModuleCallWatch::start();
    // Taken after the host has started and before the first load, so the host's own threads belong
    // to the baseline and a thread that the module starts does not.
    const std::vector<std::string> before = processThreads();
    int64_t closedAt = 0;
    // The second cycle is there for modules that open once but not again, for example because
    // Close left some state behind. The failure text says which of the two loads it was.
    for (int cycle = 0; cycle < 2; ++cycle) {
        if (!host.load(&error)) {
            fail(id, std::string(cycle == 0 ? "" : "after a first load and unload, ") +
                             "the service did not load libplugin_" + options.name +
                             ".so: IEPlugIn_Open or IEPlugIn_Init failed, or a library it needs "
                             "is not found (--verbose shows the service's log)");
            skipRest({"threads.after-close", "callbacks.after-close"}, "the module did not load");
            return 0;
        }
        // Guards against testing the wrong file: the service finds the module by name on its own
        // search path, so a different copy could be the one loaded. Both paths are resolved first,
        // and the comparison in the first cycle is enough to stop the scenario.
        const std::string loaded = realPath(host.loadedPath());
        if (cycle == 0 && loaded != realPath(options.modulePath)) {
            fail(id, "the service's loader found " + loaded + " instead of " + options.modulePath +
                             ": another libplugin_" + options.name + ".so comes first on its path");
            host.unload();
            skipRest({"threads.after-close", "callbacks.after-close"}, "another module was loaded");
            return 0;
        }
        host.unload();
        // The second cycle overwrites the first, so both waits below count from the last unload.
        closedAt = nowNs();
    }
    pass(id, "loaded (Open, Init) and unloaded (UnInit, Close) twice through the service");

    id = "threads.after-close";
    ChildReport::begin(id);
    std::vector<std::string> left = newThreads(before);
    // Looks again every 10 ms, because a thread that is just ending may still be listed for a
    // moment. A module without leftover threads costs no waiting at all.
    while (!left.empty() && nowNs() - closedAt < kThreadSettleNs) {
        sleepNs(10 * 1000 * 1000);
        left = newThreads(before);
    }
    if (!left.empty()) {
        fail(id, std::to_string(left.size()) + " thread(s) still running 1 s after IEPlugIn_Close "
                         "returned: " + joined(left) + "; stop and join every thread you start "
                         "before Close returns");
    } else {
        pass(id, "no thread left after Close (" + std::to_string(before.size()) +
                         " threads before Open and after Close)");
    }

    id = "callbacks.after-close";
    ChildReport::begin(id);
    // Sleeps only for what is left of the 300 ms. If the thread check took 20 ms, this waits 280
    // ms; if it took the full second, the value is negative and sleepNs returns at once.
    sleepNs(kAfterCloseWatchNs - (nowNs() - closedAt));
    const std::vector<std::string> late = host.log().lateCalls();
    if (!late.empty()) {
        fail(id, "called back after IEPlugIn_Close returned: " + joined(late) +
                         "; the host object behind the cookie may be gone by then (the checker "
                         "kept it alive): stop calling back before Close returns");
    } else {
        pass(id, "no callback in the 300 ms after Close returned");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Leaks across load and unload.

/* Runs LeakSanitizer's check with its report caught on the way to standard error, then
 * passes the report on there (the sanitizer scan and --verbose read it). */
int leakCheckInto(int (*leakCheck)(), std::string* report) {
    // Flushed first, so that text already buffered goes to the real standard error and does not
    // end up in the report.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    // A memory file takes a long report without anyone reading it meanwhile. A pipe would fill up
    // and block the leak check, since this same thread reads only afterwards.
    const int caught = memfd_create("imageeffect-check-leaks", MFD_CLOEXEC);
    // If a descriptor cannot be had, the check still runs with standard error untouched. The
    // return value stays valid then, but the report remains empty, so no allocation stacks can be
    // drawn from it.
    if (saved < 0 || caught < 0 || dup2(caught, STDERR_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (caught >= 0) close(caught);
        return leakCheck();
    }
    const int leaked = leakCheck();
    // Standard error is put back before the report is read, so that the copy written at the end
    // reaches the real one and not the memory file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its file offset with this one, so after the report was
    // written the offset stands at its end. Without the rewind the first read would return
    // nothing.
    lseek(caught, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(caught, buffer, sizeof(buffer))) > 0) {
        report->append(buffer, static_cast<size_t>(n));
    }
    close(caught);
    fwrite(report->data(), 1, report->size(), stderr);
    fflush(stderr);
    return leaked;
}

int leaksScenario(const CheckOptions& options) {
    const char* id = "lifecycle.leaks";
    ChildReport::begin(id);
    using LeakCheck = int (*)();
    // Looked up at run time, because the function exists only when the LeakSanitizer runtime is in
    // the process; linking against it would tie the checker to such a build. The recoverable
    // variant returns nonzero on a leak and lets the process go on, so the verdict can still be
    // reported.
    LeakCheck leakCheck =
            reinterpret_cast<LeakCheck>(dlsym(RTLD_DEFAULT, "__lsan_do_recoverable_leak_check"));
    if (leakCheck == nullptr) {
        skip(id, "LeakSanitizer is not available to this checker (a ThreadSanitizer build cannot "
                 "preload it): run the ordinary or the AddressSanitizer build");
        return 0;
    }
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    host.unload();
    std::string error;
    if (!host.load(&error)) {
        fail(id, "the second load failed");
        return 0;
    }
    host.unload();
    std::string report;
    // Runs after the second unload, when the module should have given back what both rounds took.
    // Asked while the module is loaded, it would say nothing about what Close frees.
    if (leakCheckInto(leakCheck, &report) != 0) {
        fail(id, "memory allocated while loading and unloading twice is lost after Close: free in "
                 "Close what Open and Init took (where it was allocated follows)");
        ChildReport::where(id, leakStacks(report, options.modulePath));
    } else {
        pass(id, "nothing lost across two load/unload cycles (LeakSanitizer)");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Frames against guard pages.

struct FrameSize {
    // Width and height count pixels; the stride is the number of bytes from one row to the next.
    // 640x480 with a stride of 704 therefore has 64 bytes of padding at the end of each row.
    uint32_t width, height, stride;
};

int framesScenario(const CheckOptions& options) {
    const char* id = "frames.bounds";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    // Installed before the first frame is pushed, so that a fault at a guard page can be described
    // in terms of the frame and not as a bare address.
    ChildReport::setFaultExplainer(&GuardedFrame::explain);
    // Even sizes the frame convention allows, one with padded rows, and odd sizes it does
    // not allow, which a module must leave alone.
    const FrameSize sizes[] = {{2, 2, 2},          {34, 18, 34},       {640, 480, 704},
                               {33, 17, 33},       {1, 1, 1},          {1920, 1080, 1920},
                               {3840, 2160, 3840}};
    std::string tried;
    uint64_t frameNumber = 0;
    for (const FrameSize& size : sizes) {
        GuardedFrame frame(size.width, size.height, size.stride);
        if (!frame.valid()) {
            fail(id, "the checker could not map a guarded frame");
            return 0;
        }
        // Each size is sent twice, so the module also meets a size it has just seen, along with
        // whatever it kept from the frame before. Frame numbers run on across sizes: 2x2 gets 0
        // and 1, 34x18 gets 2 and 3.
        for (int i = 0; i < 2; ++i) {
            frame.reset(frameNumber++);
            host.push(frame.packet());
        }
        tried += (tried.empty() ? "" : ", ") + std::to_string(size.width) + "x" +
                 std::to_string(size.height);
    }
    host.unload();
    // Getting here is the evidence: an access that hits a guard page would have ended the child
    // earlier.
    pass(id, "no access outside the planes of NV21 frames " + tried + " (each plane between "
             "guard pages)");
    return 0;
}

// ---------------------------------------------------------------------------------------
// A JPEG request from ProcessFrame, and the callbacks' shapes.

CheckHost* gProbeHost = nullptr;
// Set once and never cleared. After that, later requests are refused, the frame loop ends and the
// module is not unloaded.
std::atomic<bool> gProbeStuck{false};
std::atomic<int64_t> gProbeWorstNs{0};

/* Asks getCapability from another thread while the requesting ProcessFrame waits in its
 * callback; a module whose getCapability waits for what ProcessFrame holds never answers. */
bool probeCapability(void*, QZ_Media_Plugin_Packet*) {
    if (gProbeStuck.load()) return false;
    // Held by a shared_ptr because the asking thread may outlive this call: when getCapability
    // hangs, the function returns while that thread can still come back and write done. As plain
    // locals these members would be gone by then.
    struct Probe {
        // Guards done, between the asking thread and this one; a leaf lock, nothing is
        // called while it is held.
        EffectMutex lock;
        EffectCondition answered;
        bool done GUARDED_BY(lock) = false;
    };
    auto probe = std::make_shared<Probe>();
    const int64_t start = nowNs();
    // Detached, since joining would wait for as long as getCapability does, and the point is to
    // give up after 500 ms.
    std::thread([probe] {
        gProbeHost->capability();
        EffectMutex::Autolock lock(probe->lock);
        probe->done = true;
        probe->answered.broadcast();
    }).detach();
    bool done;
    {
        EffectMutex::Autolock lock(probe->lock);
        // The remaining time is worked out anew on each pass, so an early wake-up does not stretch
        // the limit: woken after 120 ms with done still false, it waits 380 ms more. The loop ends
        // on the answer or when waitFor reports that the time is up.
        while (!probe->done &&
               probe->answered.waitFor(probe->lock, start + kProbeWaitNs - nowNs())) {
        }
        done = probe->done;
    }
    if (!done) {
        gProbeStuck.store(true);
        return false;  // the request stops here: going on would wait for the same thing
    }
    // Includes starting the thread and waking this one, so the figure is an upper bound for the
    // getCapability call itself.
    const int64_t took = nowNs() - start;
    if (took > gProbeWorstNs.load()) gProbeWorstNs.store(took);
    return true;
}

int jpegScenario(const CheckOptions& options) {
    const char* id = "concurrency.jpeg-capability";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    // Set before the probe is installed, because the probe uses the pointer without a null check.
    gProbeHost = &host;
    CheckHost::setJpegProbe(probeCapability);
    constexpr int kFrames = 40;
    GuardedFrame frame(320, 240, 320);
    for (int i = 0; i < kFrames && !gProbeStuck.load(); ++i) {
        frame.reset(static_cast<uint64_t>(i));
        host.push(frame.packet());
    }
    const unsigned requests = host.log().jpegRequests.load();
    // Asked before the request count, since a stuck module has made a request and must not be
    // reported as passing. A module that never asks for a JPEG is skipped: the probe did not run,
    // so there is nothing to judge.
    if (gProbeStuck.load()) {
        fail(id, "getCapability did not answer within 500 ms while ProcessFrame was inside its "
                 "JPEG request: it waits for something ProcessFrame holds across the callback "
                 "(IEPlugIn.h: getCapability must never wait for it)");
    } else if (requests == 0) {
        skip(id, "no JPEG request in " + std::to_string(kFrames) + " frames: nothing to check");
    } else {
        pass(id, std::to_string(requests) + " JPEG request(s) from ProcessFrame; getCapability "
                 "answered during each, at worst in " +
                 printed("%.2f ms", gProbeWorstNs.load() / 1e6));
    }
    CheckHost::setJpegProbe(nullptr);
    // A stuck module is left loaded, because a detached thread is still inside its getCapability
    // and an unload could wait for the same thing. The check of the callbacks below still gets its
    // verdict from what was logged so far.
    if (!gProbeStuck.load()) host.unload();

    id = "callbacks.codes";
    ChildReport::begin(id);
    const std::vector<std::string> problems = host.log().problems();
    if (!problems.empty()) {
        fail(id, joined(problems, 4));
    } else {
        pass(id, std::to_string(requests) + " JPEG request(s), " +
                 std::to_string(host.log().sounds.load()) + " sound(s), " +
                 std::to_string(host.log().events.load()) + " other event(s), all well formed");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// getCapability and PostData from other threads while everything else runs.

int hammerScenario(const CheckOptions& options) {
    const char* id = "concurrency.hammer";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> capabilities{0}, posts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // Two threads ask for capabilities and the one below posts data, which makes the 3 threads
        // of the verdict text. They capture locals by reference, so they have to be joined before
        // this function returns.
        threads.emplace_back([&] {
            while (!stop.load()) {
                host.capability();
                ++capabilities;
            }
        });
    }
    threads.emplace_back([&] {
        for (unsigned long n = 0; !stop.load(); ++n) {
            // Goes through the codes 0 to 3 and gives memory with every second post: 0 with, 1
            // without, 2 with, 3 without, then from the start again.
            host.postData(static_cast<int>(n % 4), n % 2 == 0);
            ++posts;
        }
    });
    const std::string parameters = host.getParameters();
    GuardedFrame frame(320, 240, 320);
    for (int i = 0; i < 20; ++i) {
        frame.reset(static_cast<uint64_t>(i));
        host.push(frame.packet());
        // Sends back the module's own answer, so its settings should stay as they are while the
        // set-parameters path runs among the other threads' calls.
        if (i == 10) host.setParameters(parameters);
    }
    // The unload comes before the stop flag on purpose: the other threads must still be calling
    // while UnInit and Close run. Stopping them first would leave out the overlap that this check
    // is for.
    host.unload();
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    pass(id, std::to_string(capabilities.load()) + " getCapability and " +
             std::to_string(posts.load()) + " PostData calls from 3 threads during frames, "
             "parameters and the unload");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Parameters.

const char kKeptSetFault[] =
        "memory of the IEPlugIn_SetParameters call after it returned, where the host's "
        "parameter set lived: the set, and the texts in it, live for that call only; copy the "
        "keys and values you keep";

/* The frames' guard pages as well: the scenario pushes a frame after the set is gone. */
size_t explainParametersFault(const void* address, bool write, char* out, size_t size) {
    // The two explainers are asked in turn, and a length of 0 from the first hands the address on
    // to the second. One fault handler can thus describe both the sealed stack and the frame's
    // guard pages.
    const size_t n = SealedCallStack::explain(address, write, out, size);
    return n > 0 ? n : GuardedFrame::explain(address, write, out, size);
}

/* SetParameters with the module's own answer, then GetParameters: each key it answered with
 * comes back with its value. */
void roundTripCheck(const std::string& answered, const std::string& after) {
    const char* id = "parameters.round-trip";
    ChildReport::begin(id);
    PlugInParameters before{String8(answered.c_str())};
    PlugInParameters again{String8(after.c_str())};
    std::vector<std::string> differ;
    // Only the keys of the first answer are compared; a key that appears just in the second is not
    // held against the module. With "radius=5" before and "radius=7" after, the evidence reads
    // "radius: set 5, answered 7".
    for (size_t i = 0; i < before.mMap.size(); ++i) {
        const char* key = before.mMap.keyAt(i).c_str();
        const char* now = again.get(key);
        // A missing key comes back as a null pointer, which strcmp must not be given, so that test
        // stands first.
        if (now == nullptr || strcmp(now, before.mMap.valueAt(i).c_str()) != 0) {
            differ.push_back(std::string(key) + ": set " + before.mMap.valueAt(i).c_str() +
                             ", answered " + (now ? now : "(nothing)"));
        }
    }
    if (before.size() == 0) {
        skip(id, "GetParameters answers no keys: nothing to round-trip");
    } else if (!differ.empty()) {
        fail(id, "SetParameters with the module's own answer, then GetParameters, changed: " +
                         joined(differ, 4));
    } else {
        pass(id, std::to_string(before.size()) + " key(s) round-tripped: " + answered);
    }
}

int parametersScenario(const CheckOptions& options) {
    const char* id = "parameters.kept-set";
    ChildReport::begin(id);
    // The service builds the module's set on the stack of the thread that calls it: that
    // thread runs on a stack of the checker's, sealed once the call is over, so a module
    // that kept the set faults at its first touch of it.
    SealedCallStack setterStack(kKeptSetFault);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    const std::string answered = host.getParameters();
    // A module that answers no keys still gets one, so that there is a set it could hold on to.
    // The round-trip check is given the real, empty answer and skips.
    const std::string sent = answered.empty() ? std::string("imageeffect-check=1") : answered;
    if (!setterStack.runThenSeal([&] { host.setParameters(sent); })) {
        fail(id, "the checker could not run SetParameters on a stack it seals afterwards");
        return 0;
    }
    ChildReport::setFaultExplainer(&explainParametersFault);
    // From here on, each call is a chance for a kept pointer to be touched: GetParameters, then
    // ProcessFrame, then the unload. The fault explainer is in place before the first of them.
    const std::string after = host.getParameters();
    GuardedFrame frame(64, 48, 64);
    host.push(frame.packet());
    host.unload();
    pass(id, "GetParameters, ProcessFrame and the unload ran cleanly after SetParameters "
             "returned and the stack the host's set lived on was made inaccessible");
    // Works on copies of the two answers and calls nothing in the module. It comes after the first
    // verdict, so each check is begun and closed in turn.
    roundTripCheck(answered, after);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Robustness: packets and parameters a module must survive.

int packetTypesScenario(const CheckOptions& options) {
    const char* id = "robustness.packet-types";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    QZ_Media_Plugin_Packet packet;
    for (uint32_t type : {0xffffffffu, 0x80000000u, 0x2u, uint32_t(IEPLUGIN_DATA_FRAME)}) {
        // Cleared in each round, because the module may have written into the packet and the next
        // type should again arrive with nothing but zeros around it.
        memset(&packet, 0, sizeof(packet));
        packet.dataType = type;  // no frame header: the magic is 0
        host.push(&packet);
    }
    GuardedFrame frame(64, 48, 64);
    // Only the format field is spoilt. Sizes and planes stay real, so the module has to turn the
    // frame down by its format alone.
    IEPlugInFrame_PutU32(frame.packet(), IEPLUGIN_FRAME_OFFSET_FORMAT, 99);  // unknown format
    host.push(frame.packet());
    host.unload();
    pass(id, "unknown packet types, a packet without a frame header and a frame of an unknown "
             "format passed without harm");
    return 0;
}

int zeroFrameScenario(const CheckOptions& options) {
    const char* id = "robustness.zero-frame";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    ChildReport::setFaultExplainer(&GuardedFrame::explain);
    // Planes of no bytes: the pointers are real but any access is a fault.
    GuardedFrame backing(16, 2, 16);
    IEPlugInFrame frame;
    IEPlugInFrame_Read(backing.packet(), &frame);
    // The 16x2 backing has 32 bytes of Y and one row of 16 bytes of VU. Both pointers now stand
    // just past the end of their plane: not null, but with no byte left to read or write.
    frame.plane[0] += 16 * 2;
    frame.plane[1] += 16;
    // One size has neither width nor height, and the others lack just one of them. A module that
    // tests only the width would still go on with 16x0, and one that tests only the height with
    // 0x16.
    for (const FrameSize& size : {FrameSize{0, 0, 0}, FrameSize{16, 0, 16}, FrameSize{0, 16, 0}}) {
        frame.width = size.width;
        frame.height = size.height;
        frame.stride[0] = frame.stride[1] = size.stride;
        QZ_Media_Plugin_Packet packet;
        memset(&packet, 0, sizeof(packet));
        packet.dataType = IEPLUGIN_DATA_FRAME;
        IEPlugInFrame_Write(&packet, &frame);
        host.push(&packet);
    }
    host.unload();
    pass(id, "frames of 0x0, 16x0 and 0x16 passed without an access");
    return 0;
}

int nullPlaneScenario(const CheckOptions& options) {
    const char* id = "robustness.null-plane";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    GuardedFrame backing(64, 48, 64);
    for (int nulled = 0; nulled < 3; ++nulled) {
        backing.reset(static_cast<uint64_t>(nulled));
        QZ_Media_Plugin_Packet* packet = backing.packet();
        // The two conditions give the three cases: round 0 clears only Y, round 1 only VU, round 2
        // both.
        if (nulled != 1) IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE0, 0);
        if (nulled != 0) IEPlugInFrame_PutU64(packet, IEPLUGIN_FRAME_OFFSET_PLANE1, 0);
        host.push(packet);
    }
    host.postData(7, false);
    host.unload();
    pass(id, "64x48 frames with a null Y, a null VU and two null planes, and PostData without "
             "memory, passed without harm");
    return 0;
}

int oddParametersScenario(const CheckOptions& options) {
    const char* id = "robustness.odd-parameters";
    ChildReport::begin(id);
    CheckHost host(options.name);
    if (!startAndLoad(&host, id)) return 0;
    const std::string longValue(64 * 1024, 'x');
    const std::string texts[] = {"",          "=",         ";",        ";;;;",
                                 "key",       "key=",      "=value",   "a=b;a=c",
                                 "k=\xff\xfe\x01", "k=v\n",     "radius=-1", "radius=99999999999",
                                 "enabled=maybe", "interval=0", "k=" + longValue};
    // The texts all go to the same loaded module without a reload, so each meets the state the
    // earlier ones left behind. The frame that follows makes the module work with the outcome,
    // where for instance an interval of 0 would show up in a division.
    for (const std::string& text : texts) host.setParameters(text);
    GuardedFrame frame(64, 48, 64);
    host.push(frame.packet());
    host.unload();
    pass(id, std::to_string(sizeof(texts) / sizeof(texts[0])) + " odd parameter texts (empty, "
             "no key, no value, repeated keys, bytes that are not text, out-of-range numbers, a "
             "64 KiB value) passed without harm");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Budget.

double percentile(std::vector<int64_t> values, double p) {
    // Takes its own copy to sort, so the caller's list keeps its order. The list must not be
    // empty, or size() - 1 would wrap around; frameBudget sees to that by timing at least one
    // frame.
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank without interpolating. With 100 values, p99 gives 0.99 * 99 + 0.5
    // = 98.51, so index 98, the second largest; with 10 values it gives 9.41, so index 9, the
    // largest.
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at] / 1e6;
}

/* Pins this process to the core it is on, so the frame timings are one core's; -1 when
 * that is not possible. */
int pinToOneCore() {
    // sched_getcpu returns -1 on failure, which the maximum turns into core 0.
    const int cpu = std::max(0, sched_getcpu());
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The 0 stands for the calling thread; threads it creates later inherit the setting. That is
    // why the budget scenario calls this before it makes the host.
    return sched_setaffinity(0, sizeof(one), &one) == 0 ? cpu : -1;
}

/* Open+Init through the service; false when the module is not loaded. */
bool loadBudget(CheckHost* host, const CheckOptions& options) {
    const char* id = "budget.load";
    ChildReport::begin(id);
    std::string error;
    if (!host->start(&error)) {
        fail(id, "the checker's host did not start: " + error);
        return false;
    }
    // The clock starts once the host is up, so the host's own start is not charged to the module.
    const int64_t loadStart = nowNs();
    if (!host->load(&error)) {
        fail(id, "the service did not load the module");
        return false;
    }
    const double loadMs = (nowNs() - loadStart) / 1e6;
    const std::string loadText = printed("Open+Init (with the dlopen) took %.2f ms", loadMs);
    // The limit is ten frame budgets: with a budget of 8 ms, a load of more than 80 ms is warned
    // about. It stays a warning, because loading happens once and not for each frame.
    if (loadMs > 10 * options.budgetMs) {
        warn(id, loadText + ": the camera waits that long for the effect to start");
    } else {
        pass(id, loadText);
    }
    return true;
}

void capabilityBudget(CheckHost* host, const CheckOptions& options) {
    const char* id = "budget.capability";
    ChildReport::begin(id);
    constexpr int kCalls = 2000;
    int64_t best = INT64_MAX;
    for (int batch = 0; batch < 5; ++batch) {
        const int64_t start = nowNs();
        for (int i = 0; i < kCalls / 5; ++i) host->capability();
        // Keeps the fastest of five batches of 400 calls. Interruptions by other work can only
        // make a batch slower, so the smallest time is the closest to the real cost.
        best = std::min(best, nowNs() - start);
    }
    // Nanoseconds to microseconds, then per call: a best batch of 200000 ns is 200 us, or 0.5 us a
    // call. The limit below reads the number of milliseconds in the budget as microseconds, so a
    // budget of 8 ms allows 8 us.
    const double perCallUs = best / 1e3 / (kCalls / 5);
    const std::string capabilityText = printed("getCapability %.3f us a call", perCallUs);
    // It is asked for every packet: a thousandth of the frame budget is already a lot.
    if (perCallUs > options.budgetMs) {
        warn(id, capabilityText + ", asked for every packet: answer from a field, do no work");
    } else {
        pass(id, capabilityText);
    }
}

/* Each ProcessFrame's time on NV21 frames of the size given, after two warm-up frames. */
std::vector<int64_t> timeFrames(CheckHost* host, uint32_t width, uint32_t height, int frames) {
    // One NV21 frame: a full plane of Y and half as much VU, 3110400 bytes at 1920x1080. The cast
    // comes first so that the product is computed in size_t. The value 0x80 gives mid grey without
    // colour. The buffer is reused for all frames, which keeps allocation out of the timings.
    std::vector<uint8_t> planes(size_t(width) * height * 3 / 2, 0x80);
    std::vector<int64_t> times;
    // Rounds -2 and -1 push frames 0 and 1 without recording them, so first-time work such as
    // allocating buffers stays out of the figures. The first frame timed is number 2.
    for (int i = -2; i < frames; ++i) {
        IEPlugInFrame frame;
        memset(&frame, 0, sizeof(frame));
        frame.width = width;
        frame.height = height;
        frame.stride[0] = frame.stride[1] = width;
        frame.format = IEPLUGIN_PIXEL_FORMAT_NV21;
        frame.plane[0] = planes.data();
        frame.plane[1] = planes.data() + size_t(width) * height;
        frame.frameNumber = static_cast<uint64_t>(i + 2);
        QZ_Media_Plugin_Packet packet;
        memset(&packet, 0, sizeof(packet));
        packet.dataType = IEPLUGIN_DATA_FRAME;
        IEPlugInFrame_Write(&packet, &frame);
        const int64_t start = nowNs();
        host->push(&packet);
        if (i >= 0) times.push_back(nowNs() - start);
    }
    return times;
}

// Judges by p99 and not by the maximum, so with enough frames a single outlier does not fail the
// module. For a budget of 8 ms, a p99 of 9 ms fails, 5 ms warns and 3 ms passes. The percentage in
// the text is taken from p50: 2 ms of 8 ms is 25.0%.
void frameBudget(CheckHost* host, const CheckOptions& options, int cpu) {
    const char* id = "budget.frame";
    ChildReport::begin(id);
    const std::vector<int64_t> times =
            timeFrames(host, 1920, 1080, std::max(1, options.budgetFrames));
    // The last use of the module in the budget scenario, so the unload is done here; the caller
    // does not do it again.
    host->unload();
    const double p50 = percentile(times, 0.5), p99 = percentile(times, 0.99);
    const double max = *std::max_element(times.begin(), times.end()) / 1e6;
    std::string text = printed("ProcessFrame at 1920x1080 NV21: p50 %.2f ms, p99 %.2f ms, max "
                               "%.2f ms over ",
                               p50, p99, max) +
                       std::to_string(times.size()) + " frames" +
                       (cpu >= 0 ? " on CPU " + std::to_string(cpu) : " (not pinned to one core)") +
                       printed("; %.1f%% of a %.1f ms frame", 100 * p50 / options.budgetMs,
                               options.budgetMs);
    // ThreadSanitizer slows every instrumented access many times over: its timings are not
    // the module's, and say nothing against a budget.
    const bool underTsan = dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
    // This branch has to come before the plain failure. Under ThreadSanitizer a time over the
    // budget gives only a warning, while a time within the budget is judged as usual.
    if (p99 > options.budgetMs && underTsan) {
        warn(id, text + ": over the budget, but timed under ThreadSanitizer; time an ordinary "
                 "build");
    } else if (p99 > options.budgetMs) {
        fail(id, text + ": p99 over the budget, the camera drops frames");
    } else if (p99 > options.budgetMs / 2) {
        warn(id, text + ": p99 over half the budget, little room for other plug-ins");
    } else {
        pass(id, text);
    }
}

int budgetScenario(const CheckOptions& options) {
    const int cpu = pinToOneCore();
    CheckHost host(options.name);
    if (!loadBudget(&host, options)) return 0;
    capabilityBudget(&host, options);
    frameBudget(&host, options, cpu);
    return 0;
}

// The ids in a row must be the ones its function reports, in the same order, because the runner
// returns one result per check. Two rows need a special child: LeakChecked for the leak check and
// CallStacksSealed for the kept parameter set. Calls::File marks the two scenarios that find out
// whether the module can be called; the others carry Calls::Module.
const std::vector<Scenario> kScenarios = {
        {"exports", {"exports.entry-points", "exports.symbols", "exports.libraries"},
         ChildSetup::Plain, exportsScenario, Calls::File},
        {"load", {"module.load"}, ChildSetup::Plain, moduleLoadScenario, Calls::File},
        {"lifecycle", {"lifecycle.load", "threads.after-close", "callbacks.after-close"},
         ChildSetup::Plain, lifecycleScenario, Calls::Module},
        {"leaks", {"lifecycle.leaks"}, ChildSetup::LeakChecked, leaksScenario, Calls::Module},
        {"frames", {"frames.bounds"}, ChildSetup::Plain, framesScenario, Calls::Module},
        {"jpeg", {"concurrency.jpeg-capability", "callbacks.codes"}, ChildSetup::Plain,
         jpegScenario, Calls::Module},
        {"hammer", {"concurrency.hammer"}, ChildSetup::Plain, hammerScenario, Calls::Module},
        {"parameters", {"parameters.kept-set", "parameters.round-trip"},
         ChildSetup::CallStacksSealed, parametersScenario, Calls::Module},
        {"packet-types", {"robustness.packet-types"}, ChildSetup::Plain, packetTypesScenario,
         Calls::Module},
        {"zero-frame", {"robustness.zero-frame"}, ChildSetup::Plain, zeroFrameScenario,
         Calls::Module},
        {"null-plane", {"robustness.null-plane"}, ChildSetup::Plain, nullPlaneScenario,
         Calls::Module},
        {"odd-parameters", {"robustness.odd-parameters"}, ChildSetup::Plain,
         oddParametersScenario, Calls::Module},
        {"budget", {"budget.load", "budget.capability", "budget.frame"}, ChildSetup::Plain,
         budgetScenario, Calls::Module},
};

}  // namespace

// Hands out the table itself and not a copy, so pointers to its rows stay valid while the program
// runs.
const std::vector<Scenario>& scenarios() {
    return kScenarios;
}

// Accepts the name of a scenario or the id of one of its checks: "threads.after-close" finds the
// lifecycle scenario, which then runs as a whole. An unknown name gives a null pointer, which the
// caller has to test for.
const Scenario* findScenario(const std::string& name) {
    for (const Scenario& scenario : kScenarios) {
        if (name == scenario.name) return &scenario;
        for (const char* id : scenario.checks) {
            if (name == id) return &scenario;
        }
    }
    return nullptr;
}

// Dereferences the result without a test, so the table must keep a row named "load".
const Scenario& loadScenario() {
    return *findScenario("load");
}

}  // namespace check
}  // namespace android
