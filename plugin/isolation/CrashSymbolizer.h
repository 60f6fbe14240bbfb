/*
 * The host's reading of a worker's crash report (worker/CrashReporter.h): parsed with bounds
 * (the worker may be hostile or half-dead), each frame symbolised with elfutils' libdw from
 * its file and offset: the function, and file:line where the module has debug information.
 */
#ifndef IMAGEEFFECT_CRASHSYMBOLIZER_H
#define IMAGEEFFECT_CRASHSYMBOLIZER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace android {

struct CrashFrame {
    uint64_t address = 0;
    uint64_t offset = 0;
    std::string file;
};

struct CrashReport {
    int signal = 0;
    /* The faulting instruction; the report's frames before it are the reporter's own. */
    uint64_t pc = 0;
    std::string call;
    std::vector<CrashFrame> frames;
    /* The report ended with its "end" line. */
    bool complete = false;
};

/* At most this much of a report is read, and this many frames kept. */
constexpr size_t kCrashReportMaxBytes = 64 * 1024;
constexpr size_t kCrashReportMaxFrames = 64;

/* A C++ symbol's name as its source spells it ("acme::scale(int)"); any other name as it is. */
std::string demangledName(const char* name);

/* Reads what the report says; lines it does not understand are skipped. */
CrashReport parseCrashReport(const std::string& text);

/* One line per frame, innermost first, from the faulting instruction's frame on (the
 * reporter's own frames and the signal trampoline before it are left out): "#N function
 * (source:line) file+0xoffset", with "??" where libdw cannot say. */
std::vector<std::string> symbolise(const CrashReport& report, const std::string& workerProgram);

}  // namespace android

#endif  // IMAGEEFFECT_CRASHSYMBOLIZER_H
