#include "PlatformLog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>

#include "EffectMutex.h"
#include "ModuleCallWatch.h"
#include "Media.h"
#include "OutputFolder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace android {
namespace camera {

namespace {

/* The process's one relay. Its lock guards every field and the order of the file's lines.
 * Order: Media's sink lock, then this one, then Console's (taken inside it to print a line
 * with --verbose); nothing called under it logs, so a line never comes back into it. */
struct Relay {
    EffectMutex lock;
    Console* console GUARDED_BY(lock) = nullptr;
    bool verbose GUARDED_BY(lock) = false;
    FILE* file GUARDED_BY(lock) = nullptr;
    std::string path GUARDED_BY(lock);
    std::vector<std::string> held GUARDED_BY(lock);
    std::vector<std::string> stepProblems GUARDED_BY(lock);
    size_t lines GUARDED_BY(lock) = 0;
};

Relay& relay() {
    static Relay instance;
    return instance;
}

void deliver(char priority, const char* tag, const char* text, bool problem) {
    const std::string line = PlatformLog::format(priority, tag, text);
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    ++r.lines;
    if (problem) r.stepProblems.push_back(line);
    if (r.file != nullptr) {
        fprintf(r.file, "%s\n", line.c_str());
        fflush(r.file);
    } else {
        r.held.push_back(line);
    }
    if (r.verbose && r.console != nullptr) r.console->log(line);
}

char letterOf(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

/* The log file's descriptor, for the one line written from a fatal signal's handler. */
std::atomic<int> gFileFd{-1};

/* The crash line of a module call: neither allocation nor lock (the crash may have come
 * from inside either), so it goes to the file alone, by write(2). Standard error has it
 * already, from the handler itself. */
void deliverFromCrashHandler(char priority, const char* tag, const char* text) {
    const int fd = gFileFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    char line[1024];
    size_t at = 0;
    for (const char* part : {tag, ": ", text, "\n"}) {
        for (; *part != '\0' && at + 1 < sizeof(line); ++part) line[at++] = *part;
    }
    const char head[2] = {priority, ' '};
    if (write(fd, head, sizeof(head)) < 0 || write(fd, line, at) < 0) {
        // Nowhere else to tell it.
    }
}

void liblogLine(const struct __android_logger_data* data, const char* message) {
    if (ModuleCallWatch::namingCrashOn() == gettid()) {
        return deliverFromCrashHandler(letterOf(data->priority),
                                       data->tag != nullptr ? data->tag : "", message);
    }
    deliver(letterOf(data->priority), data->tag != nullptr ? data->tag : "", message,
            data->priority >= ANDROID_LOG_WARN);
}

int priorityOfMediaLevel(int level) {
    return level <= AV_LOG_ERROR     ? ANDROID_LOG_ERROR
           : level <= AV_LOG_WARNING ? ANDROID_LOG_WARN
                                     : ANDROID_LOG_INFO;
}

void mediaLine(int level, const char* line) {
    deliver(letterOf(priorityOfMediaLevel(level)), "ffmpeg", line, level <= AV_LOG_WARNING);
}

void mediaLineToLiblog(int level, const char* line) {
    __android_log_write(priorityOfMediaLevel(level), "ffmpeg", line);
}

/* FFmpeg's warnings (a damaged frame's details) are part of the log; its chatter is not. */
void takeMediaLines(void (*sink)(int level, const char* line)) {
    av_log_set_level(AV_LOG_WARNING);
    setMediaLogSink(sink);
}

}  // namespace

std::string PlatformLog::format(char priority, const char* tag, const char* text) {
    return std::string(1, priority) + " " + tag + ": " + text;
}

void PlatformLog::install(Console& console, bool verbose) {
    Relay& r = relay();
    {
        EffectMutex::Autolock lock(r.lock);
        r.console = &console;
        r.verbose = verbose;
    }
    __android_log_set_logger(&liblogLine);
    takeMediaLines(&mediaLine);
}

void PlatformLog::sendMediaToLiblog() {
    takeMediaLines(&mediaLineToLiblog);
}

bool PlatformLog::openFile(const std::string& path, std::string* error) {
    // Replaced by each run: a new file, whatever the name led to before.
    const int fd = createFreshFile(path);
    FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        *error = path + ": " + strerror(errno);
        return false;
    }
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    if (r.file != nullptr) fclose(r.file);
    r.file = file;
    gFileFd.store(fileno(file), std::memory_order_release);
    r.path = path;
    for (const std::string& line : r.held) fprintf(file, "%s\n", line.c_str());
    r.held.clear();
    fflush(file);
    return true;
}

void PlatformLog::uninstall() {
    __android_log_set_logger(&__android_log_stderr_logger);
    setMediaLogSink(nullptr);
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    gFileFd.store(-1, std::memory_order_release);
    if (r.file != nullptr) fclose(r.file);
    r.file = nullptr;
    r.console = nullptr;
}

void PlatformLog::markStep() {
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    r.stepProblems.clear();
}

std::vector<std::string> PlatformLog::stepProblems() {
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    return r.stepProblems;
}

size_t PlatformLog::lines() {
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    return r.lines;
}

std::string PlatformLog::path() {
    Relay& r = relay();
    EffectMutex::Autolock lock(r.lock);
    return r.path;
}

}  // namespace camera
}  // namespace android
