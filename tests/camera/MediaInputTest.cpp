/*
 * The host camera's pictures and clips, read the way a plug-in author's own material comes:
 * PNGs of every depth and colour type, JPEGs of every kind, an EXIF-rotated photo, short
 * clips, and each of them cut short. Every input is made here, with libpng and TurboJPEG
 * (independent of FFmpeg, which reads them) or the program's own video writer, and the
 * pixels read back are held to what was written.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include "Media.h"
#include "MediaTestFiles.h"
#include "Pictures.h"

using namespace android::camera;
using mediatest::encodeJpeg;
using mediatest::withExifOrientation;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

/* A PNG through libpng's full interface, so depth, colour type and chunks are as chosen. */
struct PngLayout {
    uint32_t width = 4;
    uint32_t height = 2;
    int bitDepth = 8;
    int colorType = PNG_COLOR_TYPE_RGB;
    /* 0: no gAMA chunk. */
    double gamma = 0;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;
    /* Samples of one row after another, big-endian for 16 bits, as PNG stores them. */
    std::vector<uint8_t> rows;
};

void writePngFile(const std::string& path, const PngLayout& layout) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(0, setjmp(png_jmpbuf(png)));
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.gamma > 0) png_set_gAMA(png, info, layout.gamma);
    if (!layout.palette.empty()) {
        png_set_PLTE(png, info, layout.palette.data(), int(layout.palette.size()));
    }
    if (!layout.paletteAlpha.empty()) {
        png_set_tRNS(png, info, layout.paletteAlpha.data(), int(layout.paletteAlpha.size()),
                     nullptr);
    }
    png_write_info(png, info);
    const size_t rowBytes = layout.rows.size() / layout.height;
    for (uint32_t y = 0; y < layout.height; ++y) {
        png_write_row(png, layout.rows.data() + y * rowBytes);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

/* Pixels of w x h in the layout of n channels, from f(x, y, channel). */
std::vector<uint8_t> pixelsOf(int w, int h, int n, const std::function<int(int, int, int)>& f) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < n; ++c) out.push_back(uint8_t(f(x, y, c)));
        }
    }
    return out;
}

struct Rgb {
    int r, g, b;
};

/* Left half one colour, right half another: shows a turn and the size. */
Rgb halves(int x, int width, Rgb left, Rgb right) {
    return x < width / 2 ? left : right;
}

class MediaInput : public mediatest::FolderTest {
protected:
    MediaInput() : FolderTest("imageeffect-media") {}

    /* Writes the file, and beside it "cut-<name>" with only its first part. */
    void writeWithCut(const std::string& name, const std::string& bytes) {
        writeFile(path(name), bytes);
        writeFile(path("cut-" + name), bytes.substr(0, bytes.size() * 6 / 10));
    }
    void cutFile(const std::string& name) {
        const std::string bytes = readFile(path(name));
        writeFile(path("cut-" + name), bytes.substr(0, bytes.size() * 6 / 10));
    }
};

::testing::AssertionResult pixelNear(const RgbaPicture& picture, uint32_t x, uint32_t y,
                                     Rgb expected, int tolerance) {
    if (x >= picture.width || y >= picture.height) {
        return ::testing::AssertionFailure()
               << "(" << x << "," << y << ") is outside " << picture.width << "x"
               << picture.height;
    }
    const uint8_t* p = picture.at(x, y);
    const int want[3] = {expected.r, expected.g, expected.b};
    for (int c = 0; c < 3; ++c) {
        if (abs(int(p[c]) - want[c]) > tolerance || p[3] != 255) {
            return ::testing::AssertionFailure()
                   << "(" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
                   << int(p[2]) << " alpha " << int(p[3]) << ", expected " << want[0] << ","
                   << want[1] << "," << want[2] << " within " << tolerance;
        }
    }
    return ::testing::AssertionSuccess();
}

struct Expectation {
    uint32_t x, y;
    Rgb colour;
};

struct StillCase {
    const char* name;
    std::function<void(MediaInput*)> make;
    uint32_t width, height;
    int tolerance;
    std::vector<Expectation> pixels;
    DecodeOptions options = DecodeOptions();
};

void big16(std::vector<uint8_t>* out, unsigned value) {
    out->push_back(uint8_t(value >> 8));
    out->push_back(uint8_t(value & 0xff));
}

/* 16-bit RGB: every sample value*257, so 8-bit value comes back exactly. */
PngLayout sixteenBit(double gamma) {
    PngLayout layout;
    layout.bitDepth = 16;
    layout.gamma = gamma;
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (uint32_t x = 0; x < layout.width; ++x) {
            const unsigned v[3] = {32, 128, unsigned(200 + x)};
            for (unsigned s : v) big16(&layout.rows, s * 257);
        }
    }
    return layout;
}

