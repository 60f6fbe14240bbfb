/*
 * imageeffect-camera end to end: the built program runs in a folder of its own with the
 * sample plug-ins, and the test reads what it printed and the pictures it wrote.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include "CameraProgramRun.h"
#include "Media.h"
#include "MediaTestFiles.h"
#include "Pictures.h"
#include "TestSupport.h"
// Xlib last (it comes with the display's helpers): its macros (None, Status, ...) would clash
// with the headers above.
#include "PreviewDisplay.h"

extern char** environ;

namespace {

using namespace cameratest;
using android::test::childrenNamed;
using android::test::countOf;

::testing::AssertionResult decodeJpeg(const std::string& path, Picture* picture) {
    const std::string bytes = readFile(path);
    if (bytes.empty()) return ::testing::AssertionFailure() << path << " is empty or missing";
    tjhandle decoder = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    bool ok = tjDecompressHeader3(decoder, data, bytes.size(), &w, &h, &sub, &space) == 0;
    if (ok) {
        picture->width = w;
        picture->height = h;
        picture->rgba.resize(size_t(w) * h * 4);
        ok = tjDecompress2(decoder, data, bytes.size(), picture->rgba.data(), w, w * 4, h,
                           TJPF_RGBA, 0) == 0;
    }
    std::string why = ok ? "" : tjGetErrorStr2(decoder);
    tjDestroy(decoder);
    if (!ok) return ::testing::AssertionFailure() << path << ": " << why;
    return ::testing::AssertionSuccess();
}


// ---------------------------------------------------------------------------------------

TEST_F(CameraProgram, DefaultRunOnTheTestPattern) {
    RunResult r = run({"grayscale", "mirror", "blur", "capture", "--set", "blur:radius=3"});
    ASSERT_EQ(0, r.status) << r.all();

    // The pictures the summary points at, at the pattern's default size.
    const std::string out = path("imageeffect-camera-out");
    EXPECT_NE(std::string::npos, r.out.find("Pictures are in " + out)) << r.all();
    Picture both, frame, still;
    ASSERT_TRUE(readPng(out + "/before-after.png", &both));
    EXPECT_EQ(640u * 2 + 8, both.width);
    EXPECT_EQ(480u, both.height);
    ASSERT_TRUE(readPng(out + "/frame-0029.png", &frame));
    EXPECT_EQ(640u, frame.width);
    // By default the last frame alone is saved, so that a long run cannot fill the disk.
    EXPECT_FALSE(exists(out + "/frame-0000.png"));
    // capture's default: a still on the 30th frame, which is frame 29.
    ASSERT_TRUE(decodeJpeg(out + "/still-0029.jpg", &still));
    EXPECT_EQ(640u, still.width);
    EXPECT_EQ(480u, still.height);
    EXPECT_EQ(1u, countOf(r.out, "camera: shutter sound (during frame 29)")) << r.all();

    // grayscale ran on both the preview and the still: no colour anywhere.
    for (const Picture* p : {&frame, &still}) {
        for (size_t i = 0; i < p->rgba.size(); i += 4) {
            ASSERT_NEAR(p->rgba[i], p->rgba[i + 1], 6) << "pixel " << i / 4;
            ASSERT_NEAR(p->rgba[i], p->rgba[i + 2], 6) << "pixel " << i / 4;
        }
    }
    // Before is in colour, with the orange mark at the top left; after is mirrored, so the
    // gray mark is at the top right.
    EXPECT_GT(both.at(10, 10)[0], 200);
    EXPECT_LT(both.at(10, 10)[2], 60);
    EXPECT_NEAR(both.at(640 + 8 + 630, 10)[0], both.at(640 + 8 + 630, 10)[2], 6);

    // The events reached the app, the dump names every plug-in with what was set on it.
    EXPECT_NE(std::string::npos,
              r.out.find("app: event 103 from capture: \"captured frame 29 (still 1)\" "
                         "(ext1=29, ext2=1)"))
            << r.all();
    for (const char* name : {"blur", "capture", "grayscale", "mirror"}) {
        EXPECT_NE(std::string::npos, r.out.find(std::string("Client[") + name + "]")) << name;
    }
    EXPECT_NE(std::string::npos, r.out.find("radius = 3"));
    EXPECT_NE(std::string::npos, r.out.find("app: loaded blur, parameters: radius=3"));
    EXPECT_NE(std::string::npos, r.out.find("progress: frame 30 of 30 (100%)"));
}

TEST_F(CameraProgram, MirrorThenGrayscaleOnAKnownPicture) {
    // Four distinct colours in a row, twice: mirrored, the last comes first; then gray.
    Picture in;
    in.width = 4;
    in.height = 2;
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 200, 10}};
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            in.rgba.insert(in.rgba.end(), {colours[x][0], colours[x][1], colours[x][2], 255});
        }
    }
    writePng(path("known.png"), in);

    struct Case {
        const char* format;
        double tolerance;
    };
    // RGBA carries the pixels as they are; NV21 goes through BT.601 and back.
    for (const Case& c : {Case{"rgba", 1.0}, Case{"nv21", 3.0}}) {
        SCOPED_TRACE(c.format);
        RunResult r = run({"mirror", "grayscale", "-i", "known.png", "-f", c.format, "-o", c.format});
        ASSERT_EQ(0, r.status) << r.all();
        Picture out;
        ASSERT_TRUE(readPng(path(c.format) + "/frame-0000.png", &out));
        ASSERT_EQ(4u, out.width);
        ASSERT_EQ(2u, out.height);
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 4; ++x) {
                const uint8_t* src = colours[3 - x];
                const double luma = 0.299 * src[0] + 0.587 * src[1] + 0.114 * src[2];
                const uint8_t* px = out.at(x, y);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(luma, px[k], c.tolerance) << x << "," << y << " channel " << k;
                }
            }
        }
    }
}

TEST_F(CameraProgram, CaptureOnEveryNthFrame) {
    RunResult r = run({"capture", "--set", "capture:interval=3", "-n", "7", "--size", "64x48"});
    ASSERT_EQ(0, r.status) << r.all();
    for (int frame : {2, 5}) {
        SCOPED_TRACE(frame);
        const std::string n = std::to_string(frame);
        EXPECT_EQ(1u, countOf(r.out, "camera: shutter sound (during frame " + n + ")"))
                << r.all();
        Picture still;
        char name[32];
        snprintf(name, sizeof(name), "still-%04d.jpg", frame);
        ASSERT_TRUE(decodeJpeg(path("imageeffect-camera-out/") + name, &still));
        EXPECT_EQ(64u, still.width);
        EXPECT_EQ(48u, still.height);
        EXPECT_EQ(1u, countOf(r.out, "app: event 103 from capture: \"captured frame " + n));
    }
    EXPECT_EQ(2u, countOf(r.out, "camera: shutter sound"));
    EXPECT_EQ(2u, countOf(r.out, "camera: JPEG request"));
    EXPECT_FALSE(exists(path("imageeffect-camera-out/still-0006.jpg")));
    // The sound comes first, then the still, then the app hears of it.
    size_t sound = r.out.find("shutter sound (during frame 2)");
    size_t jpeg = r.out.find("JPEG request for frame 2");
    size_t event = r.out.find("captured frame 2 ");
    EXPECT_LT(sound, jpeg);
    EXPECT_LT(jpeg, event);
}

TEST_F(CameraProgram, CaptureWithoutSound) {
    RunResult r = run({"capture", "--set", "capture:interval=2", "--set", "capture:sound=0", "-n",
                 "4", "--size", "32x16"});
    ASSERT_EQ(0, r.status) << r.all();
    EXPECT_EQ(0u, countOf(r.out, "camera: shutter sound")) << r.all();
    EXPECT_EQ(2u, countOf(r.out, "camera: JPEG request"));
}

TEST_F(CameraProgram, PluginWarningsReachTheApp) {
    RunResult r = run({"blur", "--set", "blur:radius=999", "--set", "blur:size=2", "-n", "1",
                 "--size", "16x16"});
    ASSERT_EQ(0, r.status) << r.all();
    EXPECT_NE(std::string::npos,
              r.out.find("app: event 105 from blur: \"blur: radius 999 is outside 0..64; "
                         "using 64\""))
            << r.all();
    EXPECT_NE(std::string::npos,
              r.out.find("app: event 105 from blur: \"blur: unknown parameter 'size' "
                         "ignored\""));
    EXPECT_NE(std::string::npos, r.out.find("app: loaded blur, parameters: radius=64"));
}

TEST_F(CameraProgram, DumpArgumentsReachTheService) {
    RunResult r = run({"grayscale", "-n", "1", "--size", "8x8", "--dump-args", "-v 1"});
    ASSERT_EQ(0, r.status) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("service dump with arguments -v 1:")) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("Setting log level to 1.")) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("Client[grayscale]"));
}

TEST_F(CameraProgram, StatsEndTheRunWithTheStatisticsTable) {
    // One still, on frame 1: the JPEG request sends it through the plug-ins again.
    RunResult r = run({"grayscale", "mirror", "capture", "--set", "capture:interval=2", "-n",
                       "3", "--size", "8x8", "--stats"});
    ASSERT_EQ(0, r.status) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("service dump with arguments --stats:")) << r.all();
    const size_t table = r.out.find("== Plug-in statistics ==");
    ASSERT_NE(std::string::npos, table) << r.all();
    unsigned long long offered = 0, processed = 0;
    const size_t row = r.out.find("\ngrayscale ", table);
    ASSERT_NE(std::string::npos, row) << r.all();
    ASSERT_EQ(2, sscanf(r.out.c_str() + row, "\ngrayscale %llu %llu", &offered, &processed));
    EXPECT_NE(std::string::npos, r.out.find("3 frames through 3 plug-ins")) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("1 still,")) << r.all();
    EXPECT_EQ(4u, offered);
    EXPECT_EQ(4u, processed);
    EXPECT_NE(std::string::npos, r.out.find("\nmirror ", table));
    EXPECT_NE(std::string::npos, r.out.find("== Failed loads (last 0 of 0) ==", table));
    EXPECT_NE(std::string::npos, r.out.find("(offered: every packet handed to the plug-in", table));
    EXPECT_NE(std::string::npos, r.out.find("so it can exceed the frames sent", table));
}

TEST_F(CameraProgram, NoPluginStillRunsTheCamera) {
    RunResult r = run({"-n", "2", "--size", "8x6", "--save-every", "0"});
    ASSERT_EQ(0, r.status) << r.all();
    EXPECT_TRUE(exists(path("imageeffect-camera-out/frame-0001.png")));
    EXPECT_FALSE(exists(path("imageeffect-camera-out/frame-0000.png")));
    Picture both;
    ASSERT_TRUE(readPng(path("imageeffect-camera-out/before-after.png"), &both));
    // Nothing ran, so both halves are the same.
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(0, memcmp(both.at(x, y), both.at(x + 16, y), 4)) << x << "," << y;
        }
    }
}

TEST_F(CameraProgram, PluginDirIsSearchedFirst) {
    // A module outside the build's plug-in folder, under a name of its own.
    ASSERT_EQ(0, mkdir(path("mine").c_str(), 0700));
    std::string copy = "cp '" + std::string(IMAGEEFFECT_TEST_PLUGIN_DIR) +
                       "/libplugin_grayscale.so' '" + path("mine/libplugin_tinted.so") + "'";
    ASSERT_EQ(0, system(copy.c_str()));

    RunResult without = run({"tinted", "-n", "1", "--size", "8x8"});
    EXPECT_EQ(1, without.status) << without.all();
    EXPECT_NE(std::string::npos, without.err.find("no plug-in 'tinted'")) << without.all();

    RunResult with = run({"tinted", "-n", "1", "--size", "8x8", "--plugin-dir", "mine"});
    ASSERT_EQ(0, with.status) << with.all();
    EXPECT_NE(std::string::npos, with.out.find("app: loaded tinted, parameters: strength=100"))
            << with.all();
}

TEST_F(CameraProgram, ManyFramesShowProgress) {
    RunResult r = run({"mirror", "-n", "20", "--size", "8x8", "--save-every", "0"});
    ASSERT_EQ(0, r.status) << r.all();
    // The first frame, then one line per tenth of the run.
    EXPECT_EQ(11u, countOf(r.out, "progress: frame ")) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("progress: frame 1 of 20 (5%)"));
    EXPECT_NE(std::string::npos, r.out.find("progress: frame 20 of 20 (100%)"));
    // After the first frame each line carries the frame rate so far.
    const std::string last = "progress: frame 20 of 20 (100%), ";
    const size_t at = r.out.find(last);
    ASSERT_NE(std::string::npos, at) << r.all();
    double fps = 0;
    char unit[8] = {};
    ASSERT_EQ(2, sscanf(r.out.c_str() + at + last.size(), "%lf %7s", &fps, unit)) << r.all();
    EXPECT_GT(fps, 0);
    EXPECT_STREQ("fps", unit);
    RunResult few = run({"mirror", "-n", "3", "--size", "8x8"});
    EXPECT_EQ(0u, countOf(few.out, "progress:"));
}

TEST_F(CameraProgram, HelpDescribesTheProgram) {
    RunResult r = run({"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("Usage: imageeffect-camera"));
    EXPECT_NE(std::string::npos, r.out.find("--plugin-dir"));
    EXPECT_NE(std::string::npos, r.out.find("--dump-args"));
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(CameraProgram, ErrorsSayWhatAndExitNonZero) {
    std::ofstream(path("garbage.png")) << "GIF89a, not what it claims";
    std::ofstream(path("a-file")) << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
            {{"nosuchplugin"}, 1, "no plug-in 'nosuchplugin': libplugin_nosuchplugin.so"},
            {{"-i", "missing.png"}, 1, "missing.png: cannot open: No such file or directory"},
            {{"-i", "garbage.png"}, 1, "garbage.png: no frame in it: damaged"},
            {{"-o", "a-file/out"}, 1, "cannot make the output folder"},
            {{"--bogus"}, 2, "unknown option --bogus"},
            {{"--frames", "many"}, 2, "--frames many"},
            {{"--set", "blur"}, 2, "is not PLUGIN:KEY=VALUE"},
            {{"--set", "blur:radius=2"}, 2, "no plug-in 'blur' is named"},
            {{"../grayscale"}, 2, "is not a plug-in name"},
            {{"--plugin-dir", "nowhere"}, 2, "--plugin-dir nowhere: No such file or directory"},
            {{"--plugin-dir", "a-file"}, 2, "--plugin-dir a-file: not a folder"},
            {{"--format", "yuv420"}, 2, "--format yuv420"},
            {{"-i", "/dev/video99"}, 1, "/dev/video99: no camera here"},
            {{"--start", "soon"}, 2, "--start soon: is not a time in seconds"},
            {{"--background", "red"}, 2, "--background red: is not a colour"},
            {{"--video", "out.nosuchformat"}, 1, "no video container is known"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "1", "--size", "8x8"});
        RunResult r = run(args);
        EXPECT_EQ(c.status, r.status) << r.all();
        EXPECT_NE(std::string::npos, r.err.find("imageeffect-camera: ")) << r.all();
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.all();
        EXPECT_EQ(std::string::npos, r.out.find("Pictures are in")) << r.all();
    }
}

// ---------------------------------------------------------------------------------------
// Clips, damaged files, the log, the output folder, the size, a full disk.

/* The picture mirrored left to right. */
Picture mirrored(const Picture& p) {
    Picture out = p;
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            memcpy(&out.rgba[(y * p.width + x) * 4], p.at(p.width - 1 - x, y), 4);
        }
    }
    return out;
}

