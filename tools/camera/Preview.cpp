#include "Preview.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL.h>

namespace android {
namespace camera {

namespace {

/* The largest window the preview opens at once; a larger pair is shown scaled down. */
constexpr int kMaxWindowWidth = 1600;
constexpr int kMaxWindowHeight = 900;

std::string sdlError(const std::string& what) {
    return what + ": " + SDL_GetError();
}

}  // namespace

Preview::~Preview() {
    if (mTexture != nullptr) SDL_DestroyTexture(mTexture);
    if (mRenderer != nullptr) SDL_DestroyRenderer(mRenderer);
    if (mWindow != nullptr) SDL_DestroyWindow(mWindow);
    // All of SDL, not just video: its D-Bus connection goes only with SDL_Quit.
    SDL_Quit();
}

std::unique_ptr<Preview> Preview::open(const std::string& pluginNames, std::string* error) {
    // Software drawing into the window's own X framebuffer: a preview needs no GPU, and
    // without these SDL brings in a GL driver (with its threads and JIT) to copy the frame.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        *error = sdlError("cannot open the preview window (is there a display? DISPLAY is " +
                          std::string(getenv("DISPLAY") ? getenv("DISPLAY") : "not set") + ")");
        SDL_Quit();
        return nullptr;
    }
    // Without a display SDL falls back to drivers that draw nowhere; a preview nobody can
    // see is an error, unless the user chose such a driver on purpose.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (getenv("SDL_VIDEODRIVER") == nullptr && driver != nullptr &&
        (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0)) {
        SDL_Quit();
        *error = std::string("cannot open the preview window: no display to show it on "
                             "(DISPLAY is ") +
                 (getenv("DISPLAY") ? getenv("DISPLAY") : "not set") + ")";
        return nullptr;
    }
    std::unique_ptr<Preview> preview(new Preview());
    preview->mPluginNames = pluginNames.empty() ? "no plug-in" : pluginNames;
    preview->mWindow = SDL_CreateWindow("imageeffect-camera", SDL_WINDOWPOS_UNDEFINED,
                                        SDL_WINDOWPOS_UNDEFINED, 320, 240, SDL_WINDOW_RESIZABLE);
    if (preview->mWindow == nullptr) {
        *error = sdlError("cannot open the preview window");
        return nullptr;
    }
    // The software renderer reads back exactly what it drew.
    preview->mRenderer = SDL_CreateRenderer(preview->mWindow, -1, SDL_RENDERER_SOFTWARE);
    if (preview->mRenderer == nullptr) {
        *error = sdlError("cannot draw in the preview window");
        return nullptr;
    }
    preview->updateTitle(0);
    return preview;
}

bool Preview::show(const RgbaPicture& pair, double framesPerSecond) {
    handleEvents();
    if (mStop) return false;
    if (mTexture == nullptr || mTextureWidth != pair.width || mTextureHeight != pair.height) {
        if (mTexture != nullptr) SDL_DestroyTexture(mTexture);
        // RGBA32 names the bytes in memory order, the picture's own layout.
        mTexture = SDL_CreateTexture(mRenderer, SDL_PIXELFORMAT_RGBA32,
                                     SDL_TEXTUREACCESS_STREAMING, int(pair.width),
                                     int(pair.height));
        if (mTexture == nullptr) return !mStop;
        mTextureWidth = pair.width;
        mTextureHeight = pair.height;
        // The window takes the pair's size, halved until it fits the screen's usual size.
        int w = int(pair.width), h = int(pair.height);
        while (w > kMaxWindowWidth || h > kMaxWindowHeight) {
            w /= 2;
            h /= 2;
        }
        SDL_SetWindowSize(mWindow, w > 0 ? w : 1, h > 0 ? h : 1);
        SDL_RenderSetLogicalSize(mRenderer, int(pair.width), int(pair.height));
    }
    SDL_UpdateTexture(mTexture, nullptr, pair.pixels.data(), int(pair.width * 4));
    std::string ignored;
    render(&ignored);
    SDL_RenderPresent(mRenderer);
    updateTitle(framesPerSecond);
    handleEvents();
    return !mStop;
}

bool Preview::render(std::string* error) {
    SDL_SetRenderDrawColor(mRenderer, 40, 40, 40, 255);
    if (SDL_RenderClear(mRenderer) != 0 ||
        SDL_RenderCopy(mRenderer, mTexture, nullptr, nullptr) != 0) {
        *error = sdlError("cannot draw the frame");
        return false;
    }
    return true;
}

bool Preview::readBack(RgbaPicture* shown, std::string* error) {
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

void Preview::handleEvents() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) {
            mStop = true;
        } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
            mStop = true;
        } else if (event.type == SDL_KEYDOWN &&
                   (event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_ESCAPE)) {
            mStop = true;
        }
    }
}

void Preview::updateTitle(double framesPerSecond) {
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

}  // namespace camera
}  // namespace android
