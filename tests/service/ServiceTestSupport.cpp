/*
 * Backs the service tests with helpers that observe the service from outside: parsed log output,
 * client callbacks, camera callbacks and text written to a descriptor. Binder callbacks append to
 * vectors under a per-object mutex, while camera callbacks share file-level vectors under one
 * global mutex; the getters return copies, so a test can inspect them while more calls arrive. Log
 * lines become available only once the capture is stopped, and recorded camera pointers stay until
 * reset() is called.
 */
#include "ServiceTestSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace imageeffect_test {

using namespace android;

LogCapture::LogCapture() = default;

LogCapture::~LogCapture() { stop(); }

std::vector<LogLine> LogCapture::stop() {
    // A repeated call, such as the destructor's after an explicit stop(), returns the stored lines
    // without parsing or echoing them twice.
    if (mStopped) return mLines;
    mStopped = true;
    const std::string content = mCapture.stop();

    // liblog on the host: "<tag> <P> <MM-DD> <HH:MM:SS> <pid> <tid> <text>"
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        char tag[128];
        char priority;
        int consumed = 0;
        // Starred fields and %n don't count, so a full match returns 2, as does a line cut short
        // after the priority; consumed > 0 tells them apart. For "Tag W 01-02 03:04:05 12 34
        // hello" consumed is 27 and the text "hello". Lines in other formats are skipped.
        if (sscanf(line.c_str(), "%127s %c %*s %*s %*d %*d %n", tag, &priority, &consumed) >= 2 &&
            consumed > 0) {
            mLines.push_back({tag, priority, line.substr(consumed)});
        }
    }
    // Let a failing test show what was logged.
    if (!content.empty()) fputs(content.c_str(), stderr);
    return mLines;
}

int LogCapture::countLines(const std::vector<LogLine>& lines, const std::string& tag,
                           char priority, const std::string& text) {
    int n = 0;
    for (const LogLine& line : lines) {
        n += line.tag == tag && line.priority == priority && line.text == text;
    }
    return n;
}

std::vector<std::string> LogCapture::texts(const std::vector<LogLine>& lines,
                                           const std::string& tag) {
    std::vector<std::string> result;
    for (const LogLine& line : lines) {
        if (line.tag == tag) result.push_back(line.text);
    }
    return result;
}

Watchdog::Watchdog(int seconds, const char* what) {
    mThread = std::thread([this, seconds, what] {
        std::unique_lock<std::mutex> guard(mLock);
        // The predicate ignores spurious wakeups and sees an mFinished set before this thread
        // began waiting.
        if (!mDone.wait_for(guard, std::chrono::seconds(seconds), [this] { return mFinished; })) {
            fprintf(stderr, "watchdog: %s still running after %d s: hung\n", what, seconds);
            abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        // The lock must be released before join(), because the woken thread needs mLock to leave
        // its wait.
        std::lock_guard<std::mutex> guard(mLock);
        mFinished = true;
    }
    mDone.notify_all();
    mThread.join();
}

void RecordingClient::onNotify(int32_t msgType, String8 text, int32_t ext1, int32_t ext2) {
    std::lock_guard<std::mutex> guard(mLock);
    mNotifies.push_back({msgType, std::string(text.c_str(), text.length()), ext1, ext2});
}

void RecordingClient::onData(int32_t msgType, const sp<IMemory>&, int32_t, int32_t) {
    std::lock_guard<std::mutex> guard(mLock);
    mDataCodes.push_back(msgType);
}

std::vector<RecordingClient::Notify> RecordingClient::notifies() {
    std::lock_guard<std::mutex> guard(mLock);
    return mNotifies;
}

std::vector<int32_t> RecordingClient::dataCodes() {
    std::lock_guard<std::mutex> guard(mLock);
    return mDataCodes;
}

App::App(pid_t pid, uid_t uid) {
    process = HostProcess::create(pid, uid, "app");
    {
        // This scope ends before HostProcess::self() is called below, so only the client's
        // creation runs under the app's process.
        HostProcess::Scope scope(process);
        client = new RecordingClient;
    }
    clientInService = interface_cast<IImageEffectClient>(
            HostProcess::self()->import(IInterface::asBinder(client)));
}

App::~App() { process->flush(); }

sp<IImageEffectService> App::serviceProxy(const sp<ImageEffectService>& service) {
    return interface_cast<IImageEffectService>(process->import(IInterface::asBinder(service)));
}

namespace {
// The callbacks are static and have no object to record into, so records carry over between tests
// unless reset.
std::mutex gCameraLock;
std::vector<void*> gJpegHandles;
std::vector<QZ_Media_Plugin_Packet*> gJpegPackets;
std::vector<void*> gSoundHandles;
}  // namespace

void CameraRecorder::jpegEncoder(QZ_Media_Plugin_Packet* packet, void* handle) {
    std::lock_guard<std::mutex> guard(gCameraLock);
    gJpegHandles.push_back(handle);
    // Only the pointer is kept: compare it freely, but dereference it only while the caller's
    // packet lives.
    gJpegPackets.push_back(packet);
}

void CameraRecorder::playSound(void* handle) {
    std::lock_guard<std::mutex> guard(gCameraLock);
    gSoundHandles.push_back(handle);
}

void CameraRecorder::reset() {
    std::lock_guard<std::mutex> guard(gCameraLock);
    gJpegHandles.clear();
    gJpegPackets.clear();
    gSoundHandles.clear();
}

std::vector<void*> CameraRecorder::jpegHandles() {
    std::lock_guard<std::mutex> guard(gCameraLock);
    return gJpegHandles;
}

std::vector<QZ_Media_Plugin_Packet*> CameraRecorder::jpegPackets() {
    std::lock_guard<std::mutex> guard(gCameraLock);
    return gJpegPackets;
}

std::vector<void*> CameraRecorder::soundHandles() {
    std::lock_guard<std::mutex> guard(gCameraLock);
    return gSoundHandles;
}

QZ_Media_Plugin_Packet makePacket(uint32_t dataType, int32_t result, int32_t clientIndex) {
    QZ_Media_Plugin_Packet packet{};
    packet.dataType = dataType;
    packet.result = result;
    packet.clientIndex = clientIndex;
    return packet;
}

std::string writtenTo(const std::function<void(int fd)>& write) {
    char path[] = "/tmp/imageeffect-output-XXXXXX";
    const int fd = mkstemp(path);
    // The open descriptor keeps the unlinked file alive, so it disappears at close or if the
    // process dies.
    unlink(path);
    write(fd);
    std::string text;
    // Writing left the offset at the end; write must therefore leave fd open.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    close(fd);
    return text;
}

void setLogLevel(int level) { __atomic_store_n(&gLogLevel, level, __ATOMIC_RELEASE); }

}  // namespace imageeffect_test
