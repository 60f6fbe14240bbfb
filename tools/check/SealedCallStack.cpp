#include "SealedCallStack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "CheckReport.h"

namespace android {
namespace check {

namespace {

/* As much as a thread of the service gets by default, so a module's call runs as it would
 * there; reserved, and backed only where the call reaches. */
constexpr size_t kStackBytes = 8 * 1024 * 1024;

/* The sealed stack the crash handler knows: claimed by the scenario's thread when it seals,
 * released before the memory goes, read by a handler on any thread. */
struct Sealed {
    std::atomic<bool> used{false};
    std::atomic<const char*> start{nullptr};
    std::atomic<size_t> bytes{0};
    std::atomic<const char*> what{nullptr};
};
Sealed gSealed;

size_t pageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void* runCall(void* call) {
    (*static_cast<const std::function<void()>*>(call))();
    return nullptr;
}

}  // namespace

SealedCallStack::SealedCallStack(const char* what) : mWhat(what) {}

SealedCallStack::~SealedCallStack() {
    if (mRegistered) {
        gSealed.start.store(nullptr);
        gSealed.used.store(false);
    }
    if (mMapping != nullptr) munmap(mMapping, mMappingSize);
}

bool SealedCallStack::runThenSeal(const std::function<void()>& call) {
    if (mMapping != nullptr) return false;
    const size_t page = pageSize();
    // A guard page below, so a call that overflows faults instead of writing past the stack.
    void* mapping = mmap(nullptr, page + kStackBytes, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mMapping = static_cast<char*>(mapping);
    mMappingSize = page + kStackBytes;
    char* stack = mMapping + page;
    if (mprotect(stack, kStackBytes, PROT_READ | PROT_WRITE) != 0) return false;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started =
            pthread_attr_setstack(&attributes, stack, kStackBytes) == 0 &&
            pthread_create(&thread, &attributes, runCall, const_cast<std::function<void()>*>(&call)) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    // Once joined, nothing of the thread is in use: with a stack of the caller's, the C
    // library keeps no cache of it.
    pthread_join(thread, nullptr);
    if (mprotect(stack, kStackBytes, PROT_NONE) != 0) return false;

    bool expected = false;
    if (gSealed.used.compare_exchange_strong(expected, true)) {
        gSealed.what.store(mWhat);
        gSealed.bytes.store(kStackBytes);
        gSealed.start.store(stack);
        mRegistered = true;
    }
    return true;
}

size_t SealedCallStack::explain(const void* address, bool write, char* out, size_t size) {
    const char* at = static_cast<const char*>(address);
    const char* start = gSealed.start.load();
    if (start == nullptr || at < start || at >= start + gSealed.bytes.load()) return 0;
    size_t n = appendText(out, 0, size, write ? "a write to " : "a read of ");
    return appendText(out, n, size, gSealed.what.load());
}

}  // namespace check
}  // namespace android
