/*
 * The plug-in list as a plug-in author uses it: imageeffect-camera --list (NAME, --json) on
 * the sample plug-ins and on modules that list well, do not link, crash or hang in their
 * probe; imageeffect list against a real daemon; --version of every program.
 */
#include <ctype.h>
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonTestSupport.h"

using nlohmann::json;
using namespace daemontest;

namespace {

/* Each test lists a copy of the listed modules of its own, so that its probes are told apart
 * from those of tests that run at the same time. */
std::string listedCopy(const DaemonWorld& world) {
    const std::string copy = world.path("listed-plugins");
    std::filesystem::copy(IMAGEEFFECT_LISTED_PLUGIN_DIR, copy);
    return copy;
}
/* Generous for a good module's probe on a loaded machine (a sanitizer build's program starts
 * slower); a hanging probe costs this much. */
const char* const kProbeTimeout = IMAGEEFFECT_TEST_SANITIZED ? "10" : "3";

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

/* Runs a program to its end with the test folder for its output files. */
ProgramRun runProgram(const DaemonWorld& world, const std::vector<std::string>& argv,
               const SpawnOptions& options = {}) {
    static int runs = 0;
    const std::string name = world.path("run-" + std::to_string(++runs));
    Child child;
    ProgramRun run;
    if (!child.start(argv, name + ".out", name + ".err", options)) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    run.status = child.wait();
    run.out = child.out();
    run.err = child.err();
    return run;
}

ProgramRun listWithCamera(const DaemonWorld& world, const std::string& folder,
                          std::vector<std::string> args) {
    std::vector<std::string> argv = {IMAGEEFFECT_CAMERA_PROGRAM, "--plugin-dir", folder,
                                     "--probe-timeout", kProbeTimeout, "--list"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(world, argv);
}

/* The entry of name in a list; a null value (and a test failure) when it is not there. */
json entryOf(const json& list, const std::string& name) {
    for (const json& plugin : list["plugins"]) {
        if (plugin["name"] == name) return plugin;
    }
    ADD_FAILURE() << "no " << name << " in the list:\n" << list.dump(2);
    return json();
}

/* What the list must say of one module. */
struct ListedCase {
    const char* name;
    const char* status;
    /* Words of the error ("" for a module probed well). */
    const char* error;
    /* Where the probe failed ("" when it did not). */
    const char* failedIn;
};

const ListedCase kListedCases[] = {
        {"listed", "ok", "", ""},
        {"listedutf8", "ok", "", ""},
        {"listedundefined", "failed", "undefined symbol: imageeffect_listed_nowhere", "dlopen"},
        {"listedcrash", "failed", "in IEPlugIn_Open", "IEPlugIn_Open"},
        {"listedhang", "failed", "did not return from IEPlugIn_Init within", "IEPlugIn_Init"},
};

void expectListedCases(const json& list, const std::string& folder, const std::string& context) {
    for (const ListedCase& c : kListedCases) {
        SCOPED_TRACE(std::string(c.name) + " (" + context + ")");
        const json plugin = entryOf(list, c.name);
        if (plugin.is_null()) continue;
        EXPECT_EQ(c.status, plugin.value("status", "")) << plugin.dump(2);
        EXPECT_EQ(folder + "/libplugin_" + c.name + ".so", plugin["file"]);
        if (*c.error != '\0') {
            EXPECT_NE(std::string::npos, plugin.value("error", "").find(c.error)) << plugin.dump(2);
            EXPECT_EQ(c.failedIn, plugin.value("failedIn", ""));
        }
    }
    EXPECT_NE(std::string::npos, entryOf(list, "listedhang")
                                         .value("error", "")
                                         .find(std::string("within ") + kProbeTimeout +
                                               " s: the probe was killed"));
    const json listed = entryOf(list, "listed");
    if (listed.is_null()) return;
    EXPECT_EQ(1, listed["capability"]);
    EXPECT_EQ("listed type", listed["type"]);
    EXPECT_EQ((json{{"level", "3"}, {"mode", "soft"}}), listed["parameters"]);
    EXPECT_EQ("level=3;mode=soft", listed["parameterText"]);
    EXPECT_EQ((json{"IEPlugIn_Open", "IEPlugIn_Init", "IEPlugIn_GetParameters",
                    "IEPlugIn_ProcessFrame", "IEPlugIn_GetType", "IEPlugIn_UnInit",
                    "IEPlugIn_Close", "IEPlugIn_getCapability"}),
              listed["entryPoints"]);
    EXPECT_EQ((json{"IEPlugIn_SetParameters", "IEPlugIn_PostData"}), listed["missingEntryPoints"]);
    // What the module printed is its output, not the probe's report.
    EXPECT_NE(std::string::npos, listed.value("output", "").find("hello from Init"));
}

/* Probe processes of modules in folder still running anywhere on the machine; with end,
 * each is killed (what a failed test would otherwise leave behind). */
size_t probesOf(const std::string& folder, bool end = false) {
    size_t found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const struct dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string cmdline = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find("--probe-plugin-module " + folder + "/") != std::string::npos) {
            ++found;
            const pid_t pid = pid_t(atol(entry->d_name));
            if (end && pid > 0) kill(pid, SIGKILL);
        }
    }
    closedir(proc);
    return found;
}

