/*
 * Turns picture files, clips and V4L2 cameras into RGBA pictures or camera frames through FFmpeg,
 * and encodes such frames back into clips. A reader opens the input, starts a decoder and seeks.
 * After that, one call to next pulls packets through the decoder until a frame passes the checks,
 * then converts it, either straight to NV21 or by way of RGBA. A writer picks container, encoder
 * and pixel format from the file name, converts each incoming frame into one reused AVFrame and
 * hands the finished packets to the muxer; close must follow the last write, or the file stays
 * without its end. Both sides share the FFmpeg log hook, whose last error line on the thread is
 * added to the next failure reason.
 */
#include "Media.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>

#include "EffectMutex.h"

namespace android {
namespace camera {

namespace {

/* The last error-level line FFmpeg logged on this thread, added to the next reason: the
 * status code alone ("Invalid data found") does not say what was wrong. */
thread_local std::string tLastMediaError;

/* Guards sSink; held while the sink runs, so it is taken before the sink's own locks (the
 * platform log's relay, then the console's). */
EffectMutex sSinkLock;
// Null means that lines go to stderr.
void (*sSink)(int level, const char* line) GUARDED_BY(sSinkLock) = nullptr;

// Runs on whichever thread FFmpeg logs from: it formats the line, strips its newline, remembers it
// for mediaError when it is an error, and passes it to the sink.
void mediaLogCallback(void* context, int level, const char* format, va_list args) {
    // Levels grow with verbosity, so a larger number is a less important line. FFmpeg leaves this
    // filter to the callback; without it even trace lines would reach the sink.
    if (level > av_log_get_level()) return;
    char line[1024];
    // Asks for FFmpeg's context prefix, which names the component that logs.
    int prefix = 1;
    av_log_format_line2(context, level, format, args, line, sizeof(line), &prefix);
    size_t length = strlen(line);
    // The sink takes a bare line and the stderr branch adds its own newline. A message that was
    // nothing but a line end becomes empty here and is dropped below.
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
    if (length == 0) return;
    // Later errors overwrite earlier ones, so a reason quotes the line logged last before the
    // failure. The variable belongs to the thread, so no lock is needed.
    if (level <= AV_LOG_ERROR) tLastMediaError = line;
    // Held through the call, so once setMediaLogSink has returned, the sink it replaced is no
    // longer running.
    EffectMutex::Autolock lock(sSinkLock);
    if (sSink != nullptr) {
        sSink(level, line);
    } else {
        fprintf(stderr, "%s\n", line);
    }
}

// Joins FFmpeg's text for the status with the remembered log line in brackets, then forgets that
// line so that it cannot be quoted again for a later, unrelated failure.
std::string mediaError(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof(text));
    std::string reason = text;
    if (!tLastMediaError.empty()) reason += " (" + tLastMediaError + ")";
    tLastMediaError.clear();
    return reason;
}

// The callback is one for the whole process, so it is set once, however many readers and writers
// open.
void installMediaLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&mediaLogCallback); });
}

// av_find_input_format knows "video4linux2" only after this, so openInput calls it before the
// lookup. Plain files do not need it.
void registerDevices() {
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
}

/* The demuxers that hold one picture per file, as opposed to clips. */
bool isStillFormat(const AVInputFormat* format) {
    const char* name = format->name;
    const size_t length = strlen(name);
    // For example "png_pipe" is a still, while "matroska,webm" is a clip. The length test asks for
    // at least one character before the suffix and keeps the pointer inside the name.
    return strcmp(name, "image2") == 0 ||
           (length > 5 && strcmp(name + length - 5, "_pipe") == 0);
}

/* A display matrix's turn as the EXIF code that undoes it. */
int orientationOfRotation(double degrees) {
    // Rounds to the nearest quarter turn. The remainder keeps the sign of its left side in C++, so
    // a negative turn is lifted into 0 to 3: -90 gives -1, then 3, and so code 6; 180 gives 2 and
    // code 3.
    long quarter = lround(degrees / 90.0) % 4;
    if (quarter < 0) quarter += 4;
    // The matrix turns counter-clockwise; EXIF names the clockwise turn that shows it upright.
    static const int kCodes[4] = {1, 8, 3, 6};
    return kCodes[quarter];
}

}  // namespace

// Null brings stderr back. The sink is stored before the callback is installed, so that the first
// line caught already finds it.
void setMediaLogSink(void (*sink)(int level, const char* line)) {
    {
        EffectMutex::Autolock lock(sSinkLock);
        sSink = sink;
    }
    installMediaLog();
}

// Builds the upright picture by asking, for each output pixel, which stored pixel belongs there.
// Code 1 and numbers that are no EXIF code return an unchanged copy.
RgbaPicture orientPicture(const RgbaPicture& picture, int code) {
    if (code < 2 || code > 8) return picture;
    // Codes 5 to 8 exchange rows and columns, so the output's sides are swapped as well: a stored
    // 3x2 picture becomes 2x3.
    const bool swap = code >= 5;
    const uint32_t w = picture.width, h = picture.height;
    RgbaPicture out(swap ? h : w, swap ? w : h);
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            // The stored pixel that lands on (x, y) of the upright picture.
            uint32_t sx = 0, sy = 0;
            // With swapped sides x runs below h and y below w, so each index stays inside the
            // stored picture. Example for code 6 with w = 3 and h = 2: output (0, 0) takes stored
            // (0, 1), the bottom left pixel, and output (1, 0) takes stored (0, 0), which is a
            // clockwise quarter turn.
            switch (code) {
                case 2: sx = w - 1 - x; sy = y; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sx = x; sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            memcpy(out.at(x, y), picture.at(sx, sy), 4);
        }
    }
    return out;
}

