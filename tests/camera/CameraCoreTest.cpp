/*
 * The parts of imageeffect-camera that do not need the service: its command line, its
 * picture files and its frame conversions.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "MediaTestFiles.h"
#include "Options.h"
#include "Pictures.h"

using namespace android::camera;

namespace {

// Exercises option parsing, picture files and frame conversions by calling them directly in the
// test process. Command lines pass through one helper that puts a program name in front and ends
// argv with a null pointer, as main would receive it. Picture tests work in a folder supplied by
// their fixture and hold the camera's stills against a reference encoder built here on TurboJPEG.
// Frame tests fill a frame from a picture, take its header and check the planes, or the picture
// converted back from them.
bool parse(std::vector<std::string> args, CameraOptions* options, std::string* error) {
    args.insert(args.begin(), "imageeffect-camera");
    std::vector<char*> argv;
    // The pointers are taken only after the insert above, because growing the vector could move
    // the strings they point into.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // The count comes from args, not argv, so the closing null pointer is not counted as an
    // argument.
    return parseOptions(int(args.size()), argv.data(), options, error);
}

TEST(CameraOptions, AcceptsWhatTheHelpDescribes) {
    CameraOptions o;
    std::string error;
    // Short and long options are mixed, with values given both as the next word and after '='.
    // Plug-in names stand at the start and in the middle, so a value such as a.png taken for a
    // name would show up in o.plugins.
    ASSERT_TRUE(parse({"mirror", "-i", "a.png", "--input=b.jpg", "-n", "12", "--size", "320x240",
                       "-f", "rgba", "--set", "blur:radius=4", "-s", "blur:extra=", "blur",
                       "-o", "out", "--save-every=0", "-P", "/tmp", "--dump-args", " -v  1 ",
                       "--quality", "75"},
                      &o, &error))
            << error;
    EXPECT_EQ((std::vector<std::string>{"mirror", "blur"}), o.plugins);
    EXPECT_EQ((std::vector<std::string>{"a.png", "b.jpg"}), o.inputs);
    EXPECT_EQ(12, o.frameCount());
    EXPECT_EQ(320u, o.patternWidth);
    EXPECT_EQ(240u, o.patternHeight);
    EXPECT_EQ(uint32_t(IEPLUGIN_PIXEL_FORMAT_RGBA_8888), o.format);
    // The size is asserted before entries are indexed. Both spellings, --set and -s, add to the
    // same plug-in's list in the order given.
    ASSERT_EQ(2u, o.parameters["blur"].size());
    EXPECT_EQ("radius", o.parameters["blur"][0].first);
    EXPECT_EQ("4", o.parameters["blur"][0].second);
    EXPECT_EQ("extra", o.parameters["blur"][1].first);
    // An equals sign with nothing after it sets an empty value; leaving the sign out altogether is
    // refused, as the bad command lines below show.
    EXPECT_EQ("", o.parameters["blur"][1].second);
    EXPECT_EQ("out", o.outputDir);
    EXPECT_EQ(0, o.saveEvery);
    EXPECT_EQ((std::vector<std::string>{"/tmp"}), o.pluginDirs);
    // Blanks at either end and the double blank in the middle produce no empty words.
    EXPECT_EQ((std::vector<std::string>{"-v", "1"}), o.dumpArgs);
    EXPECT_EQ(75, o.jpegQuality);
    EXPECT_FALSE(o.help);
}

// Without --frames the count is 30 for the test pattern and one per input otherwise, here 3. An
// explicit --frames wins over both: one input with --frames 5 gives 5.
TEST(CameraOptions, DefaultFrameCountFollowsTheSource) {
    CameraOptions pattern, files, given;
    std::string error;
    ASSERT_TRUE(parse({}, &pattern, &error));
    ASSERT_TRUE(parse({"-i", "a.png", "-i", "b.png", "-i", "c.png"}, &files, &error));
    ASSERT_TRUE(parse({"-i", "a.png", "--frames", "5"}, &given, &error));
    EXPECT_EQ(30, pattern.frameCount());
    EXPECT_EQ(3, files.frameCount());
    EXPECT_EQ(5, given.frameCount());
    EXPECT_EQ(uint32_t(IEPLUGIN_PIXEL_FORMAT_NV21), pattern.format);
}

TEST(CameraOptions, RefusesABadCommandLineWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // Each reason is only a part of the expected message, so the rest of the wording may change
    // freely. The x:radius=1 case is well formed and fails because no plug-in x is named on that
    // command line. The last case gives no format, so the default NV21 applies, and a 1x1 frame
    // has no whole 2x2 block for chroma.
    const Case cases[] = {
            {{"--bogus"}, "unknown option --bogus"},
            {{"-x"}, "unknown option -x"},
            {{"--frames"}, "--frames needs a value"},
            {{"--frames", "0"}, "--frames 0"},
            {{"--frames", "12x"}, "--frames 12x"},
            {{"--frames", "-3"}, "--frames -3"},
            {{"--size", "640"}, "--size 640"},
            {{"--size", "0x10"}, "--size 0x10"},
            {{"--size", "20000x10"}, "--size 20000x10"},
            {{"--format", "yuv"}, "--format yuv"},
            {{"--set", "blur"}, "--set blur"},
            {{"--set", "blur:radius"}, "--set blur:radius"},
            {{"--set", ":radius=1"}, "--set :radius=1"},
            {{"blur", "--set", "blur:=1"}, "--set blur:=1"},
            {{"--set", "x:radius=1"}, "no plug-in 'x'"},
            {{"../evil"}, "'../evil' is not a plug-in name"},
            {{"lib/blur"}, "'lib/blur' is not a plug-in name"},
            {{"blur", "blur"}, "plug-in 'blur' is named twice"},
            {{"--quality", "101"}, "--quality 101"},
            {{"--save-every", "x"}, "--save-every x"},
            {{"--plugin-dir", "a:b"}, "holds a ':'"},
            {{"--input", ""}, "--input"},
            {{"--help=yes"}, "--help takes no value"},
            {{"--preview=yes"}, "--preview takes no value"},
            {{"--video"}, "--video needs a value"},
            {{"-o"}, "--output needs a value"},
            {{"--start", "-1"}, "--start -1: is not a time in seconds"},
            {{"--start", "2s"}, "--start 2s"},
            {{"--background", "12345"}, "--background 12345: is not a colour"},
            {{"--background", "gg0000"}, "--background gg0000"},
            {{"--size", "1x1"}, "--size 1x1 is too small for an NV21 frame"},
    };
    for (const Case& c : cases) {
        // Options and error are new for each case, so a message left by one refusal cannot satisfy
        // the next.
        CameraOptions o;
        std::string error;
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_FALSE(parse(c.args, &o, &error)) << joined;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << joined << "-> " << error;
    }
}

TEST(CameraOptions, MediaAndPreviewOptions) {
    CameraOptions o;
    std::string error;
    ASSERT_TRUE(parse({"-i", "clip.mp4", "--start", "2.5", "--video=out.mkv", "--background",
                       "FF8000", "--keep-orientation", "--preview", "--preview-snapshot",
                       "shot.png", "-v", "mirror", "--size", "1x1", "-f", "rgba"},
                      &o, &error))
            << error;
    EXPECT_DOUBLE_EQ(2.5, o.startSeconds);
    EXPECT_EQ("out.mkv", o.videoPath);
    EXPECT_TRUE(o.compositeAlpha);
    // The colour is read as three pairs of hex digits in written order: FF8000 gives FF, 80 and
    // 00.
    EXPECT_EQ(0xFF, o.background[0]);
    EXPECT_EQ(0x80, o.background[1]);
    EXPECT_EQ(0x00, o.background[2]);
    EXPECT_TRUE(o.keepOrientation);
    EXPECT_TRUE(o.preview);
    EXPECT_EQ("shot.png", o.previewSnapshot);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(std::vector<std::string>{"mirror"}, o.plugins);
    // 1x1 is a size RGBA frames can have.
    EXPECT_EQ(1u, o.patternWidth);

    // Giving none switches compositing off, which differs from giving no --background at all: the
    // default composites over 0, 0, 0.
    CameraOptions dropped, defaults;
    ASSERT_TRUE(parse({"--background", "none"}, &dropped, &error)) << error;
    EXPECT_FALSE(dropped.compositeAlpha);
    ASSERT_TRUE(parse({}, &defaults, &error)) << error;
    EXPECT_TRUE(defaults.compositeAlpha);
    EXPECT_EQ(0, defaults.background[0] + defaults.background[1] + defaults.background[2]);
    EXPECT_FALSE(defaults.preview);
    EXPECT_FALSE(defaults.verbose);
    EXPECT_TRUE(defaults.videoPath.empty());
}

TEST(CameraOptions, PluginNamesKeepTheirPlaceAmongOptions) {
    // getopt_long would sort names behind the options; the order given is kept.
    CameraOptions o;
    std::string error;
    ASSERT_TRUE(parse({"mirror", "-n", "2", "blur", "--stats", "grayscale", "--", "capture"},
                      &o, &error))
            << error;
    // The word after -n is its value and the bare -- is dropped, so neither appears among the
    // names; capture, after the --, still does.
    EXPECT_EQ((std::vector<std::string>{"mirror", "blur", "grayscale", "capture"}), o.plugins);
    EXPECT_TRUE(o.statistics);
    // Parsing again starts afresh.
    CameraOptions again;
    // This command line has 2 argv entries against the 9 of the first, so a scan position kept
    // from the first parse would lie past its end and blur would be missed.
    ASSERT_TRUE(parse({"blur"}, &again, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{"blur"}, again.plugins);
}

TEST(CameraOptions, HelpWinsAndDoubleDashEndsOptions) {
    CameraOptions help, names;
    std::string error;
    // Setting a parameter of the unnamed plug-in x is refused elsewhere in these tests; with -h on
    // the line the parse succeeds, so help can still be shown.
    ASSERT_TRUE(parse({"--set", "x:y=1", "-h"}, &help, &error)) << error;
    EXPECT_TRUE(help.help);
    ASSERT_TRUE(parse({"--", "blur"}, &names, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{"blur"}, names.plugins);
}

TEST(CameraOptions, DumpArgumentsSplitAtWhiteSpace) {
    // Blanks alone give an empty list, not a list holding one empty word.
    EXPECT_EQ((std::vector<std::string>{}), splitWords("   "));
    EXPECT_EQ((std::vector<std::string>{"-v", "3", "--unreachable"}),
              splitWords("-v\t3 \n --unreachable"));
}

// ---------------------------------------------------------------------------------------

class TempDir : public mediatest::FolderTest {
protected:
    TempDir() : FolderTest("imageeffect-camera-core") {}

    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before a test reads it back. Binary mode and a string with its own length let zero
    // bytes through.
    void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The default-made iterator marks the end of the stream. A file that cannot be opened reads as
    // an empty string, so a comparison needs an expected value known not to be empty.
    std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Makes an opaque picture whose channels change with position, so shifted or swapped pixels are
// noticed. At 5x3 nothing wraps: the last pixel is 240, 200, 135. Larger pictures wrap modulo 256,
// for example red at x = 5 is 300 - 256 = 44.
RgbaPicture colours(uint32_t w, uint32_t h) {
    RgbaPicture p(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            px[0] = uint8_t(x * 60);
            px[1] = uint8_t(y * 90 + 20);
            px[2] = uint8_t(255 - x * 30);
            px[3] = 255;
        }
    }
    return p;
}

using CameraPictures = TempDir;

TEST_F(CameraPictures, PngRoundTripsExactly) {
    const RgbaPicture picture = colours(5, 3);
    std::string error;
    ASSERT_TRUE(writePng(path("a.png"), picture, &error)) << error;
    RgbaPicture read;
    ASSERT_TRUE(readPicture(path("a.png"), &read, &error)) << error;
    EXPECT_EQ(5u, read.width);
    EXPECT_EQ(3u, read.height);
    // PNG is lossless, so the pixels must match exactly, alpha included.
    EXPECT_EQ(picture.pixels, read.pixels);
}

TEST_F(CameraPictures, StillsAreJpegsOfTheFrameSize) {
    for (uint32_t format : {uint32_t(IEPLUGIN_PIXEL_FORMAT_NV21),
                            uint32_t(IEPLUGIN_PIXEL_FORMAT_RGBA_8888)}) {
        SCOPED_TRACE(format);
        CameraFrame frame(format, 48, 32);
        RgbaPicture gray(48, 32);
        // Every fourth byte is alpha and stays opaque; the rest are 100. Equal channels make
        // neutral chroma, so subsampling has no colour to blur and a small tolerance is enough
        // after decoding.
        for (size_t i = 0; i < gray.pixels.size(); ++i) gray.pixels[i] = i % 4 == 3 ? 255 : 100;
        frame.fill(gray);
        IEPlugInFrame header = frame.header(7, 0);
        std::string error;
        ASSERT_TRUE(writeJpeg(path("s.jpg"), header, 90, &error)) << error;

        const std::string bytes = readFile(path("s.jpg"));
        // Decoding with TurboJPEG directly keeps readPicture out of this check, so a mistake
        // shared by the writer and the reader would still show.
        tjhandle decoder = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        // The header is read first because its width and height set the size of the buffer that
        // the full decode fills, at three bytes a pixel.
        ASSERT_EQ(0, tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(
                                                          bytes.data()),
                                         bytes.size(), &w, &h, &sub, &space));
        EXPECT_EQ(48, w);
        EXPECT_EQ(32, h);
        std::vector<unsigned char> rgb(size_t(w) * h * 3);
        ASSERT_EQ(0, tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0));
        tjDestroy(decoder);
        for (unsigned char v : rgb) ASSERT_NEAR(100, v, 3);

        RgbaPicture read;
        ASSERT_TRUE(readPicture(path("s.jpg"), &read, &error)) << error;
        EXPECT_EQ(48u, read.width);
    }
}

/* TurboJPEG's encode of a frame as a fresh compressor makes it with the camera's settings:
 * what each still on disk must be, byte for byte. */
