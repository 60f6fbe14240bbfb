/*
 * Stacks as a check's evidence, symbolised as crash reports are (plugin/isolation/
 * CrashSymbolizer.h: function, and file:line where the module has debug information), and
 * cut to the frames that show the module: a few frames past its outermost one, which leaves
 * out the host's own way down from main.
 *
 * A leak's: LeakSanitizer's report, its frames written as "frame <pc> <offset> <file>" (the
 * child's stack_trace_format), one stack per leaked block.
 *
 * A hung scenario's child's: every thread's stack, read from outside while the child
 * is stopped (elfutils' libdwfl attaches with ptrace and unwinds with the files' call frame
 * information).
 *
 * From outside, because a hung child cannot be relied on to answer: the module may hang
 * with signals blocked, inside malloc or the loader's lock (where a handler's backtrace()
 * and dladdr would wait too), or on a thread other than the one a signal reaches; and the
 * thread that waits is often not the one that holds what it waits for, so every thread's
 * stack is read, not one.
 */
#ifndef IMAGEEFFECT_CHECK_STACKEVIDENCE_H
#define IMAGEEFFECT_CHECK_STACKEVIDENCE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace android {

struct CrashReport;

namespace check {

/* The LeakSanitizer stack format that leakStacks reads. */
extern const char kLeakStackFormat[];

/* Report lines for the first few leaks of a LeakSanitizer report: each leak's line ("Direct
 * leak of 64 byte(s) in 1 object(s) allocated from:"), then its allocation's frames. */
std::vector<std::string> leakStacks(const std::string& report, const std::string& modulePath);

/* The report's frames, symbolised (program as symbolise takes it), through the module's
 * outermost frame and a few after it; without a frame of the module's, the innermost few. */
std::vector<std::string> moduleFrames(const CrashReport& report, const std::string& modulePath,
                                      const std::string& program);
bool inModule(const CrashReport& report, const std::string& modulePath);

/* Report lines for the threads of pid, a child of this process: first, in full, each thread
 * with a frame in modulePath ("thread TID (name):" and its frames), then one line for each
 * other thread with its innermost frame. Leaves the child stopped (SIGSTOP): it is about to
 * be killed. False, with the reason, when the stacks cannot be read (ptrace refused). */
bool readThreadStacks(pid_t pid, const std::string& modulePath, std::vector<std::string>* lines,
                      std::string* error);

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_STACKEVIDENCE_H
