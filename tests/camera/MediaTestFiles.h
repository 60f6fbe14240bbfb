/*
 * Pictures made for the host camera's tests with TurboJPEG, independent of FFmpeg, which
 * reads them: JPEGs of a chosen pixel format and subsampling, and an EXIF orientation block
 * put into one.
 */
#ifndef IMAGEEFFECT_TESTS_MEDIATESTFILES_H
#define IMAGEEFFECT_TESTS_MEDIATESTFILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include <turbojpeg.h>

namespace mediatest {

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