// Leaves every pixel opaque. With composite the colour is mixed with the background by its alpha;
// without it the stored colour stays as it is and only the alpha is replaced.
void applyAlphaRule(RgbaPicture* picture, const AlphaRule& rule) {
    uint8_t* p = picture->pixels.data();
    const size_t size = picture->pixels.size();
    for (size_t i = 0; i < size; i += 4) {
        const unsigned alpha = p[i + 3];
        if (alpha == 255) continue;
        if (rule.composite) {
            for (int c = 0; c < 3; ++c) {
                // Adding 127 before the division rounds to the nearest value. Colour 200 at alpha
                // 128 over background 0 gives (25600 + 127) / 255 = 100; alpha 0 gives exactly the
                // background.
                p[i + c] = uint8_t((p[i + c] * alpha + rule.background[c] * (255 - alpha) + 127) /
                                   255);
            }
        }
        p[i + 3] = 255;
    }
}

// Judges by the first ten characters of the name alone, so "/dev/video0" is a camera whether or
// not it exists; openInput checks that afterwards.
bool isCameraDevice(const std::string& path) {
    return path.compare(0, 10, "/dev/video") == 0;
}

// ---------------------------------------------------------------------------------------
// MediaReader

PixelConverter::~PixelConverter() {
    sws_freeContext(mContext);
}

// Keeps one scaler and rebuilds it only when a parameter changes. The pointer stays owned by this
// object and holds until the next call with other parameters, or until the object goes. Null means
// that libswscale cannot do this conversion or memory ran out.
SwsContext* PixelConverter::get(int srcWidth, int srcHeight, int srcFormat, bool srcFullRange,
                                int dstWidth, int dstHeight, int dstFormat, bool dstFullRange,
                                int flags) {
    // Everything is widened to int, which leaves no padding bytes between the entries, so memcmp
    // compares just the values.
    const int key[9] = {srcWidth, srcHeight, srcFormat, srcFullRange, dstWidth,
                        dstHeight, dstFormat, dstFullRange, flags};
    if (mContext != nullptr && memcmp(key, mKey, sizeof(key)) == 0) return mContext;
    sws_freeContext(mContext);
    mContext = sws_alloc_context();
    if (mContext == nullptr) return nullptr;
    // Options are set by name because sws_getContext has no argument for the ranges. They have to
    // be in place before sws_init_context, which builds the conversion from them.
    av_opt_set_int(mContext, "srcw", srcWidth, 0);
    av_opt_set_int(mContext, "srch", srcHeight, 0);
    av_opt_set_int(mContext, "src_format", srcFormat, 0);
    av_opt_set_int(mContext, "src_range", srcFullRange, 0);
    av_opt_set_int(mContext, "dstw", dstWidth, 0);
    av_opt_set_int(mContext, "dsth", dstHeight, 0);
    av_opt_set_int(mContext, "dst_format", dstFormat, 0);
    av_opt_set_int(mContext, "dst_range", dstFullRange, 0);
    av_opt_set_int(mContext, "sws_flags", flags, 0);
    // After a failure the pointer is null, so the next call tries again instead of matching the
    // old key.
    if (sws_init_context(mContext, nullptr, nullptr) < 0) {
        sws_freeContext(mContext);
        mContext = nullptr;
        return nullptr;
    }
    // Stored only once the context works, so that the key describes the context that is held.
    memcpy(mKey, key, sizeof(key));
    return mContext;
}

// Each of these calls accepts null, so a reader that open gave up on halfway is released the same
// way as a complete one.
MediaReader::~MediaReader() {
    sws_freeContext(mScaler);
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCodec);
    avformat_close_input(&mFormat);
}

// Returns a reader placed before its first frame, or null with the reason in error. Destroying the
// unique_ptr on an early return frees whatever had been opened.
std::unique_ptr<MediaReader> MediaReader::open(const std::string& path,
                                               const DecodeOptions& options,
                                               std::string* error) {
    std::unique_ptr<MediaReader> reader(new MediaReader());
    // Set before openInput, which already needs the start time for its frame count.
    reader->mOptions = options;
    installMediaLog();
    // The order matters: the decoder is chosen from the stream that openInput found, and the seek
    // uses that stream's time base.
    if (!reader->openInput(path, error) || !reader->openDecoder(error) ||
        !reader->seekToStart(error)) {
        return nullptr;
    }
    reader->mFrame = av_frame_alloc();
    reader->mPacket = av_packet_alloc();
    if (reader->mFrame == nullptr || reader->mPacket == nullptr) {
        *error = "no memory for the decoder";
        return nullptr;
    }
    return reader;
}

