/*
 * The device build file cannot be built here, so it is checked instead: it parses, every
 * file and folder it names exists, every source of the two libraries and the sample plug-ins
 * is in it (a source added to interface/, service/ or plugin/ and forgotten there would
 * break only the device build), it builds nothing of the host stand-ins, the libraries
 * link the platform's, the libraries are compiled with clang's thread-safety analysis,
 * the samples are not given back the exceptions and RTTI the platform leaves out, and no
 * module depends on a library an Android 10 tree lacks.
 *
 * The checker is tried on small blueprints of its own first, so a check that could not fail
 * does not pass for the real file.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// A small reader for the blueprint language: modules of properties whose values are
// strings, lists, maps, booleans or numbers.

struct Value {
    // The kind decides which member holds the content: text for a string, items for a list, fields
    // for a map. A bare word or number, such as true or 10, is kOther and keeps its spelling in
    // text.
    enum Kind { kString, kList, kMap, kOther } kind = kOther;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> fields;
};

// One top-level block of the blueprint: type is the word before the brace, such as
// cc_library_shared, and fields holds its top-level properties by name, with nested maps kept as
// values.
struct Module {
    std::string type;
    std::map<std::string, Value> fields;
    // Gives an empty string when there is no name property, which problems() reports, so callers
    // need no separate test for it.
    std::string name() const {
        auto it = fields.find("name");
        return it != fields.end() ? it->second.text : std::string();
    }
};

// A recursive-descent parser with a single cursor, mAt. Methods that fail leave the cursor where
// they stopped, and fail() turns that position into a line number. It covers just the syntax
// described above: a top-level assignment or a "+" between values is a parse error.
class Reader {
public:
    explicit Reader(std::string text) : mText(std::move(text)) {}

    // Appends each module once its closing brace has been read; on failure the modules read before
    // it stay in out. The error string must be empty on entry, because a missing brace is
    // recognised by nothing having been written to it yet. Text with no modules succeeds and adds
    // none.
    bool modules(std::vector<Module>* out, std::string* error) {
        // Space and comments are skipped before the end is tested; otherwise a comment after the
        // last module would be taken for the start of another one.
        while (skipSpace(), mAt < mText.size()) {
            Module m;
            if (!identifier(&m.type)) return fail("a module type", error);
            // Two failures meet here: a missing '{' leaves the error empty and gets its message
            // below, while fields() has already written its own, more exact one, which must not be
            // overwritten.
            if (!expect('{') || !fields(&m.fields, '}', error)) {
                return error->empty() ? fail("'{' after " + m.type, error) : false;
            }
            out->push_back(std::move(m));
        }
        return true;
    }

private:
    bool fail(const std::string& wanted, std::string* error) {
        size_t line = 1;
        for (size_t i = 0; i < mAt && i < mText.size(); ++i) line += mText[i] == '\n';
        *error = "line " + std::to_string(line) + ": expected " + wanted;
        return false;
    }

    void skipSpace() {
        while (mAt < mText.size()) {
            if (isspace(static_cast<unsigned char>(mText[mAt]))) {
                ++mAt;
            } else if (mText.compare(mAt, 2, "//") == 0) {
                // The newline itself is left for the next turn, which skips it as white space. A
                // comment on the last line may have no newline, and then the cursor goes to the
                // end of the text.
                mAt = mText.find('\n', mAt);
                if (mAt == std::string::npos) mAt = mText.size();
            } else if (mText.compare(mAt, 2, "/*") == 0) {
                size_t end = mText.find("*/", mAt + 2);
                mAt = end == std::string::npos ? mText.size() : end + 2;
            } else {
                return;
            }
        }
    }

    // Consumes the character only when it comes next. On a mismatch just the white space and
    // comments are gone, so a caller can try another character, as fields() does with ',' and then
    // the closing one. The cursor then stands on the offending token, whose line fail() reports.
    bool expect(char c) {
        skipSpace();
        if (mAt < mText.size() && mText[mAt] == c) {
            ++mAt;
            return true;
        }
        return false;
    }

    // Reads a run of letters, digits and underscores. A digit may come first because value() also
    // reads numbers through here. An empty run returns false without consuming anything but the
    // space before it.
    bool identifier(std::string* out) {
        skipSpace();
        size_t start = mAt;
        while (mAt < mText.size() &&
               (isalnum(static_cast<unsigned char>(mText[mAt])) || mText[mAt] == '_')) {
            ++mAt;
        }
        *out = mText.substr(start, mAt - start);
        return !out->empty();
    }

    // Reads a quoted string. Space is skipped before the opening quote, but the content is taken
    // character by character, so spaces and comment marks inside the quotes are kept. False means
    // that a quote is missing, and value() supplies the message.
    bool string(std::string* out) {
        if (!expect('"')) return false;
        out->clear();
        while (mAt < mText.size() && mText[mAt] != '"') {
            // A backslash is dropped and the character after it is taken as it stands, so an
            // escaped quote does not end the string, and \n yields the letter n. The bound keeps
            // the read on the next line inside the text when the backslash is the last character.
            if (mText[mAt] == '\\' && mAt + 1 < mText.size()) ++mAt;
            out->push_back(mText[mAt++]);
        }
        return expect('"');
    }

    /* name: value, ... up to the closing character; a trailing comma is allowed. */
    bool fields(std::map<std::string, Value>* out, char close, std::string* error) {
        // Testing for the closing character at the top of each turn accepts both an empty map and
        // a trailing comma: after "a: 1," the next turn finds '}' and ends.
        while (!expect(close)) {
            std::string name;
            if (!identifier(&name)) return fail("a property name or '" + std::string(1, close) + "'", error);
            if (!expect(':')) return fail("':' after " + name, error);
            // The value is parsed on its own and stored once complete. A property given twice
            // keeps the later value.
            Value v;
            if (!value(&v, error)) return false;
            (*out)[name] = std::move(v);
            // Without a comma the closing character has to follow. This is where `name: "liba"
            // srcs: []` stops, with "expected ',' or '}'".
            if (!expect(',')) {
                if (!expect(close)) return fail("',' or '" + std::string(1, close) + "'", error);
                return true;
            }
        }
        return true;
    }

    // Chooses the form from the next character and recurses for lists and maps. On failure the
    // innermost call has already written the error, so the outer ones just pass false up.
    bool value(Value* v, std::string* error) {
        // The next lines look at the character under the cursor directly, so space has to be gone
        // and the end of the text excluded first.
        skipSpace();
        if (mAt >= mText.size()) return fail("a value", error);
        if (mText[mAt] == '"') {
            v->kind = Value::kString;
            return string(&v->text) || fail("a closing '\"'", error);
        }
        if (expect('[')) {
            v->kind = Value::kList;
            // The same shape as in fields(): an empty list and a trailing comma are both accepted,
            // and items are separated by commas. For `["a" }` the cursor stops at the brace with
            // "expected ',' or ']'".
            while (!expect(']')) {
                Value item;
                if (!value(&item, error)) return false;
                v->items.push_back(std::move(item));
                if (!expect(',')) {
                    if (!expect(']')) return fail("',' or ']'", error);
                    break;
                }
            }
            return true;
        }
        if (expect('{')) {
            v->kind = Value::kMap;
            return fields(&v->fields, '}', error);
        }
        // What is left is a bare word or a number. A character that can start neither, such as '-'
        // or a stray ']', gives an empty identifier and so an error.
        v->kind = Value::kOther;
        if (!identifier(&v->text)) return fail("a value", error);
        return true;
    }

    std::string mText;
    // Offset of the next unread character. It may equal mText.size(), meaning the end, but does
    // not go past it; the methods compare it with the size before they index.
    size_t mAt = 0;
};

