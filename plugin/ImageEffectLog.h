/*
 * Logging shared by the service and the plug-in host. Each source file defines LOG_TAG before
 * including this header. Trace lines (priority 5) are written only while gLogLevel is above
 * 0, and every line tests it anew, so a dump's "-v" takes effect at once.
 */
#ifndef IMAGEEFFECT_IMAGEEFFECTLOG_H
#define IMAGEEFFECT_IMAGEEFFECTLOG_H

#include <log/log.h>
#include <utils/String8.h>

#include "WriteFully.h"

extern int gLogLevel;

namespace android {

inline bool imageEffectTraceOn() {
    return __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED) > 0;
}

/* Dump output, bounded in time (WriteFully.h): what the reader does not take is dropped, and
 * the dump tells it once in the log, as it has nowhere else to report it. */
inline void writeToDump(int fd, const char* text, size_t length) { writeFully(fd, text, length); }

inline void writeToDump(int fd, const String8& text) { writeToDump(fd, text.c_str(), text.length()); }

}  // namespace android

#define IE_TRACE(...)                                                        \
    do {                                                                     \
        if (::android::imageEffectTraceOn())                                 \
            __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__);     \
    } while (0)

#define IE_ERROR(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

#endif  // IMAGEEFFECT_IMAGEEFFECTLOG_H
