/*
 * Pictures on disk and the camera's frames: writing PNG pictures and JPEG stills, converting between RGBA pictures and the camera's NV21 or RGBA
 * frames, and the generated test pattern.
 *
 * NV21 values are full-range BT.601 (JFIF), the Android camera's and JPEG's own, so a still
 * is encoded from its planes without any conversion.
 */
#ifndef IMAGEEFFECT_CAMERA_PICTURES_H
#define IMAGEEFFECT_CAMERA_PICTURES_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "FrameMemory.h"
#include "IEPlugInFrame.h"

namespace android {
namespace camera {

/* Largest side of a picture read or made: keeps a hostile file from asking for gigabytes. */
constexpr uint32_t kMaxPictureSide = 16384;

struct RgbaPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    /* Rows of 4 * width bytes: R, G, B, A. */
    std::vector<uint8_t> pixels;

    RgbaPicture() = default;
    RgbaPicture(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) {}
    uint8_t* at(uint32_t x, uint32_t y) { return &pixels[(size_t(y) * width + x) * 4]; }
    const uint8_t* at(uint32_t x, uint32_t y) const {
        return &pixels[(size_t(y) * width + x) * 4];
    }
};

/* Reads a still picture in any format FFmpeg decodes (Media.h), turned upright, alpha laid
 * over black. False with a reason, also for a damaged file. */
bool readPicture(const std::string& path, RgbaPicture* picture, std::string* error);
/* Writes the bytes so that path is either the whole file or absent: into a file without a
 * name that is then linked as path where the file system can, else under a temporary name
 * beside path renamed into place (which also replaces a file already there). */
bool writeFileWhole(const std::string& path, const void* bytes, size_t size,
                    std::string* error);
/* How far the writing of a picture has come: rows done of rows. */
using WriteProgress = std::function<void(uint32_t rowsDone, uint32_t rows)>;
/* Writes a PNG as writeFileWhole does, row by row (progress, if given, hears of each), with
 * zlib's fastest setting: a camera's pictures are looked at, not archived, and a 12 MP one
 * is written in well under a second. A picture that is opaque throughout, as the camera's
 * frames are, is written as RGB, without the alpha channel. */
bool writePng(const std::string& path, const RgbaPicture& picture, std::string* error,
              const WriteProgress& progress = nullptr);
/* Encodes a frame (NV21 or RGBA8888, any strides) as a JPEG file. */
bool writeJpeg(const std::string& path, const IEPlugInFrame& frame, int quality,
               std::string* error);

/*
 * Writes a camera's stills one after another, as writeJpeg does, keeping what each still
 * needs for the next: the compressor (started with the first still), the planar chroma that
 * NV21's interleaved V,U plane is split into, and an output buffer of the worst-case JPEG
 * size. They grow only when a frame is larger than any before, so a burst at one size
 * allocates nothing after its first still. One still at a time: the owner serialises calls.
 */
class JpegWriter {
public:
    JpegWriter() = default;
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    bool write(const std::string& path, const IEPlugInFrame& frame, int quality,
               std::string* error);

private:
    /* A tjhandle; void* keeps turbojpeg.h out of this header. */
    void* mEncoder = nullptr;
    std::vector<uint8_t> mU;
    std::vector<uint8_t> mV;
    unsigned char* mJpeg = nullptr;
    unsigned long mJpegCapacity = 0;
};

/* A frame buffer as a camera hands them out: rows padded to 64 bytes. */
class CameraFrame {
public:
    CameraFrame(uint32_t format, uint32_t width, uint32_t height);

    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    uint32_t format() const { return mFormat; }

    /* The header that describes this buffer. */
    IEPlugInFrame header(uint64_t frameNumber, int64_t timestampNs);
    /* Fills the buffer from a picture of the same size. */
    void fill(const RgbaPicture& picture);

private:
    uint32_t mFormat;
    uint32_t mWidth;
    uint32_t mHeight;
    uint32_t mStride[2];
    /* In the host's shared frame arena where it has room: isolated plug-ins then work on the
     * planes without a copy. */
    std::vector<uint8_t, FrameMemoryAllocator<uint8_t>> mPlane[2];
};

/* The frame a header describes, as an RGBA picture. */
RgbaPicture frameToPicture(const IEPlugInFrame& frame);

/* The largest part of the picture that a frame of the format can hold (NV21 needs even
 * sides): the picture itself, or it less its last column or row. */
RgbaPicture fitToFormat(const RgbaPicture& picture, uint32_t format);

/* Colour bars over a gray ramp, a checkerboard and a corner mark that show what an effect
 * did, with a bar that moves from frame to frame. */
RgbaPicture testPattern(uint32_t width, uint32_t height, uint64_t frameNumber);
/* The same, without the moving bar when withSweep is false: what every frame shares. */
RgbaPicture testPattern(uint32_t width, uint32_t height, uint64_t frameNumber, bool withSweep);

/* Where the test pattern's moving bar is in a frame: columns [x, x + width) of the rows above
 * rows, gray (128) but where the corner mark, mark by mark pixels at the top left, lies over
 * it. */
struct PatternSweep {
    uint32_t x;
    uint32_t width;
    uint32_t rows;
    uint32_t mark;
};
PatternSweep testPatternSweep(uint32_t width, uint32_t height, uint64_t frameNumber);

/* left | gap | right, on a dark background; the two may differ in size. */
RgbaPicture sideBySide(const RgbaPicture& left, const RgbaPicture& right);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PICTURES_H
