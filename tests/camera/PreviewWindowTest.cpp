/*
 * imageeffect-camera's preview window as a user meets it, on a virtual X display of the
 * test's own: where it appears and how large, a picture that stays on screen until it is
 * closed, a window that goes away from outside, and q while the run is busy writing.
 */
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CameraProgramRun.h"
// Xlib last (it comes with the display's helpers).
#include "PreviewDisplay.h"

namespace {

using namespace cameratest;

/* The title of the window once it shows a frame, with or without a frame rate. */
constexpr const char* kAnyFrameTitle = "^imageeffect-camera: camera ";

void pause(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

struct WindowState {
    bool viewable = false;
    /* Its place on the screen (the root window's coordinates) and size. */
    int x = 0, y = 0, width = 0, height = 0;
};

/* What the X server says of the window; a failure once the window is no more. */
::testing::AssertionResult windowState(const VirtualDisplay& display, unsigned long window,
                                       WindowState* state) {
    Display* x = XOpenDisplay(display.display().c_str());
    if (x == nullptr) {
        return ::testing::AssertionFailure() << "cannot connect to " << display.display();
    }
    XErrorHandler previous = XSetErrorHandler(countXError);
    sXErrors = 0;
    XWindowAttributes attributes;
    ::Window child;
    const bool read = XGetWindowAttributes(x, window, &attributes) != 0 &&
                      XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &state->x,
                                            &state->y, &child) != 0;
    XSync(x, False);
    XSetErrorHandler(previous);
    XCloseDisplay(x);
    if (!read || sXErrors != 0) {
        return ::testing::AssertionFailure() << "window " << window << " is gone";
    }
    state->viewable = attributes.map_state == IsViewable;
    state->width = attributes.width;
    state->height = attributes.height;
    return ::testing::AssertionSuccess();
}

bool outputHas(const std::string& dir, const std::string& text) {
    return readFile(dir + "/stdout.txt").find(text) != std::string::npos;
}

/* Waits for the program to print text; false if it ends first or the bound passes. */
bool waitForOutput(pid_t camera, const std::string& dir, const std::string& text) {
    for (int polls = 0; polls < kWindowWaitSeconds * 20; ++polls) {
        if (outputHas(dir, text)) return true;
        int status = 0;
        if (waitpid(camera, &status, WNOHANG) == camera) {
            // Ended: what it printed last is all there is; the caller's finish() reports it.
            return false;
        }
        pause(50);
    }
    return false;
}

/* A picture nothing compresses: its PNGs take the writer a while. */
Picture noise(uint32_t width, uint32_t height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgba.resize(size_t(width) * height * 4);
    std::mt19937 random(7);
    for (size_t i = 0; i < picture.rgba.size(); ++i) {
        picture.rgba[i] = (i % 4 == 3) ? 255 : uint8_t(random());
    }
    return picture;
}

/* The picture as a binary PPM, which FFmpeg reads and which takes no time to write. */
void writePpm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    for (size_t i = 0; i < picture.rgba.size(); i += 4) {
        out.write(reinterpret_cast<const char*>(&picture.rgba[i]), 3);
    }
    ASSERT_TRUE(out.good()) << path;
}

class PreviewWindow : public CameraProgram {
protected:
    void SetUp() override {
        CameraProgram::SetUp();
        if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(onPath("xdotool")) << "xdotool is missing: scripts/setup.sh installs it";
    }

    /* Starts the server (its screen of the given size) the next runs draw on. */
    ::testing::AssertionResult useDisplay(VirtualDisplay& display,
                                          const std::string& screen = "640x480x24") {
        const ::testing::AssertionResult started = display.start(screen);
        if (started) mExtraEnv = display.environment();
        return started;
    }

    /* Ends a run the test has given up on, and the test with it. */
    RunResult abandon(pid_t camera) {
        kill(camera, SIGKILL);
        return finish(camera);
    }

    /* The X library's own words when a client's connection breaks or the server refuses a
     * request, which a window gone from outside must not bring. */
    static void expectNoXDeath(const RunResult& r) {
        for (const char* words : {"X Error", "XIO", "X connection to"}) {
            EXPECT_EQ(std::string::npos, r.err.find(words)) << words << "\n" << r.all();
        }
    }
};

// ---------------------------------------------------------------------------------------

struct FitCase {
    const char* what;
    uint32_t frameWidth, frameHeight;
};