TEST_F(MediaInput, StillsOfEveryKindReadAsWritten) {
    DecodeOptions overBlue;
    overBlue.alpha.background[2] = 255;
    DecodeOptions dropAlpha;
    dropAlpha.alpha.composite = false;
    DecodeOptions asStored;
    asStored.applyOrientation = false;

    const Rgb red{220, 30, 30}, blue{20, 40, 210};
    auto rgbHalves = [&](int w, int h) {
        return pixelsOf(w, h, 3, [&](int x, int, int c) {
            const Rgb p = halves(x, w, red, blue);
            return c == 0 ? p.r : c == 1 ? p.g : p.b;
        });
    };
    auto rgbaSpec = [] {
        PngLayout layout;
        layout.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        // Opaque red, half-transparent green, clear white, opaque blue.
        layout.rows = pixelsOf(4, 2, 4, [](int x, int, int c) {
            static const int kPixels[4][4] = {
                    {255, 0, 0, 255}, {0, 255, 0, 128}, {255, 255, 255, 0}, {0, 0, 255, 255}};
            return kPixels[x][c];
        });
        return layout;
    };
    auto paletteSpec = [] {
        PngLayout layout;
        layout.colorType = PNG_COLOR_TYPE_PALETTE;
        layout.palette = {{200, 10, 10}, {10, 200, 10}, {90, 90, 250}};
        layout.paletteAlpha = {255, 255, 0};
        layout.rows = pixelsOf(4, 2, 1, [](int x, int, int) { return x % 3; });
        return layout;
    };

    const StillCase cases[] = {
            {"16-bit PNG without gAMA",
             [](MediaInput* t) { writePngFile(t->path("a.png"), sixteenBit(0)); }, 4, 2, 0,
             {{0, 0, {32, 128, 200}}, {3, 1, {32, 128, 203}}}},
            {"16-bit PNG with gAMA 1/2.2",
             [](MediaInput* t) { writePngFile(t->path("a.png"), sixteenBit(1 / 2.2)); }, 4, 2, 0,
             {{0, 0, {32, 128, 200}}, {3, 1, {32, 128, 203}}}},
            {"8-bit gray PNG",
             [](MediaInput* t) {
                 PngLayout layout;
                 layout.colorType = PNG_COLOR_TYPE_GRAY;
                 layout.rows = pixelsOf(4, 2, 1, [](int x, int y, int) { return 10 + 60 * x + y; });
                 writePngFile(t->path("a.png"), layout);
             },
             4, 2, 0, {{0, 0, {10, 10, 10}}, {3, 1, {191, 191, 191}}}},
            {"16-bit gray PNG",
             [](MediaInput* t) {
                 PngLayout layout;
                 layout.colorType = PNG_COLOR_TYPE_GRAY;
                 layout.bitDepth = 16;
                 for (int i = 0; i < 8; ++i) big16(&layout.rows, unsigned(40 + 20 * i) * 257);
                 writePngFile(t->path("a.png"), layout);
             },
             4, 2, 0, {{0, 0, {40, 40, 40}}, {3, 1, {180, 180, 180}}}},
            {"palette PNG with a clear entry, over black",
             [&](MediaInput* t) { writePngFile(t->path("a.png"), paletteSpec()); }, 4, 2, 0,
             {{0, 0, {200, 10, 10}}, {1, 0, {10, 200, 10}}, {2, 0, {0, 0, 0}}}},
            {"palette PNG with a clear entry, over blue",
             [&](MediaInput* t) { writePngFile(t->path("a.png"), paletteSpec()); }, 4, 2, 0,
             {{2, 0, {0, 0, 255}}, {3, 1, {200, 10, 10}}},
             overBlue},
            {"RGBA PNG over black",
             [&](MediaInput* t) { writePngFile(t->path("a.png"), rgbaSpec()); }, 4, 2, 1,
             {{0, 0, {255, 0, 0}}, {1, 0, {0, 128, 0}}, {2, 0, {0, 0, 0}}, {3, 0, {0, 0, 255}}}},
            {"RGBA PNG over blue",
             [&](MediaInput* t) { writePngFile(t->path("a.png"), rgbaSpec()); }, 4, 2, 1,
             {{1, 0, {0, 128, 127}}, {2, 0, {0, 0, 255}}},
             overBlue},
            {"RGBA PNG, alpha dropped",
             [&](MediaInput* t) { writePngFile(t->path("a.png"), rgbaSpec()); }, 4, 2, 0,
             {{1, 0, {0, 255, 0}}, {2, 0, {255, 255, 255}}},
             dropAlpha},
            {"baseline JPEG",
             [&](MediaInput* t) {
                 writeFile(t->path("a.jpg"),
                           encodeJpeg(rgbHalves(32, 16), 32, 16, TJPF_RGB, TJSAMP_444, 0));
             },
             32, 16, 8, {{2, 2, red}, {29, 13, blue}}},
            {"progressive JPEG",
             [&](MediaInput* t) {
                 writeFile(t->path("a.jpg"), encodeJpeg(rgbHalves(32, 16), 32, 16, TJPF_RGB,
                                                        TJSAMP_420, TJFLAG_PROGRESSIVE));
             },
             32, 16, 10, {{2, 2, red}, {29, 13, blue}}},
            {"gray JPEG",
             [&](MediaInput* t) {
                 writeFile(t->path("a.jpg"),
                           encodeJpeg(pixelsOf(16, 16, 1, [](int x, int, int) {
                                          return x < 8 ? 40 : 200;
                                      }),
                                      16, 16, TJPF_GRAY, TJSAMP_GRAY, 0));
             },
             16, 16, 3, {{2, 2, {40, 40, 40}}, {13, 13, {200, 200, 200}}}},
            {"CMYK JPEG",
             [&](MediaInput* t) {
                 // Adobe's convention, which TurboJPEG writes: 255 is no ink. Left: no cyan,
                 // full magenta and yellow, no black: red. Right: no ink: white.
                 writeFile(t->path("a.jpg"),
                           encodeJpeg(pixelsOf(16, 16, 4, [](int x, int, int c) {
                                          if (x >= 8) return 255;
                                          return c == 0 || c == 3 ? 255 : 0;
                                      }),
                                      16, 16, TJPF_CMYK, TJSAMP_444, 0));
             },
             16, 16, 10, {{2, 2, {255, 0, 0}}, {13, 13, {255, 255, 255}}}},
            {"EXIF-rotated JPEG (orientation 6)",
             [&](MediaInput* t) {
                 writeFile(t->path("a.jpg"),
                           withExifOrientation(encodeJpeg(rgbHalves(32, 16), 32, 16, TJPF_RGB,
                                                          TJSAMP_444, 0),
                                               6));
             },
             // Turned a quarter clockwise: the stored left half is now on top.
             16, 32, 8, {{8, 2, red}, {8, 29, blue}}},
            {"EXIF-rotated JPEG kept as stored",
             [&](MediaInput* t) {
                 writeFile(t->path("a.jpg"),
                           withExifOrientation(encodeJpeg(rgbHalves(32, 16), 32, 16, TJPF_RGB,
                                                          TJSAMP_444, 0),
                                               6));
             },
             32, 16, 8, {{2, 2, red}, {29, 13, blue}},
             asStored},
    };
    for (const StillCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, system(("rm -f '" + mDir + "'/a.*").c_str()));
        c.make(this);
        const std::string file = access(path("a.png").c_str(), F_OK) == 0 ? path("a.png")
                                                                          : path("a.jpg");
        RgbaPicture picture;
        std::string error;
        ASSERT_TRUE(readPicture(file, c.options, &picture, &error)) << error;
        EXPECT_EQ(c.width, picture.width);
        EXPECT_EQ(c.height, picture.height);
        for (const Expectation& e : c.pixels) {
            EXPECT_TRUE(pixelNear(picture, e.x, e.y, e.colour, c.tolerance));
        }

        // The same file cut short is an error that says so, never a half-gray picture.
        cutFile(file.substr(mDir.size() + 1));
        const std::string cut = path("cut-" + file.substr(mDir.size() + 1));
        RgbaPicture partial;
        std::string why;
        EXPECT_FALSE(readPicture(cut, c.options, &partial, &why)) << "a cut file was read";
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(MediaInput, UnreadableInputsSayWhy) {
    std::vector<mediatest::UnreadableCase> cases = mediatest::commonUnreadableFiles(mDir);
    // A JPEG whose entropy-coded data is overwritten half-way: corrupt, not short.
    std::string jpeg = encodeJpeg(pixelsOf(64, 64, 3, [](int x, int y, int c) {
                                      return (x * 7 + y * 13 + c * 50) % 256;
                                  }),
                                  64, 64, TJPF_RGB, TJSAMP_444, 0);
    for (size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 40; ++i) jpeg[i] = '\xff';
    writeFile(path("corrupt.jpg"), jpeg);
    cases.push_back({path("corrupt.jpg"), "damaged"});
    cases.push_back({"/dev/video-none", "no camera here: No such file or directory"});
    mediatest::expectRefused(cases, [](const std::string& file, std::string* why) {
        RgbaPicture picture;
        return readPicture(file, &picture, why);
    });
}

/* Frame n of a clip: a solid colour that changes with n, and a white square whose place
 * moves, so order and size both show. */
RgbaPicture clipFrame(uint32_t width, uint32_t height, int n) {
    RgbaPicture p(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* px = p.at(x, y);
            px[0] = uint8_t(20 + 40 * n);
            px[1] = uint8_t(200 - 30 * n);
            px[2] = 90;
            px[3] = 255;
        }
    }
    return p;
}

