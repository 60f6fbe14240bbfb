/*
 * What the service tests share: a capture of what liblog writes, a watchdog that turns a hang
 * into a failure, an app modelled in a process of its own, and a camera client that records
 * its callbacks.
 */
#ifndef IMAGEEFFECT_TESTS_SERVICETESTSUPPORT_H
#define IMAGEEFFECT_TESTS_SERVICETESTSUPPORT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/HostProcess.h>
#include <binder/IMemory.h>

#include "IImageEffectClient.h"
#include "TestSupport.h"
#include "ImageEffectService.h"

namespace imageeffect_test {

struct LogLine {
    std::string tag;
    char priority;  // 'W' for 5, 'E' for 6, as liblog prints them
    std::string text;
};

/* What liblog writes while it lives (it writes to fd 2 on the host), split into lines. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    /* Stops capturing (once) and returns the lines written meanwhile. */
    std::vector<LogLine> stop();
    /* Lines of one tag whose text equals text. */
    static int countLines(const std::vector<LogLine>& lines, const std::string& tag,
                          char priority, const std::string& text);
    /* Texts of one tag, in order. */
    static std::vector<std::string> texts(const std::vector<LogLine>& lines,
                                          const std::string& tag);

private:
    android::test::StderrCapture mCapture;
    bool mStopped = false;
    std::vector<LogLine> mLines;
};

/* Aborts the test process with a message when it lives longer than its limit. */
class Watchdog {
public:
    explicit Watchdog(int seconds, const char* what = "test");
    ~Watchdog();

private:
    std::mutex mLock;
    std::condition_variable mDone;
    bool mFinished = false;
    std::thread mThread;
};

/* The app side: a client callback object that records what it receives. */
class RecordingClient : public android::BnImageEffectClient {
public:
    struct Notify {
        int32_t msgType;
        std::string text;
        int32_t ext1;
        int32_t ext2;
    };
    void onNotify(int32_t msgType, android::String8 text, int32_t ext1, int32_t ext2) override;
    void onData(int32_t msgType, const android::sp<android::IMemory>& data, int32_t ext1,
                int32_t ext2) override;
    std::vector<Notify> notifies();
    std::vector<int32_t> dataCodes();

private:
    std::mutex mLock;
    std::vector<Notify> mNotifies;
    std::vector<int32_t> mDataCodes;
};

/* An app in a process of its own, with its callback object, and the same object as the
 * service's process sees it (a proxy). */
struct App {
    explicit App(pid_t pid = 4242, uid_t uid = 10042);
    /* Waits for the one-way calls still queued for the app, so none is served while the test
     * process tears down. */
    ~App();
    android::sp<android::HostProcess> process;
    android::sp<RecordingClient> client;
    /* The client as the real (service) process sees it. */
    android::sp<android::IImageEffectClient> clientInService;
    /* The service as this app sees it. */
    android::sp<android::IImageEffectService> serviceProxy(
            const android::sp<android::ImageEffectService>& service);
};

/* A camera client that records its callbacks. */
struct CameraRecorder {
    static void jpegEncoder(QZ_Media_Plugin_Packet* packet, void* handle);
    static void playSound(void* handle);
    static QZ_CameraClient_Callback callbacks() { return {jpegEncoder, playSound}; }
    static void reset();
    static std::vector<void*> jpegHandles();
    static std::vector<QZ_Media_Plugin_Packet*> jpegPackets();
    static std::vector<void*> soundHandles();
};

/* A packet with the given type and starting result. */
QZ_Media_Plugin_Packet makePacket(uint32_t dataType, int32_t result = 0, int32_t clientIndex = 0);

/* Runs write with the fd of a fresh temporary file and returns what it wrote there. */
std::string writtenTo(const std::function<void(int fd)>& write);

/* Sets gLogLevel as the dump's "-v" does. */
void setLogLevel(int level);

}  // namespace imageeffect_test

#endif  // IMAGEEFFECT_TESTS_SERVICETESTSUPPORT_H
