/*
 * The SDK as a plug-in author meets it: `cmake --install` of this build into a fresh
 * prefix, the example project in examples/invert built against it (with its CMake package,
 * and by hand with its pkg-config file), and the installed imageeffect-camera running the
 * result. A plug-in of an author's own (tests/camera/author-plugin) builds against the
 * installed SDK with the documented <imageeffect/...> includes and warnings as errors, with the
 * CMake package and with pkg-config.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "ScratchShell.h"

namespace {

using scratchshell::shellQuoted;

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

bool readPng(const std::string& path, Picture* p) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    p->width = image.width;
    p->height = image.height;
    p->rgba.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, p->rgba.data(), 0, nullptr) != 0;
}

bool writePng(const std::string& path, const Picture& p) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, p.rgba.data(), 0, nullptr) != 0;
}

class Sdk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mShell.make("imageeffect-sdk-test"));
        mDir = mShell.dir();
        mPrefix = mDir + "/prefix";
        ASSERT_EQ(0, sh(shellQuoted(IMAGEEFFECT_CMAKE) + " --install " +
                                shellQuoted(IMAGEEFFECT_BUILD_DIR) + " --prefix " + shellQuoted(mPrefix),
                        "install"));
        // A small known picture: four colours, each a different negative.
        mInput.width = 4;
        mInput.height = 2;
        for (int i = 0; i < 8; ++i) {
            mInput.rgba.insert(mInput.rgba.end(),
                               {uint8_t(i * 30), uint8_t(200 - i * 20), uint8_t(i * 7 + 3), 255});
        }
        ASSERT_TRUE(writePng(mDir + "/known.png", mInput));
    }
    void TearDown() override { mShell.finish(); }

    int sh(const std::string& command, const std::string& step) {
        // The programs run here are not test binaries and carry no sanitizer defaults.
        const int code = mShell.run(command, step,
                                    "export TSAN_OPTIONS=\"${TSAN_OPTIONS:-halt_on_error=1 "
                                    "suppressions=" IMAGEEFFECT_TSAN_SUPPRESSIONS "}\"");
        mLastOutput = mShell.lastOutput();
        return code;
    }

    std::string camera() const { return shellQuoted(mPrefix + "/bin/imageeffect-camera"); }

    /* The installed camera runs plug-in name from folder on the known picture, in RGBA so the
     * pixels come back exactly, and the output must be its negative. */
    void expectInverted(const std::string& folder, const std::string& name) {
        const std::string out = mDir + "/out-" + name;
        ASSERT_EQ(0, sh(camera() + " --plugin-dir " + shellQuoted(folder) + " " + name +
                                " --set " + name + ":enabled=1 -i known.png -f rgba -o " +
                                shellQuoted(out),
                        "run-" + name));
        EXPECT_NE(std::string::npos,
                  mLastOutput.find("app: event 200 from " + name + ": \"invert: on\""))
                << mLastOutput;
        Picture result;
        ASSERT_TRUE(readPng(out + "/frame-0000.png", &result));
        ASSERT_EQ(mInput.width, result.width);
        ASSERT_EQ(mInput.height, result.height);
        for (size_t i = 0; i < mInput.rgba.size(); ++i) {
            const int expected = i % 4 == 3 ? 255 : 255 - mInput.rgba[i];
            EXPECT_EQ(expected, result.rgba[i]) << "byte " << i;
        }
    }

    std::string cmakeConfigureFlags() const {
        std::string flags = " -G " + shellQuoted(IMAGEEFFECT_GENERATOR) +
                            " -DCMAKE_CXX_COMPILER=" + shellQuoted(IMAGEEFFECT_CXX_COMPILER) +
                            " -DCMAKE_PREFIX_PATH=" + shellQuoted(mPrefix);
        const std::string sanitize = IMAGEEFFECT_SANITIZE_FLAGS;
        if (!sanitize.empty()) {
            flags += " -DCMAKE_CXX_FLAGS=" + shellQuoted(sanitize) +
                     " -DCMAKE_MODULE_LINKER_FLAGS=" + shellQuoted(sanitize);
        }
        return flags;
    }

    std::string pkgConfig() const {
        return "PKG_CONFIG_PATH=" + shellQuoted(mPrefix + "/lib/pkgconfig") + " " +
               shellQuoted(IMAGEEFFECT_PKG_CONFIG);
    }

    /* The compile line of the pkg-config file's own comment: one module from one source. */
    std::string pkgConfigCompile(const std::string& source, const std::string& module,
                                 const std::string& warnings) const {
        const std::string pc = pkgConfig();
        return shellQuoted(IMAGEEFFECT_CXX_COMPILER) + " " + IMAGEEFFECT_SANITIZE_FLAGS + " " +
               warnings + " -shared -fPIC $(" + pc + " --cflags imageeffect) " +
               shellQuoted(source) + " -o " + shellQuoted(module) + " $(" + pc +
               " --libs imageeffect) -Wl,--version-script=$(" + pc +
               " --variable=exportmap imageeffect)";
    }

    scratchshell::ScratchShell mShell;
    std::string mDir;
    std::string mPrefix;
    std::string mLastOutput;
    Picture mInput;
};