// ---------------------------------------------------------------------------------------
// The checks.

const char* const kPathListFields[] = {"srcs", "local_include_dirs", "export_include_dirs"};
// Properties that hold one path rather than a list. A property that carries paths but stands in
// neither table is not checked, so a new one used in the build file has to be added to the table
// of its form.
const char* const kPathFields[] = {"version_script"};

/* Every path a value names, found through nested maps (target: { android: { srcs: ... } }). */
void collectPaths(const std::map<std::string, Value>& fields, std::vector<std::string>* out) {
    // Matching is by property name and kind at each level, and out is appended to, so a path named
    // in two places appears twice.
    for (const auto& field : fields) {
        for (const char* list : kPathListFields) {
            if (field.first == list && field.second.kind == Value::kList) {
                for (const Value& item : field.second.items) out->push_back(item.text);
            }
        }
        for (const char* single : kPathFields) {
            if (field.first == single && field.second.kind == Value::kString) {
                out->push_back(field.second.text);
            }
        }
        // The recursion does not depend on the map's name, so new target or arch blocks need no
        // change here.
        if (field.second.kind == Value::kMap) collectPaths(field.second.fields, out);
    }
}

// Looks at the module's top level alone and returns an empty list when the property is absent.
// Lists inside target or arch maps are deliberately outside its result; resolvedList() builds on
// that to mean "for every target".
std::vector<std::string> listOf(const Module& m, const char* field) {
    std::vector<std::string> out;
    auto it = m.fields.find(field);
    if (it != m.fields.end()) {
        for (const Value& item : it->second.items) out.push_back(item.text);
    }
    return out;
}

