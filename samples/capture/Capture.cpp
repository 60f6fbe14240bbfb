/*
 * capture: takes a still every Nth frame and asks the camera client to encode it.
 *
 * Parameters: interval, 1 to 100000 (default 30): a still on every interval-th frame this
 * module sees, counted afresh whenever interval is set; sound, 0 or 1 (default 1): raise the
 * shutter sound with each still.
 *
 * On such a frame it copies the frame into a still of its own (flagged
 * IEPLUGIN_FRAME_FLAG_STILL) and, from inside ProcessFrame, raises IEPLUGIN_MSG_PLAY_SOUND,
 * then IEPLUGIN_MSG_JPEG_ENCODE with a packet that describes the still, then tells the app
 * with a SAMPLE_MSG_CAPTURED event. The host lets the other loaded plug-ins work on the still
 * before handing it to the camera client's encoder; the preview frame itself goes on through
 * the dispatch untouched by the request, so no effect runs twice on what the preview shows.
 * Plug-ins whose names sort before "capture" have already worked on the frame when it is
 * copied, and work on the still once more.
 *
 * Stills and frames without the host camera's header are not counted.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "SampleBuffer.h"
#include "SampleModule.h"

namespace android {
namespace {

constexpr int kDefaultInterval = 30;
constexpr int kMaxInterval = 100000;

class Capture : public SampleModule {
public:
    Capture(PlugInCallback callback, void* cookie)
        : SampleModule("capture", callback, cookie),
          mInterval(kDefaultInterval),
          mSound(1),
          mSeen(0),
          mCaptures(0) {}

protected:
    bool applyParameter(const char* key, const char* value) override {
        if (strcmp(key, "interval") == 0) {
            readIntParameter(key, value, 1, kMaxInterval, &mInterval);
            mSeen = 0;
            return true;
        }
        if (strcmp(key, "sound") == 0) {
            readIntParameter(key, value, 0, 1, &mSound);
            return true;
        }
        return false;
    }

    void describeParameters(PlugInParameters* out) const override {
        out->set("interval", String8::format("%d", mInterval).c_str());
        out->set("sound", String8::format("%d", mSound).c_str());
    }

    bool processFrame(QZ_Media_Plugin_Packet* packet, const IEPlugInFrame& frame) override {
        if ((frame.flags & IEPLUGIN_FRAME_FLAG_STILL) != 0) {
            return true;
        }
        ++mSeen;
        if (mSeen % static_cast<uint64_t>(mInterval) != 0) {
            return true;
        }
        QZ_Media_Plugin_Packet still;
        if (!makeStill(*packet, frame, &still)) {
            return false;
        }
        ++mCaptures;
        if (mSound != 0) {
            notify(IEPLUGIN_MSG_PLAY_SOUND, nullptr, 0, 0);
        }
        notify(IEPLUGIN_MSG_JPEG_ENCODE, &still, 0, 0);
        char text[96];
        snprintf(text, sizeof(text), "captured frame %" PRIu64 " (still %u)", frame.frameNumber,
                 mCaptures);
        notify(SAMPLE_MSG_CAPTURED, text, static_cast<unsigned int>(frame.frameNumber),
               mCaptures);
        return true;
    }

private:
    /* Copies the frame's planes into mPixels, rows packed, and describes them in *still,
     * which keeps the packet's dataType and clientIndex and starts with result 0. False, with
     * no still made, when the memory for it cannot be had. */
    bool makeStill(const QZ_Media_Plugin_Packet& packet, const IEPlugInFrame& frame,
                   QZ_Media_Plugin_Packet* still) {
        const int planes = IEPlugInFrame_PlaneCount(frame.format);
        size_t total = 0;
        for (int i = 0; i < planes; ++i) {
            size_t bytes = 0;
            if (!sampleMultiply(IEPlugInFrame_RowBytes(&frame, i),
                                IEPlugInFrame_PlaneRows(&frame, i), &bytes) ||
                __builtin_add_overflow(total, bytes, &total)) {
                return false;
            }
        }
        if (!mPixels.reserve(total)) {
            return false;
        }

        IEPlugInFrame copy = frame;
        copy.flags |= IEPLUGIN_FRAME_FLAG_STILL;
        uint8_t* at = mPixels.data();
        for (int i = 0; i < planes; ++i) {
            const uint32_t rowBytes = IEPlugInFrame_RowBytes(&frame, i);
            const uint32_t rows = IEPlugInFrame_PlaneRows(&frame, i);
            copy.plane[i] = at;
            copy.stride[i] = rowBytes;
            for (uint32_t y = 0; y < rows; ++y, at += rowBytes) {
                memcpy(at, frame.plane[i] + static_cast<size_t>(y) * frame.stride[i], rowBytes);
            }
        }

        *still = packet;
        still->result = 0;
        IEPlugInFrame_Write(still, &copy);
        return true;
    }

    int mInterval;
    int mSound;
    uint64_t mSeen;
    unsigned int mCaptures;
    /* The still's pixels; valid while the JPEG request that describes them runs. */
    SampleBuffer<uint8_t> mPixels;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Capture(callback, cookie);
}

}  // namespace android