std::string referenceJpeg(const IEPlugInFrame& frame, int quality) {
    tjhandle encoder = tjInitCompress();
    EXPECT_NE(nullptr, encoder);
    if (encoder == nullptr) return "";
    // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why it is
    // released with tjFree and not free.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int status;
    if (frame.format == IEPLUGIN_PIXEL_FORMAT_NV21) {
        // 4:2:0 chroma has half the width and half the height of the luma: a 98x66 frame has 49x33
        // samples of each kind.
        const uint32_t cw = frame.width / 2, ch = frame.height / 2;
        std::vector<uint8_t> u(size_t(cw) * ch), v(size_t(cw) * ch);
        for (uint32_t y = 0; y < ch; ++y) {
            for (uint32_t x = 0; x < cw; ++x) {
                // NV21 keeps chroma in one plane as V, U pairs, while TurboJPEG wants separate
                // planes. Rows are found by the frame's stride, which may be wider than the
                // picture; the copies are packed tightly.
                v[size_t(y) * cw + x] = frame.plane[1][size_t(y) * frame.stride[1] + 2 * x];
                u[size_t(y) * cw + x] = frame.plane[1][size_t(y) * frame.stride[1] + 2 * x + 1];
            }
        }
        // TurboJPEG expects the order Y, U, V, the reverse of the V-first order in the frame. The
        // luma plane is used in place with its own stride.
        const unsigned char* planes[3] = {frame.plane[0], u.data(), v.data()};
        int strides[3] = {int(frame.stride[0]), int(cw), int(cw)};
        status = tjCompressFromYUVPlanes(encoder, planes, frame.width, strides, frame.height,
                                         TJSAMP_420, &jpeg, &size, quality, 0);
    } else {
        status = tjCompress2(encoder, frame.plane[0], frame.width, frame.stride[0],
                             frame.height, TJPF_RGBA, &jpeg, &size, TJSAMP_420, quality, 0);
    }
    EXPECT_EQ(0, status) << tjGetErrorStr2(encoder);
    // The bytes are copied into the string before tjFree releases the buffer. A failed encode
    // returns an empty string.
    std::string bytes = status == 0 ? std::string(reinterpret_cast<char*>(jpeg), size) : "";
    tjFree(jpeg);
    tjDestroy(encoder);
    return bytes;
}

