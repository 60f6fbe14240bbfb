/*
 * The numbers of every program's command line, refused through the real programs: trailing
 * garbage, overflow, a sign where none may be, NaN and infinity, each bound's first number
 * outside it. Each refusal is a bad command line (status 2) that names what was refused, and
 * nothing runs.
 */
#include <ctype.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"

namespace daemontest {
namespace {

// A command line to be refused. Each argument is an element of its own and no shell splits it, so
// the spaces in " -1" and "1 " reach the program. The last member is a piece of the expected
// message, cut short where the whole would be long.
struct BadNumber {
    const char* program;
    std::vector<std::string> args;
    const char* says;
};

// These become argv[0] and the program to start; caseName keeps the part after the last slash.
const char kCamera[] = IMAGEEFFECT_CAMERA_PROGRAM;
const char kDaemon[] = IMAGEEFFECT_DAEMON_PROGRAM;
const char kApp[] = IMAGEEFFECT_CLI_PROGRAM;
const char kChecker[] = IMAGEEFFECT_CHECK_PROGRAM;

// One past 2^64: too big for any of the parsers' types.
const char kOverflow[] = "18446744073709551617";

// Besides the numbers just outside a bound, some rows are there for what C's number parsers
// accept. strtoul skips leading blanks and takes a minus sign, hence " -1" beside "-1". 4294967295
// is the uid value -1, which system calls take as "no uid", and 4294967296 cut to 32 bits would be
// 0, root. 1e400 overflows a double to infinity and 1e-400 underflows to 0. An option ending in
// "=" gives an empty value. The trailing dump or x completes the command line, so the number is
// the one thing wrong with it.
const BadNumber kBadNumbers[] = {
        {kCamera, {"--frames", "12x"}, "--frames 12x: is not a number of frames"},
        {kCamera, {"--frames", kOverflow}, "is not a number of frames from 1 to 1000000"},
        {kCamera, {"--frames", "0"}, "--frames 0: is not a number of frames"},
        {kCamera, {"--frames", "1000001"}, "--frames 1000001: is not a number of frames"},
        {kCamera, {"--frames", "-3"}, "--frames -3: is not a number of frames"},
        {kCamera, {"--frames", "2.5"}, "--frames 2.5: is not a number of frames"},
        {kCamera, {"--frames="}, "--frames : is not a number of frames"},
        {kCamera, {"--save-every", "-1"}, "--save-every -1: is not a number from 0 to"},
        {kCamera, {"--save-every", "1 "}, "--save-every 1 : is not a number from 0 to"},
        {kCamera, {"--quality", "101"}, "--quality 101: is not a quality from 1 to 100"},
        {kCamera, {"--quality", "0"}, "--quality 0: is not a quality from 1 to 100"},
        {kCamera, {"--quality", kOverflow}, "is not a quality from 1 to 100"},
        {kCamera, {"--size", "3x"}, "--size 3x: is not a size WxH"},
        {kCamera, {"--size", "3x-3"}, "--size 3x-3: is not a size WxH"},
        {kCamera, {"--size", "-3x3"}, "--size -3x3: is not a size WxH"},
        {kCamera, {"--size", "0x3"}, "--size 0x3: is not a size WxH"},
        {kCamera, {"--size", "3x3x3"}, "--size 3x3x3: is not a size WxH"},
        {kCamera, {"--size", "16385x2"}, "--size 16385x2: is not a size WxH"},
        {kCamera, {"--size", std::string("2x") + kOverflow}, "is not a size WxH"},
        {kCamera, {"--start", "nan"}, "--start nan: is not a time in seconds"},
        {kCamera, {"--start", "inf"}, "--start inf: is not a time in seconds"},
        {kCamera, {"--start", "-0.5"}, "--start -0.5: is not a time in seconds"},
        {kCamera, {"--start", "1e400"}, "--start 1e400: is not a time in seconds"},
        {kCamera, {"--start", "2.5s"}, "--start 2.5s: is not a time in seconds"},
        {kCamera, {"--start="}, "--start : is not a time in seconds"},
        {kCamera, {"--background", "0x1234"}, "--background 0x1234: is not a colour"},

        {kDaemon, {"--fps", "-1"}, "--fps wants a whole number from 1 to 1000, not '-1'"},
        {kDaemon, {"--fps", " -1"}, "--fps wants a whole number from 1 to 1000, not ' -1'"},
        {kDaemon, {"--fps", "0"}, "--fps wants a whole number from 1 to 1000, not '0'"},
        {kDaemon, {"--fps", "1001"}, "--fps wants a whole number from 1 to 1000, not '1001'"},
        {kDaemon, {"--fps", kOverflow}, "--fps wants a whole number from 1 to 1000, not '1844"},
        {kDaemon, {"--fps", "30fps"}, "--fps wants a whole number from 1 to 1000, not '30fps'"},
        {kDaemon, {"--fps", "2.5"}, "--fps wants a whole number from 1 to 1000, not '2.5'"},
        {kDaemon, {"--fps="}, "--fps wants a whole number from 1 to 1000, not ''"},
        {kDaemon, {"--quality", "-90"}, "--quality wants 1 to 100, not '-90'"},
        {kDaemon, {"--quality", "0"}, "--quality wants 1 to 100, not '0'"},
        {kDaemon, {"--quality", "101"}, "--quality wants 1 to 100, not '101'"},
        {kDaemon, {"--size", "2x-2"}, "--size wants WIDTHxHEIGHT, each from 2 to 16384"},

        {kApp, {"--timeout", "nan", "dump"}, "--timeout wants seconds above 0, not 'nan'"},
        {kApp, {"--timeout", "inf", "dump"}, "--timeout wants seconds above 0, not 'inf'"},
        {kApp, {"--timeout", "-1", "dump"}, "--timeout wants seconds above 0, not '-1'"},
        {kApp, {"--timeout", "86401", "dump"}, "--timeout wants seconds above 0, not '86401'"},
        {kApp, {"--timeout", "1e400", "dump"}, "--timeout wants seconds above 0, not '1e400'"},
        {kApp, {"--timeout", "5s", "dump"}, "--timeout wants seconds above 0, not '5s'"},
        {kApp, {"--timeout=", "dump"}, "--timeout wants seconds above 0, not ''"},
        {kApp, {"--trust-uid", "-1", "dump"}, "--trust-uid wants a uid, not '-1'"},
        {kApp, {"--trust-uid", " -1", "dump"}, "--trust-uid wants a uid, not ' -1'"},
        {kApp, {"--trust-uid", "4294967295", "dump"}, "--trust-uid wants a uid, not '4294967295'"},
        {kApp, {"--trust-uid", "4294967296", "dump"}, "--trust-uid wants a uid, not '4294967296'"},
        {kApp, {"--trust-uid", kOverflow, "dump"}, "--trust-uid wants a uid, not '1844"},
        {kApp, {"--trust-uid", "1000x", "dump"}, "--trust-uid wants a uid, not '1000x'"},
        {kApp, {"--trust-uid=", "dump"}, "--trust-uid wants a uid, not ''"},

        {kChecker, {"--budget", "nan", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget", "inf", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget", "0", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget", "100001", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget", "33ms", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget", "1e-400", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget=", "x"}, "--budget wants milliseconds, 0.01 to 100000"},
        {kChecker, {"--budget-frames", "nan", "x"}, "--budget-frames wants a count, 1 to 100000"},
        {kChecker, {"--budget-frames", "0", "x"}, "--budget-frames wants a count, 1 to 100000"},
        {kChecker, {"--budget-frames", "12x", "x"}, "--budget-frames wants a count, 1 to 100000"},
        {kChecker, {"--timeout", "nan", "x"}, "--timeout wants seconds, 1 to 3600"},
        {kChecker, {"--timeout", "3601", "x"}, "--timeout wants seconds, 1 to 3600"},
        {kChecker, {"--timeout", "-5", "x"}, "--timeout wants seconds, 1 to 3600"},
};

void PrintTo(const BadNumber& bad, std::ostream* out) {
    *out << bad.program;
    // The quotes make blanks and empty arguments visible in a failure's text.
    for (const std::string& arg : bad.args) *out << " '" << arg << "'";
}

class BadNumbersTest : public ::testing::TestWithParam<BadNumber> {};

TEST_P(BadNumbersTest, IsABadCommandLineThatSaysWhatWasRefused) {
    const BadNumber& bad = GetParam();
    // No daemon is started in it: the world only lends the case a folder for output files and for
    // the program to run in.
    DaemonWorld world;
    // Without a folder, the paths below and the working directory would be meaningless, so the
    // case stops here.
    ASSERT_FALSE(world.dir().empty());
    std::vector<std::string> argv = {bad.program};
    argv.insert(argv.end(), bad.args.begin(), bad.args.end());
    SpawnOptions options;
    // The folder of its own: a program that took the number would write its outputs there.
    options.workingDir = world.dir();
    Child child;
    ASSERT_TRUE(child.start(argv, world.path("out"), world.path("err"), options));
    EXPECT_EQ(2, child.wait()) << child.all();
    // Just standard error is searched: a refusal printed on standard output does not count. The
    // full output is there to explain a failure.
    EXPECT_NE(std::string::npos, child.err().find(bad.says)) << child.all();
}

// Builds a name that GoogleTest accepts: letters, digits and underscores, and no two alike. The
// index in front keeps names apart even where the replacement makes arguments equal, as it would
// "-1" and " 1". For a program P, the first row becomes "0_P___frames_12x".
std::string caseName(const ::testing::TestParamInfo<BadNumber>& info) {
    std::string name = std::to_string(info.index) + "_";
    const std::string program = info.param.program;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    name += program.substr(program.rfind('/') + 1);
    for (const std::string& arg : info.param.args) name += "_" + arg;
    for (char& c : name) {
        // isalnum is undefined for negative values other than EOF, which a plain char may hold;
        // hence the cast.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, BadNumbersTest, ::testing::ValuesIn(kBadNumbers),
                         caseName);

/* post's numbers are read in a load session, so a daemon and a loaded plug-in are needed;
 * the session refuses each, posts nothing for it and goes on. */
TEST(BadPostNumbers, ASessionRefusesThemAndGoesOn) {
    DaemonWorld world;
    ASSERT_TRUE(world.startDaemon());
    SpawnOptions options;
    // The session takes its commands from standard input, so the test needs a pipe to send them
    // through.
    options.pipeStdin = true;
    Child app = world.startApp({"load", "recorder0", "--set", "recorder0:notify_every=0"},
                               options);
    // Posts are sent only once the session has shown the plug-in's parameters, that is, with
    // recorder0 loaded.
    ASSERT_TRUE(waitFor([&] {
        return app.out().find("recorder0: parameters: notify_every=0") != std::string::npos;
    })) << app.all();
    const std::string file = world.path("posted.bin");
    // Five bytes: this is the 5 expected in the recorder's log line below.
    writeFile(file, "bytes");
    // 2147483648 and -2147483649 are the first numbers outside a signed 32-bit integer on either
    // side. "0x" and "-" are a prefix and a sign with no digits after them.
    const std::vector<std::string> bad = {"1x", kOverflow, "2147483648", "-2147483649", "1.5",
                                          "0x", "-"};
    // Puts the bad number in turn in the place of WHAT, ARG1 and ARG2, with valid numbers in the
    // places before it, so that each of the three is seen to be parsed strictly.
    for (const std::string& number : bad) {
        ASSERT_TRUE(app.send("post recorder0 " + number + " " + file + "\n"));
        ASSERT_TRUE(app.send("post recorder0 1 " + file + " " + number + "\n"));
        ASSERT_TRUE(app.send("post recorder0 1 " + file + " 0 " + number + "\n"));
    }
    // The bounds themselves are numbers.
    ASSERT_TRUE(app.send("post recorder0 2147483647 " + file + " -2147483648 7\n"));
    // This post follows all the refused ones on the same input, so its arrival shows that the
    // session went on after them. It has to be seen before quit is sent.
    ASSERT_TRUE(waitFor([&] {
        return countOf(world.recorderLog(), "post recorder0 2147483647 5 ") > 0;
    })) << app.all() << world.recorderLog();
    ASSERT_TRUE(app.send("quit\n"));
    // Refused posts do not change the session's exit status. Waiting for the end also means that
    // the counts below are taken from finished output.
    EXPECT_EQ(0, app.wait()) << app.all();
    // Three commands for each of the seven bad numbers: 21 refusals, no more and no fewer.
    EXPECT_EQ(3 * bad.size(), countOf(app.err(), "post: WHAT, ARG1 and ARG2 are 32-bit integers"))
            << app.all();
    // The one post in the log is the valid one; a refused post that still reached the plug-in
    // would raise the count.
    EXPECT_EQ(1u, countOf(world.recorderLog(), "post ")) << world.recorderLog();
}

}  // namespace
}  // namespace daemontest
