/*
 * imageeffect-camera's stop signals and outputs, end to end: the real program in a folder of
 * its own, signalled mid-run; the files it leaves read back with libpng and FFmpeg's
 * libraries; clips made here with FFmpeg's encoders.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "CameraProcess.h"
#include "MediaTestFiles.h"
#include "ScratchShell.h"
#include "TestSupport.h"

namespace {

using android::test::countOf;
using cameraprocess::CameraProcess;
using cameraprocess::Ended;
using cameraprocess::readFile;

/* The camera's status for a run that a stop signal ended early (its --help says so). */
constexpr int kStoppedStatus = 4;

// True for whatever the name itself is, a symbolic link included, since lstat does not follow it.
// Each failure of lstat counts as absent: a path below a plain file, such as afile/clip.mkv, gives
// false rather than an error.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Pixels are packed rows of four bytes, red, green, blue and alpha, so rgba holds width * height *
// 4 bytes. readPng and writePng both depend on that layout, with no padding between rows.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    /* Whether the file carries an alpha channel. */
    bool alpha = false;
    // Four channels even when the file had three; libpng then fills the alpha byte with 255.
    std::vector<uint8_t> rgba;
};

::testing::AssertionResult readPng(const std::string& path, Picture* picture) {
    png_image image;
    // libpng's simplified interface wants the structure zeroed and its version set before the
    // first call, or it refuses the read.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    // Has to come before the next line: that one overwrites the file's own format with RGBA, whose
    // alpha flag is set whatever the file held.
    picture->alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_RGBA;
    picture->width = image.width;
    picture->height = image.height;
    // PNG_IMAGE_SIZE goes by the format just requested, not the file's, so the buffer fits the
    // four-channel result: a 136x48 picture needs 26112 bytes.
    picture->rgba.resize(PNG_IMAGE_SIZE(image));
    // This call releases libpng's state whether it succeeds or fails, so neither return below has
    // anything to free. The stride of 0 means rows without padding. A file cut short fails here,
    // though its header was read without trouble.
    if (!png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr)) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    return ::testing::AssertionSuccess();
}

// Returns nothing because ASSERT_TRUE leaves a function by a plain return. A failed write thus
// marks the test as failed but does not stop the caller, which goes on to its next step. The file
// is written with an alpha channel, and picture.alpha is not looked at.
void writePng(const std::string& path, const Picture& picture) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0,
                                        nullptr));
}

/* What FFmpeg's libraries find in a video file: the frames decoded without an error, the
 * duration the container states, and whether the whole file could be read. */
struct VideoFacts {
    // True once a video stream was found and its decoder opened; while it is false the other
    // members keep their defaults.
    bool opened = false;
    bool decodedCleanly = false;
    // Counts each frame the decoder hands out, flagged ones too; damage shows in decodedCleanly
    // instead.
    long frames = 0;
    // Stays 0 when the container states no duration.
    double seconds = 0;
};

// Reports trouble through the members of the result, so a caller checks opened before it trusts
// the rest. The whole stream is decoded, as the frame count comes from the decoder and not from
// the container's header.
VideoFacts readVideo(const std::string& path) {
    VideoFacts facts;
    AVFormatContext* format = nullptr;
    // A failed open frees the context and leaves the pointer null, and the packet and frame do not
    // exist yet, so this return leaks nothing.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return facts;
    const AVCodec* codec = nullptr;
    int stream = -1;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Each step needs the one before it, and the chain stops at the first failure. The decoder may
    // then still be null, which the cleanup at the end accepts.
    if (avformat_find_stream_info(format, nullptr) >= 0 &&
        (stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)) >= 0 &&
        (decoder = avcodec_alloc_context3(codec)) != nullptr &&
        avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        facts.opened = true;
        // The duration is in units of 1/AV_TIME_BASE second, so 2000000 becomes 2.0. An unknown
        // duration is a negative number in FFmpeg and turns into 0 here.
        facts.seconds = format->duration > 0 ? double(format->duration) / AV_TIME_BASE : 0;
        facts.decodedCleanly = true;
        int read = 0;
        // The end of the file is let into the loop for one last pass, in which a null packet tells
        // the decoder to give up the frames it still holds. Without that pass the count could fall
        // short. Another read error ends the loop at once.
        while ((read = av_read_frame(format, packet)) >= 0 || read == AVERROR_EOF) {
            const bool end = read == AVERROR_EOF;
            // Packets of other streams must be released before the next read, as the one packet
            // structure is used again.
            if (!end && packet->stream_index != stream) {
                av_packet_unref(packet);
                continue;
            }
            // A refused packet spoils the verdict but does not end the reading, so the frame count
            // still covers what follows.
            if (avcodec_send_packet(decoder, end ? nullptr : packet) < 0) {
                facts.decodedCleanly = false;
            }
            av_packet_unref(packet);
            // The decoder is emptied after each packet, which leaves it room for the next. The
            // loop ends on a negative result, which is how the decoder says that it wants more
            // input or, after the null packet, that it is finished.
            while (avcodec_receive_frame(decoder, frame) >= 0) {
                if (frame->decode_error_flags != 0) facts.decodedCleanly = false;
                ++facts.frames;
                av_frame_unref(frame);
            }
            // Once drained, the decoder takes no more packets, and another read would only report
            // the end of the file again.
            if (end) break;
        }
        // Tells a file that broke off with a read error from one read to its end.
        if (read < 0 && read != AVERROR_EOF) facts.decodedCleanly = false;
    }
    // Reached with the decoder open or not. These calls take null pointers, so one cleanup serves
    // each way out of the chain above.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return facts;
}