TEST_F(CameraPictures, ReusedWriterWritesEveryStillAsAFreshEncoderWould) {
    // One writer through frames that grow, shrink, change format and quality: the kept
    // compressor and buffers must not carry anything from one still into the next.
    struct Still {
        uint32_t format;
        uint32_t width, height;
        int quality;
    };
    // The sizes go down, up and down again, so a buffer still holding a larger still is used for a
    // smaller one. 640x482 and 98x66 are not whole multiples of the 16x16 block of 4:2:0 JPEG, so
    // their edges need padding, where stale bytes could get in.
    const Still stills[] = {
            {IEPLUGIN_PIXEL_FORMAT_NV21, 96, 64, 90},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 48, 32, 90},
            {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 48, 32, 75},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 640, 482, 90},
            {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 320, 240, 100},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 98, 66, 50},
    };
    JpegWriter writer;
    uint64_t frameNumber = 0;
    for (const Still& still : stills) {
        SCOPED_TRACE(std::to_string(still.width) + "x" + std::to_string(still.height) +
                     (still.format == IEPLUGIN_PIXEL_FORMAT_NV21 ? " NV21" : " RGBA") +
                     " q" + std::to_string(still.quality));
        CameraFrame frame(still.format, still.width, still.height);
        frame.fill(testPattern(still.width, still.height, frameNumber));
        // The number goes up only after the pattern has been drawn with it, so picture and header
        // agree on the frame.
        const IEPlugInFrame header = frame.header(frameNumber++, 0);
        // The name is the same on each pass, so from the second still on an existing file is
        // replaced.
        const std::string file = path("still.jpg");
        std::string error;
        ASSERT_TRUE(writer.write(file, header, still.quality, &error)) << error;
        const std::string written = readFile(file);
        const std::string expected = referenceJpeg(header, still.quality);
        // An empty reference would equal an unreadable still, which also reads as empty, so it is
        // ruled out first.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.size(), written.size());
        // The strings are compared inside EXPECT_TRUE so that a mismatch prints the message and
        // not the JPEG bytes; the size check above gives the numbers.
        EXPECT_TRUE(expected == written) << "the still differs from TurboJPEG's own encode";
        // A one-shot write is the same still too.
        ASSERT_TRUE(writeJpeg(path("once.jpg"), header, still.quality, &error)) << error;
        EXPECT_TRUE(expected == readFile(path("once.jpg")));
    }
}

