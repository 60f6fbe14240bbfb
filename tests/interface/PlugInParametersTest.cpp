/*
 * Checks the text form, the accessors, the copying and the dump of PlugInParameters. Small helpers
 * convert between its String8 map and a std::map, so a whole set can be compared with one equality
 * and printed by gtest on failure. The flatten and unflatten tests are tables of cases, followed
 * by a run over random text that checks the two against each other. The tests read and write mMap
 * and mFlattened directly, so they depend on both members staying reachable and keeping their
 * names.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "PlugInParameters.h"

namespace android {
namespace {

using Entries = std::map<std::string, std::string>;

// Built from pointer and length, so a NUL inside the text reaches the parser; the NUL cases below
// would otherwise be cut short before unflatten saw them.
String8 toString8(const std::string& text) {
    return String8(text.data(), text.size());
}

// The length is taken from the String8 rather than found by a NUL search, so stray bytes after a
// NUL would show up in a comparison.
std::string toStd(const String8& text) {
    return std::string(text.c_str(), text.length());
}

// Reads the map by index and not through get(), so a fault in the accessors can't hide or imitate
// a parsing fault.
Entries entriesOf(const PlugInParameters& params) {
    Entries entries;
    for (size_t i = 0; i < params.mMap.size(); ++i) {
        entries[toStd(params.mMap.keyAt(i))] = toStd(params.mMap.valueAt(i));
    }
    return entries;
}

// Fills the map without set() or unflatten(), which lets flatten() be tested on keys and values
// that no parser has touched.
PlugInParameters paramsOf(const Entries& entries) {
    PlugInParameters params;
    for (const auto& [key, value] : entries) {
        params.mMap.add(toString8(key), toString8(value));
    }
    return params;
}

// Everything a plug-in module reads is in a file shared with it by pointer, so the member
// order and the absence of a vtable are part of the contract.
TEST(PlugInParametersTest, LayoutIsMapThenStringWithoutVtable) {
    // Checked at compile time: a virtual function added to the class stops this test from
    // building.
    static_assert(!std::is_polymorphic_v<PlugInParameters>, "no virtual functions");
    PlugInParameters params;
    const char* base = reinterpret_cast<const char*>(&params);
    EXPECT_EQ(reinterpret_cast<const char*>(&params.mMap), base);
    // The second member must start exactly where the map ends; padding or a new member between
    // them fails here, and one added after them fails the size check below.
    EXPECT_EQ(reinterpret_cast<const char*>(&params.mFlattened) - base,
              static_cast<ptrdiff_t>(sizeof(KeyedVector<String8, String8>)));
    EXPECT_EQ(sizeof(PlugInParameters),
              sizeof(KeyedVector<String8, String8>) + sizeof(String8));
    EXPECT_EQ(params.mFlattened.length(), 0u);
    EXPECT_EQ(params.size(), 0u);
}

// One set and the exact text it must flatten to; the same text must parse back to the same set.
struct RoundTripCase {
    const char* label;
    Entries entries;
    std::string flattened;
};

TEST(PlugInParametersTest, FlattenEscapesAndRoundTrips) {
    // Expected texts list entries by ascending key, whatever order the case gives them in. In the
    // separators case the key k= is written as k\= and the value v; as v\; so the single unescaped
    // = between them is the one that splits.
    const RoundTripCase cases[] = {
            {"empty set", {}, ""},
            {"one entry", {{"a", "1"}}, "a=1"},
            {"key order", {{"zoom", "2"}, {"alpha", "x"}, {"mode", "m"}},
             "alpha=x;mode=m;zoom=2"},
            {"empty key and value", {{"", ""}}, "="},
            {"empty key", {{"", "v"}}, "=v"},
            {"empty value", {{"k", ""}}, "k="},
            {"empty key beside others", {{"", ""}, {"x", ""}}, "=;x="},
            {"separators in key and value", {{"k=", "v;"}}, "k\\==v\\;"},
            {"backslashes", {{"\\", "\\\\"}}, "\\\\=\\\\\\\\"},
            {"everything mixed", {{"a;b=c", "d=e;f\\"}, {"p", "q"}},
             "a\\;b\\=c=d\\=e\\;f\\\\;p=q"},
            {"spaces kept", {{" k ", " v "}}, " k = v "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PlugInParameters params = paramsOf(c.entries);
        String8 flat = params.flatten();
        EXPECT_EQ(toStd(flat), c.flattened);
        PlugInParameters back(flat);
        EXPECT_EQ(entriesOf(back), c.entries);
        // Flattening the parsed set again must give the same text, so parsing adds nothing that
        // the comparison of entries would miss.
        EXPECT_EQ(toStd(back.flatten()), c.flattened);
    }
}

// Input text and the entries that must survive it; text is a std::string so that a case can hold
// NUL bytes.
struct UnflattenCase {
    const char* label;
    std::string text;
    Entries expected;
};

TEST(PlugInParametersTest, UnflattenKeepsWhatParsesAndDropsTheRest) {
    // The two NUL cases pass an explicit length, since a plain literal would end at the NUL. In
    // the first, 12 bytes go in but only the 7 before the NUL count, so c=3 is absent. In the
    // second only x is left, which has no = and is dropped.
    const UnflattenCase cases[] = {
            {"empty text", "", {}},
            {"lone separator", ";", {}},
            {"empty entries around one", ";;a=1;;", {{"a", "1"}}},
            {"entry without '='", "novalue", {}},
            {"bad entry in the middle", "a=1;novalue;b=2", {{"a", "1"}, {"b", "2"}}},
            {"first '=' splits", "a=1=2", {{"a", "1=2"}}},
            {"repeated key keeps the last", "a=1;b=0;a=2", {{"a", "2"}, {"b", "0"}}},
            {"dangling backslash", "a=1\\", {{"a", "1"}}},
            {"only a backslash", "\\", {}},
            {"escaped '=' in key", "a\\=b=c", {{"a=b", "c"}}},
            {"escaped ';' in key", "k\\;=v", {{"k;", "v"}}},
            {"escaped ';' in value", "a=b\\;c", {{"a", "b;c"}}},
            {"escaped ordinary char", "a=\\q", {{"a", "q"}}},
            {"escaped ';' without '='", "\\;;b=1", {{"b", "1"}}},
            {"bare '='", "=", {{"", ""}}},
            {"text ends at NUL", std::string("a=1;b=2\0;c=3", 12), {{"a", "1"}, {"b", "2"}}},
            {"NUL inside a key", std::string("x\0=1", 4), {}},
            {"high bytes kept", "k=\xff\xfe", {{"k", "\xff\xfe"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PlugInParameters params;
        params.unflatten(toString8(c.text));
        EXPECT_EQ(entriesOf(params), c.expected);
    }
}

TEST(PlugInParametersTest, UnflattenReplacesTheWholeSet) {
    PlugInParameters params(String8("a=1;b=2"));
    params.unflatten(String8("c=3"));
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(entriesOf(params), (Entries{{"c", "3"}}));
    params.unflatten(String8());
    EXPECT_EQ(params.size(), 0u);
}

// Whatever text comes in, what flatten writes must read back as the same set. Bytes are drawn
// from the characters that matter to the format so the interesting corners come up often.
TEST(PlugInParametersTest, ArbitraryTextReachesAStableRoundTrip) {
    // An array of seven chars, not a string literal, so sizeof counts exactly these characters and
    // the NUL is a deliberate member.
    const char alphabet[] = {'a', 'b', '=', ';', '\\', '\0', ' '};
    // The fixed seed makes each run draw the same texts, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 24, 'a');
        for (char& c : text) {
            c = alphabet[random() % sizeof(alphabet)];
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        // The first parse may drop parts of the text, so the comparison starts from what it kept
        // and not from the raw text.
        PlugInParameters first(toString8(text));
        String8 flat = first.flatten();
        PlugInParameters second(flat);
        ASSERT_EQ(entriesOf(second), entriesOf(first));
        ASSERT_EQ(toStd(second.flatten()), toStd(flat));
    }
}

TEST(PlugInParametersTest, CopyAndAssignmentTakeBothMembers) {
    PlugInParameters source(String8("a=1;b=2"));
    // Set by hand to a text that doesn't match the entries, so a copy that rebuilt the member from
    // the map would be noticed.
    source.mFlattened = String8("cached");
    PlugInParameters copy(source);
    EXPECT_EQ(entriesOf(copy), entriesOf(source));
    EXPECT_EQ(toStd(copy.mFlattened), "cached");

    PlugInParameters assigned(String8("z=9"));
    assigned = source;
    EXPECT_EQ(entriesOf(assigned), (Entries{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(toStd(assigned.mFlattened), "cached");

    // Self-assignment through a reference: an operator that cleared its target before reading the
    // source would lose both entries.
    const PlugInParameters& self = assigned;
    assigned = self;
    EXPECT_EQ(entriesOf(assigned), (Entries{{"a", "1"}, {"b", "2"}}));
}

TEST(PlugInParametersTest, AccessorsSetGetRemove) {
    PlugInParameters params;
    params.set("mode", "fast");
    params.set("mode", "slow");
    // A null value is stored as an empty string, while a null key stores nothing; that leaves mode
    // and empty, hence the size of 2.
    params.set("empty", nullptr);
    params.set(nullptr, "ignored");
    EXPECT_EQ(params.size(), 2u);
    ASSERT_NE(params.get("mode"), nullptr);
    EXPECT_STREQ(params.get("mode"), "slow");
    // A key with an empty value must stay distinguishable from a missing key, for which get()
    // returns null.
    ASSERT_NE(params.get("empty"), nullptr);
    EXPECT_STREQ(params.get("empty"), "");
    EXPECT_EQ(params.get("missing"), nullptr);
    EXPECT_EQ(params.get(nullptr), nullptr);

    params.remove("mode");
    params.remove("missing");
    params.remove(nullptr);
    EXPECT_EQ(params.get("mode"), nullptr);
    EXPECT_EQ(params.size(), 1u);
}

TEST(PlugInParametersTest, GetIntParsesOnlyWholeDecimalInts) {
    // No valid case equals the default of -1, so -1 always means the text was refused. The
    // smallest int is spelled as a subtraction because 2147483648 doesn't fit an int literal.
    const struct {
        const char* value;
        int expected;
    } cases[] = {
            {"12", 12},          {"-5", -5},          {"0", 0},
            {"2147483647", 2147483647},               {"-2147483648", -2147483647 - 1},
            {"2147483648", -1},  {"99999999999", -1}, {"abc", -1},
            {"12x", -1},         {"", -1},            {"1.5", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        PlugInParameters params;
        params.set("n", c.value);
        EXPECT_EQ(params.getInt("n", -1), c.expected);
    }
    PlugInParameters empty;
    EXPECT_EQ(empty.getInt("n", 7), 7);
}

// Returns what dump() wrote to an in-memory file. It uses EXPECT and not ASSERT because a fatal
// assertion can't be used in a function that returns a value. Output beyond 4096 bytes would be
// cut off.
std::string dumpToString(const PlugInParameters& params) {
    int fd = memfd_create("dump", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(params.dump(fd, Vector<String16>()), NO_ERROR);
    std::string out(4096, '\0');
    // Reads from offset 0 explicitly, since the writes have moved the descriptor's own position to
    // the end.
    ssize_t got = pread(fd, out.data(), out.size(), 0);
    close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

TEST(PlugInParametersTest, DumpWritesOneLinePerEntryInKeyOrder) {
    // The escape in mode=a\=b is gone in the dump, which prints a=b: the lines are for reading,
    // not for parsing back. The empty key sorts first.
    PlugInParameters params(String8("zoom=2;=;mode=a\\=b;k="));
    EXPECT_EQ(dumpToString(params),
              "     = \n"
              "    k = \n"
              "    mode = a=b\n"
              "    zoom = 2\n");
    EXPECT_EQ(dumpToString(PlugInParameters()), "");
}

TEST(PlugInParametersTest, DumpToAClosedDescriptorIsStillNoError) {
    PlugInParameters params(String8("a=1"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // A reader gone away gives EPIPE, not a signal, once SIGPIPE is ignored.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(params.dump(fds[1], Vector<String16>()), NO_ERROR);
    // A descriptor that was never valid must be tolerated just like a pipe without a reader.
    EXPECT_EQ(params.dump(-1, Vector<String16>()), NO_ERROR);
    close(fds[1]);
}

}  // namespace
}  // namespace android
