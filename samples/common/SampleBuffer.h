/*
 * Scratch memory for the samples' effects: grown on demand and kept between frames, so a
 * stream of frames allocates once.
 *
 * Modules are built without exceptions (a device build compiles every module with
 * -fno-exceptions), and there a std::vector that cannot grow aborts the camera process. This
 * buffer reports the failure instead, so that the effect can end its one call with an error.
 */
#ifndef IMAGEEFFECT_SAMPLES_SAMPLEBUFFER_H
#define IMAGEEFFECT_SAMPLES_SAMPLEBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <new>

namespace android {

template <typename T>
class SampleBuffer {
public:
    SampleBuffer() : mData(nullptr), mCapacity(0) {}
    ~SampleBuffer() { delete[] mData; }

    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    /* Makes room for count elements. Their values are unspecified once the buffer has grown:
     * callers write what they read. False, with the buffer as it was, when count elements do
     * not fit in memory or in a size_t. */
    bool reserve(size_t count) {
        if (count <= mCapacity) {
            return true;
        }
        if (count > SIZE_MAX / sizeof(T)) {
            return false;
        }
        T* grown = new (std::nothrow) T[count];
        if (grown == nullptr) {
            return false;
        }
        delete[] mData;
        mData = grown;
        mCapacity = count;
        return true;
    }

    T* data() { return mData; }

private:
    T* mData;
    size_t mCapacity;
};

/* *out = a * b, or false when the product does not fit in a size_t. A frame header may claim
 * up to 65536 x 65536 pixels, more bytes than a 32-bit device can count. */
inline bool sampleMultiply(size_t a, size_t b, size_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

}  // namespace android

#endif  // IMAGEEFFECT_SAMPLES_SAMPLEBUFFER_H
