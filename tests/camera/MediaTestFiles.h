/*
 * Files for the host camera's tests: a folder of its own for each test, the unreadable files
 * every picture reader meets, and pictures made with TurboJPEG, independent of FFmpeg, which
 * reads them: JPEGs of a chosen pixel format and subsampling, and an EXIF orientation block
 * put into one.
 */
#ifndef IMAGEEFFECT_TESTS_MEDIATESTFILES_H
#define IMAGEEFFECT_TESTS_MEDIATESTFILES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace mediatest {

/* A test with a folder of its own, /tmp/<prefix>-XXXXXX, removed after it unless it failed,
 * when it is kept for a look. */
class FolderTest : public ::testing::Test {
protected:
    explicit FolderTest(std::string prefix) : mPrefix(std::move(prefix)) {}

    void SetUp() override {
        std::string pattern = "/tmp/" + mPrefix + "-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        mDir = pattern;
    }
    void TearDown() override {
        if (HasFailure()) {
            fprintf(stderr, "kept %s for a look\n", mDir.c_str());
            return;
        }
        ASSERT_EQ(0, system(("rm -rf '" + mDir + "'").c_str()));
    }

public:
    /* Public for the cases' makers, which write into the test's folder. */
    std::string path(const std::string& name) const { return mDir + "/" + name; }

protected:
    const std::string mPrefix;
    std::string mDir;
};

/* A file a picture reader must refuse, and words its reason must hold. */
struct UnreadableCase {
    std::string file;
    const char* reason;
};

/* Writes into dir the unreadable files that every reader meets (one of them missing) and
 * returns them with the camera's reasons; a test adds those of its own formats. */
inline std::vector<UnreadableCase> commonUnreadableFiles(const std::string& dir) {
    std::ofstream(dir + "/empty.png", std::ios::binary);
    std::ofstream(dir + "/text.png", std::ios::binary) << "this is not a picture";
    EXPECT_EQ(0, mkdir((dir + "/folder.png").c_str(), 0700));
    return {
            {dir + "/missing.png", "cannot open: No such file or directory"},
            {dir + "/empty.png", "empty file"},
            {dir + "/text.png", "not a picture or clip"},
            {dir + "/folder.png", "cannot read: Is a directory"},
    };
}

/* read(file, &why) must refuse each case, with its reason in why. */
template <typename Read>
void expectRefused(const std::vector<UnreadableCase>& cases, Read read) {
    for (const UnreadableCase& c : cases) {
        SCOPED_TRACE(c.file);
        std::string why;
        EXPECT_FALSE(read(c.file, &why));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
}

/* A JPEG through TurboJPEG from pixels of the given format (RGB, gray or CMYK); empty when
 * TurboJPEG refused. */
inline std::string encodeJpeg(const std::vector<uint8_t>& pixels, int width, int height,
                              int pixelFormat, int subsampling, int flags) {
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(encoder, pixels.data(), width, 0, height, pixelFormat,
                                   &jpeg, &size, subsampling, 95, flags);
    std::string bytes = status == 0 ? std::string(reinterpret_cast<char*>(jpeg), size) : "";
    tjFree(jpeg);
    tjDestroy(encoder);
    return bytes;
}

/* The JPEG with an EXIF block (APP1) carrying only the orientation, right after SOI. */
inline std::string withExifOrientation(const std::string& jpeg, int orientation) {
    // TIFF header, little-endian, one IFD entry: tag 0x0112, SHORT, count 1, the value.
    const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,                    // header
                                  1, 0,                                           // one entry
                                  0x12, 0x01, 3, 0, 1, 0, 0, 0,                   // tag, type, n
                                  (unsigned char)orientation, 0, 0, 0,           // value
                                  0, 0, 0, 0};                                    // no next IFD
    std::string payload = std::string("Exif\0\0", 6) +
                          std::string(reinterpret_cast<const char*>(tiff), sizeof(tiff));
    const size_t length = payload.size() + 2;
    std::string segment = "\xff\xe1";
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += payload;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

}  // namespace mediatest

#endif  // IMAGEEFFECT_TESTS_MEDIATESTFILES_H
