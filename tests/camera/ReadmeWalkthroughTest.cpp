/*
 * The README's "Write your first plug-in" and "Check your plug-in" commands, taken from
 * README.md itself (so the text cannot drift from what is tested) and run as written, one
 * after the other, in a copy of the tree as a fresh clone has it: nothing built, no out/.
 * Whatever they write must land in a git-ignored folder.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchShell.h"

namespace {

using scratchshell::readFile;
using scratchshell::shellQuoted;

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

/* The command lines of a Markdown section: its indented code blocks (four spaces, after a
 * blank line), up to the next heading of the same or a higher level. */
std::vector<std::string> commandsOfSection(const std::string& markdown, const std::string& title) {
    std::vector<std::string> commands;
    std::istringstream in(markdown);
    std::string line;
    bool inSection = false, inBlock = false, afterBlank = false;
    while (std::getline(in, line)) {
        if (startsWith(line, "## ") || startsWith(line, "# ")) {
            inSection = line == "## " + title;
            inBlock = afterBlank = false;
            continue;
        }
        if (!inSection) continue;
        if (startsWith(line, "    ") && (inBlock || afterBlank)) {
            inBlock = true;
            commands.push_back(line.substr(4));
        } else if (line.find_first_not_of(' ') != std::string::npos) {
            inBlock = false;
        }
        afterBlank = line.find_first_not_of(' ') == std::string::npos;
    }
    return commands;
}

TEST(ReadmeCommands, AreTheIndentedBlocksOfTheirSectionOnly) {
    struct Case {
        const char* what;
        const char* markdown;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
            {"one block", "## A\n\ntext\n\n    one\n    two\n\nmore\n", {"one", "two"}},
            {"two blocks", "## A\n\n    one\n\nx\n\n    two\n", {"one", "two"}},
            {"a blank line inside a block", "## A\n\n    one\n\n    two\n", {"one", "two"}},
            {"stops at the next heading", "## A\n\n    one\n## B\n\n    other\n", {"one"}},
            {"stops at a top heading", "## A\n\n    one\n# C\n\n    other\n", {"one"}},
            {"other sections left out", "## B\n\n    other\n## A\n\n    one\n", {"one"}},
            {"a list's continuation is no block",
             "## A\n\n- item\n    continued\n\n    one\n", {"one"}},
            {"no such section", "## B\n\n    other\n", {}},
            {"a longer title is another section", "## A B\n\n    other\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, commandsOfSection(c.markdown, "A"));
    }
}

class ReadmeWalkthrough : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mShell.make("imageeffect-readme-test"));
        mClone = mShell.dir() + "/clone";
        // What a clone holds: the tracked files and the new ones not ignored, nothing built.
        // A git repository of its own tells afterwards what the commands left outside the
        // ignored folders.
        const std::string git = shellQuoted(IMAGEEFFECT_GIT);
        ASSERT_EQ(0, mShell.run("mkdir " + shellQuoted(mClone) + " && " + git + " -C " +
                                        shellQuoted(IMAGEEFFECT_SOURCE_DIR) +
                                        " ls-files -z --cached --others --exclude-standard | "
                                        "tar -C " + shellQuoted(IMAGEEFFECT_SOURCE_DIR) +
                                        " --null --ignore-failed-read -T - -cf - | tar -C " +
                                        shellQuoted(mClone) + " -xf - && cd " +
                                        shellQuoted(mClone) + " && " + git + " init -q && " +
                                        git + " add -A",
                                "clone"));
    }
    void TearDown() override { mShell.finish(); }

    /* The files changed or added in the clone that git does not ignore (the copied files
     * themselves are staged, "A  ", and left out). */
    std::string changesOutsideIgnoredFolders() {
        EXPECT_EQ(0, mShell.run("cd " + shellQuoted(mClone) + " && " +
                                        shellQuoted(IMAGEEFFECT_GIT) +
                                        " status --porcelain --untracked-files=all",
                                "status"));
        std::istringstream in(mShell.lastOutput());
        std::string line, changes;
        while (std::getline(in, line)) {
            if (!startsWith(line, "A  ")) changes += line + "\n";
        }
        return changes;
    }

    scratchshell::ScratchShell mShell;
    std::string mClone;
};

/* The commands as one script run in the clone, stopping at the first that fails. */
std::string scriptIn(const std::string& folder, const std::vector<std::string>& commands) {
    std::string script = "cd " + shellQuoted(folder) + " && set -ex";
    for (const std::string& command : commands) script += "\n" + command;
    return script;
}