std::string upper(std::string text) {
    for (char& c : text) c = char(toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST(PluginList, TheCameraListsItsFoldersWithWhatEachProbeFoundAndOutlivesTheBadOnes) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    const ProgramRun run = listWithCamera(world, listed, {"--json"});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    // A strict parse: the document must be valid JSON and valid UTF-8 throughout.
    const json list = json::parse(run.out);
    EXPECT_EQ((json{listed, IMAGEEFFECT_SAMPLE_PLUGIN_DIR}), list["folders"]);
    expectListedCases(list, listed, "camera");
    for (const char* sample : {"blur", "capture", "grayscale", "mirror"}) {
        SCOPED_TRACE(sample);
        const json plugin = entryOf(list, sample);
        if (plugin.is_null()) continue;
        EXPECT_EQ("ok", plugin["status"]);
        EXPECT_EQ(1, plugin["capability"]);
        EXPECT_EQ(sample, plugin["type"]);
        EXPECT_EQ(std::string(IMAGEEFFECT_SAMPLE_PLUGIN_DIR) + "/libplugin_" + sample + ".so",
                  plugin["file"]);
    }
    EXPECT_TRUE(entryOf(list, "blur")["parameters"].contains("radius"));
    EXPECT_EQ("horizontal", entryOf(list, "mirror")["parameters"].value("axis", ""));
    // No probe is left behind, the hanging one included.
    EXPECT_EQ(0u, probesOf(listed));
}

TEST(PluginList, TheListWaitsForItsProbesWhenItsParentIgnoredTheirEnds) {
    // A parent that ignores SIGCHLD hands that on through exec, and the kernel then reaps
    // the probes unseen; timeout bounds a list that would wait for them for good.
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    const ProgramRun run = runProgram(
            world, {"/usr/bin/timeout", "50", "/bin/bash", "-c", "trap '' CHLD; exec \"$@\"",
                    "bash", IMAGEEFFECT_CAMERA_PROGRAM, "--plugin-dir", listed,
                    "--probe-timeout", kProbeTimeout, "--list", "--json"});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    const json list = json::parse(run.out);
    expectListedCases(list, listed, "camera, SIGCHLD ignored");
    // How the crash ended the probe is known (a sanitizer's report ends it with a status).
    if (!IMAGEEFFECT_TEST_SANITIZED) {
        EXPECT_EQ("SIGSEGV", entryOf(list, "listedcrash").value("signal", "")) << list.dump(2);
    }
    EXPECT_EQ(0u, probesOf(listed));
}

TEST(PluginList, AListEndedFromOutsideLeavesNoProbeBehind) {
    // The probes share the lister's process group, which a terminal's Ctrl-C reaches; a kill
    // of the lister alone, by a user or a supervisor, must take its probes along too.
    for (const int stop : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(stop));
        DaemonWorld world;
        const std::string listed = listedCopy(world);
        Child lister;
        ASSERT_TRUE(lister.start({IMAGEEFFECT_CAMERA_PROGRAM, "--plugin-dir", listed,
                                  "--probe-timeout", "300", "--list", "listedhang"},
                                 world.path("list.out"), world.path("list.err"), {}));
        ASSERT_TRUE(waitFor([&] { return probesOf(listed) == 1; }, 30)) << lister.all();
        // Time for the probe to reach Init, where it stays: before that, its next report line
        // to a lister that is gone would end it on its own (SIGPIPE).
        usleep(1500 * 1000);
        lister.signal(stop);
        EXPECT_EQ(128 + stop, lister.wait());
        EXPECT_TRUE(waitFor([&] { return probesOf(listed) == 0; }, 10))
                << "the hanging module's probe outlived its lister";
        probesOf(listed, true);
    }
}