// Opens the container, picks the video stream and works out what is known before decoding: still
// or clip, frame rate, expected frame count, turn and size. Whatever the container does not tell
// keeps its initial value.
bool MediaReader::openInput(const std::string& path, std::string* error) {
    const AVInputFormat* inputFormat = nullptr;
    mDevice = isCameraDevice(path);
    if (mDevice) {
        registerDevices();
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            *error = std::string("no camera here: ") + strerror(errno);
            return false;
        }
        inputFormat = av_find_input_format("video4linux2");
        if (inputFormat == nullptr) {
            *error = "this FFmpeg has no V4L2 camera input";
            return false;
        }
    } else {
        // Looked at by the program first, so that a missing file says so in the usual words.
        struct stat st;
        // On Linux fopen succeeds on a directory and only the read fails, so without this test a
        // directory would be reported as an empty file. When stat itself fails, fopen below gives
        // the reason.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = std::string("cannot read: ") + strerror(EISDIR);
            return false;
        }
        FILE* probe = fopen(path.c_str(), "rb");
        if (probe == nullptr) {
            *error = std::string("cannot open: ") + strerror(errno);
            return false;
        }
        // One byte is enough to tell an empty file from one worth probing. The file is closed
        // again because FFmpeg opens it by path itself.
        const int first = fgetc(probe);
        fclose(probe);
        if (first == EOF) {
            *error = "empty file, not a picture or a clip";
            return false;
        }
    }
    // Drops a line left by earlier work on this thread, which mediaError would otherwise quote for
    // this file.
    tLastMediaError.clear();
    // With a null input format FFmpeg probes the content; for a camera the V4L2 input is forced.
    // On failure FFmpeg leaves mFormat null, so the destructor has nothing to close.
    int status = avformat_open_input(&mFormat, path.c_str(), inputFormat, nullptr);
    if (status < 0) {
        *error = mDevice ? "cannot open the camera: " + mediaError(status)
                         : "not a picture or clip FFmpeg can read: " + mediaError(status);
        return false;
    }
    // Reads ahead to fill in codec parameters that the header does not give. The packets read are
    // kept and come back from av_read_frame.
    status = avformat_find_stream_info(mFormat, nullptr);
    if (status < 0) {
        *error = "cannot read the stream: " + mediaError(status);
        return false;
    }
    mStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (mStream < 0) {
        *error = "holds no picture or video";
        return false;
    }
    mStill = !mDevice && isStillFormat(mFormat->iformat);
    AVStream* stream = mFormat->streams[mStream];
    const AVRational rate = av_guess_frame_rate(mFormat, stream, nullptr);
    // An unknown rate comes as 0/1 or 0/0 and must not be divided; the estimates below are skipped
    // without a rate.
    if (rate.num > 0 && rate.den > 0) mFrameRate = av_q2d(rate);
    if (mStill) {
        mExpectedFrames = 1;
    } else if (stream->nb_frames > 0) {
        // The container's own count is exact only for a clip read from its beginning. With a start
        // time it is reduced below by a rounded number, so one frame of slack is needed.
        mExpectedFrames = long(stream->nb_frames);
        mExpectedExact = mOptions.startSeconds <= 0;
    } else if (stream->duration > 0 && mFrameRate > 0) {
        // The duration counts ticks of the stream's time base: 153600 ticks of 1/15360 s are 10 s,
        // which at 30 frames per second makes 300 frames.
        mExpectedFrames = lround(stream->duration * av_q2d(stream->time_base) * mFrameRate);
    } else if (mFormat->duration > 0 && mFrameRate > 0) {
        // Matroska keeps the length for the whole file only.
        mExpectedFrames = lround(double(mFormat->duration) / AV_TIME_BASE * mFrameRate);
    }
    // Takes away the frames before the start point, which receive drops without counting. 300
    // frames at 30 per second with a start at 2.5 s leave 300 - 75 = 225. A start beyond the end
    // gives 0, which endedWhole treats as unknown.
    if (mExpectedFrames > 0 && mOptions.startSeconds > 0 && mFrameRate > 0) {
        mExpectedFrames = std::max(0L, mExpectedFrames - lround(mOptions.startSeconds *
                                                               mFrameRate));
    }
    const uint8_t* matrix =
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix != nullptr) {
        const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        // The angle is NaN when the matrix cannot be read as a rotation; the picture is then not
        // turned.
        if (!isnan(degrees)) mRotation = orientationOfRotation(degrees);
    }
    // The size the container announces, before any turn. Decoded frames may differ and are checked
    // on their own in checkSize.
    if (stream->codecpar->width > 0 && stream->codecpar->height > 0) {
        mWidth = uint32_t(stream->codecpar->width);
        mHeight = uint32_t(stream->codecpar->height);
    }
    const char* codecName = avcodec_get_name(stream->codecpar->codec_id);
    mDescription = mStill ? std::string(codecName) + " picture"
                          : std::string(codecName) + (mDevice ? " camera" : " video");
    return true;
}

// Sets up the decoder for the chosen stream. The options below have to be assigned before
// avcodec_open2, which reads them.
bool MediaReader::openDecoder(std::string* error) {
    const AVCodecParameters* parameters = mFormat->streams[mStream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) {
        *error = std::string("no decoder for ") + avcodec_get_name(parameters->codec_id);
        return false;
    }
    mCodec = avcodec_alloc_context3(decoder);
    if (mCodec == nullptr || avcodec_parameters_to_context(mCodec, parameters) < 0) {
        *error = "cannot set the decoder up";
        return false;
    }
    // A damaged file is an error, not a picture patched with gray.
    mCodec->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    // One decoding thread: frames arrive in order, and nothing runs behind the camera's back.
    mCodec->thread_count = 1;
    int status = avcodec_open2(mCodec, decoder, nullptr);
    if (status < 0) {
        *error = "cannot start the decoder: " + mediaError(status);
        return false;
    }
    return true;
}

// Sets mStartPts, the timestamp from which frames are shown, and moves the input there when a
// start was asked for. Stills and cameras have nothing to seek in and ignore the start time.
bool MediaReader::seekToStart(std::string* error) {
    AVStream* stream = mFormat->streams[mStream];
    // Streams need not begin at 0, and the start is counted from the first timestamp. With origin
    // 9000, a 1/90000 time base and a start of 1.5 s, mStartPts becomes 9000 + 135000 = 144000.
    const int64_t origin = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    mStartPts = origin;
    if (mOptions.startSeconds <= 0 || mStill || mDevice) return true;
    mStartPts = origin + av_rescale_q(int64_t(mOptions.startSeconds * AV_TIME_BASE),
                                      AV_TIME_BASE_Q, stream->time_base);
    // Goes back to a key frame at or before the target, since decoding cannot begin between key
    // frames; receive then drops the frames before mStartPts.
    const int status = av_seek_frame(mFormat, mStream, mStartPts, AVSEEK_FLAG_BACKWARD);
    if (status < 0) {
        *error = "cannot go to " + std::to_string(mOptions.startSeconds) +
                 " s: " + mediaError(status);
        return false;
    }
    return true;
}

// Returns 1 with a picture, 0 at the end, -1 with a reason in error. The decoded frame is released
// whether or not the conversion worked.
int MediaReader::next(RgbaPicture* picture, std::string* error) {
    const int got = decodeNext(error);
    if (got != 1) return got;
    const bool converted = convert(picture, error);
    av_frame_unref(mFrame);
    return converted ? 1 : -1;
}

