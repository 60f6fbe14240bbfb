/*
 * The live preview's window on a virtual X display of the test's own (Xvfb): waiting for it,
 * keys pressed as a user presses them, a close asked for as a window manager asks, and what
 * the server shows in it.
 */
#ifndef IMAGEEFFECT_TESTS_PREVIEWDISPLAY_H
#define IMAGEEFFECT_TESTS_PREVIEWDISPLAY_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CameraProgramRun.h"
// Xlib last: its macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cameratest {

/* How long a preview window may take to show its first frames on a loaded machine. */
constexpr int kWindowWaitSeconds = 60;

inline bool onPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

/* An Xvfb server of its own, which picks a free display number and says which. */
class VirtualDisplay {
public:
    ~VirtualDisplay() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }

    /* Starts the server with one screen of the given size and depth. */
    ::testing::AssertionResult start(const std::string& screen = "640x480x24") {
        int fds[2];
        if (pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // -noreset: the server stays as it is when its last client leaves, so one camera's
        // exit does not reset it under the next one's connection.
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp", "-noreset", nullptr};
        const int spawned = posix_spawnp(&mPid, "Xvfb", &actions, nullptr,
                                         const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            mPid = -1;
            return ::testing::AssertionFailure() << "cannot start Xvfb: " << strerror(spawned);
        }
        // Xvfb writes the display number once it accepts clients; a bound, not a measure.
        std::string number;
        struct pollfd readable = {fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&readable, 1, 30000) == 1) {
            char chunk[16];
            const ssize_t got = read(fds[0], chunk, sizeof(chunk));
            if (got <= 0) break;
            number.append(chunk, size_t(got));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            return ::testing::AssertionFailure() << "Xvfb gave no display number";
        }
        mDisplay = ":" + number.substr(0, number.find('\n'));
        return ::testing::AssertionSuccess();
    }
    const std::string& display() const { return mDisplay; }

    /* Ends the server under its clients, as a session that ends does. */
    void end() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    /* The environment a program drawing on this display gets: X11 whatever the test's own
     * environment prefers (a Wayland session, a dummy driver set for other tests). */
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + mDisplay, "SDL_VIDEODRIVER=x11"};
    }

    /* Runs an X client's command line on this display, bounded in time; its exit status,
     * with what it printed in *output. */
    int run(const std::string& command, std::string* output) const {
        const std::string line = "DISPLAY=" + mDisplay + " timeout 30 " + command + " 2>/dev/null";
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) return -1;
        char chunk[256];
        for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
            output->append(chunk, got);
        }
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t mPid = -1;
    std::string mDisplay;
};

/*
 * Waits for the camera's preview window to have shown frames. The title carries a frame
 * rate only after frames were presented, and the X server carries out one client's requests
 * in order: a title seen with "fps" means the window already has the frame's size and
 * picture. (A run of one frame has no rate: its window is looked for by a title without it;
 * the window is mapped once it has its first frame's size.) The window's id goes in *window.
 * On failure the camera has ended, by itself or killed here.
 */