::testing::AssertionResult picturesNear(const Picture& expected, const Picture& got,
                                        int tolerance) {
    if (expected.width != got.width || expected.height != got.height) {
        return ::testing::AssertionFailure() << got.width << "x" << got.height << " instead of "
                                             << expected.width << "x" << expected.height;
    }
    for (size_t i = 0; i < expected.rgba.size(); ++i) {
        if (abs(int(expected.rgba[i]) - int(got.rgba[i])) > tolerance) {
            const size_t pixel = i / 4;
            return ::testing::AssertionFailure()
                   << "pixel " << pixel % got.width << "," << pixel / got.width << " channel "
                   << i % 4 << " is " << int(got.rgba[i]) << ", expected "
                   << int(expected.rgba[i]) << " within " << tolerance;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(CameraProgram, ClipsRunFrameByFrameAndComeBackAsAVideo) {
    // The test pattern as a clip of 8 frames at 30 fps (FFV1: lossless but for YUV 4:4:4).
    RunResult made = run({"-n", "8", "--size", "64x48", "--video", "clip.mkv", "-o", "a",
                          "--save-every", "1"});
    ASSERT_EQ(0, made.status) << made.all();
    EXPECT_NE(std::string::npos, made.out.find("video: " + path("clip.mkv") + " (8 frames, ffv1)"))
            << made.all();

    // From 0.09 s, the fourth frame (0.1 s) on, three frames, mirrored, and written back.
    RunResult part = run({"mirror", "-i", "clip.mkv", "--start", "0.09", "--frames", "3",
                          "--video", "out.mkv", "-o", "b", "--save-every", "1"});
    ASSERT_EQ(0, part.status) << part.all();
    EXPECT_NE(std::string::npos,
              part.out.find("camera: sending 3 frames of clip.mkv (ffv1 video) as NV21"))
            << part.all();
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        char name[32];
        snprintf(name, sizeof(name), "frame-%04d.png", n);
        char source[32];
        snprintf(source, sizeof(source), "frame-%04d.png", n + 3);
        Picture pattern, processed;
        ASSERT_TRUE(readPng(path("a/") + source, &pattern));
        ASSERT_TRUE(readPng(path("b/") + name, &processed));
        EXPECT_TRUE(picturesNear(mirrored(pattern), processed, 6));
    }
    EXPECT_FALSE(exists(path("b/frame-0003.png")));

    // The written video holds those three frames, and a clip's default is all of it.
    RunResult back = run({"-i", "out.mkv", "-o", "c", "--save-every", "1"});
    ASSERT_EQ(0, back.status) << back.all();
    EXPECT_NE(std::string::npos, back.out.find("3 frames through 0 plug-ins")) << back.all();
    Picture first, again;
    ASSERT_TRUE(readPng(path("b/frame-0000.png"), &first));
    ASSERT_TRUE(readPng(path("c/frame-0000.png"), &again));
    EXPECT_TRUE(picturesNear(first, again, 6));
}

/* A frame's planes without the rows' padding: the Y rows, then the V,U rows. */
std::vector<uint8_t> packedPlanes(android::camera::CameraFrame& frame) {
    const IEPlugInFrame h = frame.header(0, 0);
    std::vector<uint8_t> packed;
    for (int p = 0; p < IEPlugInFrame_PlaneCount(h.format); ++p) {
        for (uint32_t y = 0; y < IEPlugInFrame_PlaneRows(&h, p); ++y) {
            const uint8_t* row = h.plane[p] + size_t(y) * h.stride[p];
            packed.insert(packed.end(), row, row + IEPlugInFrame_RowBytes(&h, p));
        }
    }
    return packed;
}

/* Every frame of a clip as the camera decodes it, NV21. */
::testing::AssertionResult decodeNv21(const std::string& path,
                                      std::vector<std::unique_ptr<android::camera::CameraFrame>>* frames) {
    std::string why;
    auto reader = android::camera::MediaReader::open(path, android::camera::DecodeOptions(), &why);
    if (!reader) return ::testing::AssertionFailure() << path << ": " << why;
    while (true) {
        std::unique_ptr<android::camera::CameraFrame> frame;
        const int got = reader->next(IEPLUGIN_PIXEL_FORMAT_NV21, &frame, &why);
        if (got < 0) return ::testing::AssertionFailure() << path << ": " << why;
        if (got == 0) return ::testing::AssertionSuccess();
        frames->push_back(std::move(frame));
    }
}

/* What mirror (horizontal) and then stamp make of a frame: rows reversed, V,U pairs kept
 * whole, and the frame's number in its first eight bytes. */
void mirrorAndStamp(android::camera::CameraFrame& frame, uint64_t number) {
    const IEPlugInFrame h = frame.header(0, 0);
    for (int p = 0; p < 2; ++p) {
        const uint32_t unit = p == 0 ? 1 : 2;
        for (uint32_t y = 0; y < IEPlugInFrame_PlaneRows(&h, p); ++y) {
            uint8_t* row = h.plane[p] + size_t(y) * h.stride[p];
            std::vector<uint8_t> copy(row, row + h.width);
            for (uint32_t x = 0; x < h.width; x += unit) {
                memcpy(row + x, copy.data() + h.width - unit - x, unit);
            }
        }
    }
    for (int i = 0; i < 8; ++i) h.plane[0][i] = uint8_t(number >> (8 * i));
}

uint64_t stampIn(const std::vector<uint8_t>& packed) {
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= uint64_t(packed[i]) << (8 * i);
    return number;
}

/* The largest and the mean difference of any channel between two pictures of one size. */
struct Difference {
    int largest = 256;
    double mean = 256;
};
Difference differenceOf(const android::camera::RgbaPicture& a,
                        const android::camera::RgbaPicture& b) {
    Difference d;
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return d;
    d.largest = 0;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const int step = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        d.largest = std::max(d.largest, step);
        sum += step;
    }
    d.mean = sum / double(a.pixels.size());
    return d;
}

TEST_F(CameraProgram, TheVideoHoldsEveryFrameInOrderAsThePluginsLeftIt) {
    namespace cam = android::camera;
    constexpr int kFrames = 24;
    // A clip the camera decodes in its range (NUT keeps no range: limited), and one that says
    // it is full range (H.264).
    for (const char* input : {"in.nut", "in.mp4"}) {
        SCOPED_TRACE(input);
        cam::VideoWriter writer;
        std::string why;
        ASSERT_TRUE(writer.open(path(input), 96, 64, 30, &why)) << why;
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_TRUE(writer.write(cam::testPattern(96, 64, uint64_t(n)), &why)) << why;
        }
        ASSERT_TRUE(writer.close(&why)) << why;

        std::vector<std::unique_ptr<cam::CameraFrame>> expected;
        ASSERT_TRUE(decodeNv21(path(input), &expected));
        ASSERT_EQ(size_t(kFrames), expected.size());
        for (int n = 0; n < kFrames; ++n) mirrorAndStamp(*expected[n], uint64_t(n));

        // The stamp pauses before most frames, so decoding runs ahead of the plug-ins and
        // encoding behind them by changing amounts.
        for (const char* chroma : {"420", "444"}) {
            SCOPED_TRACE(chroma);
            const std::string video = std::string("out-") + chroma + ".mkv";
            RunResult result = run({"mirror", "stamp", "-P", IMAGEEFFECT_FIXTURE_PLUGIN_DIR,
                                    "-i", input, "--video", video, "--video-chroma", chroma,
                                    "-y", "-o", "o"});
            ASSERT_EQ(0, result.status) << result.all();
            EXPECT_NE(std::string::npos,
                      result.out.find("(" + std::to_string(kFrames) + " frames, ffv1)"))
                    << result.all();

            std::vector<std::unique_ptr<cam::CameraFrame>> written;
            ASSERT_TRUE(decodeNv21(path(video), &written));
            ASSERT_EQ(expected.size(), written.size());
            auto reader = cam::MediaReader::open(path(video), cam::DecodeOptions(), &why);
            ASSERT_TRUE(reader) << why;
            for (int n = 0; n < kFrames; ++n) {
                SCOPED_TRACE("frame " + std::to_string(n));
                const std::vector<uint8_t> got = packedPlanes(*written[n]);
                ASSERT_EQ(uint64_t(n), stampIn(got)) << "frames out of order";
                // 4:2:0 holds the camera's planes as they are; 4:4:4 its Y plane as it is and
                // its colour resampled.
                const std::vector<uint8_t> want = packedPlanes(*expected[n]);
                const size_t luma = size_t(expected[n]->width()) * expected[n]->height();
                if (strcmp(chroma, "420") == 0) {
                    EXPECT_TRUE(got == want);
                } else {
                    int largest = 0;
                    for (size_t i = 0; i < luma; ++i) {
                        largest = std::max(largest, std::abs(int(want[i]) - int(got[i])));
                    }
                    // libswscale resamples through its own intermediate samples, to 4:4:4
                    // and (read back here) to NV21 again: a few steps of rounding.
                    EXPECT_LE(largest, 3);
                }
                // Shown in colour by FFmpeg, as a player shows it: the camera's frame.
                cam::RgbaPicture shown;
                ASSERT_EQ(1, reader->next(&shown, &why)) << why;
                const Difference d =
                        differenceOf(cam::frameToPicture(expected[n]->header(0, 0)), shown);
                if (strcmp(chroma, "420") == 0) {
                    EXPECT_LE(d.largest, 3);
                } else {
                    // The colour between the camera's samples is interpolated where the
                    // camera's own conversion repeats them: apart at the pattern's many
                    // colour edges alone (a colour range or plane mistaken is 10 or more).
                    EXPECT_LE(d.mean, 5.0);
                }
            }
        }
    }
}

