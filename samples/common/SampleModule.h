/*
 * What the four sample plug-ins share: one object per opened module, the C entry points that
 * drive it (SampleEntryPoints.cpp), and the parameter handling every sample does the same way.
 *
 * A sample reads the keys it knows in IEPlugIn_SetParameters and keeps its current value for
 * every key that is absent. It cannot refuse a bad value (the host ignores the result of
 * SetParameters), so it tells the app instead: a value out of range is clamped, one that does
 * not parse is ignored, and an unknown key is ignored, each with a SAMPLE_MSG_WARNING event.
 * IEPlugIn_GetParameters answers the values in effect, every key included.
 *
 * Calls into one module are serialised by the host (except getCapability, which only returns
 * a constant here), so a module needs no lock of its own.
 */
#ifndef IMAGEEFFECT_SAMPLES_SAMPLEMODULE_H
#define IMAGEEFFECT_SAMPLES_SAMPLEMODULE_H

#include <stdint.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

/* Event codes the samples raise through notifyCallback, besides the host's 102 and 104.
 * Both carry a short text for the app. */
enum {
    /* capture took a still: ext1 is its frame number (low 32 bits), ext2 how many so far. */
    SAMPLE_MSG_CAPTURED = 103,
    /* A parameter was clamped or ignored, or a frame could not be used; ext1 and ext2 are 0. */
    SAMPLE_MSG_WARNING = 105,
};

namespace android {

class SampleModule {
public:
    SampleModule(const char* name, PlugInCallback callback, void* cookie);
    virtual ~SampleModule();

    SampleModule(const SampleModule&) = delete;
    SampleModule& operator=(const SampleModule&) = delete;

    const char* name() const { return mName; }

    /* Takes the keys this sample knows from params; absent keys keep their value. */
    void setParameters(const PlugInParameters& params);
    /* The values in effect, owned by the module until the next call. */
    PlugInParameters* parameters();
    /* Runs the effect on a frame that follows the host camera's convention; any other packet
     * is left alone. False when the effect could not get the memory it needs. */
    bool processPacket(QZ_Media_Plugin_Packet* packet);

protected:
    /* One parameter: parse its text into the sample's state. Returns false if the key is not
     * this sample's. */
    virtual bool applyParameter(const char* key, const char* value) = 0;
    virtual void describeParameters(PlugInParameters* out) const = 0;
    /* False when the memory for the effect could not be had (see SampleBuffer.h); the frame
     * is then left as it was. */
    virtual bool processFrame(QZ_Media_Plugin_Packet* packet, const IEPlugInFrame& frame) = 0;

    /* For applyParameter: parses value as a decimal int and clamps it into [min, max],
     * warning the app when it had to clamp. A value that does not parse leaves *target as
     * it was, with a warning. */
    void readIntParameter(const char* key, const char* value, int min, int max, int* target);
    /* Sends a SAMPLE_MSG_WARNING with the sample's name in front of the text. */
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* Raises an event through the host's notifyCallback. */
    void notify(unsigned int msgType, void* data, unsigned int ext1, unsigned int ext2);

private:
    const char* const mName;
    const PlugInCallback mCallback;
    void* const mCookie;
    /* What parameters() hands out; rebuilt on every call. */
    PlugInParameters mReported;
    /* Warned once about an unusable frame, so a bad stream does not flood the app. */
    bool mWarnedUnusableFrame;
};

/* Each sample defines this: a new module of its kind, or null when out of memory. */
SampleModule* createSampleModule(PlugInCallback callback, void* cookie);

}  // namespace android

#endif  // IMAGEEFFECT_SAMPLES_SAMPLEMODULE_H