/* The module's own list plus those of the defaults it names, transitively. */
std::set<std::string> resolvedList(const std::vector<Module>& modules, const Module& m,
                                   const char* field, int depth = 0) {
    std::vector<std::string> own = listOf(m, field);
    std::set<std::string> out(own.begin(), own.end());
    // Bounds the recursion when defaults name each other. A defaults module that names itself ends
    // after ten calls, depth 0 to 9, and the last still contributes its own list.
    if (depth > 8) return out;
    // A name that matches no module of the file adds nothing.
    for (const std::string& name : listOf(m, "defaults")) {
        for (const Module& d : modules) {
            if (d.name() == name) {
                std::set<std::string> inherited = resolvedList(modules, d, field, depth + 1);
                out.insert(inherited.begin(), inherited.end());
            }
        }
    }
    return out;
}

/* Sources of the libraries' folders that only the workstation build has: isolated plug-ins
 * talk to their worker processes over the host's socket transport, which a device lacks, and
 * a device's trace goes to the platform's, not to a file. */
bool isWorkstationOnlySource(const std::string& path) {
    for (const char* hostOnly : {"plugin/isolation/", "interface/IPluginWorker.cpp",
                                 "interface/IPluginHost.cpp", "plugin/EffectTraceJson.cpp"}) {
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not scan the rest of the path. An entry ending in a slash covers the whole folder below
        // it.
        if (path.rfind(hostOnly, 0) == 0) return true;
    }
    return false;
}

// One rule for problems(): the sources of the named modules are pooled, so a folder may be split
// between them, and each named module must exist.
struct Expectation {
    /* The folder whose .cpp files (all of them, below it too) one of the modules must build. */
    std::string folder;
    /* The modules that may build them; empty for any module. */
    std::vector<std::string> modules;
};

// One rule for problems(): the module must list all of these in shared_libs, directly or through
// its defaults. A module that is absent gets no message from this rule; the Expectation that names
// it reports that.
struct LibraryLinks {
    std::string module;
    std::vector<std::string> sharedLibs;
};

// The two lists are looked up differently on purpose. A required flag set for one target leaves
// the others without it, so it does not count; a forbidden flag set for one arch already harms
// that build, so it does.
struct ModuleFlags {
    std::string module;
    /* Each in the module's own cflags or cppflags or its defaults', for every target. */
    std::vector<std::string> required;
    /* None anywhere in them, target- and arch-specific lists included. */
    std::vector<std::string> forbidden;
};

// Both lists are searched for each flag, and a flag matches as a whole string.
const char* const kFlagFields[] = {"cflags", "cppflags"};