Rgb clipColour(int n) {
    return Rgb{20 + 40 * n, 200 - 30 * n, 90};
}

TEST_F(MediaInput, ClipsGiveTheirFramesInOrderAndFromTheStartAsked) {
    struct Case {
        const char* file;
        int tolerance;
    };
    // FFV1 in Matroska is lossless but for the colour conversion; H.264 is lossy.
    for (const Case& c : {Case{"clip.mkv", 3}, Case{"clip.mp4", 8}}) {
        SCOPED_TRACE(c.file);
        const uint32_t width = 48, height = 32;
        constexpr int kFrames = 6;
        VideoWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path(c.file), width, height, 10, &error)) << error;
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_TRUE(writer.write(clipFrame(width, height, n), &error)) << error;
        }
        ASSERT_TRUE(writer.close(&error)) << error;

        std::unique_ptr<MediaReader> reader = MediaReader::open(path(c.file), {}, &error);
        ASSERT_TRUE(reader) << error;
        EXPECT_FALSE(reader->isStill());
        EXPECT_NEAR(10.0, reader->frameRate(), 0.01);
        for (int n = 0; n < kFrames; ++n) {
            SCOPED_TRACE(n);
            RgbaPicture frame;
            ASSERT_EQ(1, reader->next(&frame, &error)) << error;
            EXPECT_EQ(width, frame.width);
            EXPECT_EQ(height, frame.height);
            EXPECT_TRUE(pixelNear(frame, 5, 5, clipColour(n), c.tolerance));
        }
        RgbaPicture none;
        EXPECT_EQ(0, reader->next(&none, &error)) << error;

        // 0.35 s in at 10 frames a second: the first frame shown is the fourth (0.4 s).
        DecodeOptions later;
        later.startSeconds = 0.35;
        reader = MediaReader::open(path(c.file), later, &error);
        ASSERT_TRUE(reader) << error;
        RgbaPicture first;
        ASSERT_EQ(1, reader->next(&first, &error)) << error;
        EXPECT_TRUE(pixelNear(first, 5, 5, clipColour(4), c.tolerance));

        // Cut short, the clip is an error somewhere, never silently fewer frames.
        cutFile(c.file);
        std::unique_ptr<MediaReader> cut = MediaReader::open(path("cut-" + std::string(c.file)),
                                                             {}, &error);
        int got = cut ? 1 : -1;
        int frames = 0;
        while (got == 1) {
            RgbaPicture frame;
            got = cut->next(&frame, &error);
            if (got == 1) ++frames;
        }
        EXPECT_EQ(-1, got) << "a cut clip gave " << frames << " frames and no error";
        EXPECT_FALSE(error.empty());
    }
}

