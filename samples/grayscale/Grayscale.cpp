/*
 * grayscale: takes the colour out of a frame.
 *
 * Parameter: strength, 0 to 100 (default 100), how much of the colour goes; 100 gives pure
 * gray, 0 leaves the frame as it is.
 *
 * NV21 keeps its Y plane and pulls the V,U plane towards 128 (no colour). RGBA8888 moves each
 * of R, G, B towards the BT.601 luma 0.299 R + 0.587 G + 0.114 B; alpha is kept.
 */
#include <string.h>

#include <new>

#include "SampleModule.h"

namespace android {
namespace {

constexpr int kFullStrength = 100;

/* BT.601 luma in 8.8 fixed point; the weights add up to 256, so a gray pixel maps to
 * itself. */
inline int luma(int r, int g, int b) {
    return (77 * r + 150 * g + 29 * b + 128) >> 8;
}

/* from + (to - from) * strength / 100, rounded half away from from. */
inline uint8_t towards(int from, int to, int strength) {
    int delta = (to - from) * strength;
    delta = delta >= 0 ? (delta + 50) / 100 : -((-delta + 50) / 100);
    return static_cast<uint8_t>(from + delta);
}

class Grayscale : public SampleModule {
public:
    Grayscale(PlugInCallback callback, void* cookie)
        : SampleModule("grayscale", callback, cookie), mStrength(kFullStrength) {}

protected:
    bool applyParameter(const char* key, const char* value) override {
        if (strcmp(key, "strength") == 0) {
            readIntParameter(key, value, 0, kFullStrength, &mStrength);
            return true;
        }
        return false;
    }

    void describeParameters(PlugInParameters* out) const override {
        out->set("strength", String8::format("%d", mStrength).c_str());
    }

    bool processFrame(QZ_Media_Plugin_Packet*, const IEPlugInFrame& frame) override {
        if (mStrength == 0) {
            return true;
        }
        if (frame.format == IEPLUGIN_PIXEL_FORMAT_NV21) {
            desaturateChroma(frame);
        } else {
            desaturateRgba(frame);
        }
        return true;
    }

private:
    void desaturateChroma(const IEPlugInFrame& frame) const {
        const uint32_t rows = IEPlugInFrame_PlaneRows(&frame, 1);
        if (mStrength == kFullStrength && frame.stride[1] == frame.width) {
            // A plane without padding is one run of bytes: one fill, not one per row.
            memset(frame.plane[1], 128, static_cast<size_t>(rows) * frame.width);
            return;
        }
        for (uint32_t y = 0; y < rows; ++y) {
            uint8_t* row = frame.plane[1] + static_cast<size_t>(y) * frame.stride[1];
            if (mStrength == kFullStrength) {
                memset(row, 128, frame.width);
                continue;
            }
            for (uint32_t x = 0; x < frame.width; ++x) {
                row[x] = towards(row[x], 128, mStrength);
            }
        }
    }

    void desaturateRgba(const IEPlugInFrame& frame) const {
        for (uint32_t y = 0; y < frame.height; ++y) {
            uint8_t* px = frame.plane[0] + static_cast<size_t>(y) * frame.stride[0];
            for (uint32_t x = 0; x < frame.width; ++x, px += 4) {
                const int gray = luma(px[0], px[1], px[2]);
                if (mStrength == kFullStrength) {
                    px[0] = px[1] = px[2] = static_cast<uint8_t>(gray);
                } else {
                    px[0] = towards(px[0], gray, mStrength);
                    px[1] = towards(px[1], gray, mStrength);
                    px[2] = towards(px[2], gray, mStrength);
                }
            }
        }
    }

    int mStrength;
};

}  // namespace

SampleModule* createSampleModule(PlugInCallback callback, void* cookie) {
    return new (std::nothrow) Grayscale(callback, cookie);
}

}  // namespace android