TEST_F(CameraProgram, DamagedInputsEndTheRunWithStatusOne) {
    RunResult made = run({"capture", "--set", "capture:interval=1", "-n", "4", "--size",
                          "64x48", "--video", "clip.mkv", "-o", "a", "--save-every", "1"});
    ASSERT_EQ(0, made.status) << made.all();
    struct Case {
        const char* whole;
        const char* cut;
        /* A still fails before the run; a clip may fail after the frames before the cut. */
        bool beforeTheRun;
    };
    const Case cases[] = {
            {"a/frame-0000.png", "cut.png", true},
            {"a/still-0000.jpg", "cut.jpg", true},
            {"clip.mkv", "cut.mkv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        const std::string bytes = readFile(path(c.whole));
        ASSERT_GT(bytes.size(), 100u);
        std::ofstream(path(c.cut), std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
        RunResult r = run({"mirror", "-i", c.cut, "-o", "out"});
        EXPECT_EQ(1, r.status) << r.all();
        EXPECT_NE(std::string::npos, r.err.find(std::string("imageeffect-camera: ") + c.cut + ": "))
                << r.all();
        EXPECT_NE(std::string::npos, r.err.find("damaged")) << r.all();
        if (c.beforeTheRun) {
            EXPECT_EQ(std::string::npos, r.out.find("Pictures are in")) << r.all();
            EXPECT_FALSE(exists(path("out/frame-0000.png")));
        }
    }
}

TEST_F(CameraProgram, PlatformLogLinesGoToTheLogFile) {
    const std::string linkLine = "E ImageEffectService: [zk] client(grayscale) linkToDeath";
    RunResult quiet = run({"grayscale", "-n", "1", "--size", "8x8"});
    ASSERT_EQ(0, quiet.status) << quiet.all();
    EXPECT_EQ("", quiet.err);
    EXPECT_EQ(std::string::npos, quiet.out.find("linkToDeath")) << quiet.all();
    const std::string log = readFile(path("imageeffect-camera-out/camera.log"));
    EXPECT_NE(std::string::npos, log.find(linkLine + "\n")) << log;
    EXPECT_NE(std::string::npos,
              quiet.out.find("  platform log: " + path("imageeffect-camera-out/camera.log")))
            << quiet.all();

    // --verbose: the same lines on standard error, each after "log: ", and nothing else.
    RunResult verbose = run({"grayscale", "-n", "1", "--size", "8x8", "--verbose"});
    ASSERT_EQ(0, verbose.status) << verbose.all();
    EXPECT_NE(std::string::npos, verbose.err.find("log: " + linkLine + "\n")) << verbose.all();
    std::istringstream lines(verbose.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(0u, line.find("log: ")) << line;

    // A module that does not load: the message quotes the log lines of that load.
    ASSERT_EQ(0, mkdir(path("mine").c_str(), 0700));
    std::ofstream(path("mine/libplugin_broken.so")) << "not an ELF file";
    RunResult broken = run({"broken", "--plugin-dir", "mine", "-n", "1", "--size", "8x8"});
    EXPECT_EQ(1, broken.status) << broken.all();
    EXPECT_NE(std::string::npos,
              broken.err.find("plug-in 'broken' (" + path("mine") +
                              "/libplugin_broken.so) did not load; the platform log says why:\n"
                              "  log: E ImageEffectClient: >>>>>>>>>>>load plugin lib "
                              "libplugin_broken.so failed"))
            << broken.all();
}

TEST_F(CameraProgram, ARunRemovesOnlyWhatAnEarlierRunWrote) {
    RunResult first = run({"capture", "--set", "capture:interval=1", "-n", "3", "--size", "8x8",
                           "--save-every", "1"});
    ASSERT_EQ(0, first.status) << first.all();
    const std::string out = path("imageeffect-camera-out");
    for (const char* mine : {"notes.txt", "frame-final.png", "still-1.jpeg"}) {
        std::ofstream(out + "/" + mine) << "the user's own";
    }
    RunResult second = run({"-n", "1", "--size", "8x8"});
    ASSERT_EQ(0, second.status) << second.all();
    // Three frames, three stills and the before-after picture (the log is replaced).
    EXPECT_NE(std::string::npos,
              second.out.find("camera: removed 7 files an earlier run left in " + out))
            << second.all();
    EXPECT_TRUE(exists(out + "/frame-0000.png"));
    for (const char* gone : {"frame-0001.png", "frame-0002.png", "still-0000.jpg",
                             "still-0002.jpg"}) {
        EXPECT_FALSE(exists(out + "/" + gone)) << gone;
    }
    for (const char* kept : {"notes.txt", "frame-final.png", "still-1.jpeg"}) {
        EXPECT_TRUE(exists(out + "/" + kept)) << kept;
    }
}

TEST_F(CameraProgram, TheSizeHasOneMinimumAndABadOneIsABadCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
            {{"--size", "0x0"}, 2, "--size 0x0: is not a size WxH from 1x1 (2x2 for nv21)"},
            {{"--size", "1x1"}, 2, "--size 1x1 is too small for an NV21 frame (2x2 at least"},
            {{"--size", "2x1"}, 2, "--size 2x1 is too small for an NV21 frame"},
            {{"--size", "1x1", "-f", "rgba"}, 0, ""},
            {{"--size", "2x2"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "1"});
        RunResult r = run(args);
        EXPECT_EQ(c.status, r.status) << r.all();
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.all();
    }
}

TEST_F(CameraProgram, OrientationAndBackgroundOptionsReachTheDecoder) {
    // A photo stored turned (EXIF orientation 6): 32x16, the left half red, the right blue.
    const std::vector<uint8_t> halves = [] {
        std::vector<uint8_t> rgb;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 32; ++x) {
                rgb.insert(rgb.end(), {uint8_t(x < 16 ? 220 : 20), 30, uint8_t(x < 16 ? 30 : 210)});
            }
        }
        return rgb;
    }();
    std::ofstream(path("turned.jpg"), std::ios::binary)
            << mediatest::withExifOrientation(
                       mediatest::encodeJpeg(halves, 32, 16, TJPF_RGB, TJSAMP_444, 0), 6);
    // Opaque red, then white that is fully transparent.
    Picture clear;
    clear.width = 2;
    clear.height = 1;
    clear.rgba = {255, 0, 0, 255, 255, 255, 255, 0};
    writePng(path("clear.png"), clear);

    struct Case {
        std::vector<std::string> args;
        uint32_t width, height;
        /* One pixel of the frame and its colour. */
        uint32_t x, y;
        int colour[3];
        int tolerance;
    };
    const Case cases[] = {
            // Upright, the stored left half is on top.
            {{"-i", "turned.jpg"}, 16, 32, 8, 29, {20, 30, 210}, 10},
            {{"-i", "turned.jpg", "--keep-orientation"}, 32, 16, 29, 8, {20, 30, 210}, 10},
            {{"-i", "clear.png"}, 2, 1, 1, 0, {0, 0, 0}, 0},
            {{"-i", "clear.png", "--background", "0000ff"}, 2, 1, 1, 0, {0, 0, 255}, 0},
            {{"-i", "clear.png", "--background", "none"}, 2, 1, 1, 0, {255, 255, 255}, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "rgba", "-o", "out"});
        RunResult r = run(args);
        ASSERT_EQ(0, r.status) << r.all();
        Picture frame;
        ASSERT_TRUE(readPng(path("out/frame-0000.png"), &frame));
        ASSERT_EQ(c.width, frame.width);
        ASSERT_EQ(c.height, frame.height);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(c.colour[k], frame.at(c.x, c.y)[k], c.tolerance) << "channel " << k;
        }
    }
}