/* The largest and the mean difference between two planes of a frame, padding left out. */
struct PlaneDifference {
    int largest = 0;
    double mean = 0;
};
PlaneDifference planeDifference(CameraFrame& a, CameraFrame& b, int plane) {
    const IEPlugInFrame ha = a.header(0, 0), hb = b.header(0, 0);
    PlaneDifference d;
    double sum = 0;
    size_t count = 0;
    for (uint32_t y = 0; y < IEPlugInFrame_PlaneRows(&ha, plane); ++y) {
        for (uint32_t x = 0; x < IEPlugInFrame_RowBytes(&ha, plane); ++x) {
            const int step = std::abs(int(ha.plane[plane][size_t(y) * ha.stride[plane] + x]) -
                                      int(hb.plane[plane][size_t(y) * hb.stride[plane] + x]));
            d.largest = std::max(d.largest, step);
            sum += step;
            ++count;
        }
    }
    d.mean = count > 0 ? sum / double(count) : 0;
    return d;
}

TEST_F(MediaInput, ClipsDecodeStraightIntoNv21AsThroughTheirRgbaPicture) {
    // A clip of each range: NUT keeps none (limited, as most clips), Matroska and H.264 say
    // theirs (full, as the camera writes them). The frame made straight from the decoder's
    // planes must be the one the camera made from the RGBA picture before, up to rounding and
    // the colour's resampling.
    for (const char* file : {"range.nut", "range.mkv", "range.mp4"}) {
        SCOPED_TRACE(file);
        constexpr int kFrames = 3;
        VideoWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path(file), 96, 64, 10, &error)) << error;
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_TRUE(writer.write(testPattern(96, 64, uint64_t(n)), &error)) << error;
        }
        ASSERT_TRUE(writer.close(&error)) << error;
        std::unique_ptr<MediaReader> viaRgba = MediaReader::open(path(file), {}, &error);
        std::unique_ptr<MediaReader> straight = MediaReader::open(path(file), {}, &error);
        ASSERT_TRUE(viaRgba && straight) << error;
        std::unique_ptr<CameraFrame> frame;
        for (int n = 0; n < kFrames; ++n) {
            SCOPED_TRACE(n);
            RgbaPicture picture;
            ASSERT_EQ(1, viaRgba->next(&picture, &error)) << error;
            CameraFrame made(IEPLUGIN_PIXEL_FORMAT_NV21, picture.width, picture.height);
            made.fill(picture);
            ASSERT_EQ(1, straight->next(IEPLUGIN_PIXEL_FORMAT_NV21, &frame, &error)) << error;
            ASSERT_EQ(picture.width, frame->width());
            ASSERT_EQ(picture.height, frame->height());
            const PlaneDifference luma = planeDifference(made, *frame, 0);
            const PlaneDifference chroma = planeDifference(made, *frame, 1);
            // Rounding apart (a range left unconverted is 10 or more in the mean).
            EXPECT_LE(luma.largest, 3);
            EXPECT_LE(luma.mean, 0.5);
            EXPECT_LE(chroma.mean, 0.5);
        }
    }
}