/* One part of a clip: frames of one size. */
struct ClipPart {
    // Both sides are expected to be even: writeClip fills colour planes of half the width and half
    // the height.
    int width;
    int height;
    int frames;
};

/* Writes MPEG-2 video in MPEG-TS, 25 frames a second, each part through an encoder of its
 * own: the stream's sequence headers carry each part's size, as a camera's clip does when
 * its resolution is switched. */
::testing::AssertionResult writeClip(const std::string& path, const std::vector<ClipPart>& parts) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mpegts", path.c_str()) < 0) {
        return ::testing::AssertionFailure() << "no MPEG-TS muxer";
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    AVStream* stream = avformat_new_stream(out, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = codec != nullptr && stream != nullptr && packet != nullptr && frame != nullptr;
    // Runs on across the parts, so the file has a single clock: two parts of 25 frames get the
    // times 0 to 24 and 25 to 49. writeJoinedClip gets its restarting clock by calling writeClip
    // once for each part.
    int64_t pts = 0;
    for (size_t p = 0; ok && p < parts.size(); ++p) {
        AVCodecContext* encoder = avcodec_alloc_context3(codec);
        encoder->width = parts[p].width;
        encoder->height = parts[p].height;
        encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder->time_base = AVRational{1, 25};
        encoder->framerate = AVRational{25, 1};
        // A key frame at least every 5 frames, and no B-frames: packets then leave in the order
        // the frames went in, so their times keep rising where one encoder hands over to the next.
        encoder->gop_size = 5;
        encoder->max_b_frames = 0;
        ok = avcodec_open2(encoder, codec, nullptr) >= 0;
        // The header is written once, from the first encoder. The container therefore knows the
        // first part's size alone, and a later size is found in the video data itself.
        if (ok && p == 0) {
            avcodec_parameters_from_context(stream->codecpar, encoder);
            stream->time_base = encoder->time_base;
            ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
                 avformat_write_header(out, nullptr) >= 0;
        }
        // av_frame_get_buffer reads the format and the sides from the frame, and the unref at the
        // end of the previous part cleared them, so they are set anew for each part.
        frame->format = encoder->pix_fmt;
        frame->width = encoder->width;
        frame->height = encoder->height;
        ok = ok && av_frame_get_buffer(frame, 0) >= 0;
        // One pass more than there are frames: with 25 frames, n from 0 to 24 sends pictures and n
        // = 25 sends null, which makes the encoder give out what it still holds.
        for (int n = 0; ok && n <= parts[p].frames; ++n) {
            AVFrame* sent = nullptr;
            if (n < parts[p].frames) {
                // The encoder may still refer to the buffer sent last; this gives the frame a copy
                // of its own in that case, so that drawing does not change a picture being
                // encoded.
                ok = av_frame_make_writable(frame) >= 0;
                for (int y = 0; y < frame->height; ++y) {
                    for (int x = 0; x < frame->width; ++x) {
                        // A slanted ramp that moves by one each frame, so successive frames
                        // differ. Values wrap at 256: x = 63, y = 47, n = 59 makes 295, stored as
                        // 39. Rows are stepped by linesize, which may be larger than the width.
                        frame->data[0][y * frame->linesize[0] + x] = uint8_t(x * 3 + y + n);
                    }
                }
                // 128 is the neutral value of both colour planes, which leaves the picture grey.
                for (int c = 1; c < 3; ++c) {
                    for (int y = 0; y < frame->height / 2; ++y) {
                        memset(frame->data[c] + y * frame->linesize[c], 128, frame->width / 2);
                    }
                }
                frame->pts = pts++;
                sent = frame;
            }
            ok = ok && avcodec_send_frame(encoder, sent) >= 0;
            while (ok && avcodec_receive_packet(encoder, packet) >= 0) {
                // The muxer may choose its own time base when the header is written, and MPEG-TS
                // counts in 1/90000 second: frame 1, at 1/25 second, becomes 3600.
                av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
                packet->stream_index = stream->index;
                // The muxer takes over the packet's data and leaves the packet blank, so it can be
                // filled again without an unref.
                ok = av_interleaved_write_frame(out, packet) >= 0;
            }
        }
        av_frame_unref(frame);
        // Inside the loop but reached on failure too, since ok is tested at the loop heads and not
        // by an early return.
        avcodec_free_context(&encoder);
    }
    ok = ok && av_write_trailer(out) >= 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    // The output file has to be closed before the context that holds its handle is freed.
    if (out->pb != nullptr) avio_closep(&out->pb);
    avformat_free_context(out);
    if (!ok) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
}

/* Clips of one part each joined end to end, as `cat a.ts b.ts` does: each part's clock
 * starts at 0 again, so the file announces the length of one part only. */