TEST_F(Sdk, ExampleBuildsWithTheCMakePackageAndRunsInTheCamera) {
    const std::string build = mDir + "/example-build";
    ASSERT_EQ(0, sh(shellQuoted(IMAGEEFFECT_CMAKE) + " -S " + shellQuoted(IMAGEEFFECT_EXAMPLE_DIR) +
                            " -B " + shellQuoted(build) + cmakeConfigureFlags(),
                    "configure"));
    ASSERT_EQ(0, sh(shellQuoted(IMAGEEFFECT_CMAKE) + " --build " + shellQuoted(build), "build"));
    struct stat st;
    ASSERT_EQ(0, stat((build + "/libplugin_invert.so").c_str(), &st));
    expectInverted(build, "invert");
}

TEST_F(Sdk, ExampleBuildsWithPkgConfigAlone) {
    const std::string folder = mDir + "/by-hand";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Another name, so the camera cannot be picking up the CMake-built module.
    ASSERT_EQ(0, sh(pkgConfigCompile(std::string(IMAGEEFFECT_EXAMPLE_DIR) + "/Invert.cpp",
                                     folder + "/libplugin_negative.so", "-Wall -Wextra -Werror"),
                    "compile"));
    expectInverted(folder, "negative");
}

/* The author's plug-in, built each way an author can, with warnings as errors: the platform
 * headers the SDK's headers pull in must not warn in the author's build (the package's own
 * flags take them as system headers), and the module must load and run in the camera. */
TEST_F(Sdk, AuthorPluginWithImageEffectIncludesBuildsWarningFreeBothWays) {
    const std::string project = IMAGEEFFECT_AUTHOR_PLUGIN_DIR;
    struct Way {
        const char* name;
        std::function<std::string(const std::string& folder)> build;
    };
    const Way ways[] = {
            {"cmake",
             [&](const std::string& folder) {
                 return shellQuoted(IMAGEEFFECT_CMAKE) + " -S " + shellQuoted(project) + " -B " +
                        shellQuoted(folder) + cmakeConfigureFlags() + " && " +
                        shellQuoted(IMAGEEFFECT_CMAKE) + " --build " + shellQuoted(folder);
             }},
            {"pkg-config",
             [&](const std::string& folder) {
                 return "mkdir -p " + shellQuoted(folder) + " && " +
                        pkgConfigCompile(project + "/AuthorPlugin.cpp",
                                         folder + "/libplugin_author.so", "-Wall -Wextra -Werror");
             }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string folder = mDir + "/author-" + way.name;
        ASSERT_EQ(0, sh(way.build(folder), std::string("build-") + way.name));
        ASSERT_EQ(0, sh(camera() + " --plugin-dir " + shellQuoted(folder) +
                                " author -n 2 --size 16x8 -o " + shellQuoted(folder + "/out"),
                        std::string("run-") + way.name));
        EXPECT_NE(std::string::npos, mLastOutput.find("app: loaded author")) << mLastOutput;
        EXPECT_NE(std::string::npos, mLastOutput.find("2 frames through 1 plug-in"))
                << mLastOutput;
    }
}

/* What an author's prefix must not hold: a library that could shadow, or pass for, the
 * platform's own, or a header of the host programs' modelled processes. */
TEST_F(Sdk, InstalledTreeHoldsNoHostStandInWhereThePlatformsWouldBe) {
    namespace fs = std::filesystem;
    struct Forbidden {
        const char* folder;  // searched below the prefix; "" for the whole tree
        bool recursive;
        const char* namePrefix;
    };
    const Forbidden forbidden[] = {
            {"lib", false, "libbinder.so"},
            {"lib", false, "libmemunreachable.so"},
            {"", true, "HostProcess.h"},
            {"", true, "HostSocketTransport.h"},
    };
    auto found = [&](const Forbidden& f) {
        std::vector<std::string> hits;
        const fs::path root = fs::path(mPrefix) / f.folder;
        auto consider = [&](const fs::directory_entry& entry) {
            if (entry.path().filename().string().rfind(f.namePrefix, 0) == 0) {
                hits.push_back(entry.path().string());
            }
        };
        if (f.recursive) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) consider(entry);
        } else {
            for (const auto& entry : fs::directory_iterator(root)) consider(entry);
        }
        return hits;
    };
    for (const Forbidden& f : forbidden) {
        SCOPED_TRACE(f.namePrefix);
        EXPECT_EQ(std::vector<std::string>{}, found(f));
    }
    // The stand-ins are there, in their own folder, for the SDK's programs.
    for (const char* name : {"libbinder.so.1", "libmemunreachable.so.1"}) {
        EXPECT_TRUE(fs::exists(fs::path(mPrefix) / "lib/imageeffect/host" / name)) << name;
    }
}

TEST_F(Sdk, InstalledTreeMovesAndStillFindsItsSamples) {
    const std::string moved = mDir + "/moved";
    ASSERT_EQ(0, rename(mPrefix.c_str(), moved.c_str()));
    mPrefix = moved;
    ASSERT_EQ(0, sh(camera() + " grayscale mirror blur capture -n 2 --size 32x24", "samples"));
    EXPECT_NE(std::string::npos, mLastOutput.find("app: loaded capture")) << mLastOutput;
    // Its own plug-in folder is the installed one, found from where the program is.
    sh(camera() + " nosuchplugin -n 1 --size 8x8 || true", "missing");
    EXPECT_NE(std::string::npos, mLastOutput.find(moved + "/lib/imageeffect/plugins"))
            << mLastOutput;
    EXPECT_EQ(std::string::npos, mLastOutput.find(IMAGEEFFECT_BUILD_DIR)) << mLastOutput;
}

}  // namespace