// The same walk as collectPaths(), but into a set, since only the presence of a flag matters.
void collectFlags(const std::map<std::string, Value>& fields, std::set<std::string>* out) {
    for (const auto& field : fields) {
        for (const char* list : kFlagFields) {
            if (field.first == list && field.second.kind == Value::kList) {
                for (const Value& item : field.second.items) out->insert(item.text);
            }
        }
        if (field.second.kind == Value::kMap) collectFlags(field.second.fields, out);
    }
}

/* The flags of the module and of the defaults it names, transitively, nested maps included. */
std::set<std::string> flagsAnywhere(const std::vector<Module>& modules, const Module& m,
                                    int depth = 0) {
    // Unlike resolvedList(), this starts from the nested maps too, so its result contains at least
    // what resolvedList() finds for the same flag properties.
    std::set<std::string> out;
    collectFlags(m.fields, &out);
    // The same bound as in resolvedList(), for defaults that name each other.
    if (depth > 8) return out;
    for (const std::string& name : listOf(m, "defaults")) {
        for (const Module& d : modules) {
            if (d.name() == name) {
                std::set<std::string> inherited = flagsAnywhere(modules, d, depth + 1);
                out.insert(inherited.begin(), inherited.end());
            }
        }
    }
    return out;
}

// Runs all the rules and returns one line for each mistake, empty when there is none. It goes on
// after a mistake, so one run shows them all. The first loop checks names and paths whatever the
// other arguments are, and fills names, which the later loops use to tell whether a module exists.
std::vector<std::string> problems(const std::vector<Module>& modules, const fs::path& root,
                                  const std::vector<Expectation>& expectations,
                                  const std::vector<LibraryLinks>& links,
                                  const std::vector<ModuleFlags>& flags) {
    std::vector<std::string> found;
    std::set<std::string> names;
    for (const Module& m : modules) {
        if (m.name().empty()) found.push_back("a " + m.type + " module without a name");
        // insert() reports false for a name already in the set, so the second module of that name
        // is the one reported.
        if (!names.insert(m.name()).second) found.push_back("module " + m.name() + " twice");
        std::vector<std::string> paths;
        collectPaths(m.fields, &paths);
        for (const std::string& path : paths) {
            // Tested before existence, because a pattern is not the name of a file and would
            // otherwise be reported as missing. The later comparison with the files on disk is by
            // exact name, so a pattern could not match there either.
            if (path.find('*') != std::string::npos) {
                found.push_back(m.name() + ": " + path + " is a glob; name the files");
            } else if (!fs::exists(root / path)) {
                found.push_back(m.name() + ": " + path + " does not exist");
            }
            for (const char* hostOnly : {"platform/", "tests/", "tools/", "examples/", "fuzz/",
                                         "bench/"}) {
                if (path.rfind(hostOnly, 0) == 0) {
                    found.push_back(m.name() + ": " + path + " is workstation-only");
                }
            }
        }
    }
    for (const Expectation& e : expectations) {
        std::set<std::string> built;
        for (const Module& m : modules) {
            // An empty list of modules accepts any module; otherwise the name has to match one of
            // those listed.
            bool allowed = e.modules.empty();
            for (const std::string& name : e.modules) allowed |= m.name() == name;
            if (!allowed) continue;
            // Only top-level srcs count, the module's and its defaults'. A source listed just
            // under a target map is reported as left out, because other targets would lack it.
            std::set<std::string> srcs = resolvedList(modules, m, "srcs");
            built.insert(srcs.begin(), srcs.end());
        }
        for (const std::string& name : e.modules) {
            if (names.count(name) == 0) found.push_back("no module " + name);
        }
        // recursive_directory_iterator throws when the folder is missing, so that is turned into a
        // line of the result first and the remaining expectations are still checked.
        if (!fs::is_directory(root / e.folder)) {
            found.push_back(e.folder + " is not a folder");
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(root / e.folder)) {
            if (entry.path().extension() != ".cpp") continue;
            // Brought to the form used in the build file, relative to the root with forward
            // slashes, because the lookup below compares text: "./lib/a.cpp" in srcs would not
            // match "lib/a.cpp".
            const std::string relative = fs::relative(entry.path(), root).generic_string();
            if (isWorkstationOnlySource(relative)) continue;
            if (built.count(relative) == 0) {
                // When several modules may build the folder, the first stands for them in the
                // message. front() needs a non-empty list, which the condition ensures.
                std::string where = e.modules.empty() ? "any module" : e.modules.front();
                found.push_back(relative + " is not in the srcs of " + where);
            }
        }
    }
    for (const LibraryLinks& l : links) {
        for (const Module& m : modules) {
            if (m.name() != l.module) continue;
            std::set<std::string> libs = resolvedList(modules, m, "shared_libs");
            for (const std::string& lib : l.sharedLibs) {
                if (libs.count(lib) == 0) found.push_back(l.module + " does not link " + lib);
            }
        }
    }
    for (const ModuleFlags& f : flags) {
        if (names.count(f.module) == 0) found.push_back("no module " + f.module);
        for (const Module& m : modules) {
            if (m.name() != f.module) continue;
            // cflags and cppflags are merged, so a required flag may stand in either one.
            std::set<std::string> everyTarget;
            for (const char* field : kFlagFields) {
                std::set<std::string> listed = resolvedList(modules, m, field);
                everyTarget.insert(listed.begin(), listed.end());
            }
            for (const std::string& flag : f.required) {
                if (everyTarget.count(flag) == 0) {
                    found.push_back(f.module + " is not built with " + flag);
                }
            }
            // Includes target and arch maps. With "-fexceptions" under arch.arm in a defaults
            // module, everyTarget lacks the flag but this set has it, and the module is reported.
            const std::set<std::string> anywhere = flagsAnywhere(modules, m);
            for (const std::string& flag : f.forbidden) {
                if (anywhere.count(flag) != 0) found.push_back(f.module + " is built with " + flag);
            }
        }
    }
    return found;
}

