/*
 * The program's output. Lines come from the camera thread, from plug-ins' callbacks and from
 * the app process's thread; each goes out whole, and on a terminal the progress line is
 * cleared for it and drawn again below it.
 */
#ifndef IMAGEEFFECT_CAMERA_CONSOLE_H
#define IMAGEEFFECT_CAMERA_CONSOLE_H

#include <stdio.h>

#include <string>

#include "EffectMutex.h"

namespace android {
namespace camera {

class Console {
public:
    /* program: the name error lines start with, e.g. "imageeffectd"; the programs that share
     * the camera's parts each print under their own. */
    explicit Console(std::string program);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    /* A line on standard output. */
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* A line on standard error, after the program's name. */
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* A platform log line on standard error, after "log: " (see PlatformLog.h). */
    void log(const std::string& text);
    /* Frame done of total (total -1: not known, e.g. a clip that does not say), with the
     * frame rate so far. On a terminal one line redrawn in place; otherwise a line at every
     * tenth of the run (every 100 frames when the total is not known), so a log shows the
     * run moving. Silent for runs under 10 frames. */
    void progress(long done, long total, double framesPerSecond = 0);
    /* A step of one large picture, e.g. "reading big.jpg (24 MP)", shown the same way. */
    void status(const std::string& text);
    /* Ends the progress line, if one is shown. */
    void endProgress();
    /* Flushes standard output, for output written to its descriptor directly. */
    void flush();

private:
    /* Writes prefix and text as one line on stream, the progress line out of its way. */
    void printLine(FILE* stream, const char* prefix, const std::string& text);
    /* The progress line, on a terminal, replaced by text. */
    void redrawProgress_l(const std::string& text) REQUIRES(mLock);
    void clearProgress_l() REQUIRES(mLock);
    void drawProgress_l() REQUIRES(mLock);

    /* Guards the fields below and the order of lines on both streams. The last lock taken:
     * the platform log's relay (PlatformLog.cpp) prints through it while holding its own,
     * and nothing is called under it but the C library's streams. */
    EffectMutex mLock;
    const std::string mErrorPrefix;
    const bool mTerminal;
    bool mProgressShown GUARDED_BY(mLock);
    std::string mProgressText GUARDED_BY(mLock);
    long mLastTenth GUARDED_BY(mLock);
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_CONSOLE_H
