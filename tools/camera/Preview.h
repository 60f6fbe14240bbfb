/*
 * The live preview: an SDL2 window that shows each frame as the camera made it beside the
 * same frame after the plug-ins, with the plug-ins' names and the frame rate in its title.
 * q, Escape or closing the window asks the run to stop; so does the window going away from
 * outside (killed, destroyed, or its X server ended), which the run takes as a close.
 *
 * The window lives on a thread of its own, which owns SDL entirely (SDL wants its video calls
 * on one thread): it answers the window's events and redraws while the camera thread is busy
 * elsewhere, e.g. writing a large picture, so q is seen at once whatever the run is doing.
 * The methods below are for the camera thread.
 */
#ifndef IMAGEEFFECT_CAMERA_PREVIEW_H
#define IMAGEEFFECT_CAMERA_PREVIEW_H

#include <stdint.h>

#include <memory>
#include <string>
#include <thread>

#include "EffectMutex.h"
#include "Pictures.h"

namespace android {
namespace camera {

class Preview {
public:
    /* Why the preview asks the run to stop. */
    enum class Stop {
        kNone,
        /* q, Escape, the window's close button, or SDL's quit (a stop signal). */
        kClosed,
        /* The window was destroyed from outside, or its display's connection went away. */
        kGone,
        /* The display refused one of the window's requests. */
        kDisplayError,
    };

    ~Preview();
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    /* Opens the window; null with a reason when there is no display. The window appears with
     * the first pair, sized to it and centred. */
    static std::unique_ptr<Preview> open(const std::string& pluginNames, std::string* error);

    /* Hands the pair (sideBySide's picture) to the window, which draws it as soon as it is
     * done with the one before; a pair not drawn yet gives way to the next, so the camera
     * never waits for the window. False once the run was asked to stop. */
    bool show(RgbaPicture pair, double framesPerSecond);
    /* Reads back what the window shows of the last pair handed to it, at the window's size. */
    bool readBack(RgbaPicture* shown, std::string* error);
    bool stopRequested() const;
    /* Why, once stopRequested(): "the preview was closed", ... */
    std::string stopReason() const;
    /* Waits up to timeoutNs for a stop to be asked for; true once one was. */
    bool waitForStop(int64_t timeoutNs);

private:
    class Window;
    enum class Opening { kPending, kOpen, kFailed };

    explicit Preview(const std::string& pluginNames);
    /* The window thread: opens the window, then draws and answers events until asked to end. */
    void run();
    /* Waits for work, or at most the time between two looks at the window's events. */
    void waitForWork_l() REQUIRES(mLock);
    void setStop_l(Stop why, const std::string& detail) REQUIRES(mLock);
    /* Keeps the window thread from ever returning into the X library once its connection
     * broke; the destructor then leaves the thread to the process's end. */
    [[noreturn]] void parkWindowThread();

    const std::string mPluginNames;

    /* Guards the hand-over between the camera thread and the window thread: every field
     * below it. A leaf lock: neither thread calls SDL, the X library or anything else that
     * locks while holding it, and no picture is drawn or copied under it (pairs are moved). */
    mutable EffectMutex mLock;
    /* Signalled on each change of the fields below, for both threads. */
    EffectCondition mChanged;
    Opening mOpening GUARDED_BY(mLock) = Opening::kPending;
    std::string mOpenError GUARDED_BY(mLock);
    RgbaPicture mPair GUARDED_BY(mLock);
    bool mPairWaiting GUARDED_BY(mLock) = false;
    double mFramesPerSecond GUARDED_BY(mLock) = 0;
    /* A read-back asked for and not answered yet, and the answer. */
    bool mReadBackAsked GUARDED_BY(mLock) = false;
    bool mReadBackDone GUARDED_BY(mLock) = false;
    bool mReadBackOk GUARDED_BY(mLock) = false;
    RgbaPicture mReadBack GUARDED_BY(mLock);
    std::string mReadBackError GUARDED_BY(mLock);
    Stop mStop GUARDED_BY(mLock) = Stop::kNone;
    std::string mStopDetail GUARDED_BY(mLock);
    /* Set by the destructor: the window thread closes the window and ends. */
    bool mQuit GUARDED_BY(mLock) = false;
    /* The window thread has returned, or will never return (parkWindowThread). */
    bool mThreadEnded GUARDED_BY(mLock) = false;
    bool mThreadParked GUARDED_BY(mLock) = false;

    std::thread mThread;
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PREVIEW_H
