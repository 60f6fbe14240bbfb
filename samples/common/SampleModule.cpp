/*
 * Stands between the C entry points and a sample's virtual hooks. Parameters go one key at a time
 * to applyParameter, which may call back into readIntParameter; packets reach processFrame only
 * once their frame has been read and found usable. Problems on either path go through warn and
 * notify to the host's callback, not into a return value.
 */
#include "SampleModule.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace android {

SampleModule::SampleModule(const char* name, PlugInCallback callback, void* cookie)
    : mName(name), mCallback(callback), mCookie(cookie), mWarnedUnusableFrame(false) {}

SampleModule::~SampleModule() {}

void SampleModule::setParameters(const PlugInParameters& params) {
    for (size_t i = 0; i < params.mMap.size(); ++i) {
        const String8& key = params.mMap.keyAt(i);
        const String8& value = params.mMap.valueAt(i);
        if (!applyParameter(key.c_str(), value.c_str())) {
            warn("unknown parameter '%s' ignored", key.c_str());
        }
    }
}

PlugInParameters* SampleModule::parameters() {
    // Starting from an empty set leaves only what describeParameters writes; the address returned
    // stays the same, so a new call overwrites the earlier answer.
    mReported = PlugInParameters();
    describeParameters(&mReported);
    return &mReported;
}

bool SampleModule::processPacket(QZ_Media_Plugin_Packet* packet) {
    IEPlugInFrame frame;
    if (!IEPlugInFrame_Read(packet, &frame)) {
        // True here makes the entry point return 0: a skipped packet is not an error.
        return true;
    }
    if (!IEPlugInFrame_IsUsable(&frame)) {
        if (!mWarnedUnusableFrame) {
            mWarnedUnusableFrame = true;
            warn("frame %llu left alone: format %u, %ux%u, strides %u/%u do not describe "
                 "usable planes",
                 static_cast<unsigned long long>(frame.frameNumber), frame.format, frame.width,
                 frame.height, frame.stride[0], frame.stride[1]);
        }
        return true;
    }
    return processFrame(packet, frame);
}

void SampleModule::readIntParameter(const char* key, const char* value, int min, int max,
                                    int* target) {
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(value, &end, 10);
    // The first test catches text without digits, the second trailing characters, as in "12px".
    if (end == value || *end != '\0') {
        warn("%s '%s' is not a whole number; keeping %d", key, value, *target);
        return;
    }
    // On overflow strtoll returns the nearest long long limit, so the clamp still picks the right
    // end: with 0..100, "-5" gives 0 and a huge number 100.
    if (errno == ERANGE || parsed < min || parsed > max) {
        int clamped = parsed < min ? min : max;
        warn("%s %s is outside %d..%d; using %d", key, value, min, max, clamped);
        *target = clamped;
        return;
    }
    *target = static_cast<int>(parsed);
}

void SampleModule::warn(const char* format, ...) {
    char text[256];
    int used = snprintf(text, sizeof(text), "%s: ", mName);
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit: "grayscale: " uses 11 bytes, leaving 245 with the terminator.
    vsnprintf(text + used, sizeof(text) - used, format, args);
    va_end(args);
    // The text is on this stack frame, so its pointer is valid only during the callback.
    notify(SAMPLE_MSG_WARNING, text, 0, 0);
}

void SampleModule::notify(unsigned int msgType, void* data, unsigned int ext1,
                          unsigned int ext2) {
    if (mCallback.notifyCallback != nullptr) {
        mCallback.notifyCallback(msgType, data, ext1, ext2, mCookie);
    }
}

}  // namespace android
