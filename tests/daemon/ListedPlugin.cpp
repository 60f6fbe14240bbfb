/*
 * Plug-in modules for the plug-in list's tests: what a probe load finds in each, chosen by one
 * compile definition per build (tests/daemon/CMakeLists.txt):
 *   none                  a frame plug-in with two parameters, a type of its own that is not
 *                         its name, and a line on standard output from Init
 *   LISTED_UNDEFINED      Init calls a function no library defines: dlopen fails
 *   LISTED_BAD_UTF8       its parameters and type hold bytes that are not UTF-8
 *   LISTED_CRASH_IN_OPEN  Open stores through a null pointer
 *   LISTED_HANG_IN_INIT   Init never returns
 */
#include <stdio.h>
#include <unistd.h>

#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

#if defined(LISTED_UNDEFINED)
extern "C" void imageeffect_listed_nowhere();
#endif

namespace {

android::PlugInParameters gParameters;
int gHandle;

/* Volatile, so the compiler cannot see the store is through null. */
int* volatile gNowhere = nullptr;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) __attribute__((no_sanitize("undefined")))
int IEPlugIn_Open(void** handle, PlugInCallback, void*) {
#if defined(LISTED_CRASH_IN_OPEN)
    *gNowhere = 1;
#endif
    *handle = &gHandle;
    return 0;
}

__attribute__((visibility("default"))) int IEPlugIn_Init(void*) {
#if defined(LISTED_UNDEFINED)
    imageeffect_listed_nowhere();
#elif defined(LISTED_HANG_IN_INIT)
    for (;;) pause();
#endif
#if defined(LISTED_BAD_UTF8)
    gParameters.set("caption", "caf\xe9 \xff\xfe");
    gParameters.set("plain", "yes");
#else
    gParameters.set("level", "3");
    gParameters.set("mode", "soft");
#endif
    printf("listed: hello from Init on standard output\n");
    fflush(stdout);
    return 0;
}

__attribute__((visibility("default"))) android::PlugInParameters* IEPlugIn_GetParameters(void*) {
    return &gParameters;
}

__attribute__((visibility("default"))) const char* IEPlugIn_GetType(void*) {
#if defined(LISTED_BAD_UTF8)
    return "half \xc3";
#else
    return "listed type";
#endif
}

__attribute__((visibility("default"))) int IEPlugIn_ProcessFrame(void*, QZ_Media_Plugin_Packet*) {
    return 0;
}
__attribute__((visibility("default"))) int IEPlugIn_getCapability(void*) {
    return IEPLUGIN_DATA_FRAME;
}
__attribute__((visibility("default"))) int IEPlugIn_UnInit(void*) { return 0; }
__attribute__((visibility("default"))) int IEPlugIn_Close(void*) { return 0; }

}  // extern "C"