TEST_F(CameraPictures, AStillThatCannotBeWrittenLeavesTheWriterWorking) {
    CameraFrame frame(IEPLUGIN_PIXEL_FORMAT_NV21, 64, 48);
    frame.fill(testPattern(64, 48, 3));
    const IEPlugInFrame header = frame.header(3, 0);
    JpegWriter writer;
    std::string error;
    EXPECT_FALSE(writer.write(path("no/such/a.jpg"), header, 90, &error));
    EXPECT_NE(std::string::npos, error.find("cannot create: No such file or directory")) << error;
    ASSERT_EQ(0, mkdir(path("folder.jpg").c_str(), 0700));
    // Clearing the error makes sure the next check sees the message of the next call and not the
    // one before it.
    error.clear();
    EXPECT_FALSE(writer.write(path("folder.jpg"), header, 90, &error));
    // Written beside it under a temporary name, the still cannot take the folder's place.
    EXPECT_NE(std::string::npos, error.find("cannot put the file in place: Is a directory"))
            << error;
    // access returns 0 when the file exists, so any other result means the temporary file is gone.
    EXPECT_NE(0, access(path(".folder.jpg.part").c_str(), F_OK)) << "the partial file stayed";
    error.clear();
    ASSERT_TRUE(writer.write(path("after.jpg"), header, 90, &error)) << error;
    // After two failures the same writer must still produce exactly what a new encoder does.
    EXPECT_TRUE(referenceJpeg(header, 90) == readFile(path("after.jpg")));
}

