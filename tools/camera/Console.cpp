/*
 * Keeps printed lines and one progress line from mixing when several threads print. Each printed
 * line clears the progress line, writes and flushes its text, then draws the progress again from
 * mProgressText, all under one hold of mLock. On a terminal the progress goes to standard error
 * and is redrawn in place; otherwise it becomes plain lines on standard output. Methods ending in
 * _l expect mLock to be held.
 */
#include "Console.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

namespace android {
namespace camera {

namespace {

constexpr long kProgressFromFrames = 10;

// Measures first, then prints. The measuring pass uses up its va_list, so it gets a copy and args
// stays fresh for the second. A format error or an empty result gives an empty string.
std::string formatted(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return std::string();
    std::string text(size_t(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(size_t(length));
    return text;
}

}  // namespace

Console::Console(std::string program)
    : mErrorPrefix(std::move(program) + ": "),
      mTerminal(isatty(STDERR_FILENO) == 1),
      mProgressShown(false),
      mLastTenth(-1) {}

void Console::line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stdout, "", formatted(format, args));
    va_end(args);
}

void Console::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stderr, mErrorPrefix.c_str(), formatted(format, args));
    va_end(args);
}

void Console::log(const std::string& text) {
    printLine(stderr, "log: ", text);
}

void Console::progress(long done, long total, double framesPerSecond) {
    const bool known = total > 0;
    if (known && total < kProgressFromFrames) return;
    if (!known && done < kProgressFromFrames) return;
    char text[128];
    int length = known ? snprintf(text, sizeof(text), "frame %ld of %ld (%ld%%)", done, total,
                                  done * 100 / total)
                       : snprintf(text, sizeof(text), "frame %ld", done);
    // The rate is added only when the first part fitted, as snprintf returns the length it wanted,
    // not the length it wrote.
    if (framesPerSecond > 0 && length > 0 && size_t(length) < sizeof(text)) {
        snprintf(text + length, sizeof(text) - size_t(length), ", %.1f fps", framesPerSecond);
    }
    EffectMutex::Autolock lock(mLock);
    if (mTerminal) {
        redrawProgress_l(text);
    } else {
        // With a known total, frame 50 of 200 gives step 2 and frames 51 to 59 stay there; with
        // none, frame 250 gives 2. mLastTenth starts at -1, so step 0 prints too.
        const long step = known ? done * 10 / total : done / 100;
        if (step != mLastTenth) {
            mLastTenth = step;
            fprintf(stdout, "progress: %s\n", text);
            fflush(stdout);
        }
    }
}

void Console::status(const std::string& text) {
    EffectMutex::Autolock lock(mLock);
    if (mTerminal) {
        redrawProgress_l(text);
    } else {
        fprintf(stdout, "progress: %s\n", text.c_str());
        fflush(stdout);
    }
}

void Console::endProgress() {
    EffectMutex::Autolock lock(mLock);
    clearProgress_l();
    // Without this the next printed line would draw the ended progress again.
    mProgressText.clear();
}

void Console::flush() {
    EffectMutex::Autolock lock(mLock);
    fflush(stdout);
}

void Console::printLine(FILE* stream, const char* prefix, const std::string& text) {
    EffectMutex::Autolock lock(mLock);
    clearProgress_l();
    // What went to standard output before comes out before this line on either stream.
    fflush(stdout);
    fprintf(stream, "%s%s\n", prefix, text.c_str());
    fflush(stream);
    drawProgress_l();
}

void Console::redrawProgress_l(const std::string& text) {
    mProgressText = text;
    clearProgress_l();
    drawProgress_l();
}

void Console::clearProgress_l() {
    if (mProgressShown) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        mProgressShown = false;
    }
}

void Console::drawProgress_l() {
    if (mTerminal && !mProgressText.empty()) {
        fprintf(stderr, "%s", mProgressText.c_str());
        fflush(stderr);
        mProgressShown = true;
    }
}

}  // namespace camera
}  // namespace android