::testing::AssertionResult writeJoinedClip(const std::string& path,
                                           const std::vector<ClipPart>& parts) {
    std::string joined;
    for (const ClipPart& part : parts) {
        // One scratch name serves each part in turn; it is read and removed before the next is
        // written. When a part fails, the function returns before the target file is touched.
        const std::string one = path + ".part";
        ::testing::AssertionResult written = writeClip(one, {part});
        if (!written) return written;
        joined += readFile(one);
        unlink(one.c_str());
    }
    // The unnamed stream is closed at the end of this statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << joined;
    return ::testing::AssertionSuccess();
}

/* Every "N of T (P%)" of the progress lines: none beyond its total. */
::testing::AssertionResult progressStaysWithinItsTotal(const std::string& out) {
    // Must outlive the iterators below, which keep a pointer to it.
    const std::regex line("progress: frame ([0-9]+) of ([0-9]+) \\(([0-9]+)%\\)");
    size_t seen = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
         it != std::sregex_iterator(); ++it, ++seen) {
        const long done = std::stol((*it)[1]), total = std::stol((*it)[2]);
        const long percent = std::stol((*it)[3]);
        // "frame 25 of 25 (100%)" passes, while "frame 26 of 25 (104%)" fails on both counts.
        if (done > total || percent > 100) {
            return ::testing::AssertionFailure() << "\"" << it->str() << "\" in:\n" << out;
        }
    }
    // Output without a match is a failure, otherwise a change in the wording would make the check
    // pass with nothing checked.
    if (seen == 0) return ::testing::AssertionFailure() << "no progress line in:\n" << out;
    return ::testing::AssertionSuccess();
}

/* The number N of "N frames through" in the summary, or -1. */
long framesSent(const std::string& out) {
    // The leading newline ties the number to the start of a line, and the optional s also takes "1
    // frame through". The -1 for no match fails the callers' lower bounds, so a run without a
    // summary does not slip by.
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("\n([0-9]+) frames? through "))) return -1;
    return std::stol(found[1]);
}

// Tests create files through path(name) and hand the program the bare name, which works because
// the program runs in mDir. Each run gets a new CameraProcess, while the folder stays for the
// whole test, so a later run meets the files of an earlier one.
class StopAndOutputs : public mediatest::FolderTest {
protected:
    StopAndOutputs() : FolderTest("imageeffect-camera-stop") {}

