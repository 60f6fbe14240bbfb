/*
 * The frame lines of a crash report (worker/CrashReporter.h), written from a signal handler:
 * write(2) only, no allocation. The worker's crash reporter and the checker's scenario
 * children write them; CrashSymbolizer reads them back.
 *
 *   pc <the interrupted instruction>
 *   frame <return address> <offset in its file> <file>      (one per frame, innermost first)
 */
#ifndef IMAGEEFFECT_CRASHFRAMES_H
#define IMAGEEFFECT_CRASHFRAMES_H

#include <stddef.h>
#include <stdint.h>

namespace android {

/* Text, hexadecimal ("0x..."), and decimal, each written whole unless the fd fails. */
void writeCrashText(int fd, const char* text);
void writeCrashHex(int fd, uintptr_t value);
void writeCrashDecimal(int fd, unsigned value);

/* The "pc" line: where the thread was when the signal came, from the handler's context. */
void writeCrashPc(int fd, const void* ucontext);
/* The "frame" lines of the calling thread, at most 64. backtrace() must have been called
 * once before, outside any handler: its first call loads the unwinder, which allocates. */
void writeCrashFrames(int fd);

}  // namespace android

#endif  // IMAGEEFFECT_CRASHFRAMES_H
