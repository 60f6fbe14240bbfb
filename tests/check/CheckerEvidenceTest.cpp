/*
 * What imageeffect-check shows without --verbose, on real modules with one fault each: the
 * loader's reason for a module that does not load, a leak's allocation stack, where a hung
 * child hung, file:line in a crash's stack, the C++ names of stray exports; the skips of a
 * module the host cannot call; --only by check id; and --json that stays valid JSON when a
 * module's text is not UTF-8.
 */
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CheckerRun.h"

namespace {

using checker::CheckerRun;
using checker::runChecker;

std::string brokenModule(const std::string& name) {
    return std::string(IMAGEEFFECT_BROKEN_PLUGIN_DIR) + "/libplugin_" + name + ".so";
}

bool threadSanitizerBuild() {
    return std::string(IMAGEEFFECT_SANITIZE_BUILD).find("thread") != std::string::npos;
}

bool sanitizerBuild() {
    return std::string(IMAGEEFFECT_SANITIZE_BUILD).size() > 0;
}

/* The checks that call into the module, which a module the host cannot call skips. */
const char* const kModuleCalls[] = {
        "lifecycle.load",          "threads.after-close",     "callbacks.after-close",
        "lifecycle.leaks",         "frames.bounds",           "concurrency.jpeg-capability",
        "callbacks.codes",         "concurrency.hammer",      "parameters.kept-set",
        "parameters.round-trip",   "robustness.packet-types", "robustness.zero-frame",
        "robustness.null-plane",   "robustness.odd-parameters", "budget.load",
        "budget.capability",       "budget.frame"};

struct Evidence {
    const char* name;
    const char* module;
    const char* arguments;
    const char* check;
    const char* status;
    /* A piece of the check's line. */
    const char* inLine;
    /* Pieces of the lines under it, each in one of them. */
    std::vector<std::string> below;
    bool needsLeakSanitizer = false;
};

void PrintTo(const Evidence& evidence, std::ostream* out) {
    *out << evidence.module << ": " << evidence.check << " " << evidence.status;
}

class CheckerEvidence : public ::testing::TestWithParam<Evidence> {};

TEST_P(CheckerEvidence, ShowsItWithoutVerbose) {
    const Evidence& evidence = GetParam();
    if (evidence.needsLeakSanitizer && threadSanitizerBuild()) {
        GTEST_SKIP() << "a ThreadSanitizer build has no LeakSanitizer";
    }
    const CheckerRun run =
            runChecker(std::string(evidence.arguments) + " " + brokenModule(evidence.module));
    ASSERT_EQ(1u, run.checks.count(evidence.check)) << run.output;
    const checker::CheckLine& check = run.checks.at(evidence.check);
    EXPECT_EQ(evidence.status, check.status) << run.output;
    EXPECT_NE(std::string::npos, check.line.find(evidence.inLine)) << run.output;
    for (const std::string& piece : evidence.below) {
        EXPECT_NE(std::string::npos, check.belowText().find(piece))
                << "no '" << piece << "' under " << evidence.check << ":\n" << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Checker, CheckerEvidence,
        ::testing::Values(
                Evidence{"undefinedSymbol", "undefinedsymbol", "", "module.load", "fail",
                         "undefined symbol: _ZN4acme10scaleLevelEi (acme::scaleLevel(int))", {}},
                Evidence{"missingLibrary", "needslibrary", "", "module.load", "fail",
                         "libacmelevel.so: cannot open shared object file", {}},
                Evidence{"leak", "leak", "--only leaks", "lifecycle.leaks", "fail",
                         "lost after Close",
                         {"Direct leak of 4096 byte(s)",
                          "(anonymous namespace)::allocateLookupTable() (BrokenPlugin.cpp:",
                          "IEPlugIn_Open (BrokenPlugin.cpp:"},
                         true},
                // The thread that waits and the one that holds what it waits for.
                Evidence{"deadlock", "deadlock", "--only frames --timeout 5", "frames.bounds",
                         "fail", "hung: no answer within 5 s",
                         {"(anonymous namespace)::lookUpTable(",
                          "(anonymous namespace)::refreshTable(",
                          "IEPlugIn_ProcessFrame (BrokenPlugin.cpp:"}},
                Evidence{"cxxExports", "cxxexports", "--only exports", "exports.symbols", "warn",
                         "1 exported symbol(s) beyond the entry points: acme::scaleLevel(int);",
                         {}}),
        [](const ::testing::TestParamInfo<Evidence>& info) {
            return std::string(info.param.name);
        });

/* A module the host cannot call: one fail names why, and every check that would call into
 * it is skipped with that reason, none passed. */
struct Uncallable {
    const char* name;
    const char* module;
    const char* failingCheck;
    const char* skipReason;
};

void PrintTo(const Uncallable& uncallable, std::ostream* out) {
    *out << uncallable.module << " fails " << uncallable.failingCheck;
}

class UncallableModule : public ::testing::TestWithParam<Uncallable> {};

TEST_P(UncallableModule, FailsOnceAndSkipsTheChecksThatCallIt) {
    const Uncallable& uncallable = GetParam();
    const CheckerRun run = runChecker(brokenModule(uncallable.module));
    EXPECT_EQ(1, run.status) << run.output;
    ASSERT_EQ(1u, run.fails.size()) << run.output;
    EXPECT_EQ(uncallable.failingCheck, run.fails.begin()->first) << run.output;
    for (const char* id : kModuleCalls) {
        ASSERT_EQ(1u, run.checks.count(id)) << id << "\n" << run.output;
        EXPECT_EQ("skip", run.checks.at(id).status) << id << "\n" << run.output;
        EXPECT_NE(std::string::npos, run.checks.at(id).line.find(uncallable.skipReason))
                << id << "\n" << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Checker, UncallableModule,
        ::testing::Values(
                Uncallable{"undefinedSymbol", "undefinedsymbol", "module.load",
                           "the module did not load (module.load)"},
                Uncallable{"withoutOpen", "withoutopen", "exports.entry-points",
                           "IEPlugIn_Open is not exported"}),
        [](const ::testing::TestParamInfo<Uncallable>& info) {
            return std::string(info.param.name);
        });

/* The line of the fixture's source that holds the marker, 0 when none does. */
int sourceLineOf(const std::string& path, const std::string& marker) {
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.find(marker) != std::string::npos) return number;
    }
    return 0;
}

TEST(Checker, CrashStackNamesTheFileAndLine) {
    const int line = sourceLineOf(IMAGEEFFECT_BROKEN_PLUGIN_SOURCE, "// the crash: no plane check");
    ASSERT_GT(line, 0);
    const std::string where = "BrokenPlugin.cpp:" + std::to_string(line);
    const CheckerRun run = runChecker("--only null-plane " + brokenModule("crash"));
    ASSERT_EQ(1u, run.checks.count("robustness.null-plane")) << run.output;
    const checker::CheckLine& check = run.checks.at("robustness.null-plane");
    EXPECT_EQ("fail", check.status) << run.output;
    // A sanitizer build stops at its own report of the null pointer, which names the line,
    // and shows the sanitizer's stack.
    if (sanitizerBuild() && check.line.find("runtime error:") != std::string::npos) {
        EXPECT_NE(std::string::npos, check.line.find(where + ":")) << run.output;
        EXPECT_NE(std::string::npos, check.belowText().find("in IEPlugIn_ProcessFrame "))
                << run.output;
        EXPECT_NE(std::string::npos, check.belowText().find(where)) << run.output;
    } else {
        EXPECT_NE(std::string::npos,
                  check.belowText().find("#0 IEPlugIn_ProcessFrame (" + where + ")"))
                << run.output;
    }
}

TEST(Checker, OnlyTakesTheCheckIdsItPrints) {
    const CheckerRun run = runChecker("--only frames.bounds --only exports.symbols " +
                                      brokenModule("wellbehaved"));
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ((std::set<std::string>{"exports.symbols", "frames.bounds"}), run.ids) << run.output;
    ASSERT_EQ(1u, run.checks.count("frames.bounds")) << run.output;
    EXPECT_EQ("pass", run.checks.at("frames.bounds").status) << run.output;
}

nlohmann::json parsedJson(const CheckerRun& run) {
    // Strict: text that is not UTF-8 fails the parse.
    return nlohmann::json::parse(run.output, nullptr, false);
}

const nlohmann::json* findCheck(const nlohmann::json& report, const std::string& id) {
    if (!report.is_object() || !report.contains("checks")) return nullptr;
    for (const nlohmann::json& check : report.at("checks")) {
        if (check.value("id", "") == id) return &check;
    }
    return nullptr;
}

TEST(Checker, JsonCarriesTheLeaksStack) {
    if (threadSanitizerBuild()) GTEST_SKIP() << "a ThreadSanitizer build has no LeakSanitizer";
    const CheckerRun run = runChecker("--json --only leaks " + brokenModule("leak"));
    const nlohmann::json report = parsedJson(run);
    ASSERT_FALSE(report.is_discarded()) << run.output;
    const nlohmann::json* leaks = findCheck(report, "lifecycle.leaks");
    ASSERT_NE(nullptr, leaks) << run.output;
    EXPECT_EQ("fail", leaks->value("status", "")) << run.output;
    std::string stack;
    for (const nlohmann::json& line : leaks->at("backtrace")) {
        stack += line.get<std::string>() + "\n";
    }
    EXPECT_NE(std::string::npos, stack.find("allocateLookupTable()")) << run.output;
}

TEST(Checker, JsonStaysValidWhenTheModulesTextIsNotUtf8) {
    const CheckerRun run = runChecker("--json --only parameters " +
                                      brokenModule("latin1parameters"));
    EXPECT_EQ(0, run.status) << run.output;
    const nlohmann::json report = parsedJson(run);
    ASSERT_FALSE(report.is_discarded()) << run.output;
    const nlohmann::json* roundTrip = findCheck(report, "parameters.round-trip");
    ASSERT_NE(nullptr, roundTrip) << run.output;
    EXPECT_EQ("pass", roundTrip->value("status", "")) << run.output;
    // Each byte that is not UTF-8 is U+FFFD; the rest is as the module answered.
    EXPECT_NE(std::string::npos,
              roundTrip->value("evidence", "").find("label=caf\xEF\xBF\xBD cr\xEF\xBF\xBDme"))
            << run.output;
}

}  // namespace