    Ended run(std::vector<std::string> args) { return camera().run(std::move(args)); }
    // Destroys the CameraProcess of the previous call, so a reference obtained earlier must not be
    // used after this.
    CameraProcess& camera() {
        mCamera.reset(new CameraProcess(IMAGEEFFECT_CAMERA_PROGRAM, mDir));
        return *mCamera;
    }
    // Writing to an existing name empties that file and keeps its inode. A test that needs a truly
    // new file has to unlink the old one first.
    void writeFile(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    /* A flat grey picture of this size. */
    void writeGrey(const std::string& name, uint32_t width, uint32_t height) {
        Picture picture;
        picture.width = width;
        picture.height = height;
        // Alpha is 128 as well, as the same byte fills all four channels. The cast keeps the
        // product in size_t; 6000x4000 makes 96000000 bytes.
        picture.rgba.assign(size_t(width) * height * 4, 128);
        writePng(path(name), picture);
    }

    // Owns the latest process object until the next camera() call or the end of the test.
    std::unique_ptr<CameraProcess> mCamera;
};

// ---------------------------------------------------------------------------------------
// Stop signals.

struct StopCase {
    const char* what;
    int signal;
    // The signal as the camera's "stopped by" line spells it.
    const char* name;
    std::vector<std::string> args;
    /* The video the run writes. */
    const char* video;
    std::vector<std::string> env;
};

// Each case starts a run far too long to end by itself, waits for its first frame, signals it,
// then compares the summary's frame count with the pictures and the video on disk. That count is
// the reference for the other checks, since where the signal lands differs from run to run.
TEST_F(StopAndOutputs, AStopSignalEndsTheRunWithItsPicturesVideoAndSummary) {
    // A clip of 60 frames for the runs that go round a clip.
    ASSERT_TRUE(writeClip(path("clip.ts"), {{64, 48, 60}}));
    const StopCase cases[] = {
            {"SIGINT on a long test pattern, into a lossless video", SIGINT, "SIGINT",
             {"mirror", "-n", "1000000", "--size", "64x48"}, "pattern.mkv", {}},
            {"SIGTERM on a clip gone round again and again, into MP4", SIGTERM, "SIGTERM",
             {"mirror", "-i", "clip.ts", "-n", "1000000"}, "clip.mp4", {}},
            // SDL's window without a display: the run loop, not the window, takes the signal.
            {"SIGINT with the preview window", SIGINT, "SIGINT",
             {"mirror", "-n", "1000000", "--size", "64x48", "--preview"}, "preview.mkv",
             {"SDL_VIDEODRIVER=offscreen"}},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // The output folder is named after the video, as in pattern.mkv.out, so each case has a
        // fresh one and needs no -y.
        args.insert(args.end(), {"--video", c.video, "-o", c.video + std::string(".out")});
        CameraProcess& camera = this->camera();
        camera.setExtraEnvironment(c.env);
        ASSERT_TRUE(camera.start(args));
        // A signal sent before the first frame could find no picture to save, so the test waits
        // for proof that frames are flowing.
        ASSERT_TRUE(camera.waitForOutput("progress: frame 1 of 1000000"));
        // Some frames on, so that the video has a length to check.
        cameraprocess::pauseMs(300);
        camera.signal(c.signal);
        const Ended r = camera.finish();
        EXPECT_EQ(kStoppedStatus, r.status) << r.all();
        EXPECT_EQ(1u, countOf(r.out, std::string("camera: stopped by ") + c.name + " after "))
                << r.all();
        EXPECT_NE(std::string::npos, r.out.find("service dump")) << r.all();
        const long sent = framesSent(r.out);
        // Stops the case here, because sent - 1 is used as a frame number below.
        ASSERT_GT(sent, 1) << r.all();
        EXPECT_LT(sent, 1000000) << r.all();

        // The pictures of the frame in hand when the signal came: the last one sent.
        const std::string out = path(c.video + std::string(".out"));
        char last[32];
        // Frames are numbered from 0, so after 25 frames the last is frame-0024.png. Four digits
        // are a minimum: frame 12345 gets five.
        snprintf(last, sizeof(last), "/frame-%04ld.png", sent - 1);
        Picture frame, pair;
        EXPECT_TRUE(readPng(out + last, &frame));
        ASSERT_TRUE(readPng(out + "/before-after.png", &pair));
        // Two pictures of 64 pixels and 8 more between them make 136.
        EXPECT_EQ(64u * 2 + 8, pair.width);
        EXPECT_NE(std::string::npos,
                  r.out.find("  video: " + path(c.video) + " (" + std::to_string(sent) +
                             " frames, "))
                << r.all();

        // A finished video: every frame sent is in it, and its duration says so.
        const VideoFacts video = readVideo(path(c.video));
        ASSERT_TRUE(video.opened) << c.video;
        EXPECT_TRUE(video.decodedCleanly) << c.video;
        EXPECT_EQ(sent, video.frames) << c.video;
        // Test patterns run at 30 frames a second and the clip at the 25 that writeClip gives it;
        // here the .mkv name marks the patterns. The tolerance is two frames, about 0.067 s at 30
        // and 0.08 s at 25.
        const double rate = std::string(c.video).find(".mkv") != std::string::npos ? 30 : 25;
        EXPECT_NEAR(double(sent) / rate, video.seconds, 2.0 / rate) << c.video;
    }
}

TEST_F(StopAndOutputs, ASecondStopSignalEndsTheCameraAtOnce) {
    // A frame that never comes back from its plug-in: the first signal's orderly end waits
    // for it, up to the 2 s bound after which the camera would exit with status 3.
    CameraProcess& camera = this->camera();
    ASSERT_TRUE(camera.start({"blockframe", "--plugin-dir", IMAGEEFFECT_FIXTURE_PLUGIN_DIR}));
    // Waits until the plug-in says that it is blocking, for at most 5000 pauses of 20 ms. A signal
    // sent sooner could end the run in the orderly way, with no frame to wait for.
    for (int waited = 0; waited < 5000; ++waited) {
        if (readFile(path("stderr.txt")).find("blocking in IEPlugIn_ProcessFrame") !=
            std::string::npos) {
            break;
        }
        cameraprocess::pauseMs(20);
    }
    camera.signal(SIGINT);
    // Long enough for the first signal to be taken before the second comes, and well inside the 2
    // s bound, so that it is the second signal that ends the program.
    cameraprocess::pauseMs(200);
    camera.signal(SIGINT);
    const Ended r = camera.finish();
    // A program could also exit by itself with the code 130, so the status alone would not prove
    // that the signal killed it.
    EXPECT_TRUE(r.bySignal) << r.all();
    EXPECT_EQ(128 + SIGINT, r.status) << r.all();
    EXPECT_EQ(std::string::npos, r.err.find("stopped on")) << r.all();
}

TEST_F(StopAndOutputs, AStopWhileALargePictureIsReadOrWrittenKeepsItsWord) {
    // 24 million pixels: a second or more to read, and its before-after picture (twice the
    // width) to write.
    writeGrey("big.png", 6000, 4000);
    struct Case {
        const char* what;
        /* What the camera shows when the signals go. */
        const char* during;
        // How many SIGINTs are sent: one asks for the orderly end, two for the immediate one.
        int signals;
        int status;
        bool bySignal;
    };
    const Case cases[] = {
            {"one while it is read: no frame, a stopped run", "progress: reading big.png", 1,
             kStoppedStatus, false},
            {"one while it is written: the picture whole, a stopped run",
             "progress: writing before-after.png", 1, kStoppedStatus, false},
            {"two while it is read: ended at once", "progress: reading big.png", 2,
             128 + SIGINT, true},
            {"two while it is written: ended at once", "progress: writing before-after.png", 2,
             128 + SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The index comes from the address, so c has to stay a reference into cases. It gives the
        // folders out-0 to out-3, one for each case.
        const std::string out = "out-" + std::to_string(&c - cases);
        CameraProcess& camera = this->camera();
        ASSERT_TRUE(camera.start({"-i", "big.png", "-o", out}));
        // Puts the signal into the phase under test, as the line is printed while that work is
        // still going on.
        ASSERT_TRUE(camera.waitForOutput(c.during));
        for (int n = 0; n < c.signals; ++n) {
            // Apart, as a person's are: two sent at once would be one pending signal.
            if (n > 0) cameraprocess::pauseMs(50);
            camera.signal(SIGINT);
        }
        const Ended r = camera.finish();
        EXPECT_EQ(c.status, r.status) << r.all();
        EXPECT_EQ(c.bySignal, r.bySignal) << r.all();
        // A killed run is held to its status alone; its summary and pictures may be missing or
        // incomplete.
        if (c.bySignal) continue;
        EXPECT_NE(std::string::npos, r.out.find("camera: stopped by SIGINT")) << r.all();
        EXPECT_NE(std::string::npos, r.out.find("Pictures are in ")) << r.all();
        // The phase decides what must be on disk: a stop while reading leaves no before-after
        // picture, and a stop while writing leaves a complete one.
        const bool written = strstr(c.during, "writing") != nullptr;
        EXPECT_EQ(written, exists(path(out + "/before-after.png"))) << r.all();
        if (written) {
            EXPECT_NE(std::string::npos, r.out.find("progress: before-after.png written in "))
                    << r.all();
            Picture pair;
            // Decodes all 12008x4000 pixels, so a file cut off by the signal would fail here.
            ASSERT_TRUE(readPng(path(out + "/before-after.png"), &pair));
            EXPECT_EQ(6000u * 2 + 8, pair.width);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The output folder: removes what the last run wrote, and nothing else.

TEST_F(StopAndOutputs, TheOutputFolderLosesOnlyWhatTheLastRunWroteUnchanged) {
    // Three runs share one folder. The first fills it, the test then alters some of its files, a
    // run without -y must refuse, and two runs with -y must remove just the files that are still
    // as the run before left them.
    const std::string out = path("out");
    // capture's stills come on every second frame: 1, 3 and 5.
    Ended first = run({"capture", "--set", "capture:interval=2", "-n", "6", "--size", "8x8",
                       "--save-every", "1", "-o", "out"});
    ASSERT_EQ(0, first.status) << first.all();
    for (const char* written : {"frame-0000.png", "frame-0005.png", "still-0001.jpg",
                                "still-0005.jpg", "before-after.png"}) {
        ASSERT_TRUE(exists(out + "/" + written)) << written;
    }
    // What the user did since, each to a file the run wrote: replaced by a new file, changed
    // in place (same size, same inode), only touched.
    const std::string bytes = readFile(out + "/frame-0001.png");
    // Removed first so that the same bytes come back in another file; writing over the old one
    // would have kept its inode.
    ASSERT_EQ(0, unlink((out + "/frame-0001.png").c_str()));
    writeFile("out/frame-0001.png", bytes);
    {
        // Opening for both reading and writing does not empty the file, and one byte put at offset
        // 40 leaves the size as it was.
        std::fstream inPlace(out + "/frame-0002.png", std::ios::in | std::ios::out |
                                                               std::ios::binary);
        inPlace.seekp(40);
        inPlace.put('\x7f');
    }
    // The content stays the same and the modification time alone moves, which is enough for the
    // camera to treat the file as no longer its own.
    const std::string touch = "touch -d '2001-02-03 04:05:06' " +
                              scratchshell::shellQuoted(out + "/still-0003.jpg");
    ASSERT_EQ(0, system(touch.c_str()));
    // Files of the user's own: one by the program's names, others not.
    writeFile("out/frame-0100.png", "the user's own");
    // Not a name the camera gives its files, so it is not among the four that the refused run
    // complains about.
    writeFile("out/notes.txt", "the user's own");
    // And a list that names the user's notes as they are: never removed, as no name of the
    // program's is.
    struct stat notes;
    ASSERT_EQ(0, stat((out + "/notes.txt").c_str(), &notes));
    // Appends an entry in the list's own form: inode, size, seconds and nanoseconds of the last
    // change, then the name. The values are the file's true ones, so the name is the one thing
    // left to protect it.
    std::ofstream(out + "/.imageeffect-camera-files", std::ios::app)
            << notes.st_ino << " " << notes.st_size << " " << notes.st_mtim.tv_sec << "."
            << notes.st_mtim.tv_nsec << " notes.txt\n";
    const std::string changed[] = {"frame-0001.png", "frame-0002.png", "still-0003.jpg",
                                   "frame-0100.png"};

    // Without -y the run does not start: it would replace what it cannot prove is its own.
    Ended refused = run({"-n", "1", "--size", "8x8", "-o", "out"});
    EXPECT_EQ(1, refused.status) << refused.all();
    // Four files stand in the way, the three altered ones and frame-0100.png: the message names
    // the first and counts the other 3.
    EXPECT_NE(std::string::npos,
              refused.err.find("imageeffect-camera: " + out + " holds frame-0001.png and 3 "
                               "more, which no earlier run of imageeffect-camera is known to "
                               "have written"))
            << refused.all();
    EXPECT_NE(std::string::npos, refused.err.find("with -y")) << refused.all();
    EXPECT_EQ(std::string::npos, refused.out.find("camera: sending")) << refused.all();
    EXPECT_TRUE(exists(out + "/frame-0003.png")) << "removed by a run that did not start";

    // With -y: the unchanged files of the last run go, the others stay as they are.
    Ended second = run({"-n", "1", "--size", "8x8", "-o", "out", "-y"});
    ASSERT_EQ(0, second.status) << second.all();
    // frame-0000 and 3 to 5, stills 1 and 5, before-after.
    EXPECT_NE(std::string::npos,
              second.out.find("camera: removed 7 files an earlier run left in " + out))
            << second.all();
    // frame-0000.png and before-after.png were removed too, but this run writes them again, so
    // they cannot be looked for as missing.
    for (const char* gone : {"frame-0003.png", "frame-0004.png", "frame-0005.png",
                             "still-0001.jpg", "still-0005.jpg"}) {
        EXPECT_FALSE(exists(out + "/" + gone)) << gone;
    }
    for (const std::string& kept : changed) EXPECT_TRUE(exists(out + "/" + kept)) << kept;
    EXPECT_EQ(bytes, readFile(out + "/frame-0001.png"));
    EXPECT_EQ("the user's own", readFile(out + "/notes.txt"));
    EXPECT_TRUE(exists(out + "/frame-0000.png"));
    EXPECT_TRUE(exists(out + "/before-after.png"));

    // The new list names what this run wrote, as it is now: the next run removes just that.
    const std::string list = readFile(out + "/.imageeffect-camera-files");
    // The space before and the newline after match the name as a whole field. A count of 1 shows
    // that the entry of the earlier run was replaced and not joined by a second one.
    EXPECT_EQ(1u, countOf(list, " frame-0000.png\n")) << list;
    EXPECT_EQ(1u, countOf(list, " before-after.png\n")) << list;
    EXPECT_EQ(0u, countOf(list, " notes.txt\n")) << list;
    // The run before saved one frame and the before-after picture, hence the 2 files removed. The
    // user's files are still in the folder and are not counted.
    Ended third = run({"-n", "1", "--size", "8x8", "-o", "out", "-y"});
    ASSERT_EQ(0, third.status) << third.all();
    EXPECT_NE(std::string::npos,
              third.out.find("camera: removed 2 files an earlier run left in " + out))
            << third.all();
}

TEST_F(StopAndOutputs, EveryOutputPathIsCheckedBeforeTheFirstFrame) {
    // Plain text under a video's name: a run that opened it for writing too early would destroy
    // it, and the comparison after each case would show that.
    writeFile("taken.mkv", "a video of the user's");
    writeFile("afile", "not a folder");
    ASSERT_EQ(0, mkdir(path("afolder.mkv").c_str(), 0700));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* told;
    };
    // Status 2 is for options that contradict each other, status 1 for a path that cannot be used.
    // A path below afile fails as "Not a directory" because afile is a plain file.
    const Case cases[] = {
            {{"--video", "taken.mkv"}, 1,
             "imageeffect-camera: --video taken.mkv: exists; -y replaces it"},
            {{"--video", "taken.mkv", "--no-overwrite"}, 1,
             "imageeffect-camera: --video taken.mkv: exists, and --no-overwrite keeps it"},
            {{"--video", "taken.mkv", "-y", "--no-overwrite"}, 2,
             "-y (--overwrite) and --no-overwrite say the opposite"},
            {{"--video", "afile/clip.mkv"}, 1,
             "imageeffect-camera: --video afile/clip.mkv: cannot create: Not a directory"},
            {{"--video", "afolder.mkv"}, 1, "--video afolder.mkv: is a folder"},
            {{"--video", "clip.nosuchcontainer"}, 1,
             "--video clip.nosuchcontainer: no video container is known"},
            {{"-o", "afile"}, 1, "cannot make the output folder afile"},
            {{"--preview-snapshot", "afile/shot.png"}, 1,
             "--preview-snapshot afile/shot.png: cannot create: Not a directory"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = {"mirror", "-n", "1", "--size", "8x8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ended r = run(args);
        EXPECT_EQ(c.status, r.status) << r.all();
        EXPECT_NE(std::string::npos, r.err.find(c.told)) << r.all();
        // Before any plug-in or frame.
        EXPECT_EQ(std::string::npos, r.out.find("app: loaded")) << r.all();
        EXPECT_EQ(std::string::npos, r.out.find("camera: sending")) << r.all();
        // Checked after each case, the one with both -y and --no-overwrite included, where -y must
        // not win.
        EXPECT_EQ("a video of the user's", readFile(path("taken.mkv")));
        EXPECT_FALSE(exists(path("afile/clip.mkv")));
    }

    // -y replaces the video, with the run's frames.
    const Ended replaced =
            run({"mirror", "-n", "3", "--size", "8x8", "--video", "taken.mkv", "-y"});
    ASSERT_EQ(0, replaced.status) << replaced.all();
    // The old text is not a video, so readVideo would count 0 frames if the file had been left
    // alone.
    EXPECT_EQ(3, readVideo(path("taken.mkv")).frames);
}

// ---------------------------------------------------------------------------------------
// What is saved, and how.

TEST_F(StopAndOutputs, TheLastFrameIsSavedByDefaultAndEveryKthOnRequest) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> saved;
        const char* summary;
    };
    // With 12 frames and K = 5 the frames 0, 5 and 10 are saved, and the last one, 11, is added
    // although 5 does not divide it: 4 in the summary. K = 0 behaves like no option.
    const Case cases[] = {
            {{}, {"frame-0011.png"}, "  the last processed frame: "},
            {{"--save-every", "0"}, {"frame-0011.png"}, "  the last processed frame: "},
            {{"--save-every", "5"},
             {"frame-0000.png", "frame-0005.png", "frame-0010.png", "frame-0011.png"},
             "  4 processed frames: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("default") : c.args[1]);
        std::vector<std::string> args = {"-n", "12", "--size", "16x8", "-o", "out", "-y"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ended r = run(args);
        ASSERT_EQ(0, r.status) << r.all();
        std::vector<std::string> frames;
        // Tries all twelve possible names in rising order, so the comparison finds a file too many
        // as well as a missing one.
        for (int n = 0; n < 12; ++n) {
            char name[32];
            snprintf(name, sizeof(name), "frame-%04d.png", n);
            if (exists(path("out/") + name)) frames.push_back(name);
        }
        EXPECT_EQ(c.saved, frames);
        EXPECT_NE(std::string::npos, r.out.find(c.summary)) << r.all();
    }
    const Ended help = run({"--help"});
    EXPECT_NE(std::string::npos, help.out.find("--save-every K      also write every Kth processed "
                                               "frame (default 0: the last\n"))
            << help.out;
}

TEST_F(StopAndOutputs, PicturesAreWrittenWithoutAlphaAndReadBackEqual) {
    // Every value in each channel, so that no conversion can hide.
    Picture in;
    in.width = 256;
    in.height = 3;
    for (uint32_t y = 0; y < in.height; ++y) {
        for (uint32_t x = 0; x < in.width; ++x) {
            // Red rises, blue steps by 7 and green falls. As 7 and 256 share no factor, each row
            // takes blue through all 256 values; x = 100, y = 2 gives 702, stored as 190. Alpha is
            // 255 because a file without alpha reads back as opaque.
            in.rgba.insert(in.rgba.end(), {uint8_t(x), uint8_t(255 - x), uint8_t(x * 7 + y), 255});
        }
    }
    writePng(path("known.png"), in);
    // -f rgba keeps the frames out of NV21, which would need an even height and would alter the
    // colours.
    const Ended r = run({"-i", "known.png", "-f", "rgba", "-o", "out"});
    ASSERT_EQ(0, r.status) << r.all();
    Picture frame, pair;
    ASSERT_TRUE(readPng(path("out/frame-0000.png"), &frame));
    EXPECT_FALSE(frame.alpha);
    ASSERT_EQ(in.width, frame.width);
    ASSERT_EQ(in.height, frame.height);
    EXPECT_TRUE(in.rgba == frame.rgba);
    ASSERT_TRUE(readPng(path("out/before-after.png"), &pair));
    EXPECT_FALSE(pair.alpha);

    // A large one says how its writing goes; a small one says nothing.
    writeGrey("big.png", 4000, 3000);
    const Ended big = run({"-i", "big.png", "-o", "big"});
    ASSERT_EQ(0, big.status) << big.all();
    EXPECT_NE(std::string::npos, big.out.find("progress: writing frame-0000.png (4000x3000)\n"))
            << big.all();
    EXPECT_NE(std::string::npos,
              big.out.find("progress: writing before-after.png (8008x3000): 50%\n"))
            << big.all();
    EXPECT_NE(std::string::npos, big.out.find("progress: before-after.png written in "))
            << big.all();
    // Goes back to the first run, whose pictures are 3 rows high.
    EXPECT_EQ(std::string::npos, r.out.find("progress: writing")) << r.all();
}

// ---------------------------------------------------------------------------------------
// Sizes.

TEST_F(StopAndOutputs, AClipThatChangesItsFrameSizeSaysSoOnceAndCountsRight) {
    struct Case {
        const char* what;
        // True joins two separately written clips, so the second part's clock starts again at 0;
        // false writes both parts on one clock.
        bool restartTime;
    };
    for (const Case& c : {Case{"one clock: the clip's count is right", false},
                          Case{"parts joined, each timed from 0: the clip says 25 of 50",
                               true}}) {
        SCOPED_TRACE(c.what);
        const std::vector<ClipPart> parts = {{64, 48, 25}, {32, 24, 25}};
        ASSERT_TRUE(c.restartTime ? writeJoinedClip(path("changing.ts"), parts)
                                  : writeClip(path("changing.ts"), parts));
        // -y is needed because the second case writes to the same video and folder as the first.
        const Ended r = run({"-i", "changing.ts", "--video", "back.mkv", "-o", "out", "-y"});
        ASSERT_EQ(0, r.status) << r.all();
        EXPECT_EQ(1u, countOf(r.out, "camera: changing.ts changes its frame size at frame "))
                << r.all();
        EXPECT_EQ(1u, countOf(r.out, "from 64x48 to 32x24 (said once")) << r.all();
        EXPECT_EQ(1u, countOf(r.out, "camera: --video " + path("back.mkv") + " is 64x48"))
                << r.all();
        EXPECT_EQ(1u, countOf(r.out, "frames of another size are scaled to the video's"))
                << r.all();
        EXPECT_TRUE(progressStaysWithinItsTotal(r.out));
        const long sent = framesSent(r.out);
        // Allows for two of the 50 frames not coming through. The check below is exact: the video
        // must hold as many frames as the summary says were sent.
        EXPECT_GE(sent, 48) << r.all();
        EXPECT_EQ(sent, readVideo(path("back.mkv")).frames);
        // The joined file announces the 25 frames of one part and then delivers more, which has to
        // be said once. With a single clock the announced count is right and the message must be
        // absent.
        EXPECT_EQ(c.restartTime ? 1u : 0u, countOf(r.out, "holds more frames than the 25 it "
                                                           "announced"))
                << r.all();
    }
}

TEST_F(StopAndOutputs, SizesThatNv21CannotTakeAsTheyAreGetAMessage) {
    writeGrey("one.png", 1, 1);
    writeGrey("odd.png", 5, 3);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* told;
    };
    // NV21 stores colour for blocks of 2x2 pixels, so odd sides are rounded down: 3x3 becomes 2x2
    // and 5x3 becomes 4x2. A side of 1 would become 0 and is refused, with status 2 for a size
    // given as an option and 1 for a picture's.
    const Case cases[] = {
            {{"--size", "3x3"}, 0,
             "camera: --size 3x3: NV21 needs even sides, so the frames are 2x2 (-f rgba keeps "
             "3x3)"},
            {{"--size", "1x1"}, 2,
             "--size 1x1 is too small for an NV21 frame (2x2 at least); -f rgba takes any size"},
            {{"-i", "one.png"}, 1,
             "one.png: 1x1 is too small for an NV21 frame (2x2 at least); -f rgba takes it as it "
             "is"},
            {{"-i", "odd.png"}, 0, "camera: odd.png is 5x3; NV21 needs even sides, so its frames "
                                   "are 4x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "1", "-o", "out", "-y"});
        const Ended r = run(args);
        EXPECT_EQ(c.status, r.status) << r.all();
        // A run that goes on tells of the rounding on its standard output; a refusal goes to
        // standard error.
        EXPECT_NE(std::string::npos, (c.status == 0 ? r.out : r.err).find(c.told)) << r.all();
    }
    // The counter-check: a size that is even already must bring no message.
    const Ended even = run({"--size", "4x2", "-n", "1", "-o", "out", "-y"});
    EXPECT_EQ(std::string::npos, even.out.find("NV21 needs even sides")) << even.all();
}

// ---------------------------------------------------------------------------------------
// The README's main command: its default plug-ins give way to the ones the user names.

TEST_F(StopAndOutputs, TheRunScriptsDefaultsGiveWayToNamedPlugins) {
    struct Case {
        const char* args;
        /* Plug-ins named, or no run asked for. */
        bool defaultsGiveWay;
    };
    // The cases turn on which words are values of options: in "-i mirror" the word is a file name,
    // and in "-vn 5" the 5 belongs to n. In "-n5 grayscale" the value is attached, so grayscale is
    // a plug-in. After "--" even -odd-name counts as one.
    const Case cases[] = {
            {"", false},
            {"mirror", true},
            {"-i photo.jpg --frames 300 --size 1920x1080 -o pictures --stats", false},
            {"-i mirror", false},
            {"-n 5 grayscale", true},
            {"-n5 grayscale", true},
            {"-vn 5", false},
            {"--set blur:radius=8 --video out.mkv -y", false},
            {"--isolate blur", true},
            {"--isolate=blur", false},
            {"--save-every 3 --preview-snapshot s.png", false},
            {"-- -odd-name", true},
            {"--", false},
            {"--list", true},
            {"--list blur", true},
            {"-i x.png --help", true},
            {"--version", true},
    };
    // Loads the script's functions, takes the real program's help text and passes it as the first
    // argument, with the user's words after it. The quotes around $help keep the many lines one
    // argument.
    const std::string script =
            "source " + scratchshell::shellQuoted(IMAGEEFFECT_RUN_CAMERA_ARGS) + "; help=\"$(" +
            scratchshell::shellQuoted(IMAGEEFFECT_CAMERA_PROGRAM) + " --help)\"; defaults_give_way "
            "\"$help\" \"$@\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The word names becomes $0 of the inner shell, so that the case's words start at $1. They
        // are left unquoted on purpose: the outer shell splits "-n 5 grayscale" into three
        // arguments, and an empty string into none.
        const std::string command = "bash -c " + scratchshell::shellQuoted(script) + " names " +
                                    c.args;
        const int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        // In a shell 0 means true, so 0 says that the defaults give way. Comparing with exactly 1
        // for the other answer keeps a function that was not found, status 127, from passing as a
        // no.
        EXPECT_EQ(c.defaultsGiveWay ? 0 : 1, WEXITSTATUS(status));
    }
}

}  // namespace