// A still is linked into place whole; a name already taken is replaced, as a rename would,
// and neither way leaves a second name behind or a mode other than a plain create's.
TEST_F(CameraPictures, AStillTakesItsNameWholeAndReplacesAnEarlierFile) {
    CameraFrame frame(IEPLUGIN_PIXEL_FORMAT_NV21, 64, 48);
    frame.fill(testPattern(64, 48, 5));
    const IEPlugInFrame header = frame.header(5, 0);
    const std::string expected = referenceJpeg(header, 90);
    writeFile(path("taken.jpg"), "an earlier file");
    // The mask is fixed so that the expected mode does not depend on who runs the test: 0666 less
    // 022 is 0644. It belongs to the whole process, so the old value is kept and put back below.
    const mode_t mask = umask(022);
    JpegWriter writer;
    std::string error;
    for (const char* name : {"new.jpg", "taken.jpg"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(writer.write(path(name), header, 90, &error)) << error;
        EXPECT_TRUE(expected == readFile(path(name)));
        struct stat st;
        ASSERT_EQ(0, stat(path(name).c_str(), &st));
        // 07777 strips the file type bits from st_mode, leaving only the permissions to compare.
        EXPECT_EQ(0644u, st.st_mode & 07777);
        EXPECT_EQ(1u, st.st_nlink) << "the still has a second name";
    }
    umask(mask);
    std::vector<std::string> names;
    // The listing includes names starting with a dot, so a temporary file left behind would appear
    // here. Its order is unspecified, hence the sort before comparing.
    for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"new.jpg", "taken.jpg"}), names);
}

