/*
 * imageeffect-check run as an author runs it, on real modules: the samples and the example
 * pass; each module broken on purpose fails exactly the check that names its fault, with
 * evidence an author can act on.
 */
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CheckerRun.h"

namespace {

using checker::CheckerRun;
using checker::runChecker;

// One row per module broken on purpose. The module name ends up both in the library's path and in
// the test's name, so it must be unique among the rows and hold just letters, digits and
// underscores. The two members with defaults come last, so a row can leave them out; a row that
// needs arguments but no sanitizer wording must pass nullptr in between, as slowframe does.
struct Broken {
    const char* module;
    const char* failingCheck;
    const char* evidence;  // a piece of the fail line
    /* What a sanitizer build says instead, having caught the fault before the signal. */
    const char* sanitizerEvidence = nullptr;
    /* The checker's options for this module, after the common ones. */
    const char* arguments = "";
};

/* Names the case in test listings and failure lines, instead of the struct's bytes. */
void PrintTo(const Broken& broken, std::ostream* out) {
    *out << broken.module << " fails " << broken.failingCheck;
}

class BrokenModule : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenModule, FailsExactlyTheCheckThatNamesItsFault) {
    const Broken& broken = GetParam();
    // Under ThreadSanitizer no timing judges a budget (the checker warns instead): the slow
    // frame is for the other builds to find.
    const bool tsan = std::string(IMAGEEFFECT_SANITIZE_BUILD).find("thread") != std::string::npos;
    // The cast to std::string makes this a comparison of text; two const char pointers would
    // compare addresses.
    if (tsan && std::string(broken.module) == "slowframe") {
        GTEST_SKIP() << "a budget is not judged under ThreadSanitizer";
    }
    // Options go before the module's path. With no options the command line merely begins with a
    // space.
    const CheckerRun run = runChecker(std::string(broken.arguments) + " " +
                                      IMAGEEFFECT_BROKEN_PLUGIN_DIR + "/libplugin_" +
                                      broken.module + ".so");
    // Status 1 means that a check failed. A command line the checker refuses ends with 2, so a
    // misspelt option in a row cannot pass for a found fault.
    EXPECT_EQ(1, run.status) << run.output;
    // This is the "exactly" of the test: a second failing check breaks it as much as none. It must
    // be an ASSERT, because the next line dereferences begin(), which is undefined when nothing
    // failed.
    ASSERT_EQ(1u, run.fails.size()) << run.output;
    const auto& only = *run.fails.begin();
    EXPECT_EQ(broken.failingCheck, only.first) << run.output;
    const bool plain = only.second.find(broken.evidence) != std::string::npos;
    // The null test has to come first, since find() must not be given a null pointer. The size
    // test keeps an ordinary build to the plain wording: there, crash has to be reported as
    // "crashed: SIGSEGV", and the sanitizer's phrase is not accepted in its place.
    const bool sanitizer = broken.sanitizerEvidence != nullptr &&
                           std::string(IMAGEEFFECT_SANITIZE_BUILD).size() > 0 &&
                           only.second.find(broken.sanitizerEvidence) != std::string::npos;
    EXPECT_TRUE(plain || sanitizer) << run.output;
}

// The outofbounds evidence is tied to the frame size: the VU plane has half the luma's rows at
// full width, 3840 * 1080 = 4147200 bytes, and "0 bytes past the end" is the first byte after it.
// A change of the checker's frame size changes this text too.
INSTANTIATE_TEST_SUITE_P(
        Checker, BrokenModule,
        ::testing::Values(
                Broken{"latecallback", "callbacks.after-close", "notifyCallback(code 300)"},
                Broken{"threadafterclose", "threads.after-close", "still running"},
                Broken{"outofbounds", "frames.bounds",
                       "0 bytes past the end of plane 1 (VU, 4147200 bytes) of a 3840x2160"},
                Broken{"slowframe", "budget.frame", "p99 over the budget", nullptr,
                       "--budget 33"},
                Broken{"keptparameters", "parameters.kept-set",
                       "a read of memory of the IEPlugIn_SetParameters call after it returned"},
                Broken{"crash", "robustness.null-plane", "crashed: SIGSEGV",
                       "load of null pointer"},
                Broken{"hang", "robustness.zero-frame", "hung: no answer within 20 s"},
                Broken{"waitingcapability", "concurrency.jpeg-capability",
                       "getCapability did not answer within 500 ms"}),
        [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.module); });

class PassingModule : public ::testing::TestWithParam<std::string> {};

