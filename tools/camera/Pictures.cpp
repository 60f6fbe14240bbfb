#include "Pictures.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "OutputFolder.h"

namespace android {
namespace camera {

namespace {

constexpr uint32_t kRowAlignment = 64;

uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

inline uint8_t clampByte(int value) {
    return static_cast<uint8_t>(std::min(255, std::max(0, value)));
}

/* Full-range BT.601 in 16.16 fixed point; each set of weights sums to 65536 (Y) or 0
 * (Cb, Cr), so gray stays gray with no colour. */
inline uint8_t lumaOf(int r, int g, int b) {
    return clampByte((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}
inline uint8_t cbOf(int r, int g, int b) {
    return clampByte((-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32768) >> 16);
}
inline uint8_t crOf(int r, int g, int b) {
    return clampByte((32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32768) >> 16);
}

void yuvToRgb(int y, int cb, int cr, uint8_t* out) {
    cb -= 128;
    cr -= 128;
    out[0] = clampByte(y + ((91881 * cr + 32768) >> 16));
    out[1] = clampByte(y - ((22554 * cb + 46802 * cr + 32768) >> 16));
    out[2] = clampByte(y + ((116130 * cb + 32768) >> 16));
    out[3] = 255;
}

/* The file's name while it is being written: beside it, so the rename stays in one folder. */
std::string temporaryName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, base) + "." + path.substr(base) + ".part";
}

bool writeAll(int fd, const unsigned char* bytes, size_t size, std::string* error) {
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // A write that takes nothing with no error is a full device that says nothing.
            *error = std::string("cannot write: ") + strerror(done < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += done;
        size -= size_t(done);
    }
    return true;
}

/* The folder path is in, for a file without a name there. */
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* The file without a name (O_TMPFILE) made whole and then given its name with one link: no
 * name is made for the partial file and renamed away. 1 when done, 0 when this file system
 * or this folder cannot (no O_TMPFILE, or a file of that name already there, which a link
 * does not replace): then the caller writes under a temporary name; -1 with *error. */
int writeUnnamedThenLink(const std::string& path, const void* bytes, size_t size,
                         std::string* error) {
#ifdef O_TMPFILE
    const int fd = open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    if (!writeAll(fd, static_cast<const unsigned char*>(bytes), size, error)) {
        close(fd);
        return -1;
    }
    char self[32];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    const int linked = linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    const int linkError = errno;
    // The data is in the page cache either way: close reports no write error here that a
    // later fsync would not, and the file has its name or none.
    close(fd);
    if (linked == 0) return 1;
    if (linkError == EEXIST || linkError == ENOENT || linkError == EXDEV) return 0;
    *error = std::string("cannot put the file in place: ") + strerror(linkError);
    return -1;
#else
    (void)path;
    (void)bytes;
    (void)size;
    (void)error;
    return 0;
#endif
}

}  // namespace

bool writeFileWhole(const std::string& path, const void* bytes, size_t size,
                    std::string* error) {
    const int unnamed = writeUnnamedThenLink(path, bytes, size, error);
    if (unnamed != 0) return unnamed > 0;
    const std::string partial = temporaryName(path);
    const int fd = createFreshFile(partial);
    if (fd < 0) {
        *error = std::string("cannot create: ") + strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, static_cast<const unsigned char*>(bytes), size, error);
    if (close(fd) != 0 && errno != EINTR && ok) {
        *error = std::string("cannot write: ") + strerror(errno);
        ok = false;
    }
    if (ok && rename(partial.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot put the file in place: ") + strerror(errno);
        ok = false;
    }
    if (!ok) unlink(partial.c_str());
    return ok;
}

namespace {

/* What libpng's callbacks of one write share. */
struct PngSink {
    FILE* file = nullptr;
    int error = 0;
    /* libpng's own reason, when it has one. */
    char message[128] = {};
    const WriteProgress* progress = nullptr;
    uint32_t rows = 0;
};

void writePngBytes(png_structp png, png_bytep bytes, png_size_t size) {
    PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (fwrite(bytes, 1, size, sink->file) != size) {
        // A full device may say nothing but a short count.
        sink->error = errno != 0 ? errno : ENOSPC;
        png_error(png, "write failed");
    }
}

/* libpng's errors come back here instead of to its stderr: the message is kept for the
 * caller's reason. */
[[noreturn]] void pngFailed(png_structp png, png_const_charp message) {
    PngSink* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    snprintf(sink->message, sizeof(sink->message), "%s", message);
    png_longjmp(png, 1);
}

void pngWarned(png_structp, png_const_charp) {}

void flushPngBytes(png_structp png) {
    PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    fflush(sink->file);
}

void pngRowWritten(png_structp png, png_uint_32 row, int /*pass*/) {
    PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (*sink->progress) (*sink->progress)(row, sink->rows);
}

bool isOpaque(const RgbaPicture& picture) {
    const uint8_t* p = picture.pixels.data();
    const size_t size = picture.pixels.size();
    for (size_t i = 3; i < size; i += 4) {
        if (p[i] != 255) return false;
    }
    return true;
}

/* Encodes into sink->file; false with libpng's message in *message. No object with a
 * destructor lives in this frame: libpng's errors come back through longjmp. */
bool encodePng(PngSink* sink, const RgbaPicture& picture, bool rgb, char* message,
               size_t messageSize) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, pngFailed, pngWarned);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        snprintf(message, messageSize, "no memory for the PNG encoder");
        return false;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        snprintf(message, messageSize, "%s",
                 sink->error != 0 ? strerror(sink->error) : sink->message);
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, writePngBytes, flushPngBytes);
    if (*sink->progress) png_set_write_status_fn(png, pngRowWritten);
    png_set_IHDR(png, info, picture.width, picture.height, 8,
                 rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The fastest zlib level, run-length matches only, and per row the better of the "sub"
    // and "up" filters: on photos and on the test pattern alike the file is no larger than
    // zlib's default level makes it, in a twentieth of the time.
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_write_info(png, info);
    // The rows stay RGBA in memory; for RGB, libpng drops the fourth byte as it writes.
    if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (uint32_t y = 0; y < picture.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(picture.at(0, y)));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool writePng(const std::string& path, const RgbaPicture& picture, std::string* error,
              const WriteProgress& progress) {
    if (picture.width == 0 || picture.height == 0) {
        *error = "cannot encode PNG: the picture is empty";
        return false;
    }
    const std::string partial = temporaryName(path);
    PngSink sink;
    sink.progress = &progress;
    sink.rows = picture.height;
    const int fd = createFreshFile(partial);
    sink.file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (sink.file == nullptr) {
        if (fd >= 0) close(fd);
        *error = std::string("cannot create: ") + strerror(errno);
        return false;
    }
    char message[256] = {};
    bool ok = encodePng(&sink, picture, isOpaque(picture), message, sizeof(message));
    if (!ok) *error = std::string("cannot write: ") + message;
    if (fclose(sink.file) != 0 && ok) {
        *error = std::string("cannot write: ") + strerror(errno);
        ok = false;
    }
    if (ok && rename(partial.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot put the file in place: ") + strerror(errno);
        ok = false;
    }
    if (!ok) unlink(partial.c_str());
    return ok;
}

bool writeJpeg(const std::string& path, const IEPlugInFrame& frame, int quality,
               std::string* error) {
    JpegWriter writer;
    return writer.write(path, frame, quality, error);
}

JpegWriter::~JpegWriter() {
    tjFree(mJpeg);
    if (mEncoder != nullptr) tjDestroy(mEncoder);
}

bool JpegWriter::write(const std::string& path, const IEPlugInFrame& frame, int quality,
                       std::string* error) {
    if (mEncoder == nullptr) {
        mEncoder = tjInitCompress();
        if (mEncoder == nullptr) {
            *error = std::string("cannot start the JPEG encoder: ") + tjGetErrorStr();
            return false;
        }
    }
    // The largest JPEG the frame can make, so the encoder writes straight into this buffer
    // and never reallocates it; untouched pages of the worst case cost nothing.
    const unsigned long worst = tjBufSize(int(frame.width), int(frame.height), TJSAMP_420);
    if (worst == (unsigned long)-1 || worst > (unsigned long)INT_MAX) {
        *error = "JPEG encoding failed: a " + std::to_string(frame.width) + "x" +
                 std::to_string(frame.height) + " frame is too large to encode";
        return false;
    }
    if (worst > mJpegCapacity) {
        tjFree(mJpeg);
        mJpegCapacity = 0;
        mJpeg = tjAlloc(int(worst));
        if (mJpeg == nullptr) {
            *error = "JPEG encoding failed: no memory for the output";
            return false;
        }
        mJpegCapacity = worst;
    }
    unsigned char* jpeg = mJpeg;
    unsigned long size = mJpegCapacity;
    int status;
    if (frame.format == IEPLUGIN_PIXEL_FORMAT_NV21) {
        // TurboJPEG takes planar Y, U, V only: split the interleaved V,U plane.
        const uint32_t cw = frame.width / 2, ch = frame.height / 2;
        const size_t chroma = size_t(cw) * ch;
        if (mU.size() < chroma) {
            mU.resize(chroma);
            mV.resize(chroma);
        }
        uint8_t* const u = mU.data();
        uint8_t* const v = mV.data();
        for (uint32_t y = 0; y < ch; ++y) {
            const uint8_t* vu = frame.plane[1] + size_t(y) * frame.stride[1];
            uint8_t* const uRow = u + size_t(y) * cw;
            uint8_t* const vRow = v + size_t(y) * cw;
            for (uint32_t x = 0; x < cw; ++x) {
                vRow[x] = vu[2 * x];
                uRow[x] = vu[2 * x + 1];
            }
        }
        const unsigned char* planes[3] = {frame.plane[0], u, v};
        int strides[3] = {int(frame.stride[0]), int(cw), int(cw)};
        status = tjCompressFromYUVPlanes(mEncoder, planes, frame.width, strides, frame.height,
                                         TJSAMP_420, &jpeg, &size, quality, TJFLAG_NOREALLOC);
    } else {
        status = tjCompress2(mEncoder, frame.plane[0], frame.width, frame.stride[0],
                             frame.height, TJPF_RGBA, &jpeg, &size, TJSAMP_420, quality,
                             TJFLAG_NOREALLOC);
    }
    if (status != 0) {
        *error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(mEncoder);
        return false;
    }
    // Straight from the encoder's buffer to the file, under a temporary name until it is
    // whole: a full disk leaves no empty still behind that looks like a captured one.
    return writeFileWhole(path, jpeg, size, error);
}

CameraFrame::CameraFrame(uint32_t format, uint32_t width, uint32_t height)
    : mFormat(format), mWidth(width), mHeight(height), mStride{0, 0} {
    if (format == IEPLUGIN_PIXEL_FORMAT_NV21) {
        mStride[0] = mStride[1] = alignUp(width, kRowAlignment);
        mPlane[0].assign(size_t(mStride[0]) * height, 0);
        mPlane[1].assign(size_t(mStride[1]) * (height / 2), 128);
    } else {
        mStride[0] = alignUp(width * 4, kRowAlignment);
        mPlane[0].assign(size_t(mStride[0]) * height, 0);
    }
}

IEPlugInFrame CameraFrame::header(uint64_t frameNumber, int64_t timestampNs) {
    IEPlugInFrame h;
    memset(&h, 0, sizeof(h));
    h.width = mWidth;
    h.height = mHeight;
    h.format = mFormat;
    h.frameNumber = frameNumber;
    h.timestampNs = timestampNs;
    for (int i = 0; i < IEPlugInFrame_PlaneCount(mFormat); ++i) {
        h.stride[i] = mStride[i];
        h.plane[i] = mPlane[i].data();
    }
    return h;
}

void CameraFrame::fill(const RgbaPicture& picture) {
    if (mFormat == IEPLUGIN_PIXEL_FORMAT_RGBA_8888) {
        for (uint32_t y = 0; y < mHeight; ++y) {
            memcpy(&mPlane[0][size_t(y) * mStride[0]], picture.at(0, y), size_t(mWidth) * 4);
        }
        return;
    }
    for (uint32_t y = 0; y < mHeight; ++y) {
        uint8_t* luma = &mPlane[0][size_t(y) * mStride[0]];
        for (uint32_t x = 0; x < mWidth; ++x) {
            const uint8_t* p = picture.at(x, y);
            luma[x] = lumaOf(p[0], p[1], p[2]);
        }
    }
    // One V,U pair per 2x2 block, from the block's mean colour.
    for (uint32_t y = 0; y < mHeight / 2; ++y) {
        uint8_t* vu = &mPlane[1][size_t(y) * mStride[1]];
        for (uint32_t x = 0; x < mWidth / 2; ++x) {
            int sum[3] = {0, 0, 0};
            for (uint32_t dy = 0; dy < 2; ++dy) {
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    const uint8_t* p = picture.at(2 * x + dx, 2 * y + dy);
                    for (int c = 0; c < 3; ++c) sum[c] += p[c];
                }
            }
            const int r = (sum[0] + 2) / 4, g = (sum[1] + 2) / 4, b = (sum[2] + 2) / 4;
            vu[2 * x] = crOf(r, g, b);
            vu[2 * x + 1] = cbOf(r, g, b);
        }
    }
}

RgbaPicture frameToPicture(const IEPlugInFrame& frame) {
    RgbaPicture picture(frame.width, frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* row = frame.plane[0] + size_t(y) * frame.stride[0];
        if (frame.format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888) {
            memcpy(picture.at(0, y), row, size_t(frame.width) * 4);
            continue;
        }
        const uint8_t* vu = frame.plane[1] + size_t(y / 2) * frame.stride[1];
        for (uint32_t x = 0; x < frame.width; ++x) {
            yuvToRgb(row[x], vu[(x / 2) * 2 + 1], vu[(x / 2) * 2], picture.at(x, y));
        }
    }
    return picture;
}

RgbaPicture fitToFormat(const RgbaPicture& picture, uint32_t format) {
    if (format != IEPLUGIN_PIXEL_FORMAT_NV21 ||
        (picture.width % 2 == 0 && picture.height % 2 == 0)) {
        return picture;
    }
    RgbaPicture fitted(picture.width & ~1u, picture.height & ~1u);
    for (uint32_t y = 0; y < fitted.height; ++y) {
        memcpy(fitted.at(0, y), picture.at(0, y), size_t(fitted.width) * 4);
    }
    return fitted;
}

PatternSweep testPatternSweep(uint32_t width, uint32_t height, uint64_t frameNumber) {
    PatternSweep sweep;
    // One width every 60 frames.
    sweep.x = uint32_t((frameNumber % 60) * width / 60);
    sweep.width = std::max(1u, width / 80);
    sweep.rows = height * 2 / 3;
    sweep.mark = std::max(2u, std::min(width, height) / 6);
    return sweep;
}

RgbaPicture testPattern(uint32_t width, uint32_t height, uint64_t frameNumber) {
    return testPattern(width, height, frameNumber, true);
}

RgbaPicture testPattern(uint32_t width, uint32_t height, uint64_t frameNumber, bool withSweep) {
    static const uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                        {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                        {16, 16, 235},   {16, 16, 16}};
    RgbaPicture picture(width, height);
    const PatternSweep bar = testPatternSweep(width, height, frameNumber);
    const uint32_t barsEnd = bar.rows;
    const uint32_t check = std::max(2u, height / 24);
    const uint32_t mark = bar.mark;
    const uint32_t sweep = withSweep ? bar.x : width;
    const uint32_t sweepWidth = bar.width;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = picture.at(x, y);
            if (y < barsEnd) {
                const uint8_t* bar = kBars[std::min<uint32_t>(7, x * 8 / width)];
                p[0] = bar[0];
                p[1] = bar[1];
                p[2] = bar[2];
            } else if (x < width / 2) {
                // Gray ramp, dark on the left: shows a horizontal flip.
                p[0] = p[1] = p[2] = uint8_t(x * 255 / std::max(1u, width / 2 - 1));
            } else {
                // Fine checks: shows a blur.
                p[0] = p[1] = p[2] = ((x / check + y / check) % 2) ? 230 : 25;
            }
            if (x >= sweep && x < sweep + sweepWidth && y < barsEnd) {
                p[0] = p[1] = p[2] = 128;
            }
            // An orange corner mark at the top left: shows any flip.
            if (x < mark && y < mark) {
                p[0] = 255;
                p[1] = 128;
                p[2] = 0;
            }
            p[3] = 255;
        }
    }
    return picture;
}

RgbaPicture sideBySide(const RgbaPicture& left, const RgbaPicture& right) {
    const uint32_t gap = 8;
    RgbaPicture out(left.width + gap + right.width, std::max(left.height, right.height));
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = 40;
        out.pixels[i + 3] = 255;
    }
    for (uint32_t y = 0; y < left.height; ++y) {
        memcpy(out.at(0, y), left.at(0, y), size_t(left.width) * 4);
    }
    for (uint32_t y = 0; y < right.height; ++y) {
        memcpy(out.at(left.width + gap, y), right.at(0, y), size_t(right.width) * 4);
    }
    return out;
}

}  // namespace camera
}  // namespace android
