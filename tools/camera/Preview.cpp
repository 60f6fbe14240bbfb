#include "Preview.h"

#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <SDL.h>
#include <utils/Timers.h>
// Last: with the X11 driver it brings in Xlib, whose macros (None, Status, ...) would clash
// with the headers above.
#include <SDL_syswm.h>

namespace android {
namespace camera {

namespace {

/* The share of the display's usable area a window takes at most: what is left is for the
 * window manager's frame around it. */
constexpr double kMostOfTheScreen = 0.9;

/* How long the window thread waits for a pair before it looks at the window's events again:
 * the longest a key press waits for an answer. */
constexpr int64_t kEventLookNs = 10 * 1000 * 1000;

std::string sdlError(const std::string& what) {
    return what + ": " + SDL_GetError();
}

std::string displayName() {
    const char* display = getenv("DISPLAY");
    return display != nullptr ? display : "not set";
}

struct Size {
    int width;
    int height;
};

/* width x height scaled down, keeping its shape, until it fits in room; as it is when it
 * fits already. */
Size fitInside(uint32_t width, uint32_t height, Size room) {
    const double scale = std::min({1.0, double(room.width) / width, double(room.height) / height});
    return {std::max(1, int(lround(width * scale))), std::max(1, int(lround(height * scale)))};
}

}  // namespace

/*
 * The window itself, used on the window thread only. Once its window is destroyed from
 * outside or the display refused a request, it makes no more SDL calls at all: SDL's waits
 * for the server's answer (to the unmap that destroying a window starts with, say) would
 * never end. What it holds then stays until the process ends, which the run's end is near.
 * A broken connection keeps the thread in the X library's handler (onConnectionLostExit).
 */
class Preview::Window {
public:
    Window(const std::string& pluginNames, Preview& owner)
        : mPluginNames(pluginNames), mOwner(owner) {}
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool open(std::string* error);
    void show(const RgbaPicture& pair, double framesPerSecond);
    bool readBack(RgbaPicture* shown, std::string* error);
    /* Handles the window's events; the stop they ask for, the detail of it in *detail. */
    Stop handleEvents(std::string* detail);
    /* Takes the window off the screen at once, when the user is done with it. */
    void hide();

private:
    bool displayGone() const { return mDisplayStop != Stop::kNone; }
    /* The display is of no more use: the run is told at once, from inside the X library's
     * handler if it comes to that, so that it ends even if SDL never returns to this
     * window's loop. */
    void lose(Stop why, const std::string& detail);
    void fitAndCentre(uint32_t width, uint32_t height);
    void updateTitle(double framesPerSecond);
    bool render(std::string* error);
    Stop windowEvent(const SDL_Event& event);
    /* On X11: a window killed or destroyed from outside, or a server that ends, stops the
     * preview instead of Xlib's default of a message and exit(1). */
    void watchDisplay();
    static int onXError(Display* display, XErrorEvent* event);
    static int onConnectionLost(Display* display);
    static void onConnectionLostExit(Display* display, void* window);

    /* The window Xlib's handlers report to; the X library calls them on the thread that made
     * the failing call, which is the window thread. */
    static Window* sWatched;

    const std::string mPluginNames;
    Preview& mOwner;
    bool mVideoStarted = false;
    SDL_Window* mWindow = nullptr;
    SDL_Renderer* mRenderer = nullptr;
    SDL_Texture* mTexture = nullptr;
    uint32_t mTextureWidth = 0;
    uint32_t mTextureHeight = 0;
    bool mShown = false;
    uint64_t mTitleAtMs = 0;
    unsigned long mXWindow = 0;
    Stop mDisplayStop = Stop::kNone;
    std::string mDisplayDetail;
};

Preview::Window* Preview::Window::sWatched = nullptr;

Preview::Window::~Window() {
    if (sWatched == this) sWatched = nullptr;
    if (displayGone()) {
        // What SDL keeps for this thread goes with it, the rest with the process.
        SDL_TLSCleanup();
        return;
    }
    if (mTexture != nullptr) SDL_DestroyTexture(mTexture);
    if (mRenderer != nullptr) SDL_DestroyRenderer(mRenderer);
    if (mWindow != nullptr) SDL_DestroyWindow(mWindow);
    // All of SDL, not just video: its D-Bus connection goes only with SDL_Quit.
    if (mVideoStarted) SDL_Quit();
}

bool Preview::Window::open(std::string* error) {
    // Software drawing into the window's own X framebuffer: a preview needs no GPU, and
    // without these SDL brings in a GL driver (with its threads and JIT) to copy the frame.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        *error = sdlError("cannot open the preview window (is there a display? DISPLAY is " +
                          displayName() + ")");
        SDL_Quit();
        return false;
    }
    mVideoStarted = true;
    // Without a display SDL falls back to drivers that draw nowhere; a preview nobody can
    // see is an error, unless the user chose such a driver on purpose.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (getenv("SDL_VIDEODRIVER") == nullptr && driver != nullptr &&
        (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0)) {
        *error = "cannot open the preview window: no display to show it on (DISPLAY is " +
                 displayName() + ")";
        return false;
    }
    // Hidden until the first pair gives it its size: a window mapped small and grown later
    // keeps the place chosen for the small one.
    mWindow = SDL_CreateWindow("imageeffect-camera", SDL_WINDOWPOS_CENTERED,
                               SDL_WINDOWPOS_CENTERED, 320, 240,
                               SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (mWindow == nullptr) {
        *error = sdlError("cannot open the preview window");
        return false;
    }
    watchDisplay();
    // The software renderer reads back exactly what it drew.
    mRenderer = SDL_CreateRenderer(mWindow, -1, SDL_RENDERER_SOFTWARE);
    if (mRenderer == nullptr) {
        *error = sdlError("cannot draw in the preview window");
        return false;
    }
    updateTitle(0);
    return true;
}