// Same results as the RGBA overload, but fills a camera frame. The caller's frame is reused when
// format and size match, so its earlier content is overwritten by the next call.
int MediaReader::next(uint32_t format, std::unique_ptr<CameraFrame>* frame,
                      std::string* error) {
    const int got = decodeNext(error);
    if (got != 1) return got;
    bool converted;
    // The direct way avoids a detour through RGBA and back. Frames it cannot take become a picture
    // first, which is then fitted to the format.
    if (convertsDirectly(format)) {
        converted = convertInto(format, frame, error);
    } else {
        RgbaPicture picture;
        converted = convert(&picture, error);
        if (converted) {
            // The size before fitting, so that a caller can tell when an odd column or row was cut
            // off.
            mDecodedWidth = picture.width;
            mDecodedHeight = picture.height;
            const RgbaPicture fitted = fitToFormat(picture, format);
            converted = fitted.width > 0 && fitted.height > 0;
            if (!converted) {
                *error = std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                         " is too small for an NV21 frame (2x2 at least); -f rgba takes it as it is";
            } else {
                // A new buffer is made only for the first frame or when format or size changes,
                // which spares an allocation for every frame of a clip.
                if (!*frame || (*frame)->format() != format ||
                    (*frame)->width() != fitted.width || (*frame)->height() != fitted.height) {
                    frame->reset(new CameraFrame(format, fitted.width, fitted.height));
                }
                (*frame)->fill(fitted);
            }
        }
    }
    av_frame_unref(mFrame);
    return converted ? 1 : -1;
}

// A still ends after its one picture: later calls return 0 without touching the demuxer again.
int MediaReader::decodeNext(std::string* error) {
    if (mStill && mGotFrame) return 0;
    const int got = nextFrame(error);
    // image2 is the demuxer FFmpeg picks by the name alone, when no signature matched: a
    // file it cannot decode is something else under a picture's name, not a damaged one.
    if (got < 0 && mStill && !mGotFrame && strcmp(mFormat->iformat->name, "image2") == 0) {
        // Cuts the nine characters of "damaged: " off, since the new reason already says so.
        const std::string detail = error->compare(0, 9, "damaged: ") == 0 ? error->substr(9)
                                                                           : *error;
        *error = "not a picture or clip FFmpeg can read, or a damaged one: " + detail;
    }
    return got;
}

// Takes what the decoder has ready first and feeds it one packet only when nothing is, because a
// decoder may refuse input while output waits. The loop ends with a frame, an error or the drained
// end.
int MediaReader::nextFrame(std::string* error) {
    while (true) {
        const int received = receive(error);
        // Before draining, 0 from receive means that more input is needed; after it, 0 is the end.
        // mDrained stays set, so further calls do not read the input again.
        if (received != 0 || mDrained) {
            if (received == 1) ++mFramesRead;
            if (received == 0 && mStill && !mGotFrame) {
                *error = "damaged: the file ends before its picture";
                return -1;
            }
            // Reached only when all frames are out, so the count compared here is final.
            if (received == 0 && !endedWhole()) {
                *error = "damaged: the clip ends after " + std::to_string(mFramesRead) +
                         " of its " + std::to_string(mExpectedFrames) + " frames";
                return -1;
            }
            return received;
        }
        const int status = av_read_frame(mFormat, mPacket);
        if (status == AVERROR_EOF) {
            // A null packet tells the decoder that no input follows, and it gives out the frames
            // it still holds. The next pass collects them.
            avcodec_send_packet(mCodec, nullptr);
            mDrained = true;
            continue;
        }
        if (status < 0) {
            *error = "cannot read: " + mediaError(status);
            return -1;
        }
        // Packets of sound or other streams are read along with the picture and dropped.
        if (mPacket->stream_index == mStream) {
            const int sent = avcodec_send_packet(mCodec, mPacket);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                av_packet_unref(mPacket);
                *error = "damaged: " + mediaError(sent);
                return -1;
            }
        }
        av_packet_unref(mPacket);
    }
}

// The share of the file's bytes read so far, from 0 to 1, or -1 when unknown, as for a camera or
// an input without a byte stream of its own. The demuxer reads ahead, so this runs somewhat before
// the frames shown.
double MediaReader::readFraction() const {
    if (mFormat == nullptr || mFormat->pb == nullptr || mDevice) return -1;
    const int64_t size = avio_size(mFormat->pb);
    const int64_t at = avio_tell(mFormat->pb);
    if (size <= 0 || at < 0) return -1;
    return std::min(1.0, double(at) / double(size));
}

/* A clip cut short often decodes cleanly up to the cut: only the count it announced shows
 * that frames are missing. An estimate from the duration may be one off. */
bool MediaReader::endedWhole() const {
    if (mStill || mDevice || mExpectedFrames <= 0) return true;
    // With 300 frames expected, an exact count needs all 300, while an estimate accepts 299 and
    // refuses 298.
    return mExpectedExact ? mFramesRead >= mExpectedFrames : mFramesRead + 1 >= mExpectedFrames;
}

/* 1 with a frame in mFrame, 0 when the decoder wants more input (or has no more), -1 on
 * damage. */
int MediaReader::receive(std::string* error) {
    // Repeats only to pass over frames before the start point.
    while (true) {
        const int status = avcodec_receive_frame(mCodec, mFrame);
        // Both cases become 0; nextFrame tells them apart by mDrained.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) {
            *error = "damaged: " + mediaError(status);
            return -1;
        }
        // A decoder can report success for a frame whose damage it covered up, so the frame's own
        // flags are looked at too.
        if (mFrame->decode_error_flags != 0 || (mFrame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            *error = "damaged: the decoder found errors in the picture" +
                     (tLastMediaError.empty() ? std::string() : " (" + tLastMediaError + ")");
            av_frame_unref(mFrame);
            return -1;
        }
        // Frames before the start point come from the seek's key frame: decoded, not shown.
        if (mOptions.startSeconds > 0 && !mStill && mFrame->best_effort_timestamp !=
                                                            AV_NOPTS_VALUE &&
            mFrame->best_effort_timestamp < mStartPts) {
            av_frame_unref(mFrame);
            continue;
        }
        // Done before any conversion, so that buffers are sized only from sides within the limit.
        if (!checkSize(error)) {
            av_frame_unref(mFrame);
            return -1;
        }
        // Set last, so a refused frame does not count as a picture: decodeNext and nextFrame word
        // their reasons by whether one has come.
        mGotFrame = true;
        return 1;
    }
}

bool MediaReader::checkSize(std::string* error) const {
    const int width = mFrame->width, height = mFrame->height;
    // The test for zero and below comes first, because a negative side cast to unsigned would turn
    // into a huge one.
    if (width <= 0 || height <= 0 || uint32_t(width) > kMaxPictureSide ||
        uint32_t(height) > kMaxPictureSide) {
        *error = "picture of " + std::to_string(width) + "x" + std::to_string(height) +
                 " pixels: sides from 1 to " + std::to_string(kMaxPictureSide) +
                 " are supported";
        return false;
    }
    return true;
}

