/*
 * Turns a fatal signal in the worker into a short text report on a descriptor, then lets the
 * signal end the process. installCrashReporter sets the descriptor before it installs the handlers
 * that write to it. ModuleCallScope keeps the current call's name per thread, and onFatalSignal
 * reads it on the crashing thread.
 */
#include "CrashReporter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include "CrashFrames.h"

namespace android {
namespace worker {

namespace {

constexpr size_t kAltStackBytes = 64 * 1024;
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

int gReportFd = -1;
thread_local const char* tModuleCall = nullptr;
thread_local bool tAltStackReady = false;

void onFatalSignal(int signal, siginfo_t*, void* context) {
    writeCrashText(gReportFd, "signal ");
    writeCrashDecimal(gReportFd, static_cast<unsigned>(signal));
    writeCrashText(gReportFd, "\n");
    writeCrashPc(gReportFd, context);
    writeCrashText(gReportFd, "call ");
    writeCrashText(gReportFd, tModuleCall != nullptr ? tModuleCall : "none");
    writeCrashText(gReportFd, "\n");
    writeCrashFrames(gReportFd);
    writeCrashText(gReportFd, "end\n");
    // Ends the worker by the same signal, which the host's waitpid reports.
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and ends the
    // process when the handler returns.
    raise(signal);
}

}  // namespace

void prepareThreadForCrashReport() {
    if (tAltStackReady) return;
    // Set before the mapping is tried, so a thread whose mmap fails stays on its ordinary stack
    // and does not try again.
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
        // SA_RESETHAND restores the default action on entry, so a second fault of the same kind
        // inside the handler ends the worker instead of recursing.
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