TEST(PluginList, TheTextListHasALineEachWithTheReasonAndNameShowsOneInFull) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    const ProgramRun list = listWithCamera(world, listed, {});
    ASSERT_EQ(0, list.status) << list.out << list.err;
    EXPECT_NE(std::string::npos,
              list.out.find("listed  " + listed +
                            "/libplugin_listed.so  capability 0x1 (frame)  type listed type  "
                            "parameters level=3;mode=soft\n"))
            << list.out;
    EXPECT_NE(std::string::npos,
              list.out.find("listedcrash  " + listed +
                            "/libplugin_listedcrash.so  not probed: "))
            << list.out;
    EXPECT_NE(std::string::npos, list.out.find("undefined symbol: imageeffect_listed_nowhere"));
    EXPECT_NE(std::string::npos, list.out.find("9 plug-ins in 2 folders, 3 of them not probed"))
            << list.out;

    const ProgramRun one = listWithCamera(world, listed, {"listed"});
    EXPECT_EQ(0, one.status) << one.out << one.err;
    for (const char* line : {"listed\n", "  entry points    IEPlugIn_Open IEPlugIn_Init",
                             "  not exported    IEPlugIn_SetParameters IEPlugIn_PostData\n",
                             "  capability      0x1 (frame)\n",
                             "  type            listed type; the service's type is the name",
                             "\n    level = 3\n    mode = soft\n",
                             "    listed: hello from Init on standard output\n"}) {
        EXPECT_NE(std::string::npos, one.out.find(line)) << line << "\n" << one.out;
    }
    EXPECT_EQ(std::string::npos, one.out.find("listedcrash")) << one.out;

    // A name that failed its probe, or is not there, fails the command.
    const ProgramRun crash = listWithCamera(world, listed, {"listedcrash"});
    EXPECT_EQ(1, crash.status) << crash.out << crash.err;
    EXPECT_NE(std::string::npos, crash.out.find("  probe           failed: ")) << crash.out;
    const ProgramRun missing = listWithCamera(world, listed, {"nosuch", "--json"});
    EXPECT_EQ(1, missing.status) << missing.out << missing.err;
    EXPECT_EQ(json{"nosuch"}, json::parse(missing.out)["notFound"]);
}

TEST(PluginList, ANameInTwoFoldersIsTheFirstFoldersAndTheOtherIsShownHiddenByIt) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    // The listed module under the name of a sample, in a folder searched before the samples'.
    const std::string first = world.path("first");
    std::filesystem::create_directory(first);
    std::filesystem::copy_file(listed + "/libplugin_listed.so", first + "/libplugin_blur.so");
    const ProgramRun run = runProgram(world, {IMAGEEFFECT_CAMERA_PROGRAM, "--plugin-dir", first,
                                              "--list", "--json", "blur"});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    const json list = json::parse(run.out);
    ASSERT_EQ(2u, list["plugins"].size()) << list.dump(2);
    const json& found = list["plugins"][0];
    EXPECT_EQ(first + "/libplugin_blur.so", found["file"]);
    EXPECT_EQ("ok", found["status"]);
    EXPECT_EQ("listed type", found["type"]) << "the probe loads the file listed, not the name";
    const json& hidden = list["plugins"][1];
    EXPECT_EQ(std::string(IMAGEEFFECT_SAMPLE_PLUGIN_DIR) + "/libplugin_blur.so", hidden["file"]);
    EXPECT_EQ("hidden", hidden["status"]);
    EXPECT_EQ(first + "/libplugin_blur.so", hidden["hiddenBy"]);
}

TEST(PluginList, TextThatIsNotUtf8GivesValidJsonWithReplacementCharacters) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    const ProgramRun run = listWithCamera(world, listed, {"listedutf8", "--json"});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    const json list = json::parse(run.out);  // throws on invalid UTF-8
    const json plugin = entryOf(list, "listedutf8");
    ASSERT_FALSE(plugin.is_null());
    EXPECT_EQ("caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd",
              plugin["parameters"].value("caption", ""));
    EXPECT_EQ("yes", plugin["parameters"].value("plain", ""));
    EXPECT_EQ("half \xef\xbf\xbd", plugin.value("type", ""));
}