void Preview::Window::watchDisplay() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(mWindow, &info) || info.subsystem != SDL_SYSWM_X11) return;
    mXWindow = info.info.x11.window;
    sWatched = this;
    // Process-wide handlers, but this program has no other X client; SDL's own checks set
    // theirs for a moment and put these back.
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onConnectionLost);
    XSetIOErrorExitHandler(info.info.x11.display, onConnectionLostExit, this);
    // The X events themselves, for a destroy of the window by another client, which SDL
    // does not pass on.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

int Preview::Window::onXError(Display* display, XErrorEvent* event) {
    if (sWatched == nullptr || sWatched->displayGone()) return 0;
    if (event->resourceid == sWatched->mXWindow) {
        sWatched->lose(Stop::kGone, "it was destroyed from outside");
        return 0;
    }
    char text[256];
    XGetErrorText(display, event->error_code, text, sizeof(text));
    sWatched->lose(Stop::kDisplayError, text);
    return 0;
}

int Preview::Window::onConnectionLost(Display*) {
    // Said by the stop's reason; Xlib's own message would name neither the program nor why.
    return 0;
}

void Preview::Window::onConnectionLostExit(Display*, void* window) {
    Window* lost = static_cast<Window*>(window);
    lost->lose(Stop::kGone, "its display connection was closed: the window was killed, or "
                            "the X server ended");
    // The X library's rule for this handler is not to return: the call that met the broken
    // connection would go on with the display's lock out of step, and SDL's waits for an
    // answer from the server would never end. The window thread stays here, holding
    // nothing the rest of the program needs, until the process ends.
    lost->mOwner.parkWindowThread();
}

void Preview::Window::lose(Stop why, const std::string& detail) {
    if (displayGone()) return;
    mDisplayStop = why;
    mDisplayDetail = detail;
    // The window thread holds the lock only around the hand-over, never across a call into
    // SDL or Xlib, so it is free here.
    EffectMutex::Autolock lock(mOwner.mLock);
    mOwner.setStop_l(why, detail);
}

void Preview::Window::show(const RgbaPicture& pair, double framesPerSecond) {
    if (displayGone()) return;
    if (mTexture == nullptr || mTextureWidth != pair.width || mTextureHeight != pair.height) {
        if (mTexture != nullptr) SDL_DestroyTexture(mTexture);
        // RGBA32 names the bytes in memory order, the picture's own layout.
        mTexture = SDL_CreateTexture(mRenderer, SDL_PIXELFORMAT_RGBA32,
                                     SDL_TEXTUREACCESS_STREAMING, int(pair.width),
                                     int(pair.height));
        if (mTexture == nullptr) return;
        mTextureWidth = pair.width;
        mTextureHeight = pair.height;
        fitAndCentre(pair.width, pair.height);
        SDL_RenderSetLogicalSize(mRenderer, int(pair.width), int(pair.height));
    }
    SDL_UpdateTexture(mTexture, nullptr, pair.pixels.data(), int(pair.width * 4));
    std::string ignored;
    render(&ignored);
    SDL_RenderPresent(mRenderer);
    updateTitle(framesPerSecond);
}

void Preview::Window::fitAndCentre(uint32_t width, uint32_t height) {
    int display = SDL_GetWindowDisplayIndex(mWindow);
    if (display < 0) display = 0;
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) {
        usable = {0, 0, int(width), int(height)};
    }
    const Size room = {int(usable.w * kMostOfTheScreen), int(usable.h * kMostOfTheScreen)};
    const Size size = fitInside(width, height, room);
    SDL_SetWindowSize(mWindow, size.width, size.height);
    SDL_SetWindowPosition(mWindow, usable.x + (usable.w - size.width) / 2,
                          usable.y + (usable.h - size.height) / 2);
    if (!mShown) {
        SDL_ShowWindow(mWindow);
        mShown = true;
    }
}

