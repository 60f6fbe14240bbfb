/*
 * The live preview: an SDL2 window that shows each frame as the camera made it beside the
 * same frame after the plug-ins, with the plug-ins' names and the frame rate in its title.
 * q, Escape or closing the window asks the run to stop. Used from the camera thread only.
 */
#ifndef IMAGEEFFECT_CAMERA_PREVIEW_H
#define IMAGEEFFECT_CAMERA_PREVIEW_H

#include <stdint.h>

#include <memory>
#include <string>

#include "Pictures.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace android {
namespace camera {

class Preview {
public:
    ~Preview();
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    /* Opens the window; null with a reason when there is no display. */
    static std::unique_ptr<Preview> open(const std::string& pluginNames, std::string* error);

    /* Shows the pair (sideBySide's picture) and handles the window's events. False once the
     * user asked to stop. */
    bool show(const RgbaPicture& pair, double framesPerSecond);
    /* Reads back what the window shows now, at its picture's size. */
    bool readBack(RgbaPicture* shown, std::string* error);
    bool stopRequested() const { return mStop; }

private:
    Preview() = default;
    void handleEvents();
    void updateTitle(double framesPerSecond);
    bool render(std::string* error);

    std::string mPluginNames;
    SDL_Window* mWindow = nullptr;
    SDL_Renderer* mRenderer = nullptr;
    SDL_Texture* mTexture = nullptr;
    uint32_t mTextureWidth = 0;
    uint32_t mTextureHeight = 0;
    bool mStop = false;
    uint64_t mTitleAtMs = 0;
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_PREVIEW_H