TEST_F(CameraProgram, ALargePictureSaysSoWhileItIsRead) {
    // 12 million pixels, the size from which reading one is worth a line.
    Picture big;
    big.width = 4000;
    big.height = 3000;
    big.rgba.assign(size_t(big.width) * big.height * 4, 128);
    writePng(path("big.png"), big);
    RunResult r = run({"-i", "big.png", "--save-every", "0"});
    ASSERT_EQ(0, r.status) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("progress: reading big.png (4000x3000)\n"))
            << r.all();
    EXPECT_NE(std::string::npos, r.out.find("progress: big.png read in ")) << r.all();

    Picture small;
    small.width = small.height = 8;
    small.rgba.assign(8 * 8 * 4, 128);
    writePng(path("small.png"), small);
    RunResult quiet = run({"-i", "small.png"});
    ASSERT_EQ(0, quiet.status) << quiet.all();
    EXPECT_EQ(std::string::npos, quiet.out.find("progress:")) << quiet.all();
}

TEST_F(CameraProgram, AStillThatCannotBeWrittenFailsTheRunAndLeavesNoFile) {
    // Files of this run may grow to 8 KiB (16 blocks of 512 bytes): the frame pictures fit,
    // the 640x480 still does not, and its write fails as on a full disk.
    mWrapper = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\""};
    RunResult r = run({"capture", "--set", "capture:interval=1", "-n", "1", "--size", "640x480",
                       "--save-every", "0"});
    const std::string still = path("imageeffect-camera-out/still-0000.jpg");
    EXPECT_EQ(1, r.status) << r.all();
    EXPECT_NE(std::string::npos, r.err.find(still + ": cannot write: File too large")) << r.all();
    EXPECT_FALSE(exists(still));
    EXPECT_FALSE(exists(path("imageeffect-camera-out/.still-0000.jpg.part")));
    EXPECT_EQ(std::string::npos, r.out.find("  still: ")) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("0 stills")) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("could not be saved")) << r.all();
    EXPECT_TRUE(exists(path("imageeffect-camera-out/frame-0000.png")));
}