bool Preview::Window::render(std::string* error) {
    SDL_SetRenderDrawColor(mRenderer, 40, 40, 40, 255);
    if (SDL_RenderClear(mRenderer) != 0 ||
        SDL_RenderCopy(mRenderer, mTexture, nullptr, nullptr) != 0) {
        *error = sdlError("cannot draw the frame");
        return false;
    }
    return true;
}

bool Preview::Window::readBack(RgbaPicture* shown, std::string* error) {
    if (displayGone()) {
        *error = "the preview window is gone: " + mDisplayDetail;
        return false;
    }
    if (mTexture == nullptr) {
        *error = "the preview has shown no frame";
        return false;
    }
    // What the next present would put on the screen: the same frame drawn again, read from
    // the window's buffer at its own size.
    if (!render(error)) return false;
    int width = 0, height = 0;
    if (SDL_GetRendererOutputSize(mRenderer, &width, &height) != 0) {
        *error = sdlError("cannot read the window's size");
        return false;
    }
    *shown = RgbaPicture(uint32_t(width), uint32_t(height));
    if (SDL_RenderReadPixels(mRenderer, nullptr, SDL_PIXELFORMAT_RGBA32, shown->pixels.data(),
                             width * 4) != 0) {
        *error = sdlError("cannot read the window back");
        return false;
    }
    SDL_RenderPresent(mRenderer);
    return true;
}

Preview::Stop Preview::Window::handleEvents(std::string* detail) {
    Stop stop = Stop::kNone;
    SDL_Event event;
    while (!displayGone() && SDL_PollEvent(&event)) {
        const Stop asked = windowEvent(event);
        if (stop == Stop::kNone) stop = asked;
    }
    if (displayGone()) {
        *detail = mDisplayDetail;
        return mDisplayStop;
    }
    return stop;
}

Preview::Stop Preview::Window::windowEvent(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            return Stop::kClosed;
        case SDL_WINDOWEVENT:
            return event.window.event == SDL_WINDOWEVENT_CLOSE ? Stop::kClosed : Stop::kNone;
        case SDL_KEYDOWN:
            return event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_ESCAPE
                           ? Stop::kClosed
                           : Stop::kNone;
        case SDL_SYSWMEVENT: {
            const SDL_SysWMmsg* message = event.syswm.msg;
            if (message->subsystem == SDL_SYSWM_X11 &&
                message->msg.x11.event.type == DestroyNotify &&
                message->msg.x11.event.xdestroywindow.window == mXWindow) {
                lose(Stop::kGone, "it was destroyed from outside");
            }
            return Stop::kNone;
        }
        default:
            return Stop::kNone;
    }
}

void Preview::Window::hide() {
    if (!displayGone() && mShown) SDL_HideWindow(mWindow);
}

void Preview::Window::updateTitle(double framesPerSecond) {
    // Twice a second is enough to read, and spares the window manager a title per frame.
    const uint64_t now = SDL_GetTicks64();
    if (framesPerSecond > 0 && now - mTitleAtMs < 500) return;
    mTitleAtMs = now;
    char title[512];
    if (framesPerSecond > 0) {
        snprintf(title, sizeof(title), "imageeffect-camera: camera | %s - %.1f fps (q quits)",
                 mPluginNames.c_str(), framesPerSecond);
    } else {
        snprintf(title, sizeof(title), "imageeffect-camera: camera | %s (q quits)",
                 mPluginNames.c_str());
    }
    SDL_SetWindowTitle(mWindow, title);
}

// ---------------------------------------------------------------------------------------

Preview::Preview(const std::string& pluginNames)
    : mPluginNames(pluginNames.empty() ? "no plug-in" : pluginNames) {}

Preview::~Preview() {
    bool parked = false;
    {
        EffectMutex::Autolock lock(mLock);
        mQuit = true;
        mChanged.broadcast();
        while (!mThreadEnded && !mThreadParked) mChanged.wait(mLock);
        parked = mThreadParked;
    }
    if (parked) {
        mThread.detach();
    } else {
        mThread.join();
    }
}

void Preview::parkWindowThread() {
    {
        EffectMutex::Autolock lock(mLock);
        mThreadParked = true;
        mChanged.broadcast();
    }
    for (;;) pause();
}

std::unique_ptr<Preview> Preview::open(const std::string& pluginNames, std::string* error) {
    std::unique_ptr<Preview> preview(new Preview(pluginNames));
    Preview* window = preview.get();
    preview->mThread = std::thread([window] {
        window->run();
        EffectMutex::Autolock lock(window->mLock);
        window->mThreadEnded = true;
        window->mChanged.broadcast();
    });
    EffectMutex::Autolock lock(preview->mLock);
    while (preview->mOpening == Opening::kPending) preview->mChanged.wait(preview->mLock);
    if (preview->mOpening == Opening::kFailed) {
        *error = preview->mOpenError;
        return nullptr;
    }
    return preview;
}