/* The platform's modules of an Android 10 tree that a module of this file may depend on.
 * Highway (libhwy) is not among them: it came to the platform's tree after Android 10. */
const std::set<std::string> kAndroid10Modules = {
        "libbase", "libbinder", "libc++", "libcutils", "libdl", "libjpeg", "liblog",
        "libmemunreachable", "libutils", "libyuv", "libz",
};

const char* const kDependencyFields[] = {"shared_libs", "static_libs", "whole_static_libs",
                                         "header_libs"};

// Collects from all four link properties at any depth. The set makes a library named both at the
// top level and under a target one entry, so it is reported once for the module.
void collectDependencies(const std::map<std::string, Value>& fields, std::set<std::string>* out) {
    for (const auto& field : fields) {
        for (const char* list : kDependencyFields) {
            if (field.first == list && field.second.kind == Value::kList) {
                for (const Value& item : field.second.items) out->insert(item.text);
            }
        }
        if (field.second.kind == Value::kMap) collectDependencies(field.second.fields, out);
    }
}

/* Dependencies, target- and arch-specific ones included, that are neither a module of the
 * file nor one of the platform's: each would stop a build of the whole tree. */
std::vector<std::string> unknownDependencies(const std::vector<Module>& modules,
                                             const std::set<std::string>& platform) {
    // All the file's names are gathered before any dependency is looked at, so a module may depend
    // on one defined further down.
    std::set<std::string> own;
    for (const Module& m : modules) own.insert(m.name());
    std::vector<std::string> found;
    for (const Module& m : modules) {
        // Defaults are not resolved here. They are modules of the file as well and are visited
        // themselves, so a bad dependency is reported under the name of the defaults that holds
        // it.
        std::set<std::string> dependencies;
        collectDependencies(m.fields, &dependencies);
        for (const std::string& name : dependencies) {
            if (own.count(name) == 0 && platform.count(name) == 0) {
                found.push_back(m.name() + " depends on " + name +
                                ", which an Android 10 tree does not have");
            }
        }
    }
    return found;
}

// Puts each problem on its own indented line for a test's failure message; an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------

