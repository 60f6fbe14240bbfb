/*
 * What a check found, and the wire between a scenario's child process and the checker: the
 * child writes one line per event on its report descriptor, the parent reads them back.
 *
 *   begin <check-id>                      the child starts that check
 *   check <check-id> <status> <evidence>  its verdict
 *   where <check-id> <text>               a line of the verdict's stack (a leak's allocation)
 *   unusable <reason>                     the checks that call into the module are skipped
 *   crash <text>                          a fatal signal, then its stack:
 *   bt-begin                                the pc and frame lines of plugin/isolation/
 *   ...                                     CrashFrames.h, which the parent symbolises
 *   bt-end
 *   hang                                  the answer to the parent's hang signal, then the
 *                                         main thread's stack as after a crash
 *
 * The crash lines are written with write(2) only, from the signal handler.
 */
#ifndef IMAGEEFFECT_CHECK_CHECKREPORT_H
#define IMAGEEFFECT_CHECK_CHECKREPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace android {
namespace check {

enum class Status { Pass, Warn, Fail, Skip };

const char* statusName(Status status);
bool parseStatus(const std::string& text, Status* status);

struct CheckResult {
    std::string id;
    Status status = Status::Skip;
    std::string evidence;
    /* Where: the child's stack when the check ended in a fatal signal, its threads' stacks
     * when it hung, a leak's allocation stack. */
    std::vector<std::string> backtrace;
};

/* The child's side of the wire. */
class ChildReport {
public:
    /* Starts reporting on fd; installs the fatal-signal and hang handlers. */
    static void start(int fd);
    static void begin(const char* id);
    static void result(const char* id, Status status, const std::string& evidence);
    /* Lines under the verdict of id, e.g. where a leaked block was allocated. */
    static void where(const char* id, const std::vector<std::string>& lines);
    /* The module cannot be called (it did not load, or has no IEPlugIn_Open): the checks
     * that call into it are skipped, with this reason. */
    static void unusable(const std::string& reason);
    /* What the crash handler adds to a fault line, e.g. where a guard page was hit. Called
     * from the signal handler with the fault address; must be async-signal-safe. */
    using FaultExplainer = size_t (*)(const void* address, bool write, char* out, size_t size);
    static void setFaultExplainer(FaultExplainer explainer);
};

/* Text building for fault explainers, async-signal-safe: each appends at out[at], stops one
 * byte short of size, and returns the new length (no NUL is written). */
size_t appendText(char* out, size_t at, size_t size, const char* text);
size_t appendDecimal(char* out, size_t at, size_t size, uint64_t value);

/* Text with control characters and newlines made printable, for one report line. */
std::string oneLine(const std::string& text);

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_CHECKREPORT_H
