/*
 * Turns two kinds of raw stack data into readable lines centred on the module: the stacks of a
 * live process and the leak stacks in a LeakSanitizer report. For a process, readThreadStacks
 * stops it and lets libdwfl call onThread for its threads and onFrame for their frames, which
 * collect bare addresses in a Walk; names are looked up only after libdwfl has let go. For a
 * report, leakStacks cuts the text into leaks and merges those with equal frames. Both paths end
 * in moduleFrames, which symbolises a CrashReport and cuts it shortly after the module's outermost
 * frame.
 */
#include "StackEvidence.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <elfutils/libdwfl.h>

#include <algorithm>

#include "CrashSymbolizer.h"

namespace android {
namespace check {

namespace {

/* Frames read of each thread; the frames shown past the module's outermost one. */
constexpr size_t kMaxFrames = 48;
constexpr size_t kFramesAfterModule = 2;
/* A stack with no frame of the module's: its innermost frames. */
constexpr size_t kFramesWithoutModule = 16;

struct ThreadStack {
    pid_t tid = 0;
    CrashReport report;
};

/* Threads read at most: a module that started hundreds does not make the report endless. */
constexpr size_t kMaxThreads = 32;

struct Walk {
    std::vector<ThreadStack> threads;
    // Threads met after kMaxThreads were stored: with 40 threads, 32 are read and 8 counted here.
    size_t unread = 0;
};

int onFrame(Dwfl_Frame* state, void* arg) {
    CrashReport* report = static_cast<CrashReport*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
    // The innermost frame is where the thread is; the outer ones are return addresses, whose
    // module is that of the call before them.
    if (report->frames.empty()) report->pc = pc;
    CrashFrame frame;
    frame.address = pc;
    // A return address can lie one past the end of its module when the call was the last
    // instruction, so the lookup uses the byte before it. An activation frame holds the exact pc
    // and is looked up as it is.
    Dwfl_Module* module =
            dwfl_addrmodule(dwfl_thread_dwfl(dwfl_frame_thread(state)), activation ? pc : pc - 1);
    Dwarf_Addr bias = 0;
    if (module != nullptr && dwfl_module_getelf(module, &bias) != nullptr) {
        const char* file = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        frame.file = file != nullptr ? file : "";
        // The bias is how far the file was moved when loaded, so pc 0x7f0000001234 with bias
        // 0x7f0000000000 gives offset 0x1234. The offset keeps the unadjusted pc, even for a
        // return address.
        frame.offset = pc - bias;
    }
    report->frames.push_back(frame);
    // Aborting ends the walk of this thread only; onThread ignores the result and keeps the
    // frames.
    return report->frames.size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

int onThread(Dwfl_Thread* thread, void* arg) {
    Walk* walk = static_cast<Walk*>(arg);
    if (walk->threads.size() >= kMaxThreads) {
        ++walk->unread;
        // Going on instead of aborting lets the remaining threads be counted.
        return DWARF_CB_OK;
    }
    ThreadStack stack;
    stack.tid = dwfl_thread_tid(thread);
    // An unwinder that stops early still leaves the frames it read.
    dwfl_thread_getframes(thread, onFrame, &stack.report);
    walk->threads.push_back(stack);
    return DWARF_CB_OK;
}

// Gives an empty name when the thread's entry cannot be read. The kernel ends the name with a
// newline, which is cut off.
std::string threadName(pid_t pid, pid_t tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/comm", pid, tid);
    FILE* file = fopen(path, "r");
    char name[64] = "";
    if (file != nullptr) {
        if (fgets(name, sizeof(name), file) == nullptr) name[0] = '\0';
        fclose(file);
    }
    name[strcspn(name, "\n")] = '\0';
    return name;
}

bool anyInModule(const Walk& walk, const std::string& modulePath) {
    for (const ThreadStack& thread : walk.threads) {
        if (inModule(thread.report, modulePath)) return true;
    }
    return false;
}

/* Leak stacks shown; LeakSanitizer lists the largest first. */
constexpr size_t kLeaksShown = 3;

// Blank lines inside the text are kept, but a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : line.substr(first);
}

struct Leak {
    std::string title;
    std::vector<std::string> frames;
    size_t alike = 0;  // leaks after it with the same frames
};

// Leaks are compared by their shortened, symbolised frames, not by title, so leaks of different
// sizes from one place merge and the first title stands for them.
void addLeak(const std::string& title, const std::string& frames, const std::string& modulePath,
             std::vector<Leak>* leaks) {
    Leak leak{title, moduleFrames(parseCrashReport(frames), modulePath, ""), 0};
    for (Leak& seen : *leaks) {
        if (seen.frames == leak.frames) {
            ++seen.alike;
            return;
        }
    }
    leaks->push_back(leak);
}

/* "Direct leak of 64 byte(s) in 1 object(s), and 1 more from the same stack, allocated
 * from:" */
std::string titleWithAlike(const Leak& leak) {
    if (leak.alike == 0) return leak.title;
    const std::string alike = ", and " + std::to_string(leak.alike) + " more from the same stack";
    // The text goes in before the space, so "1 object(s) allocated from:" becomes "1 object(s),
    // and 1 more from the same stack, allocated from:".
    const size_t from = leak.title.rfind(" allocated from");
    if (from == std::string::npos) return leak.title + alike;
    return leak.title.substr(0, from) + alike + "," + leak.title.substr(from);
}

}  // namespace

// The leading word is what leakStacks recognises a frame line by, so the two must change together.
const char kLeakStackFormat[] = "frame %p %o %m";

// Compares paths as plain text, so modulePath has to be spelled as the loader reports it; another
// path to the same file does not match.
bool inModule(const CrashReport& report, const std::string& modulePath) {
    for (const CrashFrame& frame : report.frames) {
        if (frame.file == modulePath) return true;
    }
    return false;
}

std::vector<std::string> moduleFrames(const CrashReport& report, const std::string& modulePath,
                                      const std::string& program) {
    std::vector<std::string> symbolised = symbolise(report, program);
    // symbolise leaves out the frames before the first one that matters (a handler's own).
    const size_t left = report.frames.size() - symbolised.size();
    // One past the module's outermost frame, counted in symbolised lines; 0 means none. With 12
    // frames and 10 lines, left is 2; a last module frame at index 6 gives end 5, and 7 lines are
    // kept.
    size_t end = 0;
    for (size_t i = left; i < report.frames.size(); ++i) {
        if (report.frames[i].file == modulePath) end = i - left + 1;
    }
    const size_t shown = end == 0 ? kFramesWithoutModule : end + kFramesAfterModule;
    if (symbolised.size() > shown) symbolised.resize(shown);
    return symbolised;
}

std::vector<std::string> leakStacks(const std::string& report, const std::string& modulePath) {
    std::vector<Leak> leaks;
    std::string title;
    std::string frames;
    for (const std::string& raw : splitLines(report)) {
        const std::string line = trimmed(raw);
        // Matches direct and indirect leak titles alike. A title closes the leak before it, and
        // frame lines ahead of the first title are ignored.
        if (line.find(" leak of ") != std::string::npos) {
            if (!title.empty()) addLeak(title, frames, modulePath, &leaks);
            title = line;
            frames.clear();
        } else if (!title.empty() && line.compare(0, 6, "frame ") == 0) {
            frames += line + "\n";
        }
    }
    // No further title follows the last leak, so it is added here.
    if (!title.empty()) addLeak(title, frames, modulePath, &leaks);
    std::vector<std::string> out;
    for (size_t i = 0; i < leaks.size() && i < kLeaksShown; ++i) {
        const Leak& leak = leaks[i];
        out.push_back(titleWithAlike(leak));
        for (const std::string& frame : leak.frames) out.push_back("  " + frame);
    }
    if (leaks.size() > kLeaksShown) {
        out.push_back("(" + std::to_string(leaks.size() - kLeaksShown) +
                      " more leak stacks: --verbose shows the whole report)");
    }
    return out;
}

// Appends to lines and returns true if at least one thread was read. The process is left stopped
// on success and on failures after the signal, so resuming or ending it is up to the caller. error
// should come in empty, since old text would hide the "no thread was found" message. A pid of 0 or
// below is refused because kill would signal a whole group.
bool readThreadStacks(pid_t pid, const std::string& modulePath, std::vector<std::string>* lines,
                      std::string* error) {
    // Every thread stands still while the others are read.
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
        *error = std::string("cannot stop it: ") + strerror(errno);
        return false;
    }
    // Static because libdwfl keeps the pointer for as long as the session lives.
    static const Dwfl_Callbacks callbacks = {
            dwfl_linux_proc_find_elf,
            dwfl_standard_find_debuginfo,
            nullptr,
            nullptr,
    };
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr) {
        *error = dwfl_errmsg(-1);
        return false;
    }
    dwfl_report_begin(dwfl);
    const int reported = dwfl_linux_proc_report(dwfl, pid);
    dwfl_report_end(dwfl, nullptr, nullptr);
    // Both calls return 0 on success, a positive errno, or a negative value for libdwfl's own
    // error. A failed report skips attaching and passes its code on.
    const int attached = reported == 0 ? dwfl_linux_proc_attach(dwfl, pid, false) : reported;
    Walk walk;
    if (attached == 0 && dwfl_getthreads(dwfl, onThread, &walk) != 0 && walk.threads.empty()) {
        *error = std::string("ptrace: ") + dwfl_errmsg(-1);
    } else if (attached != 0) {
        *error = attached > 0 ? strerror(attached) : dwfl_errmsg(-1);
    }
    // Detaches from every thread, which stay stopped.
    dwfl_end(dwfl);
    if (walk.threads.empty()) {
        if (error->empty()) *error = "no thread was found";
        return false;
    }

    std::vector<std::string> others;
    // Settled before the loop, because whether the main thread is shown in full depends on all the
    // threads read.
    const bool moduleSeen = anyInModule(walk, modulePath);
    for (const ThreadStack& thread : walk.threads) {
        const std::vector<std::string> frames = moduleFrames(thread.report, modulePath, "");
        const std::string title = "thread " + std::to_string(thread.tid) + " (" +
                                  threadName(pid, thread.tid) + ")";
        // No thread in the module: the main thread, which drives it, in full.
        const bool full = inModule(thread.report, modulePath) || (thread.tid == pid && !moduleSeen);
        if (!full) {
            // One line for a thread outside the module, held back so that the full stacks come
            // first.
            others.push_back(title + ": " + (frames.empty() ? "no frames read" : frames[0]));
            continue;
        }
        lines->push_back(title + ":");
        for (const std::string& frame : frames) lines->push_back("  " + frame);
    }
    lines->insert(lines->end(), others.begin(), others.end());
    if (walk.unread > 0) lines->push_back("and " + std::to_string(walk.unread) + " more threads");
    return true;
}

}  // namespace check
}  // namespace android
