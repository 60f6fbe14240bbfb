/*
 * Pictures and clips through FFmpeg's libraries: every still and video format they decode
 * (PNG of any depth, JPEG baseline/progressive/gray/CMYK, and so on), a V4L2 camera such as
 * /dev/video0, and video files written from the processed frames.
 *
 * Decoding is strict: a truncated or corrupt file is an error with the decoder's reason,
 * never a picture with a gray lower part.
 */
#ifndef IMAGEEFFECT_CAMERA_MEDIA_H
#define IMAGEEFFECT_CAMERA_MEDIA_H

#include <stdint.h>

#include <memory>
#include <string>

#include "Pictures.h"

struct AVDictionary;
struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace android {
namespace camera {

/* What is done with a picture's transparency. */
struct AlphaRule {
    /* False: the colour channels are kept as stored and alpha made opaque. */
    bool composite = true;
    /* The background transparent pixels are laid over. */
    uint8_t background[3] = {0, 0, 0};
};

struct DecodeOptions {
    /* Seconds into a clip where its frames begin. */
    double startSeconds = 0;
    /* False keeps the stored orientation instead of the one EXIF or the clip asks for. */
    bool applyOrientation = true;
    AlphaRule alpha;
};

/* Turns an RGBA picture per an EXIF orientation code (1 to 8; others leave it as it is). */
RgbaPicture orientPicture(const RgbaPicture& picture, int exifOrientation);

/* Lays every pixel over the background, or makes it opaque; alpha ends at 255 either way. */
void applyAlphaRule(RgbaPicture* picture, const AlphaRule& rule);

/* True for a path the V4L2 device input opens rather than a file, e.g. /dev/video0. */
bool isCameraDevice(const std::string& path);

/*
 * A libswscale conversion, kept for the next frame of the same sizes, formats and ranges. The
 * ranges are set before the conversion is set up: set later, a YUV to YUV conversion would
 * keep its input's range.
 */
class PixelConverter {
public:
    PixelConverter() = default;
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    /* The conversion (formats are AVPixelFormat values), set up anew when anything differs
     * from the last one; null when libswscale has none. */
    SwsContext* get(int srcWidth, int srcHeight, int srcFormat, bool srcFullRange,
                    int dstWidth, int dstHeight, int dstFormat, bool dstFullRange, int flags);

private:
    SwsContext* mContext = nullptr;
    int mKey[9] = {};
};

/*
 * One picture, clip or camera, read frame by frame. A still gives one frame.
 */
class MediaReader {
public:
    ~MediaReader();
    MediaReader(const MediaReader&) = delete;
    MediaReader& operator=(const MediaReader&) = delete;

    /* Null with a reason when the path cannot be opened as a picture, clip or camera. */
    static std::unique_ptr<MediaReader> open(const std::string& path,
                                             const DecodeOptions& options, std::string* error);

    /* 1 with the next frame, 0 at the end, -1 with a reason when the input is damaged. */
    int next(RgbaPicture* picture, std::string* error);
    /* The same into a camera frame of the format, made anew when it is missing or of another
     * size. A YUV frame with nothing to turn nor lay over (a clip, as a rule) goes from the
     * decoder's planes into the frame's in one conversion; any other through next's picture.
     * NV21 keeps even sides: an odd last column or row is left out. */
    int next(uint32_t format, std::unique_ptr<CameraFrame>* frame, std::string* error);
    /* The size of the frame last given as decoded (and turned upright), before NV21's even
     * sides. */
    uint32_t decodedWidth() const { return mDecodedWidth; }
    uint32_t decodedHeight() const { return mDecodedHeight; }

    /* A still picture: one frame, a file that stops early is damaged. */
    bool isStill() const { return mStill; }
    bool isDevice() const { return mDevice; }
    /* Frames the container announces from the start point, or -1 when it does not say. */
    long expectedFrames() const { return mExpectedFrames; }
    /* How much of the file has been read, 0 to 1, or -1 when its size is not known (a
     * camera, a pipe): where a clip's own count is wrong, the frames still to come. */
    double readFraction() const;
    /* Frames per second the clip or device announces, or 0. */
    double frameRate() const { return mFrameRate; }
    /* The size the container announces (a still's or the clip's), 0 when unknown. */
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    /* "png picture", "h264 video", ... for the run's opening line. */
    const std::string& description() const { return mDescription; }

private:
    MediaReader() = default;
    bool openInput(const std::string& path, std::string* error);
    bool openDecoder(std::string* error);
    bool seekToStart(std::string* error);
    /* 1 with the next decoded frame in mFrame, which the caller converts and unrefs. */
    int decodeNext(std::string* error);
    int nextFrame(std::string* error);
    bool endedWhole() const;
    int receive(std::string* error);
    bool checkSize(std::string* error) const;
    int orientation() const;
    bool convert(RgbaPicture* picture, std::string* error);
    /* Whether mFrame can go straight into a frame of the format. */
    bool convertsDirectly(uint32_t format) const;
    bool convertInto(uint32_t format, std::unique_ptr<CameraFrame>* frame, std::string* error);

    DecodeOptions mOptions;
    bool mStill = false;
    bool mDevice = false;
    bool mDrained = false;
    bool mGotFrame = false;
    /* True when mExpectedFrames is the container's own count rather than an estimate. */
    bool mExpectedExact = false;
    long mFramesRead = 0;
    int mStream = -1;
    int mRotation = 0;
    long mExpectedFrames = -1;
    double mFrameRate = 0;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mDecodedWidth = 0;
    uint32_t mDecodedHeight = 0;
    int64_t mStartPts = 0;
    std::string mDescription;
    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    SwsContext* mScaler = nullptr;
    /* The conversion into the camera's frames, apart from mScaler's into RGBA. */
    PixelConverter mFrameConverter;
};

/* readPicture (Pictures.h) with the options given. */
bool readPicture(const std::string& path, const DecodeOptions& options, RgbaPicture* picture,
                 std::string* error);

/* How the video keeps colour. */
enum class VideoChroma {
    /* 4:2:0, the camera's own (NV21) and a clip's: an NV21 frame goes in without resampling. */
    k420,
    /* 4:4:4: every pixel's colour, as an RGBA frame has it. */
    k444,
};

/*
 * The processed frames as a video file. The container comes from the file's extension;
 * .mkv, .avi and .nut get FFV1, which is lossless, and the others H.264 at a quality that
 * is hard to tell from the frames (CRF 12), or the container's own codec where libx264 is
 * missing. Frames of another size than the first are scaled to it. FFV1 and H.264 keep the
 * camera's full range, so that an NV21 frame is stored as it is.
 */
class VideoWriter {
public:
    VideoWriter() = default;
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    /* Whether a video can be written under this name (a known container and an encoder for
     * it), before any frame is made. False with a reason. */
    static bool canWrite(const std::string& path, std::string* error);

    /* Creates the file; the size is the first frame's. */
    bool open(const std::string& path, uint32_t width, uint32_t height, int framesPerSecond,
              std::string* error);
    bool open(const std::string& path, uint32_t width, uint32_t height, int framesPerSecond,
              VideoChroma chroma, std::string* error);
    bool write(const RgbaPicture& picture, std::string* error);
    /* A camera frame (NV21 or RGBA8888), converted once into the encoder's planes. */
    bool write(const IEPlugInFrame& frame, std::string* error);
    /* Flushes the encoder and finishes the file. */
    bool close(std::string* error);
    bool isOpen() const { return mFormat != nullptr; }
    const char* codecName() const;

private:
    bool encode(AVFrame* frame, std::string* error);
    void encodeInSlices(int64_t pixels, AVDictionary** settings);
    bool convert(const uint8_t* const planes[4], const int strides[4], int width, int height,
                 int format, bool fullRange, std::string* error);
    void release();

    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    PixelConverter mConverter;
    int64_t mNextPts = 0;
    bool mHeaderWritten = false;
    std::string mPath;
};

/* Routes FFmpeg's own messages to a function (the program's log); null restores stderr. The
 * last error-level message is kept for the next reason given. */
void setMediaLogSink(void (*sink)(int level, const char* line));

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_MEDIA_H
