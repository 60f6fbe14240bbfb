/*
 * imageeffect-camera's output folder when names in it lead elsewhere: a folder that another
 * user can write into (a team's shared folder) may hold links, by the names the program
 * writes there, to files of the user who runs it. The real program runs there; the files the
 * links lead to must be as they were, and what the run wrote must be files of its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CameraProcess.h"
#include "MediaTestFiles.h"

namespace {

using cameraprocess::CameraProcess;
using cameraprocess::Ended;
using cameraprocess::readFile;

const char kPrecious[] = "a file of the user's, outside the output folder\n";

class OutputLinks : public mediatest::FolderTest {
protected:
    OutputLinks() : FolderTest("imageeffect-camera-links") {}

    Ended run(std::vector<std::string> args) {
        CameraProcess camera(IMAGEEFFECT_CAMERA_PROGRAM, mDir);
        return camera.run(std::move(args));
    }
    /* A file outside the output folder, for a link in it to lead to. */
    std::string precious(const std::string& name) {
        std::ofstream(path(name), std::ios::binary) << kPrecious;
        return path(name);
    }
};

bool isRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Planted {
    /* The name in the output folder. */
    const char* name;
    /* A symbolic link, else a hard link. */
    bool symbolic;
    /* Whether the run writes this name itself (not a partial file it renames away). */
    bool kept;
};

TEST_F(OutputLinks, NamesTheRunWritesAreNeverFollowedOutOfTheFolder) {
    const Planted planted[] = {
            {".imageeffect-camera-files", true, true},
            {"camera.log", true, true},
            {".before-after.png.part", true, false},
            {".frame-0001.png.part", true, false},
            {".still-0001.jpg.part", true, false},
            // A hard link is the same file under a second name: writing it in place writes
            // the user's file.
            {".imageeffect-camera-files", false, true},
            {"camera.log", false, true},
            {".frame-0001.png.part", false, false},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(std::string(p.name) + (p.symbolic ? " (symbolic link)" : " (hard link)"));
        const std::string out = path("out");
        ASSERT_EQ(0, system(("rm -rf '" + out + "' && mkdir '" + out + "'").c_str()));
        const std::string target = precious("precious.txt");
        const std::string planted = out + "/" + p.name;
        ASSERT_EQ(0, p.symbolic ? symlink(target.c_str(), planted.c_str())
                                : link(target.c_str(), planted.c_str()));

        // capture asks for a still on frame 1.
        const Ended r = run({"mirror", "capture", "--set", "capture:interval=2", "-n", "2",
                             "--size", "8x8", "-o", "out"});
        EXPECT_EQ(0, r.status) << r.all();
        EXPECT_EQ(kPrecious, readFile(target));
        EXPECT_TRUE(isRegularFile(out + "/before-after.png"));
        EXPECT_TRUE(isRegularFile(out + "/frame-0001.png"));
        EXPECT_TRUE(isRegularFile(out + "/still-0001.jpg"));
        if (p.kept) {
            EXPECT_TRUE(isRegularFile(planted));
            EXPECT_NE(kPrecious, readFile(planted));
        }
    }
}

TEST_F(OutputLinks, AListThatIsNoFileIsNoListAndHoldsNothingUp) {
    // A pipe by the list's name would hold the run before its first frame, reading.
    const std::string out = path("out");
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    const std::string list = out + "/.imageeffect-camera-files";
    ASSERT_EQ(0, mkfifo(list.c_str(), 0644));
    const Ended r = run({"mirror", "-n", "1", "--size", "8x8", "-o", "out"});
    EXPECT_EQ(0, r.status) << r.all();
    EXPECT_TRUE(isRegularFile(list));
    EXPECT_NE(std::string::npos, readFile(list).find(" frame-0000.png\n"));
}

}  // namespace