// ---------------------------------------------------------------------------------------
// The live preview, on a virtual X display of the test's own (PreviewDisplay.h).

TEST_F(CameraProgram, PreviewWindowShowsWhatTheFilesHold) {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(onPath("xdotool")) << "xdotool is missing: scripts/setup.sh installs it";
    VirtualDisplay display;
    ASSERT_TRUE(display.start());
    mExtraEnv = display.environment();
    // One picture sent again and again: every frame is the same, so what the window shows
    // while the run goes on is the pair written when it ends.
    Picture in;
    in.width = 48;
    in.height = 32;
    for (uint32_t y = 0; y < in.height; ++y) {
        for (uint32_t x = 0; x < in.width; ++x) {
            const uint8_t r = x < 24 ? 230 : 20, g = uint8_t(4 * y), b = x < 24 ? 30 : 220;
            in.rgba.insert(in.rgba.end(), {r, g, b, 255});
        }
    }
    writePng(path("in.png"), in);
    const pid_t camera = start({"mirror", "grayscale", "-i", "in.png", "-n", "1000000",
                                "--save-every", "0", "--preview"});
    ASSERT_GT(camera, 0);
    unsigned long window = 0;
    ASSERT_TRUE(waitForPreview(camera, display, mDir, &window));
    Picture shot;
    const ::testing::AssertionResult shotTaken = screenshot(display, window, &shot);
    std::string title;
    display.run("xdotool getwindowname " + std::to_string(window), &title);
    const ::testing::AssertionResult pressed = pressKey(display, window, "q");
    if (!pressed) kill(camera, SIGKILL);
    RunResult r = finish(camera);
    ASSERT_TRUE(shotTaken);
    ASSERT_TRUE(pressed);
    ASSERT_EQ(0, r.status) << r.all();
    // The title names the plug-ins as given, then the frame rate.
    EXPECT_TRUE(std::regex_search(
            title, std::regex("^imageeffect-camera: camera \\| mirror grayscale - [0-9.]+ fps ")))
            << title;

    Picture written;
    ASSERT_TRUE(readPng(path("imageeffect-camera-out/before-after.png"), &written));
    EXPECT_TRUE(picturesNear(written, shot, 0));
    // The window is the pair: the camera's frame in colour on the left, the processed one
    // gray and mirrored on the right (the blue half first).
    EXPECT_GT(int(shot.at(5, 5)[0]) - int(shot.at(5, 5)[2]), 150);
    EXPECT_GT(int(shot.at(40, 5)[2]) - int(shot.at(40, 5)[0]), 150);
    const uint8_t* left = shot.at(48 + 8 + 5, 5);
    const uint8_t* right = shot.at(48 + 8 + 40, 5);
    EXPECT_NEAR(left[0], left[2], 6);
    EXPECT_NEAR(right[0], right[2], 6);
    // Gray of blue (luma 0.114 of it) is darker than gray of red (0.299).
    EXPECT_LT(left[0] + 20, right[0]);
}

