/*
 * 32-bit FNV-1a: a short name for a block of bytes in a line of output, so that the bytes a
 * process sent and the bytes another one received can be told the same at a glance.
 */
#ifndef IMAGEEFFECT_CLI_FNV1A_H
#define IMAGEEFFECT_CLI_FNV1A_H

#include <stddef.h>
#include <stdint.h>

namespace android {

inline uint32_t fnv1a(const void* data, size_t size) {
    uint32_t hash = 2166136261u;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace android

#endif  // IMAGEEFFECT_CLI_FNV1A_H