TEST(PluginList, TheDaemonListsItsOwnFoldersBehindTheDumpPermissionAndOutlivesTheBadOnes) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    ASSERT_TRUE(world.startDaemon({"--plugin-dir", listed, "--probe-timeout", kProbeTimeout}));
    std::string out, err;
    ASSERT_EQ(0, world.runApp({"list", "--json"}, &out, &err)) << out << err;
    const json list = json::parse(out);
    EXPECT_EQ((json{IMAGEEFFECT_RECORDER_PLUGIN_DIR, listed, IMAGEEFFECT_SAMPLE_PLUGIN_DIR}),
              list["folders"]);
    for (const ListedCase& c : kListedCases) {
        SCOPED_TRACE(c.name);
        const json plugin = entryOf(list, c.name);
        EXPECT_EQ(c.status, plugin.value("status", ""));
        EXPECT_EQ(c.failedIn, plugin.value("failedIn", ""));
    }
    EXPECT_EQ("level=3;mode=soft", entryOf(list, "listed")["parameterText"]);
    EXPECT_EQ("ok", entryOf(list, "recorder0")["status"]);
    EXPECT_TRUE(running(world.daemon().pid()));

    // One in full, as text.
    ASSERT_EQ(0, world.runApp({"list", "listed"}, &out, &err)) << out << err;
    EXPECT_NE(std::string::npos, out.find("\n    level = 3\n    mode = soft\n")) << out;

    // The app's uid holds the camera permission only: a list needs what a dump needs.
    SpawnOptions app;
    app.uid = 10061;
    EXPECT_EQ(4, world.runApp({"list"}, &out, &err, app)) << out << err;
    EXPECT_EQ(std::string::npos, out.find("listed")) << out;

    // Still serving after the crashing and hanging probes.
    ASSERT_EQ(0, world.runApp({"dump"}, &out, &err)) << out << err;
    EXPECT_TRUE(running(world.daemon().pid()));
    EXPECT_EQ(0u, probesOf(listed));
}

TEST(PluginList, StatsAsJsonHoldTheDumpsFiguresAloneOnStandardOutput) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    const std::vector<std::string> run = {IMAGEEFFECT_CAMERA_PROGRAM, "--plugin-dir", listed,
                                          "-o", world.path("out"), "--frames", "3", "--stats",
                                          "--json", "listed", "blur"};
    const ProgramRun done = runProgram(world, run);
    ASSERT_EQ(0, done.status) << done.out << done.err;
    // Standard output is the document alone: the run's lines and the module's own are on
    // standard error.
    const json stats = json::parse(done.out);
    EXPECT_NE(std::string::npos, done.err.find("hello from Init")) << done.err;
    EXPECT_NE(std::string::npos, done.err.find("== Plug-in statistics ==")) << done.err;
    ASSERT_EQ(2u, stats["plugins"].size()) << stats.dump(2);
    for (const json& plugin : stats["plugins"]) {
        SCOPED_TRACE(plugin.dump());
        EXPECT_EQ(3, plugin["offered"]);
        EXPECT_EQ(3, plugin["processed"]);
        EXPECT_EQ(0, plugin["stopped"]);
        EXPECT_EQ(1, plugin["timedFrames"]);
        EXPECT_GE(plugin["maxUs"].get<double>(), plugin["p50Us"].get<double>());
        // The dump's row of the same plug-in: name, offered, processed, stopped.
        const std::string name = plugin["name"];
        EXPECT_NE(std::string::npos, done.err.find(name + std::string(20 - name.size(), ' ') +
                                                   "          3          3        0"))
                << done.err;
    }
    EXPECT_EQ("blur", stats["plugins"][0]["name"]);
    EXPECT_EQ("listed", stats["plugins"][1]["name"]);
    EXPECT_EQ(0, stats["failedLoadsTotal"]);

    // A plug-in that does not load ends the run, with its failed load in the document.
    const ProgramRun failed = runProgram(world, {IMAGEEFFECT_CAMERA_PROGRAM, "--plugin-dir",
                                                 listed, "-o", world.path("out"), "--stats",
                                                 "--json", "listedundefined"});
    EXPECT_EQ(1, failed.status) << failed.out << failed.err;
    const json failure = json::parse(failed.out);
    ASSERT_EQ(1u, failure["failedLoads"].size()) << failure.dump(2);
    EXPECT_EQ("listedundefined", failure["failedLoads"][0]["name"]);
    EXPECT_NE(std::string::npos, failure["failedLoads"][0]["reason"].get<std::string>().find(
                                         "undefined symbol: imageeffect_listed_nowhere"));
}