class Blueprint : public ::testing::Test {
protected:
    // Builds a tiny source tree for the checker: two sources, one of them in a subfolder so that
    // the search below a folder is exercised, and a header.
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/imageeffect-bp-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mRoot = pattern;
        fs::create_directories(mRoot / "lib/sub");
        std::ofstream(mRoot / "lib/a.cpp") << "";
        std::ofstream(mRoot / "lib/sub/b.cpp") << "";
        // No case lists the header in srcs, and the complete case must still report nothing, which
        // shows that only .cpp files are demanded.
        std::ofstream(mRoot / "lib/a.h") << "";
    }
    void TearDown() override { fs::remove_all(mRoot); }

    // Checks one blueprint against fixed rules: liba builds all of lib, links libutils, has
    // -Wthread-safety and lacks -fexceptions. A parse error comes back as a single problem
    // starting with "parse: ", so the cases can expect it like any other.
    std::vector<std::string> check(const std::string& text) {
        std::vector<Module> modules;
        std::string error;
        if (!Reader(text).modules(&modules, &error)) return {"parse: " + error};
        return problems(modules, mRoot, {{"lib", {"liba"}}}, {{"liba", {"libutils"}}},
                        {{"liba", {"-Wthread-safety"}, {"-fexceptions"}}});
    }

    fs::path mRoot;
};