/* The EXIF code the decoded frame asks to be shown by: its own, else the stream's turn. */
int MediaReader::orientation() const {
    // The decoder puts a JPEG's EXIF tags into the frame's metadata. Text that is no number gives
    // 0, which orientPicture treats as no turn.
    const AVDictionaryEntry* exif = av_dict_get(mFrame->metadata, "Orientation", nullptr, 0);
    return exif != nullptr ? atoi(exif->value) : mRotation;
}

/* An 8-bit YUV frame of three components in the camera's own matrix, to be shown as stored:
 * libswscale converts such a frame's range but not its matrix, and anything to turn, lay
 * over or round from deeper samples is done on the RGBA picture. */
bool MediaReader::convertsDirectly(uint32_t format) const {
    if (format != IEPLUGIN_PIXEL_FORMAT_NV21) return false;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(mFrame->format));
    // Gray has one component and formats with alpha have four, so both go through RGBA, as do RGB,
    // palette and deeper samples.
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 ||
        (descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 || descriptor->nb_components != 3 ||
        descriptor->comp[0].depth != 8) {
        return false;
    }
    // BT.470BG and SMPTE 170M stand for the same coefficients, and a frame that names no matrix is
    // taken to use them. A BT.709 clip needs its matrix changed and so fails here.
    const AVColorSpace space = mFrame->colorspace;
    if (space != AVCOL_SPC_UNSPECIFIED && space != AVCOL_SPC_BT470BG &&
        space != AVCOL_SPC_SMPTE170M) {
        return false;
    }
    const int code = orientation();
    // The same range of codes that orientPicture acts on: a frame it would leave alone can be
    // taken directly.
    return !mOptions.applyOrientation || code < 2 || code > 8;
}

// Converts without resizing, changing only the plane layout and the range, and writes straight
// into the camera frame's planes. Called only for frames that convertsDirectly accepts.
bool MediaReader::convertInto(uint32_t format, std::unique_ptr<CameraFrame>* frame,
                              std::string* error) {
    mDecodedWidth = uint32_t(mFrame->width);
    mDecodedHeight = uint32_t(mFrame->height);
    // Clears the lowest bit, as NV21 shares one V,U pair among 2x2 pixels: 641x481 becomes
    // 640x480, and a side of 1 becomes 0 and is refused.
    const uint32_t width = mDecodedWidth & ~1u, height = mDecodedHeight & ~1u;
    if (width == 0 || height == 0) {
        *error = std::to_string(mDecodedWidth) + "x" + std::to_string(mDecodedHeight) +
                 " is too small for an NV21 frame (2x2 at least); -f rgba takes it as it is";
        return false;
    }
    // JPEG's own formats say their range by name, which libswscale wants said as a range of
    // the plain format; a clip's frame says it by its flag.
    AVPixelFormat source = AVPixelFormat(mFrame->format);
    bool fullRange = mFrame->color_range == AVCOL_RANGE_JPEG;
    static const AVPixelFormat kJpegFormats[][2] = {
            {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
            {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
            {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P}};
    for (const auto& jpeg : kJpegFormats) {
        if (source == jpeg[0]) {
            source = jpeg[1];
            fullRange = true;
        }
    }
    // Reads only the even part of an odd frame: the frame's sides are the decoded ones less
    // an odd last column or row.
    SwsContext* converter = mFrameConverter.get(int(width), int(height), source, fullRange,
                                                int(width), int(height), AV_PIX_FMT_NV21, true,
                                                SWS_FAST_BILINEAR);
    if (converter == nullptr) {
        *error = std::string("cannot convert pixels of format ") +
                 (av_get_pix_fmt_name(source) ? av_get_pix_fmt_name(source) : "?");
        return false;
    }
    if (!*frame || (*frame)->format() != format || (*frame)->width() != width ||
        (*frame)->height() != height) {
        frame->reset(new CameraFrame(format, width, height));
    }
    const IEPlugInFrame planes = (*frame)->header(0, 0);
    // NV21 has two planes, Y and the interleaved V,U; the other entries stay null because
    // libswscale takes arrays of four.
    uint8_t* destination[4] = {planes.plane[0], planes.plane[1], nullptr, nullptr};
    int strides[4] = {int(planes.stride[0]), int(planes.stride[1]), 0, 0};
    sws_scale(converter, mFrame->data, mFrame->linesize, 0, int(height), destination, strides);
    return true;
}

// The general way: any format libswscale reads becomes 8-bit RGBA, then the alpha rule and, if
// asked for, the turn are applied. The picture is not resized.
bool MediaReader::convert(RgbaPicture* picture, std::string* error) {
    const int width = mFrame->width, height = mFrame->height;
    const AVPixelFormat source = AVPixelFormat(mFrame->format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source);
    // Deeper samples go through 16 bits and are rounded here: swscale's own step to 8 bits
    // rounds v / 256, which puts 200 * 257 at 201 where v / 257 gives 200 back.
    const bool deep = descriptor != nullptr && descriptor->comp[0].depth > 8;
    // Returns the old context when nothing changed; otherwise it frees that one and makes another.
    // The result must therefore replace mScaler even when it is null.
    mScaler = sws_getCachedContext(mScaler, width, height, source, width, height,
                                   deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
    if (mScaler == nullptr) {
        *error = std::string("cannot convert pixels of format ") +
                 (av_get_pix_fmt_name(source) ? av_get_pix_fmt_name(source) : "?");
        return false;
    }
    // The frame's own matrix and range: a full-range (JPEG) frame must not be stretched
    // again, an HD clip is BT.709.
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 &&
        descriptor->nb_components >= 3) {
        int* inverse = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        // Read first so that only matrix and range change and the other settings are passed back
        // as they were.
        sws_getColorspaceDetails(mScaler, &inverse, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation);
        // Only raised, not lowered: for the JPEG pixel formats libswscale has already set the full
        // range by itself, even when the frame's flag is missing.
        if (mFrame->color_range == AVCOL_RANGE_JPEG) srcRange = 1;
        // Unspecified and RGB name no YUV matrix, so the default is used. The other numbers agree
        // with libswscale's own; BT.709, for example, is 1 in both.
        const int space = mFrame->colorspace == AVCOL_SPC_UNSPECIFIED ||
                                          mFrame->colorspace == AVCOL_SPC_RGB
                                  ? SWS_CS_DEFAULT
                                  : int(mFrame->colorspace);
        sws_setColorspaceDetails(mScaler, sws_getCoefficients(space), srcRange,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, brightness, contrast,
                                 saturation);
    }
    RgbaPicture converted{uint32_t(width), uint32_t(height)};
    if (deep) {
        // One 16-bit sample for each byte of the result, so both arrays share their indices; a row
        // takes 4 samples of 2 bytes, or width * 8 bytes.
        std::vector<uint16_t> wide(converted.pixels.size());
        uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(wide.data()), nullptr, nullptr,
                              nullptr};
        int strides[4] = {width * 8, 0, 0, 0};
        sws_scale(mScaler, mFrame->data, mFrame->linesize, 0, height, planes, strides);
        for (size_t i = 0; i < wide.size(); ++i) {
            // Scales 0..65535 to 0..255, rounding to nearest: 200 * 257 = 51400 gives (13107000 +
            // 32767) / 65535 = 200. The largest sum is 16744192, well within 32 bits.
            converted.pixels[i] = uint8_t((uint32_t(wide[i]) * 255 + 32767) / 65535);
        }
    } else {
        uint8_t* planes[4] = {converted.pixels.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 4, 0, 0, 0};
        sws_scale(mScaler, mFrame->data, mFrame->linesize, 0, height, planes, strides);
    }
    applyAlphaRule(&converted, mOptions.alpha);

    *picture = mOptions.applyOrientation ? orientPicture(converted, orientation())
                                         : std::move(converted);
    return true;
}

// Reads the one picture of a still file; a clip or camera is refused before anything is converted.
bool readPicture(const std::string& path, const DecodeOptions& options, RgbaPicture* picture,
                 std::string* error) {
    std::unique_ptr<MediaReader> reader = MediaReader::open(path, options, error);
    if (!reader) return false;
    if (!reader->isStill()) {
        *error = "is a " + reader->description() + ", not a still picture";
        return false;
    }
    // The first call on a still does not return 0, because nextFrame turns a missing picture into
    // -1 with a reason. So false here comes with error filled in.
    return reader->next(picture, error) == 1;
}

bool readPicture(const std::string& path, RgbaPicture* picture, std::string* error) {
    return readPicture(path, DecodeOptions(), picture, error);
}

// ---------------------------------------------------------------------------------------
// VideoWriter

VideoWriter::~VideoWriter() {
    // Only frees. Frames the encoder still holds and the trailer are written by close, so a writer
    // destroyed without it leaves an unfinished file.
    release();
}

// Puts the writer back to its closed state from any stage of open, since the free calls accept
// null. It reports nothing; close checks the results first.
void VideoWriter::release() {
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCodec);
    if (mFormat != nullptr) {
        // avformat_free_context does not close the output, so this has to come before it.
        if (mFormat->pb != nullptr) avio_closep(&mFormat->pb);
        avformat_free_context(mFormat);
        mFormat = nullptr;
    }
    mHeaderWritten = false;
}

