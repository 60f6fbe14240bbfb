#include "CrashReporter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace android {
namespace worker {

namespace {

constexpr size_t kAltStackBytes = 64 * 1024;
constexpr int kMaxFrames = 64;
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

int gReportFd = -1;
thread_local const char* tModuleCall = nullptr;
thread_local bool tAltStackReady = false;

void writeAll(const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(gReportFd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(const char* text) { writeAll(text, strlen(text)); }

/* Hexadecimal and decimal without stdio, for the handler. */
void writeHex(uintptr_t value) {
    char digits[2 + 2 * sizeof(value)];
    size_t at = sizeof(digits);
    do {
        digits[--at] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    writeAll(digits + at, sizeof(digits) - at);
}

void writeDecimal(unsigned value) {
    char digits[12];
    size_t at = sizeof(digits);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    writeAll(digits + at, sizeof(digits) - at);
}

void writeFrames() {
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
        Dl_info info;
        memset(&info, 0, sizeof(info));
        const bool named = dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr;
        writeText("frame ");
        writeHex(address);
        writeText(" ");
        writeHex(named ? address - reinterpret_cast<uintptr_t>(info.dli_fbase) : 0);
        writeText(" ");
        writeText(named ? info.dli_fname : "?");
        writeText("\n");
    }
}

/* Where the thread was when the signal came: the frame the report starts from. */
uintptr_t faultingPc(void* context) {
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

void onFatalSignal(int signal, siginfo_t*, void* context) {
    writeText("signal ");
    writeDecimal(static_cast<unsigned>(signal));
    writeText("\npc ");
    writeHex(faultingPc(context));
    writeText("\ncall ");
    writeText(tModuleCall != nullptr ? tModuleCall : "none");
    writeText("\n");
    writeFrames();
    writeText("end\n");
    // Ends the worker by the same signal, which the host's waitpid reports.
    ::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

void prepareThreadForCrashReport() {
    if (tAltStackReady) return;
    tAltStackReady = true;
    // Kept for the life of the thread; the pool's threads are few and reused.
    void* stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t alt;
    memset(&alt, 0, sizeof(alt));
    alt.ss_sp = stack;
    alt.ss_size = kAltStackBytes;
    sigaltstack(&alt, nullptr);
}

void installCrashReporter(int fd) {
    gReportFd = fd;
    void* warm[1];
    backtrace(warm, 1);
    Dl_info info;
    dladdr(reinterpret_cast<void*>(&installCrashReporter), &info);
    prepareThreadForCrashReport();
    for (int signal : kFatalSignals) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

ModuleCallScope::ModuleCallScope(const char* call) : mPrevious(tModuleCall) {
    prepareThreadForCrashReport();
    tModuleCall = call;
}

ModuleCallScope::~ModuleCallScope() { tModuleCall = mPrevious; }

}  // namespace worker
}  // namespace android
