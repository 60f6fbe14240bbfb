/*
 * Writes a whole buffer to a file descriptor, as dumps need: a short write goes on where it
 * stopped and a signal's interruption is retried. False when the reader went away or another
 * error ended the write.
 */
#ifndef IMAGEEFFECT_WRITEFULLY_H
#define IMAGEEFFECT_WRITEFULLY_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

namespace android {

inline bool writeFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace android

#endif  // IMAGEEFFECT_WRITEFULLY_H