TEST_F(PreviewWindow, AppearsCentredOnTheScreenAndFittedToIt) {
    constexpr int kScreenWidth = 1600, kScreenHeight = 900;
    VirtualDisplay display;
    ASSERT_TRUE(useDisplay(display, "1600x900x24"));
    // The window holds the pair: the camera's frame and the processed one side by side, 8
    // pixels apart.
    const FitCase cases[] = {
            {"wider than the screen", 2000, 1200},
            {"taller than the screen", 400, 1600},
            {"smaller than the screen", 200, 100},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int pairWidth = int(c.frameWidth) * 2 + 8, pairHeight = int(c.frameHeight);
        const pid_t camera = start({"mirror", "-n", "1000000", "--size",
                                    std::to_string(c.frameWidth) + "x" +
                                            std::to_string(c.frameHeight),
                                    "--save-every", "0", "--preview"});
        ASSERT_GT(camera, 0);
        unsigned long window = 0;
        ASSERT_TRUE(waitForPreview(camera, display, mDir, &window));
        WindowState state;
        const ::testing::AssertionResult read = windowState(display, window, &state);
        const ::testing::AssertionResult pressed = pressKey(display, window, "q");
        RunResult r = pressed ? finish(camera) : abandon(camera);
        ASSERT_TRUE(read);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(0, r.status) << r.all();

        // All of it on the screen, its centre the screen's.
        EXPECT_GE(state.x, 0);
        EXPECT_GE(state.y, 0);
        EXPECT_LE(state.x + state.width, kScreenWidth);
        EXPECT_LE(state.y + state.height, kScreenHeight);
        EXPECT_NEAR(kScreenWidth / 2.0, state.x + state.width / 2.0, 1.0);
        EXPECT_NEAR(kScreenHeight / 2.0, state.y + state.height / 2.0, 1.0);
        if (pairWidth <= kScreenWidth / 2 && pairHeight <= kScreenHeight / 2) {
            // Room enough: the pair at its own size, pixel for pixel.
            EXPECT_EQ(pairWidth, state.width);
            EXPECT_EQ(pairHeight, state.height);
        } else {
            // Scaled down as a whole (its shape kept, to a pixel's rounding) and still using
            // most of the screen in the direction it fills.
            EXPECT_NEAR(double(pairWidth) / pairHeight, double(state.width) / state.height,
                        double(pairWidth) / pairHeight / std::min(state.width, state.height));
            EXPECT_GE(std::max(double(state.width) / kScreenWidth,
                               double(state.height) / kScreenHeight),
                      0.75)
                    << state.width << "x" << state.height;
        }
    }
}

TEST_F(PreviewWindow, APictureOfOneFrameStaysOnScreenUntilClosed) {
    VirtualDisplay display;
    ASSERT_TRUE(useDisplay(display));
    writePng(path("photo.png"), noise(96, 64));
    const pid_t camera = start({"mirror", "-i", "photo.png", "--preview"});
    ASSERT_GT(camera, 0);
    unsigned long window = 0;
    ASSERT_TRUE(waitForPreview(camera, display, mDir, &window, kAnyFrameTitle));
    // The run is done (its pictures written and its summary printed), and the window stays.
    const bool toldToClose = waitForOutput(camera, mDir, "camera: the preview stays open");
    if (!toldToClose) {
        RunResult r = abandon(camera);
        FAIL() << "the run did not wait for its window to be closed\n" << r.all();
    }
    pause(1000);
    int status = 0;
    const bool stillRunning = waitpid(camera, &status, WNOHANG) == 0;
    WindowState state;
    const ::testing::AssertionResult read = windowState(display, window, &state);
    Picture shot;
    const ::testing::AssertionResult shotTaken = screenshot(display, window, &shot);
    const ::testing::AssertionResult pressed = pressKey(display, window, "q");
    RunResult r = stillRunning && pressed ? finish(camera) : abandon(camera);
    ASSERT_TRUE(stillRunning) << r.all();
    ASSERT_TRUE(read);
    EXPECT_TRUE(state.viewable);
    ASSERT_TRUE(pressed);
    EXPECT_EQ(0, r.status) << r.all();
    EXPECT_NE(std::string::npos, r.out.find("1 frame through 1 plug-in")) << r.all();
    // What stays on screen is the pair the run wrote.
    Picture written;
    ASSERT_TRUE(readPng(path("imageeffect-camera-out/before-after.png"), &written));
    ASSERT_TRUE(shotTaken);
    ASSERT_EQ(written.width, shot.width);
    ASSERT_EQ(written.height, shot.height);
    EXPECT_TRUE(written.rgba == shot.rgba);
}

struct GoneCase {
    const char* what;
    std::vector<std::string> args;
    /* Takes the window away from outside. */
    std::function<::testing::AssertionResult(VirtualDisplay& display, unsigned long window)> end;
    /* In what the run says of its end. */
    const char* told;
    /* A lost connection is found by a read or by a write, whichever comes first: rounds
       enough that both happen. */
    int rounds = 1;
};