TEST_F(MediaInput, CameraFramesComeBackFromTheVideoPlaneForPlane) {
    // 720p and more is encoded in slices side by side where there is more than one CPU;
    // smaller frames in one. Either way the video holds the camera's NV21 planes as they are.
    for (const uint32_t width : {96u, 1280u}) {
        SCOPED_TRACE(width);
        const uint32_t height = width * 9 / 16;
        constexpr int kFrames = 3;
        std::vector<std::unique_ptr<CameraFrame>> sent;
        VideoWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path("planes.mkv"), width, height, 30, &error)) << error;
        for (int n = 0; n < kFrames; ++n) {
            sent.push_back(std::make_unique<CameraFrame>(IEPLUGIN_PIXEL_FORMAT_NV21, width,
                                                         height));
            sent.back()->fill(testPattern(width, height, uint64_t(n)));
            ASSERT_TRUE(writer.write(sent.back()->header(uint64_t(n), 0), &error)) << error;
        }
        ASSERT_TRUE(writer.close(&error)) << error;
        std::unique_ptr<MediaReader> reader = MediaReader::open(path("planes.mkv"), {}, &error);
        ASSERT_TRUE(reader) << error;
        std::unique_ptr<CameraFrame> back;
        for (int n = 0; n < kFrames; ++n) {
            SCOPED_TRACE(n);
            ASSERT_EQ(1, reader->next(IEPLUGIN_PIXEL_FORMAT_NV21, &back, &error)) << error;
            EXPECT_EQ(0, planeDifference(*sent[n], *back, 0).largest);
            EXPECT_EQ(0, planeDifference(*sent[n], *back, 1).largest);
        }
        EXPECT_EQ(0, reader->next(IEPLUGIN_PIXEL_FORMAT_NV21, &back, &error)) << error;
    }
}

TEST(MediaPictures, OrientationCodesTurnAndFlipAsExifSays) {
    // 3x2, every pixel its own value: R = index.
    RgbaPicture stored(3, 2);
    for (uint32_t i = 0; i < 6; ++i) {
        stored.pixels[i * 4] = uint8_t(i);
        stored.pixels[i * 4 + 3] = 255;
    }
    struct Case {
        int code;
        uint32_t width;
        std::vector<int> upright;  // R of the upright picture, row after row
    };
    const Case cases[] = {
            {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
            {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
            {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}}, {9, 3, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const RgbaPicture upright = orientPicture(stored, c.code);
        ASSERT_EQ(c.width, upright.width);
        ASSERT_EQ(6u / c.width, upright.height);
        std::vector<int> got;
        for (size_t i = 0; i < 6; ++i) got.push_back(upright.pixels[i * 4]);
        EXPECT_EQ(c.upright, got);
    }
}

}  // namespace
