/*
 * Sanitizer settings built into every test binary, so a test run by hand behaves as in CI:
 * stop at the first report, and let ThreadSanitizer ignore only what it cannot see through
 * (tsan.supp explains each entry).
 */
extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=1:abort_on_error=0:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return
#include "tsan.supp.inc"
            ;
}
}