TEST_F(CameraProgram, PreviewSnapshotIsTheWrittenPair) {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    VirtualDisplay display;
    ASSERT_TRUE(display.start());
    mExtraEnv = display.environment();
    RunResult r = run({"mirror", "grayscale", "-n", "4", "--size", "64x48", "--preview",
                       "--preview-snapshot", "shown.png"});
    ASSERT_EQ(0, r.status) << r.all();
    // What the window showed of the last frame, read back from it, is the written pair.
    Picture shown, written;
    ASSERT_TRUE(readPng(path("shown.png"), &shown));
    ASSERT_TRUE(readPng(path("imageeffect-camera-out/before-after.png"), &written));
    EXPECT_TRUE(picturesNear(written, shown, 0));
    // The left half is in colour (the camera's frame), the right half gray (processed).
    EXPECT_GT(abs(int(shown.at(5, 5)[0]) - int(shown.at(5, 5)[2])), 100);
    EXPECT_NEAR(shown.at(64 + 8 + 5, 5)[0], shown.at(64 + 8 + 5, 5)[2], 6);

    // No display: a clear error, and nothing run.
    mExtraEnv = {"DISPLAY=:65000"};
    RunResult none = run({"mirror", "-n", "1", "--size", "8x8", "--preview"});
    EXPECT_EQ(1, none.status) << none.all();
    EXPECT_NE(std::string::npos,
              none.err.find("imageeffect-camera: --preview: cannot open the preview window"))
            << none.all();
    EXPECT_EQ(std::string::npos, none.out.find("Pictures are in")) << none.all();
}

