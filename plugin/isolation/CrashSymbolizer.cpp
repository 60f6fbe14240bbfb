#include "CrashSymbolizer.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <map>
#include <memory>

namespace android {

std::string demangledName(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) return name;
    std::string out = readable;
    free(readable);
    return out;
}

namespace {

bool parseHex(const std::string& word, uint64_t* value) {
    if (word.size() < 3 || word.compare(0, 2, "0x") != 0 || word.size() > 18) return false;
    char* end = nullptr;
    *value = strtoull(word.c_str() + 2, &end, 16);
    return end != nullptr && *end == '\0';
}

/* One libdw session per file, for the frames of one report. */
class DwarfFile {
public:
    explicit DwarfFile(const std::string& path) {
        static const Dwfl_Callbacks callbacks = {
            dwfl_build_id_find_elf,
            dwfl_standard_find_debuginfo,
            dwfl_offline_section_address,
            nullptr,
        };
        mDwfl = dwfl_begin(&callbacks);
        if (mDwfl == nullptr) return;
        dwfl_report_begin(mDwfl);
        // At base 0 a shared object's addresses are its file's: the offset from its load
        // base that the worker reported.
        mModule = dwfl_report_elf(mDwfl, path.c_str(), path.c_str(), -1, 0, false);
        dwfl_report_end(mDwfl, nullptr, nullptr);
    }
    ~DwarfFile() {
        if (mDwfl != nullptr) dwfl_end(mDwfl);
    }
    DwarfFile(const DwarfFile&) = delete;
    DwarfFile& operator=(const DwarfFile&) = delete;

    /* "function (source:line)", or what of it is known. */
    std::string describe(uint64_t pc) {
        if (mModule == nullptr) return std::string();
        std::string out;
        const char* name = dwfl_module_addrname(mModule, pc);
        if (name != nullptr) out = demangledName(name);
        Dwfl_Line* line = dwfl_module_getsrc(mModule, pc);
        int lineNumber = 0;
        const char* source =
                line != nullptr ? dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr,
                                                nullptr)
                                : nullptr;
        if (source != nullptr) {
            const char* base = strrchr(source, '/');
            out += (out.empty() ? "(" : " (") + std::string(base ? base + 1 : source) + ":" +
                   std::to_string(lineNumber) + ")";
        }
        return out;
    }

private:
    Dwfl* mDwfl = nullptr;
    Dwfl_Module* mModule = nullptr;
};

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The faulting instruction's frame; without it in the report, the first frame past the
 * reporter's own and the signal trampoline after them. */
size_t firstModuleFrame(const CrashReport& report, const std::string& workerProgram) {
    for (size_t f = 0; f < report.frames.size(); ++f) {
        if (report.pc != 0 && report.frames[f].address == report.pc) return f;
    }
    size_t i = 0;
    // dladdr names the main program as it was started, not always by its full path.
    const std::string program = baseName(workerProgram);
    while (i < report.frames.size() && baseName(report.frames[i].file) == program) ++i;
    if (i == 0 || i >= report.frames.size()) return 0;
    return i + 1 < report.frames.size() ? i + 1 : 0;
}

}  // namespace

CrashReport parseCrashReport(const std::string& text) {
    CrashReport report;
    size_t start = 0;
    while (start < text.size() && start < kCrashReportMaxBytes) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 7, "signal ") == 0) {
            report.signal = atoi(line.c_str() + 7);
        } else if (line.compare(0, 3, "pc ") == 0) {
            parseHex(line.substr(3), &report.pc);
        } else if (line.compare(0, 5, "call ") == 0) {
            report.call = line.substr(5, 64);
        } else if (line.compare(0, 6, "frame ") == 0 &&
                   report.frames.size() < kCrashReportMaxFrames) {
            const size_t second = line.find(' ', 6);
            const size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
            if (third == std::string::npos) continue;
            CrashFrame frame;
            if (!parseHex(line.substr(6, second - 6), &frame.address) ||
                !parseHex(line.substr(second + 1, third - second - 1), &frame.offset)) {
                continue;
            }
            frame.file = line.substr(third + 1, 4096);
            report.frames.push_back(frame);
        } else if (line == "end") {
            report.complete = true;
            break;
        }
    }
    return report;
}

std::vector<std::string> symbolise(const CrashReport& report, const std::string& workerProgram) {
    std::vector<std::string> lines;
    std::map<std::string, std::unique_ptr<DwarfFile>> files;
    const size_t first = firstModuleFrame(report, workerProgram);
    for (size_t i = first; i < report.frames.size(); ++i) {
        const CrashFrame& frame = report.frames[i];
        std::string where;
        // Only absolute paths are opened: a name the worker made up is shown, not read.
        if (!frame.file.empty() && frame.file[0] == '/' && frame.offset > 0) {
            std::unique_ptr<DwarfFile>& file = files[frame.file];
            if (!file) file.reset(new DwarfFile(frame.file));
            // A return address points past its call: look the call itself up. The faulting
            // instruction is looked up as it is.
            const bool faulting = report.pc != 0 && frame.address == report.pc;
            where = file->describe(faulting ? frame.offset : frame.offset - 1);
        }
        char offset[32];
        snprintf(offset, sizeof(offset), "+0x%" PRIx64, frame.offset);
        lines.push_back("#" + std::to_string(i - first) + " " +
                        (where.empty() ? std::string("??") : where) + " " +
                        baseName(frame.file) + offset);
    }
    return lines;
}

}  // namespace android