TEST_F(CameraPictures, UnreadableFilesSayWhy) {
    std::vector<mediatest::UnreadableCase> cases = mediatest::commonUnreadableFiles(mDir);
    const RgbaPicture picture = colours(16, 16);
    std::string error;
    ASSERT_TRUE(writePng(path("whole.png"), picture, &error));
    const std::string png = readFile(path("whole.png"));
    // Half a PNG still starts with a valid signature, so the reader gets past recognising the type
    // and must notice the missing data.
    writeFile(path("cut.png"), png.substr(0, png.size() / 2));
    // The length 10 is given explicitly because the literal holds a zero byte, at which a plain C
    // string would end after four bytes.
    writeFile(path("cut.jpg"), std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10));
    cases.push_back({path("cut.png"), "damaged"});
    cases.push_back({path("cut.jpg"), "No JPEG data found"});
    mediatest::expectRefused(cases, [](const std::string& file, std::string* why) {
        RgbaPicture read;
        return readPicture(file, &read, why);
    });
}

TEST_F(CameraPictures, WritingIntoAMissingFolderFails) {
    std::string error;
    EXPECT_FALSE(writePng(path("no/such/a.png"), colours(2, 2), &error));
    EXPECT_FALSE(error.empty());
    // The frame is never filled: the file cannot be created, so its content does not matter.
    CameraFrame frame(IEPLUGIN_PIXEL_FORMAT_NV21, 4, 4);
    EXPECT_FALSE(writeJpeg(path("no/such/a.jpg"), frame.header(0, 0), 90, &error));
    EXPECT_NE(std::string::npos, error.find("cannot create"));
}

// ---------------------------------------------------------------------------------------

TEST(CameraFrames, Nv21RoundTripKeepsGrayExactAndColourClose) {
    RgbaPicture picture(4, 4);
    // Inside this test the table hides the helper function of the same name.
    const uint8_t colours[4][3] = {{200, 30, 40}, {10, 220, 90}, {128, 128, 128}, {0, 0, 0}};
    // One colour per 2x2 block, so chroma subsampling loses nothing.
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            // Integer division picks the block: pixel (3, 1) gives 0 * 2 + 1 = 1, the second
            // colour, and (0, 2) gives 1 * 2 + 0 = 2, the gray.
            const uint8_t* c = colours[(y / 2) * 2 + x / 2];
            uint8_t* px = picture.at(x, y);
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
            px[3] = 255;
        }
    }
    CameraFrame frame(IEPLUGIN_PIXEL_FORMAT_NV21, 4, 4);
    frame.fill(picture);
    IEPlugInFrame header = frame.header(0, 0);
    EXPECT_TRUE(IEPlugInFrame_IsUsable(&header));
    // Rows start at multiples of 64 bytes even though this one holds 4 luma samples, so code
    // walking a plane must step by stride, not width.
    EXPECT_EQ(0u, header.stride[0] % 64);
    // Full-range BT.601: red's luma is 0.299*200 + 0.587*30 + 0.114*40.
    EXPECT_NEAR(0.299 * 200 + 0.587 * 30 + 0.114 * 40, header.plane[0][0], 0.5);
    // Row 1 of the chroma plane covers picture rows 2 and 3, so its first pair belongs to the gray
    // block. 128 is the neutral value.
    EXPECT_EQ(128, header.plane[1][header.stride[1] * 1 + 0]);  // gray block: V
    EXPECT_EQ(128, header.plane[1][header.stride[1] * 1 + 1]);  // gray block: U
    RgbaPicture back = frameToPicture(header);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        // Rounding on the way to YUV and back may move a channel by up to 2. Gray must come back
        // exactly, as checked below, since neutral chroma adds nothing to the luma.
        EXPECT_NEAR(picture.pixels[i], back.pixels[i], 2) << "byte " << i;
    }
    EXPECT_EQ(128, back.at(0, 2)[0]);
    EXPECT_EQ(128, back.at(0, 2)[2]);
}

