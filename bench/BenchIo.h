/*
 * Blocking reads and writes of a whole message on a descriptor, for the benchmarks' bare
 * round trips between processes, and for their peers: plain read(2) and write(2), nothing
 * else, so that a peer forked from a threaded process may call them.
 */
#ifndef IMAGEEFFECT_BENCH_BENCHIO_H
#define IMAGEEFFECT_BENCH_BENCHIO_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

namespace bench {

/* False at the end of the stream or on an error. */
inline bool readFully(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= size_t(got);
    }
    return true;
}

inline bool writeFully(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = write(fd, at, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        size -= size_t(wrote);
    }
    return true;
}

}  // namespace bench

#endif  // IMAGEEFFECT_BENCH_BENCHIO_H
