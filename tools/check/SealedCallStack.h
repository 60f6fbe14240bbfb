/*
 * A stack this checker owns, for one call that hands a module memory living for that call
 * only. The call runs on a thread of its own on this stack; once the thread has ended, the
 * whole stack is made inaccessible (and stays reserved, so nothing else is mapped there).
 * Whatever the call left on it, such as the parameter set the service builds on its stack
 * for IEPlugIn_SetParameters, then faults at the first touch, in every build of the checker
 * and the module, instead of reading as stale bytes; the crash handler names it.
 *
 * A sanitizer's fake stack would move the call's locals off this stack: the scenario's child
 * runs without one (see ChildSetup::CallStacksSealed).
 */
#ifndef IMAGEEFFECT_CHECK_SEALEDCALLSTACK_H
#define IMAGEEFFECT_CHECK_SEALEDCALLSTACK_H

#include <stddef.h>

#include <functional>

namespace android {
namespace check {

class SealedCallStack {
public:
    /* what: the memory the call's locals stand for, as the fault line names it. A string
     * that lives as long as the process. */
    explicit SealedCallStack(const char* what);
    ~SealedCallStack();
    SealedCallStack(const SealedCallStack&) = delete;
    SealedCallStack& operator=(const SealedCallStack&) = delete;

    /* Runs call on a thread whose stack is this one, waits for the thread to end, then seals
     * the stack. False when the stack or the thread could not be made (call did not run), or
     * the stack could not be sealed. Once only. */
    bool runThenSeal(const std::function<void()>& call);

    /* For the crash handler: describes a fault address inside a sealed stack.
     * Async-signal-safe. */
    static size_t explain(const void* address, bool write, char* out, size_t size);

private:
    const char* const mWhat;
    /* The guard page below the stack, then the stack. */
    char* mMapping = nullptr;
    size_t mMappingSize = 0;
    bool mRegistered = false;
};

}  // namespace check
}  // namespace android

#endif  // IMAGEEFFECT_CHECK_SEALEDCALLSTACK_H