inline ::testing::AssertionResult waitForPreview(pid_t camera, const VirtualDisplay& display,
                                                 const std::string& dir,
                                                 unsigned long* window,
                                                 const std::string& title =
                                                         "^imageeffect-camera: .* fps ") {
    for (int polls = 0; polls < kWindowWaitSeconds * 20; ++polls) {
        int status = 0;
        if (waitpid(camera, &status, WNOHANG) == camera) {
            return ::testing::AssertionFailure()
                   << "imageeffect-camera ended (wait status " << status
                   << ") before its preview showed a frame\nstdout:\n"
                   << readFile(dir + "/stdout.txt") << "\nstderr:\n"
                   << readFile(dir + "/stderr.txt");
        }
        std::string found;
        display.run("xdotool search --onlyvisible --name '" + title + "'", &found);
        if (!found.empty()) {
            *window = strtoul(found.c_str(), nullptr, 10);
            return ::testing::AssertionSuccess();
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(camera, SIGKILL);
    waitpid(camera, nullptr, 0);
    return ::testing::AssertionFailure()
           << "no preview window showed a frame within " << kWindowWaitSeconds << " s";
}

/*
 * Presses a key as a user does: the window is given the focus, and the key goes through the
 * X server's test extension to whichever window has it. (xdotool's "key --window" sends
 * made-up events to the window instead, and fails when the key's press closed the window
 * before its release is sent.)
 */
inline ::testing::AssertionResult pressKey(const VirtualDisplay& display,
                                           unsigned long window, const std::string& key) {
    std::string ignored;
    if (display.run("xdotool windowfocus --sync " + std::to_string(window), &ignored) != 0) {
        return ::testing::AssertionFailure() << "xdotool cannot focus window " << window;
    }
    if (display.run("xdotool key " + key, &ignored) != 0) {
        return ::testing::AssertionFailure() << "xdotool cannot press " << key;
    }
    return ::testing::AssertionSuccess();
}

inline int sXErrors = 0;
inline int countXError(Display*, XErrorEvent*) {
    ++sXErrors;
    return 0;
}

/* One 8-bit channel of a true-colour pixel. */
inline uint8_t channelOf(unsigned long pixel, unsigned long mask) {
    return uint8_t((pixel & mask) >> __builtin_ctzl(mask));
}

/* What the X server shows in the window, read from the server itself. */
inline ::testing::AssertionResult screenshot(const VirtualDisplay& display,
                                             unsigned long window, Picture* shot) {
    Display* x = XOpenDisplay(display.display().c_str());
    if (x == nullptr) {
        return ::testing::AssertionFailure() << "cannot connect to " << display.display();
    }
    // A window gone in between is an error of this test, not the end of its process.
    XErrorHandler previous = XSetErrorHandler(countXError);
    sXErrors = 0;
    XWindowAttributes attributes;
    XImage* image = nullptr;
    if (XGetWindowAttributes(x, window, &attributes) != 0) {
        image = XGetImage(x, window, 0, 0, unsigned(attributes.width),
                          unsigned(attributes.height), AllPlanes, ZPixmap);
    }
    XSync(x, False);
    XSetErrorHandler(previous);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (image == nullptr || sXErrors != 0) {
        result = ::testing::AssertionFailure() << "cannot read window " << window << " back";
    } else if (image->red_mask >> __builtin_ctzl(image->red_mask) != 0xff ||
               image->green_mask >> __builtin_ctzl(image->green_mask) != 0xff ||
               image->blue_mask >> __builtin_ctzl(image->blue_mask) != 0xff) {
        result = ::testing::AssertionFailure() << "the display is not 24-bit true colour";
    } else {
        shot->width = uint32_t(image->width);
        shot->height = uint32_t(image->height);
        shot->rgba.clear();
        for (int y = 0; y < image->height; ++y) {
            for (int px = 0; px < image->width; ++px) {
                const unsigned long pixel = XGetPixel(image, px, y);
                shot->rgba.insert(shot->rgba.end(),
                                  {channelOf(pixel, image->red_mask),
                                   channelOf(pixel, image->green_mask),
                                   channelOf(pixel, image->blue_mask), 255});
            }
        }
    }
    if (image != nullptr) XDestroyImage(image);
    XCloseDisplay(x);
    return result;
}

/* Asks the window to close as a window manager does when the user clicks its close button:
 * the WM_DELETE_WINDOW message of the ICCCM. */
inline ::testing::AssertionResult askToClose(const VirtualDisplay& display,
                                             unsigned long window) {
    Display* x = XOpenDisplay(display.display().c_str());
    if (x == nullptr) {
        return ::testing::AssertionFailure() << "cannot connect to " << display.display();
    }
    XErrorHandler previous = XSetErrorHandler(countXError);
    sXErrors = 0;
    XEvent event;
    memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(x, window, False, NoEventMask, &event);
    XSync(x, False);
    XSetErrorHandler(previous);
    XCloseDisplay(x);
    if (sent == 0 || sXErrors != 0) {
        return ::testing::AssertionFailure() << "cannot send window " << window << " a close";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace cameratest

#endif  // IMAGEEFFECT_TESTS_PREVIEWDISPLAY_H