const char* VideoWriter::codecName() const {
    return mCodec != nullptr ? mCodec->codec->name : "";
}

namespace {

// Ignores case, so "CLIP.MKV" counts as ".mkv". The length test keeps the pointer below from
// starting before the text.
bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    if (text.size() < n) return false;
    return strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

/* FFV1 where the container carries it (lossless), else H.264, else what the container
 * prefers. */
const AVCodec* chooseEncoder(const std::string& path, const AVOutputFormat* format) {
    if (endsWith(path, ".mkv") || endsWith(path, ".avi") || endsWith(path, ".nut")) {
        if (const AVCodec* ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1)) return ffv1;
    }
    // Only 1 is a sure yes: 0 means that the container cannot hold the codec and a negative value
    // that it is not known.
    if (avformat_query_codec(format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 1) {
        if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
    }
    // Null when the container has no video codec of its own or FFmpeg was built without an encoder
    // for it; the callers report that.
    return avcodec_find_encoder(format->video_codec);
}

// Tries the wanted chroma, then 4:2:0, then whatever the encoder lists first. A 4:4:4 request to
// an encoder that offers only 4:2:0 thus still gives a clip.
AVPixelFormat encoderPixelFormat(const AVCodec* codec, VideoChroma chroma) {
    const AVPixelFormat wanted =
            chroma == VideoChroma::k444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    const AVPixelFormat* formats = codec->pix_fmts;
    // No list means that the encoder does not say what it takes, so the wanted format is tried and
    // avcodec_open2 decides.
    if (formats == nullptr) return wanted;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == wanted) return *f;
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_YUV420P) return *f;
    }
    return formats[0];
}

/* Where the file keeps the full range, so that the camera's frames go in as they are: H.264
 * says it in its stream, FFV1 only through Matroska's colour fields (AVI and NUT have none,
 * and a player would take the frames as limited). */
bool keepsFullRange(const AVCodec* codec, const AVOutputFormat* container) {
    if (strcmp(codec->name, "libx264") == 0) return true;
    return codec->id == AV_CODEC_ID_FFV1 && strcmp(container->name, "matroska") == 0;
}

}  // namespace

/* FFV1 at version 3, in slices encoded side by side, where the process may use more than
 * one CPU and the frame is large enough to share: the encoder is the clip's slowest stage,
 * and one CPU would keep it at the speed of one. Each slice also carries a CRC. On one CPU
 * the default (version 1, one slice) is as fast and stays. */
