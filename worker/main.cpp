/*
 * imageeffect-worker: the process an isolated plug-in's module runs in.
 *
 * Started by its host (plugin/isolation/WorkerLauncher.h) with exactly three descriptors
 * besides the standard ones: 3, its end of a Unix socketpair, over which both sides speak the
 * binder socket transport (HostSocketTransport::connectPeer; this side's root is the
 * IPluginWorker server, the host's is its IPluginHost); and 4, the crash-report pipe
 * (CrashReporter.h). The environment is the host's, so the loader finds libplugin_<name>.so
 * exactly where the host would.
 *
 * It never outlives its host: a thread of its own waits for the socket's peer to hang up
 * (the host exited, was killed, or let the worker go) and then ends the process at once with
 * _exit, whatever the module is doing. PR_SET_PDEATHSIG would not do: it fires when the
 * spawning thread ends, not the host.
 */
#define LOG_TAG "ImageEffectWorker"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <binder/HostSocketTransport.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <log/log.h>

#include "CrashReporter.h"
#include "ImageEffectVersion.h"
#include "PluginWorkerServer.h"

namespace {

constexpr int kSocketFd = 3;
constexpr int kReportFd = 4;

/* Waits on a duplicate of the socket for the peer's hang-up, without reading: the transport
 * reads the socket itself. */
void endWithTheHost(int watched) {
    for (;;) {
        pollfd p = {watched, POLLRDHUP, 0};
        const int n = poll(&p, 1, -1);
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) _exit(0);
        if (n < 0 && errno != EINTR) _exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace android;
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf("usage: imageeffect-worker\n"
               "Started by the image-effect host for an isolated plug-in; not run by hand.\n"
               "\n"
               "  --help      this text\n"
               "  --version   the program's version\n");
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printVersion("imageeffect-worker");
        return 0;
    }
    fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    worker::installCrashReporter(kReportFd);

    const int watched = fcntl(kSocketFd, F_DUPFD_CLOEXEC, kReportFd + 1);
    if (watched < 0) {
        ALOGE("no socket at descriptor %d: %s", kSocketFd, strerror(errno));
        return 2;
    }
    std::thread(endWithTheHost, watched).detach();

    sp<worker::PluginWorkerServer> server = new worker::PluginWorkerServer();
    sp<IBinder> hostRoot;
    const status_t status = HostSocketTransport::connectPeer(kSocketFd, server, &hostRoot);
    if (status != NO_ERROR || hostRoot == nullptr) {
        ALOGE("cannot speak binder over descriptor %d: status %d", kSocketFd, status);
        return 2;
    }
    server->setHost(interface_cast<IPluginHost>(hostRoot));
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