TEST(CameraFrames, RgbaFramesCarryThePictureUnchanged) {
    RgbaPicture picture = colours(3, 2);
    CameraFrame frame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 3, 2);
    frame.fill(picture);
    IEPlugInFrame header = frame.header(0, 0);
    // RGBA is a single interleaved plane, so there is no second one to point at.
    EXPECT_EQ(nullptr, header.plane[1]);
    EXPECT_EQ(picture.pixels, frameToPicture(header).pixels);
}

TEST(CameraFrames, OddPicturesLoseTheirLastColumnOrRowForNv21Only) {
    RgbaPicture odd = colours(5, 3);
    RgbaPicture nv21 = fitToFormat(odd, IEPLUGIN_PIXEL_FORMAT_NV21);
    EXPECT_EQ(4u, nv21.width);
    EXPECT_EQ(2u, nv21.height);
    // Row 1 is compared because the source rows are 5 pixels long and the result's 4: copying the
    // pixels as one run would still get row 0 right. 16 bytes are the 4 remaining pixels.
    EXPECT_EQ(0, memcmp(odd.at(0, 1), nv21.at(0, 1), 16));
    RgbaPicture rgba = fitToFormat(odd, IEPLUGIN_PIXEL_FORMAT_RGBA_8888);
    EXPECT_EQ(odd.pixels, rgba.pixels);
    // Rounding 1 down to an even number leaves 0, so a picture too small for NV21 comes back with
    // no width.
    EXPECT_EQ(0u, fitToFormat(colours(1, 1), IEPLUGIN_PIXEL_FORMAT_NV21).width);
}

TEST(CameraFrames, PatternMovesAndShowsOrientation) {
    RgbaPicture a = testPattern(64, 48, 0);
    RgbaPicture b = testPattern(64, 48, 30);
    // The same frame number must draw the same picture, and a later one a different picture.
    EXPECT_EQ(a.pixels, testPattern(64, 48, 0).pixels);
    EXPECT_NE(a.pixels, b.pixels);
    // The orange corner mark is at the top left only.
    EXPECT_EQ(255, a.at(0, 0)[0]);
    EXPECT_EQ(128, a.at(0, 0)[1]);
    EXPECT_NE(a.at(0, 0)[1], a.at(63, 0)[1]);
}

TEST(CameraFrames, SideBySidePutsBeforeLeftAndAfterRight) {
    RgbaPicture left = colours(3, 2), right = colours(4, 3);
    RgbaPicture both = sideBySide(left, right);
    // The result is 3 + 8 + 4 = 15 wide, with an 8-pixel gap, and as high as the taller picture,
    // here the right one.
    EXPECT_EQ(3u + 8u + 4u, both.width);
    EXPECT_EQ(3u, both.height);
    EXPECT_EQ(0, memcmp(left.at(2, 1), both.at(2, 1), 4));
    // The right picture starts at x = 11, so its last pixel (3, 2) lands at (14, 2).
    EXPECT_EQ(0, memcmp(right.at(3, 2), both.at(3 + 8 + 3, 2), 4));
    // x = 5 lies in the gap, which spans 3 to 10, and shows its fill value of 40.
    EXPECT_EQ(40, both.at(5, 0)[0]);
}

}  // namespace