void VideoWriter::encodeInSlices(int64_t pixels, AVDictionary** settings) {
    const int cpus = av_cpu_count();
    // The product is made in 64 bits like the count passed in; the limit is 921600 pixels.
    if (cpus < 2 || pixels < int64_t(1280) * 720) return;
    av_dict_set(settings, "level", "3", 0);
    // Slice counts the encoder lays out as a grid over the frame.
    av_dict_set(settings, "slices", cpus <= 4 ? "4" : cpus <= 9 ? "9" : "16", 0);
    // Replaces the single thread that open had set, so this must run after that assignment and
    // before avcodec_open2. With 6 CPUs there are 9 slices shared by 6 threads.
    mCodec->thread_count = std::min(cpus, 16);
    mCodec->thread_type = FF_THREAD_SLICE;
}

// Makes the same choice of container and encoder as open, but creates no file, so it does not tell
// whether the path can be written.
bool VideoWriter::canWrite(const std::string& path, std::string* error) {
    const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
    if (format == nullptr) {
        *error = "no video container is known by this name's extension (try .mp4 or .mkv)";
        return false;
    }
    if (chooseEncoder(path, format) == nullptr) {
        *error = std::string("no video encoder for the ") + format->name + " container";
        return false;
    }
    return true;
}

bool VideoWriter::open(const std::string& path, uint32_t width, uint32_t height,
                       int framesPerSecond, std::string* error) {
    return open(path, width, height, framesPerSecond, VideoChroma::k420, error);
}