TEST_F(Blueprint, CheckerFindsEachKindOfMistake) {
    struct Case {
        const char* what;
        const char* text;
        // A part of the expected line, not the whole of it.
        const char* problem;  // null: none
    };
    // The first case has to satisfy every rule at once: liba lists lib/sub/b.cpp itself and gets
    // lib/a.cpp, libutils and -Wthread-safety from d. The others need only produce the problem
    // they name and may produce more; the one with a source left out also lacks the required flag.
    const Case cases[] = {
            {"complete, sources and flags through defaults and nested maps",
             R"(// comment
                cc_defaults { name: "d", srcs: ["lib/a.cpp"], shared_libs: ["libutils"],
                              cflags: [
                                  // comment in a list
                                  "-Wthread-safety",
                              ], }
                /* block */
                cc_library_shared {
                    name: "liba", defaults: ["d"], enabled: true, stl: "c++_static",
                    target: { android: { srcs: ["lib/sub/b.cpp"], cppflags: ["-fno-rtti"] } },
                    srcs: ["lib/sub/b.cpp"], export_include_dirs: ["lib"],
                })",
             nullptr},
            {"a source left out",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp"], shared_libs: ["libutils"] })",
             "lib/sub/b.cpp is not in the srcs of liba"},
            {"a required flag missing",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp"],
                shared_libs: ["libutils"], cflags: ["-Wall"] })",
             "liba is not built with -Wthread-safety"},
            {"a required flag for one target only",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp"],
                shared_libs: ["libutils"], target: { host: { cflags: ["-Wthread-safety"] } } })",
             "liba is not built with -Wthread-safety"},
            {"a forbidden flag in the module's cflags",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp"],
                shared_libs: ["libutils"], cflags: ["-Wthread-safety", "-fexceptions"] })",
             "liba is built with -fexceptions"},
            {"a forbidden flag in a nested map of a defaults' cppflags",
             R"(cc_defaults { name: "d", cflags: ["-Wthread-safety"],
                              arch: { arm: { cppflags: ["-fexceptions"] } } }
                cc_library_shared { name: "liba", defaults: ["d"],
                    srcs: ["lib/a.cpp", "lib/sub/b.cpp"], shared_libs: ["libutils"] })",
             "liba is built with -fexceptions"},
            {"a source that does not exist",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp",
                "lib/gone.cpp"], shared_libs: ["libutils"] })",
             "liba: lib/gone.cpp does not exist"},
            {"a folder that does not exist",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp"],
                local_include_dirs: ["inc"], shared_libs: ["libutils"] })",
             "liba: inc does not exist"},
            {"a glob",
             R"(cc_library_shared { name: "liba", srcs: ["lib/*.cpp", "lib/a.cpp",
                "lib/sub/b.cpp"], shared_libs: ["libutils"] })",
             "lib/*.cpp is a glob"},
            {"the sources in another module",
             R"(cc_library_shared { name: "liba", shared_libs: ["libutils"] }
                cc_library_shared { name: "libb", srcs: ["lib/a.cpp", "lib/sub/b.cpp"] })",
             "lib/a.cpp is not in the srcs of liba"},
            {"a platform library not linked",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp"] })",
             "liba does not link libutils"},
            {"the module missing",
             R"(cc_library_shared { name: "libb", srcs: ["lib/a.cpp", "lib/sub/b.cpp"] })",
             "no module liba"},
            {"a host stand-in built",
             R"(cc_library_shared { name: "liba", srcs: ["lib/a.cpp", "lib/sub/b.cpp",
                "platform/binder/src/Parcel.cpp"], shared_libs: ["libutils"] })",
             "platform/binder/src/Parcel.cpp is workstation-only"},
            {"a syntax error", R"(cc_library_shared { name: "liba" srcs: [] })", "parse: line 1"},
            {"an unterminated list", R"(cc_library_shared { name: "liba", srcs: ["a" })",
             "parse:"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found = check(c.text);
        if (c.problem == nullptr) {
            // The complete blueprint must give no problem at all, which guards against a checker
            // that complains about correct files.
            EXPECT_TRUE(found.empty()) << c.what << ":\n" << joined(found);
            continue;
        }
        bool seen = false;
        for (const std::string& p : found) seen |= p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(seen) << c.what << ": wanted \"" << c.problem << "\", got:\n" << joined(found);
    }
}

// Tries unknownDependencies() on small texts, including a library defined after its user, a
// dependency inside a target map and one held by a defaults module.
TEST(BlueprintDependencies, OnlyTheFilesOwnModulesAndThePlatformsAreAccepted) {
    struct Case {
        const char* text;
        const char* problem;  // null: none
    };
    const Case cases[] = {
            {R"(cc_library_shared { name: "liba", shared_libs: ["libutils", "libb"] }
                cc_library_static { name: "libb" })",
             nullptr},
            {R"(cc_library_shared { name: "liba", static_libs: ["libhwy"] })",
             "liba depends on libhwy"},
            {R"(cc_library_shared { name: "liba",
                target: { android: { whole_static_libs: ["libfancy"] } } })",
             "liba depends on libfancy"},
            {R"(cc_defaults { name: "d", header_libs: ["libhwy_headers"] })",
             "d depends on libhwy_headers"},
    };
    for (const Case& c : cases) {
        std::vector<Module> modules;
        std::string error;
        ASSERT_TRUE(Reader(c.text).modules(&modules, &error)) << error;
        // The platform is cut down to one library, so the cases do not change when
        // kAndroid10Modules does.
        const std::vector<std::string> found = unknownDependencies(modules, {"libutils"});
        if (c.problem == nullptr) {
            EXPECT_TRUE(found.empty()) << c.text << ":\n" << joined(found);
            continue;
        }
        bool seen = false;
        for (const std::string& p : found) seen |= p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(seen) << c.text << ": wanted \"" << c.problem << "\", got:\n" << joined(found);
    }
}

::testing::AssertionResult readAndroidBp(std::vector<Module>* modules) {
    // Failures are returned as an AssertionResult instead of raised here, so ASSERT_TRUE in the
    // calling test stops that test and prints the reason. modules is only complete when the result
    // is success.
    std::ifstream in(fs::path(IMAGEEFFECT_SOURCE_DIR) / "Android.bp");
    if (!in) return ::testing::AssertionFailure() << "no Android.bp at " << IMAGEEFFECT_SOURCE_DIR;
    // The empty braces make the end-of-stream iterator, so the whole file is read, line breaks
    // included; Reader needs them to count lines.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string error;
    if (!Reader(text).modules(modules, &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
}

// Each name stands for a folder, samples/<name>, and a module, libplugin_<name>. A new sample
// needs its name here for the folder and flag checks, and an entry of its own in the links table.
const char* const kSampleNames[] = {"grayscale", "mirror", "blur", "capture"};

TEST(AndroidBp, NamesEveryLibrarySourceAndOnlyFilesThatExist) {
    const fs::path root = IMAGEEFFECT_SOURCE_DIR;
    std::vector<Module> modules;
    ASSERT_TRUE(readAndroidBp(&modules));

    // The samples entry accepts any module, so a source in a sample folder that kSampleNames does
    // not list is still caught. The loop below adds the stricter rule that each known sample is
    // built by its own module.
    std::vector<Expectation> expectations = {
            {"interface", {"libimageeffect"}},
            {"service", {"libimageeffectservice"}},
            {"plugin", {"libimageeffectservice"}},
            {"samples", {}},
    };
    for (const char* sample : kSampleNames) {
        expectations.push_back({std::string("samples/") + sample,
                                {std::string("libplugin_") + sample}});
    }
    const std::vector<LibraryLinks> links = {
            {"libimageeffect", {"libbinder", "libutils", "liblog"}},
            {"libimageeffectservice",
             {"libimageeffect", "libbinder", "libutils", "liblog", "libmemunreachable"}},
            {"libplugin_grayscale", {"libimageeffect"}},
            {"libplugin_mirror", {"libimageeffect"}},
            {"libplugin_blur", {"libimageeffect"}},
            {"libplugin_capture", {"libimageeffect"}},
    };
    // No flag rules are passed; the next test has them, so a wrong flag and a missing source fail
    // under different names.
    const std::vector<std::string> found = problems(modules, root, expectations, links, {});
    EXPECT_TRUE(found.empty()) << "Android.bp:\n" << joined(found);

    // A closed list of module types: anything else, such as a binary or a test, fails until it is
    // added here on purpose.
    for (const Module& m : modules) {
        EXPECT_TRUE(m.type == "cc_library_shared" || m.type == "cc_defaults" ||
                    m.type == "cc_library_headers")
                << m.name() << " is a " << m.type;
    }
}

// The libraries' lock annotations are only checked with the analysis on. The samples are
// written for the platform's default of no exceptions and no RTTI, and the host build
// compiles them that way too; a device build that turned either back on would hide code
// that breaks every other module built for the device.
TEST(AndroidBp, LibrariesAnalyseLocksAndSamplesKeepExceptionsAndRttiOff) {
    std::vector<Module> modules;
    ASSERT_TRUE(readAndroidBp(&modules));

    // The negative flag is forbidden as well, in nested maps too, because it could switch the
    // analysis off for a target although the required flag is present.
    std::vector<ModuleFlags> flags = {
            {"libimageeffect", {"-Wthread-safety"}, {"-Wno-thread-safety"}},
            {"libimageeffectservice", {"-Wthread-safety"}, {"-Wno-thread-safety"}},
    };
    for (const char* sample : kSampleNames) {
        // Nothing is required of the samples. The platform's default is already off, so it is
        // enough that neither flag appears in the module, its defaults or a nested map.
        flags.push_back({std::string("libplugin_") + sample, {}, {"-fexceptions", "-frtti"}});
    }
    // With no expectations or links, the flag rules are what this adds, but the name and path
    // checks still run, so a path that does not exist fails this test as well.
    const std::vector<std::string> found =
            problems(modules, IMAGEEFFECT_SOURCE_DIR, {}, {}, flags);
    EXPECT_TRUE(found.empty()) << "Android.bp:\n" << joined(found);
}

// A module that names a library the device's tree lacks stops the build of the whole tree, not
// only its own.
TEST(AndroidBp, DependsOnNothingAnAndroid10TreeLacks) {
    std::vector<Module> modules;
    ASSERT_TRUE(readAndroidBp(&modules));
    // A library that the build file starts to use has to be a module of that file or stand in
    // kAndroid10Modules; otherwise it is reported here with the module that names it.
    const std::vector<std::string> found = unknownDependencies(modules, kAndroid10Modules);
    EXPECT_TRUE(found.empty()) << "Android.bp:\n" << joined(found);
}

}  // namespace