void Preview::run() {
    pthread_setname_np(pthread_self(), "ie-preview");
    // A display that goes away is found by a read or by a write, whichever comes first; the
    // write's SIGPIPE, aimed at the thread that wrote, would end the run with nothing saved.
    // Blocked here, it becomes EPIPE and the connection-lost handler that stops the run
    // cleanly. Only this thread speaks X, and standard output keeps its SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Window window(mPluginNames, *this);
    std::string error;
    const bool opened = window.open(&error);
    {
        EffectMutex::Autolock lock(mLock);
        mOpening = opened ? Opening::kOpen : Opening::kFailed;
        mOpenError = error;
        mChanged.broadcast();
    }
    if (!opened) return;
    for (;;) {
        RgbaPicture pair;
        double framesPerSecond = 0;
        bool drawPair = false, readBackAsked = false;
        {
            EffectMutex::Autolock lock(mLock);
            waitForWork_l();
            if (mQuit) return;
            drawPair = mPairWaiting;
            if (drawPair) {
                pair = std::move(mPair);
                mPair = RgbaPicture();
                mPairWaiting = false;
                framesPerSecond = mFramesPerSecond;
            }
            readBackAsked = mReadBackAsked;
        }
        if (drawPair) window.show(pair, framesPerSecond);
        if (readBackAsked) {
            RgbaPicture shown;
            std::string why;
            const bool ok = window.readBack(&shown, &why);
            EffectMutex::Autolock lock(mLock);
            mReadBackAsked = false;
            mReadBackDone = true;
            mReadBackOk = ok;
            mReadBack = std::move(shown);
            mReadBackError = why;
            mChanged.broadcast();
        }
        std::string detail;
        const Stop stop = window.handleEvents(&detail);
        if (stop != Stop::kNone) {
            window.hide();
            EffectMutex::Autolock lock(mLock);
            setStop_l(stop, detail);
        }
    }
}

void Preview::waitForWork_l() {
    if (mPairWaiting || mReadBackAsked || mQuit) return;
    mChanged.waitFor(mLock, kEventLookNs);
}

void Preview::setStop_l(Stop why, const std::string& detail) {
    if (mStop != Stop::kNone) return;
    mStop = why;
    mStopDetail = detail;
    mChanged.broadcast();
}

bool Preview::show(RgbaPicture pair, double framesPerSecond) {
    RgbaPicture undrawn;
    EffectMutex::Autolock lock(mLock);
    // Freed after the lock is let go, with the pair the window had no time for.
    undrawn = std::move(mPair);
    mPair = std::move(pair);
    mPairWaiting = true;
    mFramesPerSecond = framesPerSecond;
    mChanged.broadcast();
    return mStop == Stop::kNone;
}

bool Preview::readBack(RgbaPicture* shown, std::string* error) {
    EffectMutex::Autolock lock(mLock);
    // A window without its display may never come back to answer.
    if (mStop == Stop::kGone || mStop == Stop::kDisplayError) {
        *error = "the preview window is gone: " + mStopDetail;
        return false;
    }
    mReadBackAsked = true;
    mReadBackDone = false;
    mChanged.broadcast();
    while (!mReadBackDone) mChanged.wait(mLock);
    mReadBackDone = false;
    if (!mReadBackOk) {
        *error = mReadBackError;
        return false;
    }
    *shown = std::move(mReadBack);
    mReadBack = RgbaPicture();
    return true;
}

bool Preview::stopRequested() const {
    EffectMutex::Autolock lock(mLock);
    return mStop != Stop::kNone;
}

std::string Preview::stopReason() const {
    EffectMutex::Autolock lock(mLock);
    switch (mStop) {
        case Stop::kNone:
            return "the preview is open";
        case Stop::kClosed:
            return "the preview was closed";
        case Stop::kGone:
            return "the preview window went away (" + mStopDetail + ")";
        case Stop::kDisplayError:
            return "the preview's display refused a request of its window (" + mStopDetail + ")";
    }
    return "the preview stopped";
}

bool Preview::waitForStop(int64_t timeoutNs) {
    const nsecs_t deadlineNs = systemTime(SYSTEM_TIME_MONOTONIC) + timeoutNs;
    EffectMutex::Autolock lock(mLock);
    while (mStop == Stop::kNone &&
           mChanged.waitFor(mLock, deadlineNs - systemTime(SYSTEM_TIME_MONOTONIC))) {
    }
    return mStop != Stop::kNone;
}

}  // namespace camera
}  // namespace android