TEST_F(ReadmeWalkthrough, CommandsWorkAsWrittenFromAFreshClone) {
    const std::string readme = readFile(std::string(IMAGEEFFECT_SOURCE_DIR) + "/README.md");
    const std::vector<std::string> build = commandsOfSection(readme, "Write your first plug-in");
    const std::vector<std::string> check = commandsOfSection(readme, "Check your plug-in");
    ASSERT_FALSE(build.empty()) << "no commands in the README's first plug-in section";
    ASSERT_FALSE(check.empty()) << "no commands in the README's check section";
    ASSERT_EQ("", changesOutsideIgnoredFolders());

    std::vector<std::string> commands = build;
    commands.insert(commands.end(), check.begin(), check.end());
    ASSERT_EQ(0, mShell.run(scriptIn(mClone, commands), "walkthrough"));
    // The camera ran the example, and the checker found nothing wrong with it.
    const std::string& output = mShell.lastOutput();
    EXPECT_NE(std::string::npos, output.find("app: loaded invert")) << output;
    EXPECT_NE(std::string::npos, output.find("the module passes")) << output;

    // The main command, from a folder of the user's own: the picture and the output folder
    // are named relative to that folder, not to the clone the script lives in. (Its set-up
    // step has a test of its own below.)
    ASSERT_EQ(0, mShell.run("mkdir user && cp clone/out/invert-camera/frame-0029.png "
                            "user/photo.png && cd user && IMAGEEFFECT_SKIP_SETUP=1 "
                            "../clone/scripts/run-camera.sh -i photo.png -n 2 -o pictures",
                            "main-command"));
    EXPECT_NE(std::string::npos,
              mShell.lastOutput().find("camera: sending 2 frames of photo.png as NV21"))
            << mShell.lastOutput();
    EXPECT_NE(std::string::npos,
              mShell.lastOutput().find("Pictures are in " + mShell.dir() + "/user/pictures:"))
            << mShell.lastOutput();
    EXPECT_NE("", readFile(mShell.dir() + "/user/pictures/before-after.png"));

    EXPECT_EQ("", changesOutsideIgnoredFolders())
            << "the README's commands wrote outside the ignored folders";

    // What the author has is the installed SDK and the module: with the tree's build folder
    // gone, the check still runs from the prefix, on the module from its own build folder.
    ASSERT_EQ(0, mShell.run("rm -rf " + shellQuoted(mClone + "/build"), "remove-build"));
    ASSERT_EQ(0, mShell.run(scriptIn(mClone, check), "check-with-the-sdk-alone"));
    const std::string& alone = mShell.lastOutput();
    EXPECT_NE(std::string::npos, alone.find("/out/invert/libplugin_invert.so (plug-in 'invert')"))
            << alone;
    EXPECT_NE(std::string::npos, alone.find("the module passes")) << alone;
}

/* scripts/setup.sh with stand-ins for dpkg-query (which says a package is missing when it
 * is the one in IMAGEEFFECT_TEST_MISSING), apt-get and sudo (which write down their calls). */
TEST(SetupScript, RunsAptGetOnlyForWhatIsMissing) {
    scratchshell::ScratchShell shell;
    ASSERT_TRUE(shell.make("imageeffect-setup-test"));
    const std::string bin = shell.dir() + "/bin", calls = shell.dir() + "/calls";
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    const std::pair<const char*, std::string> standIns[] = {
            {"dpkg-query",
             "for p; do :; done\n"
             "if [ \"$p\" = \"$IMAGEEFFECT_TEST_MISSING\" ]; then printf not-installed; "
             "else printf installed; fi\n"},
            {"apt-get", "echo \"apt-get $*\" >> " + shellQuoted(calls) + "\n"},
            {"sudo", "exec \"$@\"\n"},
    };
    for (const auto& standIn : standIns) {
        const std::string file = bin + "/" + standIn.first;
        std::ofstream(file) << "#!/bin/sh\n" << standIn.second;
        ASSERT_EQ(0, chmod(file.c_str(), 0700));
    }
    struct Case {
        const char* missing;
        const char* calls;
    };
    const Case cases[] = {
            {"", ""},
            {"xdotool", "apt-get update\napt-get install -y --no-install-recommends xdotool\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ASSERT_EQ(0, shell.run(": > calls && PATH=\"$PWD/bin:$PATH\" "
                               "IMAGEEFFECT_TEST_MISSING=" + std::string(c.missing) + " " +
                                       shellQuoted(std::string(IMAGEEFFECT_SOURCE_DIR) +
                                                   "/scripts/setup.sh"),
                               "setup"));
        EXPECT_EQ(c.calls, readFile(shell.dir() + "/calls"));
        const bool told = shell.lastOutput().find(std::string("setup: installing ") +
                                                  c.missing) != std::string::npos;
        EXPECT_EQ(*c.missing != '\0', told) << shell.lastOutput();
    }
    shell.finish();
}

}  // namespace
