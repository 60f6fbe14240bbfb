/*
 * IMAGEEFFECT_TSAN is defined in a ThreadSanitizer build: GCC says so by a macro, clang by a
 * feature. For the few places that give the race detector a portable form of what the other
 * builds write for speed.
 */
#ifndef IMAGEEFFECT_THREADSANITIZER_H
#define IMAGEEFFECT_THREADSANITIZER_H

#if defined(__SANITIZE_THREAD__)
#define IMAGEEFFECT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IMAGEEFFECT_TSAN 1
#endif
#endif

#endif  // IMAGEEFFECT_THREADSANITIZER_H