::testing::AssertionResult xdotool(const VirtualDisplay& display, const std::string& command,
                                   unsigned long window) {
    std::string ignored;
    if (display.run("xdotool " + command + " " + std::to_string(window), &ignored) != 0) {
        return ::testing::AssertionFailure() << "xdotool " << command << " failed";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(PreviewWindow, AWindowGoneFromOutsideEndsTheRunCleanly) {
    const std::vector<std::string> running = {"mirror", "-n", "1000000", "--size", "64x48",
                                              "--save-every", "0", "--preview"};
    const GoneCase cases[] = {
            {"killed (its client's connection closed)", running,
             [](VirtualDisplay& display, unsigned long window) {
                 return xdotool(display, "windowkill", window);
             },
             "camera: the preview window went away (its display connection was closed", 8},
            {"destroyed by another client", running,
             [](VirtualDisplay& display, unsigned long window) {
                 return xdotool(display, "windowclose", window);
             },
             "camera: the preview window went away (it was destroyed from outside) after "},
            {"the X server ended", running,
             [](VirtualDisplay& display, unsigned long) {
                 display.end();
                 return ::testing::AssertionSuccess();
             },
             "camera: the preview window went away (its display connection was closed", 8},
            {"killed while a picture of one frame waits to be closed",
             {"mirror", "-n", "1", "--size", "64x48", "--preview"},
             [](VirtualDisplay& display, unsigned long window) {
                 return xdotool(display, "windowkill", window);
             },
             "camera: the preview stays open on the picture"},
    };
    for (const GoneCase& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round + 1));
            VirtualDisplay display;
            ASSERT_TRUE(useDisplay(display));
            const bool onePicture = c.args[2] == "1";
            const pid_t camera = start(c.args);
            ASSERT_GT(camera, 0);
            unsigned long window = 0;
            const char* title = onePicture ? kAnyFrameTitle : "^imageeffect-camera: .* fps ";
            ASSERT_TRUE(waitForPreview(camera, display, mDir, &window, title));
            if (onePicture && !waitForOutput(camera, mDir, c.told)) {
                RunResult r = abandon(camera);
                FAIL() << "the run did not wait for its window\n" << r.all();
            }
            const ::testing::AssertionResult ended = c.end(display, window);
            RunResult r = ended ? finish(camera) : abandon(camera);
            ASSERT_TRUE(ended);
            // A stop as the window's close is: status 0, the pictures and the summary written.
            EXPECT_EQ(0, r.status) << r.all();
            EXPECT_NE(std::string::npos, r.out.find(c.told)) << r.all();
            EXPECT_NE(std::string::npos, r.out.find("service dump")) << r.all();
            EXPECT_NE(std::string::npos, r.out.find(" through 1 plug-in")) << r.all();
            EXPECT_TRUE(exists(path("imageeffect-camera-out/before-after.png")));
            expectNoXDeath(r);
            if (HasFailure()) return;
        }
    }
}

TEST_F(PreviewWindow, QClosesTheWindowAtOnceWhileALargePictureIsWritten) {
    VirtualDisplay display;
    ASSERT_TRUE(useDisplay(display));
    // A 12 MP photo's size, of noise: the run spends a while encoding its two PNGs (the frame
    // and the pair beside it), right after it handed the pair to the window.
    writePpm(path("large.ppm"), noise(4000, 3000));
    const pid_t camera = start({"mirror", "-i", "large.ppm", "--preview"});
    ASSERT_GT(camera, 0);
    unsigned long window = 0;
    ASSERT_TRUE(waitForPreview(camera, display, mDir, &window, kAnyFrameTitle));
    const ::testing::AssertionResult pressed = pressKey(display, window, "q");
    // The window leaves the screen while the run is still writing: before its summary.
    bool goneWhileWriting = false, summaryFirst = false;
    for (int polls = 0; polls < kWindowWaitSeconds * 50 && pressed; ++polls) {
        WindowState state;
        const bool shown = windowState(display, window, &state) && state.viewable;
        summaryFirst = outputHas(mDir, "Pictures are in");
        if (!shown || summaryFirst) {
            goneWhileWriting = !shown && !summaryFirst;
            break;
        }
        pause(20);
    }
    RunResult r = pressed ? finish(camera) : abandon(camera);
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(goneWhileWriting) << (summaryFirst ? "the summary came first\n" : "")
                                  << r.all();
    // q asked for the end already: the run does not wait for the window again.
    EXPECT_EQ(0, r.status) << r.all();
    EXPECT_EQ(std::string::npos, r.out.find("camera: the preview stays open")) << r.all();
    EXPECT_TRUE(exists(path("imageeffect-camera-out/before-after.png")));
}

}  // namespace
