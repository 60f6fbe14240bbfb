/*
 * Formats the pieces of a crash report in stack buffers and pushes each one out at once through a
 * single write loop. The hex writer builds on that loop, and the pc and frame lines build on the
 * text and hex writers. No state is kept between calls, so the order of calls alone decides the
 * order of the report.
 */
#include "CrashFrames.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

namespace android {

namespace {

constexpr int kMaxFrames = 64;

// write() may take only part of the text, so the loop goes on from where it stopped. An error or a
// zero return drops the rest without a word.
void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

uintptr_t interruptedPc(const void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

}  // namespace

void writeCrashText(int fd, const char* text) {
    writeAll(fd, text, strlen(text));
}

void writeCrashHex(int fd, uintptr_t value) {
    // Room for "0x" and two digits per byte. Digits are filled in from the end, lowest first: 0x1f
    // stores 'f', then '1', then the prefix.
    char digits[2 + 2 * sizeof(value)];
    size_t at = sizeof(digits);
    do {
        digits[--at] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    writeAll(fd, digits + at, sizeof(digits) - at);
}

void writeCrashDecimal(int fd, unsigned value) {
    char digits[12];
    size_t at = sizeof(digits);
    // A do loop, so that zero still gives one digit.
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    writeAll(fd, digits + at, sizeof(digits) - at);
}

void writeCrashPc(int fd, const void* ucontext) {
    writeCrashText(fd, "pc ");
    writeCrashHex(fd, interruptedPc(ucontext));
    writeCrashText(fd, "\n");
}

void writeCrashFrames(int fd) {
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
        Dl_info info;
        memset(&info, 0, sizeof(info));
        const bool named = dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr;
        writeCrashText(fd, "frame ");
        writeCrashHex(fd, address);
        writeCrashText(fd, " ");
        // The offset is the address less the load base: 0x7f0000001234 in a file loaded at
        // 0x7f0000000000 gives 0x1234. A frame without a file gets 0 and "?".
        writeCrashHex(fd, named ? address - reinterpret_cast<uintptr_t>(info.dli_fbase) : 0);
        writeCrashText(fd, " ");
        writeCrashText(fd, named ? info.dli_fname : "?");
        writeCrashText(fd, "\n");
    }
}

}  // namespace android