TEST_P(PassingModule, PassesEveryCheck) {
    // The parameter is the module's whole path with no options, so the checker runs with its
    // defaults.
    const CheckerRun run = runChecker(GetParam());
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_TRUE(run.fails.empty()) << run.output;
    // Every check ran and said something.
    for (const char* id : {"exports.entry-points", "lifecycle.load", "threads.after-close",
                           "callbacks.after-close", "frames.bounds", "concurrency.hammer",
                           "parameters.kept-set", "robustness.null-plane", "budget.frame"}) {
        // A check that was skipped in silence leaves status 0 and no fail line, so the two
        // expectations above would still hold; looking up its id is what notices.
        EXPECT_EQ(1u, run.ids.count(id)) << id << "\n" << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Checker, PassingModule,
        ::testing::Values(std::string(IMAGEEFFECT_SAMPLE_PLUGIN_DIR) + "/libplugin_grayscale.so",
                          std::string(IMAGEEFFECT_SAMPLE_PLUGIN_DIR) + "/libplugin_mirror.so",
                          std::string(IMAGEEFFECT_SAMPLE_PLUGIN_DIR) + "/libplugin_blur.so",
                          std::string(IMAGEEFFECT_SAMPLE_PLUGIN_DIR) + "/libplugin_capture.so",
                          std::string(IMAGEEFFECT_EXAMPLE_PLUGIN),
                          std::string(IMAGEEFFECT_BROKEN_PLUGIN_DIR) +
                                  "/libplugin_wellbehaved.so"),
        [](const ::testing::TestParamInfo<std::string>& info) {
            const std::string& path = info.param;
            // For "/x/libplugin_blur.so" rfind gives 3, and adding the 10 characters of the prefix
            // gives 13. The search runs from the end so that a folder with the same prefix does
            // not win. A path without the prefix would give a meaningless start.
            const size_t start = path.rfind("libplugin_") + 10;
            // Drops the 3 characters of ".so": with 20 characters and start 13 the length is 4,
            // "blur". These names must differ, so two modules of the same name in different
            // folders cannot both be listed.
            return path.substr(start, path.size() - start - 3);
        });

TEST(Checker, CrashReportCarriesTheChildsBacktrace) {
    // --verbose: a sanitizer build reports the fault, with its own backtrace, in the child's
    // output; an ordinary build prints the child's frames under the fail line.
    const CheckerRun run = runChecker(std::string("--verbose --only null-plane ") +
                                      IMAGEEFFECT_BROKEN_PLUGIN_DIR + "/libplugin_crash.so");
    EXPECT_NE(std::string::npos, run.output.find("IEPlugIn_ProcessFrame")) << run.output;
    // --only takes the short name null-plane, but the verdict is reported under the full id.
    EXPECT_EQ(1u, run.fails.count("robustness.null-plane")) << run.output;
}

TEST(Checker, JsonCarriesEveryVerdict) {
    // --only is given twice and the choices add up: verdicts of both groups are looked up below.
    const CheckerRun run = runChecker(std::string("--json --only exports --only frames ") +
                               IMAGEEFFECT_BROKEN_PLUGIN_DIR + "/libplugin_outofbounds.so");
    EXPECT_EQ(1, run.status) << run.output;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // reports along with the output. The whole output is parsed, so one stray line around the
    // report fails the test.
    const nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.output;
    std::map<std::string, std::string> statuses;
    for (const nlohmann::json& check : report.at("checks")) {
        statuses[check.at("id").get<std::string>()] = check.at("status").get<std::string>();
    }
    // A check missing from the report reads as an empty string here, which fails the comparison
    // instead of throwing.
    EXPECT_EQ("fail", statuses["frames.bounds"]) << run.output;
    EXPECT_EQ("pass", statuses["exports.entry-points"]) << run.output;
    EXPECT_EQ(1, report.at("summary").at("fail").get<int>()) << run.output;
}

// A command line with its expected exit status and a piece of the output. The name becomes the
// test's name. Rows about a bad option still give a module, x, so that a missing module is not
// what gets refused.
struct Usage {
    const char* name;
    const char* arguments;
    int status;
    const char* says;
};

void PrintTo(const Usage& usage, std::ostream* out) {
    *out << "imageeffect-check" << (*usage.arguments != '\0' ? " " : "") << usage.arguments
         << " exits " << usage.status;
}

class CheckerUsage : public ::testing::TestWithParam<Usage> {};

TEST_P(CheckerUsage, AnswersWithStatusAndMessage) {
    const CheckerRun run = runChecker(GetParam().arguments);
    EXPECT_EQ(GetParam().status, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(GetParam().says)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
        Checker, CheckerUsage,
        ::testing::Values(Usage{"help", "--help", 0, "Usage: imageeffect-check"},
                          Usage{"noModule", "", 2, "name one module"},
                          Usage{"budgetNotANumber", "--budget fast x", 2,
                                "--budget wants milliseconds"},
                          Usage{"unknownScenario", "--only nothing x", 2,
                                "no scenario nor check 'nothing'"},
                          Usage{"moduleNotFound", "nosuchmodule", 2,
                                "no libplugin_nosuchmodule.so"},
                          Usage{"fileNotAModule", "/etc/hostname", 2,
                                "is not named libplugin_NAME.so"},
                          Usage{"nameInPluginDir",
                                "--plugin-dir " IMAGEEFFECT_SAMPLE_PLUGIN_DIR
                                " --only exports grayscale",
                                0, "plug-in 'grayscale'"}),
        [](const ::testing::TestParamInfo<Usage>& info) { return std::string(info.param.name); });

}  // namespace