TEST(PluginList, EveryProgramTellsItsVersionAndItsHelpOnStandardOutput) {
    DaemonWorld world;
    const std::string listed = listedCopy(world);
    struct Program {
        const char* file;
        const char* name;
    };
    const Program programs[] = {
            {IMAGEEFFECT_CAMERA_PROGRAM, "imageeffect-camera"},
            {IMAGEEFFECT_DAEMON_PROGRAM, "imageeffectd"},
            {IMAGEEFFECT_CLI_PROGRAM, "imageeffect"},
            {IMAGEEFFECT_CHECK_PROGRAM, "imageeffect-check"},
            {IMAGEEFFECT_WORKER_PROGRAM, "imageeffect-worker"},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        const ProgramRun version = runProgram(world, {program.file, "--version"});
        EXPECT_EQ(0, version.status);
        EXPECT_EQ(std::string(program.name) + " (imageeffect) " IMAGEEFFECT_VERSION_EXPECTED "\n",
                  version.out);
        EXPECT_EQ("", version.err);
        // help2man reads both from standard output, and wants status 0.
        const ProgramRun help = runProgram(world, {program.file, "--help"});
        EXPECT_EQ(0, help.status);
        EXPECT_NE(std::string::npos, help.out.find("--version")) << help.out;
    }
}

TEST(PluginList, TheSdkInstallHoldsEveryProgramsManualPageAndItsCompletion) {
    DaemonWorld world;
    const std::string prefix = world.path("sdk");
    const ProgramRun install =
            runProgram(world, {IMAGEEFFECT_CMAKE, "--install", IMAGEEFFECT_BUILD_DIR, "--prefix",
                               prefix});
    ASSERT_EQ(0, install.status) << install.out << install.err;
    for (const char* program : {"imageeffect-camera", "imageeffectd", "imageeffect",
                                "imageeffect-check"}) {
        SCOPED_TRACE(program);
        // The page is the program's --help and --version, as help2man made it.
        const std::string page = readFile(prefix + "/share/man/man1/" + program + ".1");
        EXPECT_NE(std::string::npos, page.find(".TH " + upper(program) + " \"1\""))
                << page.substr(0, 400);
        EXPECT_NE(std::string::npos, page.find("\\-\\-version")) << page.substr(0, 400);
        EXPECT_NE(std::string::npos, page.find(IMAGEEFFECT_VERSION_EXPECTED));
        // help2man takes the synopsis from a "Usage:" line; what it cannot place starts the
        // description, as a usage line's wrapped tail would.
        const size_t synopsis = page.find(".SH SYNOPSIS\n.B " + std::string(program) + "\n");
        const size_t description = page.find(".SH DESCRIPTION\n");
        EXPECT_NE(std::string::npos, synopsis) << page.substr(0, 400);
        ASSERT_NE(std::string::npos, description) << page.substr(0, 400);
        EXPECT_EQ(std::string::npos, page.substr(description, 40).find(".IP"))
                << page.substr(0, 400);
        const std::string completion =
                prefix + "/share/bash-completion/completions/" + program;
        EXPECT_NE(std::string::npos, readFile(completion).find("complete -F"));
    }
    const std::string page = readFile(prefix + "/share/man/man1/imageeffect-camera.1");
    EXPECT_NE(std::string::npos, page.find("\\-\\-list")) << "the page follows --help";

    // Completed as bash-completion completes them: options from --help, commands, plug-in
    // names from the installed programs' own folder.
    struct Completion {
        const char* line;
        const char* expected;
    };
    const Completion completions[] = {
            {"imageeffect-camera --li", "--list"},
            {"imageeffect-camera --list bl", "blur"},
            {"imageeffect-camera --plugin-dir " IMAGEEFFECT_LISTED_PLUGIN_DIR " listedh", "listedhang"},
            {"imageeffect li", "list"},
            {"imageeffect list mir", "mirror"},
            {"imageeffectd --no-is", "--no-isolate"},
            {"imageeffect-check --ver", "--verbose --version"},
    };
    for (const Completion& c : completions) {
        SCOPED_TRACE(c.line);
        const std::string script =
                "source /usr/share/bash-completion/bash_completion\n"
                "export PATH=" + prefix + "/bin:$PATH\n"
                "COMP_LINE='" + std::string(c.line) + "'\n"
                "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_POINT=${#COMP_LINE}\n"
                "source " + prefix + "/share/bash-completion/completions/${COMP_WORDS[0]}\n"
                "function=$(complete -p ${COMP_WORDS[0]} | sed 's/.*-F \\([^ ]*\\).*/\\1/')\n"
                "$function ${COMP_WORDS[0]}\n"
                "echo \"${COMPREPLY[*]}\"\n";
        const ProgramRun run = runProgram(world, {"/bin/bash", "-c", script});
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(std::string(c.expected) + "\n", run.out) << run.err;
    }
}
