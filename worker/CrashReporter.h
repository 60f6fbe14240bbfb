/*
 * The worker's report of a fatal signal, for its host to read after it has reaped the worker.
 *
 * Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT run on an alternate stack (each
 * thread that serves a module call gets one, so a stack overflow is reported too) and write,
 * with write(2) only, to the report pipe the host gave the worker:
 *
 *   signal <number>
 *   pc <the address of the faulting instruction>
 *   call <the module call the crashing thread was in, or "none">
 *   frame <return address> <offset in its file> <file>      (one per frame, innermost first)
 *   end
 *
 * then put back the default action and raise the signal again, so the worker ends by it and
 * the host's waitpid sees which. backtrace() is warmed up before any handler can run (its
 * first call loads the unwinder, which allocates); dladdr names each frame's file. The pc and
 * frame lines are plugin/isolation/CrashFrames.h's, which the checker writes too. The host
 * symbolises the offsets (plugin/isolation/CrashSymbolizer.h).
 */
#ifndef IMAGEEFFECT_WORKER_CRASHREPORTER_H
#define IMAGEEFFECT_WORKER_CRASHREPORTER_H

namespace android {
namespace worker {

/* Installs the handlers; reports go to fd. Call once, before any module is opened. */
void installCrashReporter(int fd);
/* Gives the calling thread its alternate signal stack, once per thread. */
void prepareThreadForCrashReport();

/* Names the module call the calling thread is in for the length of a scope; a name must be
 * a string literal. */
class ModuleCallScope {
public:
    explicit ModuleCallScope(const char* call);
    ~ModuleCallScope();
    ModuleCallScope(const ModuleCallScope&) = delete;
    ModuleCallScope& operator=(const ModuleCallScope&) = delete;

private:
    const char* const mPrevious;
};

}  // namespace worker
}  // namespace android

#endif  // IMAGEEFFECT_WORKER_CRASHREPORTER_H
