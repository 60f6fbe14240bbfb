/*
 * Carries a scenario child's progress, verdicts and fatal faults to the checker as text lines on
 * one descriptor. ChildReport::start comes first: it stores the descriptor and the main thread's
 * id, which the writers and signal handlers share as globals, and installs the handlers. Ordinary
 * reports build a whole line and pass it to writeAll, while the handlers write theirs piece by
 * piece without building strings. After a fatal signal the handler lets the process die of that
 * same signal; after the hang signal the child carries on.
 */
#include "CheckReport.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "CrashFrames.h"

namespace android {
namespace check {

namespace {

int gReportFd = -1;
pid_t gMainThread = 0;
// Atomic because a handler on another thread may load it while it is being set; null means the
// crash line ends at the address.
std::atomic<ChildReport::FaultExplainer> gExplainer{nullptr};

// A short write goes on from the first byte not taken; an error drops the rest of the text.
void writeAll(const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(gReportFd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(const char* text) {
    writeCrashText(gReportFd, text);
}

/* The frames in the crash report's form, which the parent symbolises with libdw. */
void writeBacktrace(void* context) {
    writeText("bt-begin\n");
    writeCrashPc(gReportFd, context);
    writeCrashFrames(gReportFd);
    writeText("bt-end\n");
}

// Elsewhere than on x86-64 the answer is false, so a fault explainer can only speak of an access,
// not of a write.
bool faultWasWrite(void* context) {
#if defined(__x86_64__)
    // Bit 1 of the page-fault error code: the access was a write.
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)context;
    return false;
#endif
}

// For a SIGSEGV with an explainer set, the line reads "crash SIGSEGV at address", the address,
// then ": " and the detail. An explainer that returns 0 adds nothing. The newline must come before
// the backtrace, as the parent matches bt-begin as a line of its own.
void onFatalSignal(int signal, siginfo_t* info, void* context) {
    writeText("crash ");
    writeText(sigabbrev_np(signal) != nullptr ? "SIG" : "signal");
    if (sigabbrev_np(signal) != nullptr) writeText(sigabbrev_np(signal));
    if (signal == SIGSEGV || signal == SIGBUS) {
        writeText(" at address ");
        writeCrashHex(gReportFd, reinterpret_cast<uintptr_t>(info->si_addr));
        ChildReport::FaultExplainer explainer = gExplainer.load();
        char detail[256];
        if (explainer != nullptr) {
            const size_t n = explainer(info->si_addr, faultWasWrite(context), detail,
                                       sizeof(detail));
            if (n > 0) {
                writeText(": ");
                writeAll(detail, n);
            }
        }
    }
    writeText("\n");
    writeBacktrace(context);
    // The default action ends the process with the signal, which the parent sees.
    ::signal(signal, SIG_DFL);
    // SA_NODEFER leaves the signal unblocked in its own handler, so it takes effect here, before
    // raise returns.
    raise(signal);
}

/* The parent's "you are hung" signal: the main thread, which drives the module, says where
 * it is. Another thread that receives it hands it on. */
void onHangSignal(int signal, siginfo_t*, void* context) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    if (self != gMainThread) {
        // tgkill names one thread; a signal sent to the whole process may land on any thread that
        // does not block it.
        syscall(SYS_tgkill, getpid(), gMainThread, signal);
        return;
    }
    writeText("hang\n");
    writeBacktrace(context);
}

void install(int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

const char* statusName(Status status) {
    switch (status) {
        case Status::Pass:
            return "pass";
        case Status::Warn:
            return "warn";
        case Status::Fail:
            return "fail";
        case Status::Skip:
            return "skip";
    }
    // Reached only by a value outside the enum, which counts as a failure.
    return "fail";
}

// Compares with statusName's own words, so writer and reader cannot drift apart. The match is
// exact, and unknown text leaves *status untouched.
bool parseStatus(const std::string& text, Status* status) {
    for (Status s : {Status::Pass, Status::Warn, Status::Fail, Status::Skip}) {
        if (text == statusName(s)) {
            *status = s;
            return true;
        }
    }
    return false;
}

// "a\tb\nc" becomes "a?b | c". The bytes are taken as unsigned, so those of UTF-8 text, 0x80 and
// up, pass unchanged instead of comparing as negative.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') {
            out += " | ";
        } else if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Call it on the thread that drives the module: that thread's id is where the hang signal is sent
// on to.
void ChildReport::start(int fd) {
    gReportFd = fd;
    gMainThread = static_cast<pid_t>(syscall(SYS_gettid));
    // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
    void* warm[1];
    backtrace(warm, 1);
    // The handlers run on a stack of their own, so a module that overflows its stack is
    // still reported.
    static char altStack[64 * 1024];
    stack_t stack;
    memset(&stack, 0, sizeof(stack));
    stack.ss_sp = altStack;
    stack.ss_size = sizeof(altStack);
    sigaltstack(&stack, nullptr);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
        install(signal, onFatalSignal, SA_ONSTACK | SA_NODEFER);
    }
    // With SA_RESTART a restartable system call the main thread is blocked in resumes after the
    // answer, instead of failing with EINTR.
    install(SIGUSR2, onHangSignal, SA_RESTART);
}

void ChildReport::begin(const char* id) {
    std::string line = std::string("begin ") + id + "\n";
    writeAll(line.data(), line.size());
}

// The parent splits at the first two spaces after "check", so an id must hold none, while the
// evidence, being last, may.
void ChildReport::result(const char* id, Status status, const std::string& evidence) {
    std::string line = std::string("check ") + id + " " + statusName(status) + " " +
                       oneLine(evidence) + "\n";
    writeAll(line.data(), line.size());
}

// Send these after the result for the same id: the parent drops lines for an id it has no verdict
// for, and a second verdict replaces the first along with its lines.
void ChildReport::where(const char* id, const std::vector<std::string>& lines) {
    for (const std::string& text : lines) {
        const std::string line = std::string("where ") + id + " " + oneLine(text) + "\n";
        writeAll(line.data(), line.size());
    }
}

void ChildReport::unusable(const std::string& reason) {
    const std::string line = "unusable " + oneLine(reason) + "\n";
    writeAll(line.data(), line.size());
}

void ChildReport::setFaultExplainer(FaultExplainer explainer) {
    gExplainer.store(explainer);
}

// With size 8 and at 5, "abc" adds "ab" and returns 7. Testing at + 1 rather than size - 1 keeps a
// size of 0 from wrapping round.
size_t appendText(char* out, size_t at, size_t size, const char* text) {
    while (*text != '\0' && at + 1 < size) out[at++] = *text++;
    return at;
}

size_t appendDecimal(char* out, size_t at, size_t size, uint64_t value) {
    char digits[24];
    size_t n = 0;
    // Digits come out last first, 305 as 5, 0, 3, and are copied back in reverse. The loop runs
    // once even for 0, which gives "0"; 24 places hold the 20 digits of the largest value.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at + 1 < size) out[at++] = digits[--n];
    return at;
}

}  // namespace check
}  // namespace android