// Builds container, stream, encoder, file and frame in that order, because each step uses the one
// before. Any failure releases everything and leaves the writer closed. Opening again drops an
// earlier clip that was not closed.
bool VideoWriter::open(const std::string& path, uint32_t width, uint32_t height,
                       int framesPerSecond, VideoChroma chroma, std::string* error) {
    release();
    mPath = path;
    mNextPts = 0;
    installMediaLog();
    tLastMediaError.clear();
    int status = avformat_alloc_output_context2(&mFormat, nullptr, nullptr, path.c_str());
    if (status < 0 || mFormat == nullptr) {
        *error = "no video container is known by this name's extension (try .mp4 or .mkv)";
        release();
        return false;
    }
    const AVCodec* encoder = chooseEncoder(path, mFormat->oformat);
    if (encoder == nullptr) {
        *error = "no video encoder for this container";
        release();
        return false;
    }
    AVStream* stream = avformat_new_stream(mFormat, nullptr);
    mCodec = avcodec_alloc_context3(encoder);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (stream == nullptr || mCodec == nullptr || mFrame == nullptr || mPacket == nullptr) {
        *error = "no memory for the encoder";
        release();
        return false;
    }
    const AVPixelFormat pixelFormat = encoderPixelFormat(encoder, chroma);
    // 4:2:0 codecs need even sides.
    const bool halves = pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_NV12;
    // A 641 pixel wide picture is encoded 640 wide in 4:2:0 and keeps its 641 in 4:4:4. A side of
    // 1 would become 0 and is refused below.
    mCodec->width = int(halves ? width & ~1u : width);
    mCodec->height = int(halves ? height & ~1u : height);
    if (mCodec->width == 0 || mCodec->height == 0) {
        *error = "frames of " + std::to_string(width) + "x" + std::to_string(height) +
                 " are too small for this codec";
        release();
        return false;
    }
    mCodec->pix_fmt = pixelFormat;
    // One tick is one frame, so timestamps are plain frame numbers. A rate of zero or less counts
    // as 30.
    mCodec->time_base = AVRational{1, framesPerSecond > 0 ? framesPerSecond : 30};
    mCodec->framerate = AVRational{framesPerSecond > 0 ? framesPerSecond : 30, 1};
    mCodec->color_range =
            keepsFullRange(encoder, mFormat->oformat) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    mCodec->colorspace = AVCOL_SPC_SMPTE170M;
    mCodec->thread_count = 1;
    // Such containers, MP4 among them, keep the codec's headers once for the whole file instead of
    // in the stream. The encoder has to know before it is opened.
    if (mFormat->oformat->flags & AVFMT_GLOBALHEADER) {
        mCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* settings = nullptr;
    if (strcmp(encoder->name, "libx264") == 0) {
        av_dict_set(&settings, "crf", "12", 0);
        av_dict_set(&settings, "preset", "fast", 0);
        // No reordered frames: every player shows the first and last frame of a short clip.
        av_dict_set(&settings, "bf", "0", 0);
    } else if (encoder->id == AV_CODEC_ID_FFV1) {
        encodeInSlices(int64_t(width) * height, &settings);
    } else {
        // Bits per second, whatever the frame rate: 640x480 gives 2457600. The low ceiling for the
        // quantizer keeps the encoder from saving bits by coarse steps.
        mCodec->bit_rate = int64_t(width) * height * 8;
        mCodec->qmax = 4;
    }
    status = avcodec_open2(mCodec, encoder, &settings);
    // avcodec_open2 leaves the entries it did not use in the dictionary, so it is freed on success
    // and on failure alike.
    av_dict_free(&settings);
    if (status < 0) {
        *error = std::string("cannot start the ") + encoder->name + " encoder: " +
                 mediaError(status);
        release();
        return false;
    }
    // Copied after the encoder is opened, since its headers exist only from then on.
    avcodec_parameters_from_context(stream->codecpar, mCodec);
    // Only a wish: avformat_write_header may pick another time base for the stream, which is why
    // encode rescales each packet.
    stream->time_base = mCodec->time_base;
    // Some formats do their own output and must not be given a file here.
    if ((mFormat->oformat->flags & AVFMT_NOFILE) == 0) {
        status = avio_open(&mFormat->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (status < 0) {
            *error = "cannot create: " + mediaError(status);
            release();
            return false;
        }
    }
    status = avformat_write_header(mFormat, nullptr);
    if (status < 0) {
        *error = "cannot write: " + mediaError(status);
        release();
        return false;
    }
    // From here on the file needs a trailer; close writes one only when this is set.
    mHeaderWritten = true;
    mFrame->format = mCodec->pix_fmt;
    mFrame->width = mCodec->width;
    mFrame->height = mCodec->height;
    mFrame->color_range = mCodec->color_range;
    mFrame->colorspace = mCodec->colorspace;
    // Takes format and size from the fields just set, so it must follow them.
    if (av_frame_get_buffer(mFrame, 0) < 0) {
        *error = "no memory for the encoder's frame";
        release();
        return false;
    }
    return true;
}

bool VideoWriter::write(const RgbaPicture& picture, std::string* error) {
    const uint8_t* const planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {int(picture.width * 4), 0, 0, 0};
    // Also checks that the writer is open, so it comes before any use of mFrame. The number is
    // taken after it succeeds, so a failed conversion leaves no gap in time.
    if (!convert(planes, strides, int(picture.width), int(picture.height), AV_PIX_FMT_RGBA, true,
                 error)) {
        return false;
    }
    // Counts 0, 1, 2 and so on in ticks of the time base: at 30 frames per second number 45 is
    // shown at 1.5 s.
    mFrame->pts = mNextPts++;
    return encode(mFrame, error);
}

bool VideoWriter::write(const IEPlugInFrame& frame, std::string* error) {
    const bool nv21 = frame.format == IEPLUGIN_PIXEL_FORMAT_NV21;
    // isOpen is tested before mCodec is read. A closed writer falls through to convert, which
    // gives the reason. The sizes must match exactly, because the direct way does not scale.
    if (nv21 && isOpen() && mCodec->pix_fmt == AV_PIX_FMT_YUV420P &&
        mCodec->color_range == AVCOL_RANGE_JPEG && int(frame.width) == mCodec->width &&
        int(frame.height) == mCodec->height) {
        // The camera's planes as they are: only V,U parted into planes of their own.
        if (av_frame_make_writable(mFrame) < 0) {
            *error = "no memory for the encoder's frame";
            return false;
        }
        // Copies Y unchanged and splits the interleaved V,U into the U and V planes of I420, with
        // no change of values.
        libyuv::NV21ToI420(frame.plane[0], int(frame.stride[0]), frame.plane[1],
                           int(frame.stride[1]), mFrame->data[0], mFrame->linesize[0],
                           mFrame->data[1], mFrame->linesize[1], mFrame->data[2],
                           mFrame->linesize[2], int(frame.width), int(frame.height));
    } else {
        // Any format other than NV21 is taken as RGBA in a single plane.
        const uint8_t* const planes[4] = {frame.plane[0], nv21 ? frame.plane[1] : nullptr,
                                          nullptr, nullptr};
        const int strides[4] = {int(frame.stride[0]), nv21 ? int(frame.stride[1]) : 0, 0, 0};
        if (!convert(planes, strides, int(frame.width), int(frame.height),
                     nv21 ? AV_PIX_FMT_NV21 : AV_PIX_FMT_RGBA, true, error)) {
            return false;
        }
    }
    mFrame->pts = mNextPts++;
    return encode(mFrame, error);
}

/* Into mFrame: the encoder's format and size, from any frame the camera makes. */
bool VideoWriter::convert(const uint8_t* const planes[4], const int strides[4], int width,
                          int height, int format, bool fullRange, std::string* error) {
    if (!isOpen()) {
        *error = "the video file is not open";
        return false;
    }
    // A frame of another size than the clip's is stretched to it. The converter is kept between
    // calls, so a clip of equal frames builds it once.
    SwsContext* converter = mConverter.get(width, height, format, fullRange, mCodec->width,
                                           mCodec->height, mCodec->pix_fmt,
                                           mCodec->color_range == AVCOL_RANGE_JPEG,
                                           SWS_BICUBIC | SWS_ACCURATE_RND);
    // The encoder may still hold a reference to the buffer of the frame before; this gives mFrame
    // a buffer of its own, so that the new pixels do not change a frame not yet encoded.
    if (converter == nullptr || av_frame_make_writable(mFrame) < 0) {
        *error = "cannot convert the frame for the encoder";
        return false;
    }
    sws_scale(converter, planes, strides, 0, height, mFrame->data, mFrame->linesize);
    return true;
}

// Sends one frame, or null to flush, and writes every packet that is ready. An encoder may hold
// frames back, so one frame can yield no packet and a flush several.
bool VideoWriter::encode(AVFrame* frame, std::string* error) {
    int status = avcodec_send_frame(mCodec, frame);
    if (status < 0) {
        *error = "cannot encode: " + mediaError(status);
        return false;
    }
    while (true) {
        status = avcodec_receive_packet(mCodec, mPacket);
        // EAGAIN means that the encoder wants another frame, EOF that a flush has given out
        // everything. Neither is an error.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
        if (status < 0) {
            *error = "cannot encode: " + mediaError(status);
            return false;
        }
        // Every frame lasts one tick; left at 0, MP4's edit list would end before the last.
        if (mPacket->duration == 0) mPacket->duration = 1;
        // From the encoder's ticks to the stream's: frame 3 at 1/30 s becomes 1536 when the muxer
        // works in 1/15360 s.
        av_packet_rescale_ts(mPacket, mCodec->time_base, mFormat->streams[0]->time_base);
        mPacket->stream_index = 0;
        // Takes over the packet's data and leaves it blank, also on failure, so it needs no unref
        // here.
        status = av_interleaved_write_frame(mFormat, mPacket);
        if (status < 0) {
            *error = "cannot write: " + mediaError(status);
            return false;
        }
    }
}

// Flushes the encoder, writes the trailer, closes the file and releases everything, in that order.
// A writer that is not open gives true, so a second call does no harm. The writer is released even
// when a step fails.
bool VideoWriter::close(std::string* error) {
    if (!isOpen()) return true;
    bool ok = encode(nullptr, error);
    if (mHeaderWritten) {
        // Written even if the flush failed. The ok test keeps the first reason from being replaced
        // by a later one.
        const int status = av_write_trailer(mFormat);
        if (ok && status < 0) {
            *error = "cannot finish the file: " + mediaError(status);
            ok = false;
        }
    }
    if (mFormat->pb != nullptr) {
        // Closing writes out the bytes still buffered, so a full disk may show only here; ignoring
        // the status would report a cut file as finished.
        const int status = avio_closep(&mFormat->pb);
        if (ok && status < 0) {
            *error = "cannot finish the file: " + mediaError(status);
            ok = false;
        }
    }
    release();
    return ok;
}

}  // namespace camera
}  // namespace android