TEST_F(CameraProgram, PreviewEndsTheRunCleanlyOnQEscapeOrClose) {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(onPath("xdotool")) << "xdotool is missing: scripts/setup.sh installs it";
    VirtualDisplay display;
    ASSERT_TRUE(display.start());
    mExtraEnv = display.environment();
    struct Way {
        const char* name;
        std::function<::testing::AssertionResult(unsigned long window)> end;
    };
    const Way ways[] = {
            {"q", [&](unsigned long window) { return pressKey(display, window, "q"); }},
            {"Escape", [&](unsigned long window) { return pressKey(display, window, "Escape"); }},
            {"the window closed", [&](unsigned long window) { return askToClose(display, window); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Far more frames than a run gets through before the end is asked for: only that
        // ends it.
        const pid_t camera = start({"mirror", "-n", "1000000", "--size", "64x48",
                                    "--save-every", "0", "--preview"});
        ASSERT_GT(camera, 0);
        unsigned long window = 0;
        ASSERT_TRUE(waitForPreview(camera, display, mDir, &window));
        const ::testing::AssertionResult ended = way.end(window);
        if (!ended) kill(camera, SIGKILL);
        RunResult r = finish(camera);
        ASSERT_TRUE(ended);
        EXPECT_EQ(0, r.status) << r.all();
        EXPECT_NE(std::string::npos, r.out.find("camera: the preview was closed after ")) << r.all();
        EXPECT_EQ(std::string::npos, r.out.find("1000000 frames through")) << r.all();
        EXPECT_NE(std::string::npos, r.out.find("service dump")) << r.all();
        EXPECT_TRUE(exists(path("imageeffect-camera-out/before-after.png")));
    }
}

// ---------------------------------------------------------------------------------------
// Stop signals.

struct StopCase {
    const char* what;
    int signal;
    std::vector<std::string> args;
    /* In the program's output once it is at the point where the signal is sent. */
    const char* ready;
    int status;
    /* Lines its stderr must hold. */
    std::vector<std::string> told;
};

TEST_F(CameraProgram, AStopSignalEndsTheRunWithWhatItMadeOrWithinItsBoundNamingAStuckPlugin) {
    const StopCase cases[] = {
            {"nothing stuck: the run ends with what it made", SIGTERM,
             {"mirror", "-n", "1000000", "--size", "64x48"}, "progress: frame ", 4, {}},
            {"a ProcessFrame that never returns, SIGTERM", SIGTERM,
             {"blockframe", "--plugin-dir", IMAGEEFFECT_FIXTURE_PLUGIN_DIR},
             "watched blockframe: blocking in IEPlugIn_ProcessFrame", 3,
             {"imageeffect-camera: stopped on Terminated while a plug-in call had not returned "
              "within 2 s: exit status 3\n",
              "imageeffect-camera: plug-in blockframe is inside IEPlugIn_ProcessFrame (for at "
              "least "}},
            {"an Init that never returns, SIGINT", SIGINT,
             {"blockinit", "--plugin-dir", IMAGEEFFECT_FIXTURE_PLUGIN_DIR},
             "watched blockinit: blocking in IEPlugIn_Init", 3,
             {"imageeffect-camera: stopped on Interrupt while a plug-in call had not returned "
              "within 2 s: exit status 3\n",
              "imageeffect-camera: plug-in blockinit is inside IEPlugIn_Init (for "}},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t camera = start(c.args);
        ASSERT_GT(camera, 0);
        bool ready = false;
        for (int waited = 0; waited < kWatchdogSeconds * 20 && !ready; ++waited) {
            ready = readFile(path("stdout.txt")).find(c.ready) != std::string::npos ||
                    readFile(path("stderr.txt")).find(c.ready) != std::string::npos;
            struct timespec pause = {0, 50 * 1000 * 1000};
            if (!ready) nanosleep(&pause, nullptr);
        }
        EXPECT_TRUE(ready) << readFile(path("stderr.txt"));
        kill(camera, c.signal);
        // finish() bounds the wait: a camera that does not end fails there.
        const RunResult r = finish(camera);
        EXPECT_EQ(c.status, r.status) << r.all();
        for (const std::string& line : c.told) {
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.all();
        }
        if (c.told.empty()) {
            EXPECT_EQ(std::string::npos, r.err.find("stopped on")) << r.all();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Containment: a plug-in that crashes, calls back late or hangs, isolated and not.

/*
 * While it lives, the test process is the subreaper of what its children leave: a worker the
 * camera did not reap comes to this process when the camera ends, alive or as a zombie, so
 * it is seen, and then reaped here.
 */
class LeftWorkers {
public:
    LeftWorkers() { EXPECT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
    ~LeftWorkers() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    /* The workers left to this process once the camera has been waited for; reaps them. */
    std::vector<pid_t> take() {
        const std::vector<pid_t> left = childrenNamed(getpid(), "imageeffect-worker");
        for (const pid_t pid : left) {
            // A pid from /proc, never 0 or -1: kill(-1) would reach every process.
            if (pid <= 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return left;
    }
};

/* The processed-packet count of a plug-in's row in the --stats table, -1 without the row. */
long long processedBy(const std::string& out, const std::string& plugin) {
    const size_t table = out.find("== Plug-in statistics ==");
    if (table == std::string::npos) return -1;
    const size_t row = out.find("\n" + plugin + " ", table);
    unsigned long long offered = 0, processed = 0;
    if (row == std::string::npos ||
        sscanf(out.c_str() + row + 1 + plugin.size(), " %llu %llu", &offered, &processed) != 2) {
        return -1;
    }
    return static_cast<long long>(processed);
}

struct ContainmentCase {
    const char* what;
    std::vector<std::string> args;
    /* NAME=VALUE for the camera's environment. */
    std::vector<std::string> env;
    int status;
    /* Once in the platform log (isolated: the loss), or first on stderr (in-process crash);
     * empty: no loss at all. */
    std::string lossLine;
    bool lossFirstOnStderr;
};

TEST_F(CameraProgram, AFaultyPluginCostsItselfAloneWhenIsolatedAndTheCameraWhenNot) {
    const std::string fixtures = IMAGEEFFECT_FIXTURE_PLUGIN_DIR;
    const std::string broken = IMAGEEFFECT_BROKEN_PLUGIN_DIR;
    // In-process, the crash ends the camera as it would without the host's line: no
    // sanitizer's handler turns the signal into an exit status of its own.
    const std::vector<std::string> defaultSegv = {
            "ASAN_OPTIONS=exitcode=86:handle_segv=0",
            "UBSAN_OPTIONS=print_stacktrace=1:exitcode=87:handle_segv=0",
            "TSAN_OPTIONS=halt_on_error=1 handle_segv=0 suppressions=" IMAGEEFFECT_TSAN_SUPPRESSIONS};
    const ContainmentCase cases[] = {
            {"isolated, a store through null in ProcessFrame",
             {"--isolate", "crashframe", "mirror", "--plugin-dir", fixtures},
             {}, 0,
             "E ImageEffectClient: plug-in crashframe lost: SIGSEGV in ProcessFrame\n", false},
            {"isolated, a thread that calls back after Close",
             {"--isolate", "latecallback", "mirror", "--plugin-dir", broken},
             {}, 0, "", false},
            {"isolated alone, a ProcessFrame that never returns",
             {"--isolate=blockframe", "blockframe", "mirror", "--plugin-dir", fixtures},
             {}, 0,
             "E ImageEffectClient: plug-in blockframe lost: ProcessFrame past its deadline of "
             "1000 ms (worker killed)\n",
             false},
            {"in-process, a store through null in ProcessFrame",
             {"crashframe", "mirror", "--plugin-dir", fixtures},
             defaultSegv, 128 + SIGSEGV,
             "plug-in crashframe crashed with SIGSEGV inside IEPlugIn_ProcessFrame, fault "
             "address 0x0 (thread ",
             true},
    };
    constexpr int kFrames = 5;
    for (const ContainmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        mExtraEnv = c.env;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", std::to_string(kFrames), "--size", "64x48", "--stats"});
        LeftWorkers workers;
        const RunResult r = run(args);
        EXPECT_EQ(std::vector<pid_t>(), workers.take()) << "workers the camera left";
        EXPECT_EQ(c.status, r.status) << r.all();
        const std::string log = readFile(path("imageeffect-camera-out/camera.log"));
        if (c.lossFirstOnStderr) {
            EXPECT_EQ(0u, r.err.find(c.lossLine)) << r.all();
            // The log has it too, written from the signal's handler without allocating.
            EXPECT_EQ(1u, countOf(log, "E ImageEffectService: " + c.lossLine)) << log;
            EXPECT_EQ(std::string::npos, r.out.find("Pictures are in")) << r.all();
            continue;
        }
        // As a good run ends: every frame through the good plug-in, the summary, no error.
        EXPECT_NE(std::string::npos, r.out.find("Pictures are in")) << r.all();
        EXPECT_EQ(kFrames, processedBy(r.out, "mirror")) << r.all();
        EXPECT_EQ(std::string::npos, r.err.find("imageeffect-camera: ")) << r.all();
        if (c.lossLine.empty()) {
            EXPECT_EQ(0u, countOf(log, " lost: ")) << log;
            EXPECT_EQ(0u, countOf(r.out, "app: event 1000 ")) << r.all();
            continue;
        }
        EXPECT_EQ(1u, countOf(log, c.lossLine)) << log;
        // The plug-in's app heard of it once, with the same words.
        const std::string words = c.lossLine.substr(c.lossLine.find("plug-in "));
        EXPECT_EQ(1u, countOf(r.out, "app: event 1000 ")) << r.all();
        EXPECT_NE(std::string::npos, r.out.find("\"" + words.substr(0, words.size() - 1) + "\""))
                << r.all();
    }
}

}  // namespace
