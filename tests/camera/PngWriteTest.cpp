/*
 * The camera's PNG writer on its own: what it writes reads back as it was given (an opaque
 * picture as RGB, one with transparency as RGBA), its progress reaches every row, and a
 * write that fails leaves neither the file nor its temporary.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "MediaTestFiles.h"
#include "Pictures.h"

namespace {

using android::camera::RgbaPicture;
using android::camera::writePng;

class PngWrite : public mediatest::FolderTest {
protected:
    PngWrite() : FolderTest("imageeffect-png-write") {}
};

/* A picture with every byte value in each channel; alpha as given, or a ramp. */
RgbaPicture gradient(uint32_t width, uint32_t height, bool opaque) {
    RgbaPicture picture(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = picture.at(x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y * 3);
            p[2] = uint8_t(x ^ y);
            p[3] = opaque ? 255 : uint8_t(x + y);
        }
    }
    return picture;
}

::testing::AssertionResult readBack(const std::string& path, RgbaPicture* picture,
                                    bool* alpha) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    *alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_RGBA;
    *picture = RgbaPicture(image.width, image.height);
    if (!png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr)) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(PngWrite, ReadsBackAsItWasGivenWithAlphaOnlyWhereThereIsTransparency) {
    for (const bool opaque : {true, false}) {
        SCOPED_TRACE(opaque ? "opaque" : "with transparency");
        const RgbaPicture written = gradient(256, 86, opaque);
        std::string error;
        ASSERT_TRUE(writePng(path("p.png"), written, &error)) << error;
        RgbaPicture read;
        bool alpha = false;
        ASSERT_TRUE(readBack(path("p.png"), &read, &alpha));
        EXPECT_EQ(!opaque, alpha);
        ASSERT_EQ(written.width, read.width);
        ASSERT_EQ(written.height, read.height);
        EXPECT_TRUE(written.pixels == read.pixels);
    }
}

TEST_F(PngWrite, ProgressHearsOfEveryRowInOrder) {
    const RgbaPicture picture = gradient(64, 40, true);
    std::vector<uint32_t> rows;
    std::string error;
    ASSERT_TRUE(writePng(path("p.png"), picture, &error,
                         [&](uint32_t done, uint32_t total) {
                             EXPECT_EQ(40u, total);
                             rows.push_back(done);
                         }))
            << error;
    ASSERT_EQ(40u, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(i + 1, rows[i]);
}

TEST_F(PngWrite, AFailedWriteLeavesNothingBehind) {
    std::string error;
    EXPECT_FALSE(writePng(path("missing/p.png"), gradient(8, 8, true), &error));
    EXPECT_NE(std::string::npos, error.find("cannot create: No such file or directory"))
            << error;
    // No room: the temporary is made, the rows do not fit (a file size limit of 4 KiB).
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    struct rlimit small = before;
    small.rlim_cur = 4096;
    const sighandler_t sizeSignal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    error.clear();
    const bool written = writePng(path("p.png"), gradient(512, 512, true), &error);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &before));
    signal(SIGXFSZ, sizeSignal);
    EXPECT_FALSE(written);
    EXPECT_NE(std::string::npos, error.find("cannot write: File too large")) << error;
    struct stat st;
    EXPECT_NE(0, lstat(path("p.png").c_str(), &st));
    EXPECT_NE(0, lstat(path(".p.png.part").c_str(), &st));
    EXPECT_FALSE(writePng(path("empty.png"), RgbaPicture(), &error));
}

}  // namespace
