/*
 * imageeffect_service_peer: a hostile app of the daemon tests. It connects to the daemon's
 * socket with the public client API and makes the calls that an unprivileged user could make
 * to stall or flood the service, printing what it saw; exit 0 when every call came back as
 * the mode expects. A watchdog alarm ends it if a call never returns.
 *
 *   dump-unread pipe|socket|tty COUNT
 *                                   COUNT dump calls, each handed a descriptor whose buffer
 *                                   is full and that nobody reads (tty: a terminal whose
 *                                   output is stopped, started only in short pulses)
 *   refused-loads COUNT             COUNT load calls the service refuses
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <binder/HostSocketTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "IImageEffectService.h"
#include "ServiceName.h"

using namespace android;

namespace {

constexpr unsigned kWatchdogSeconds = 120;

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void say(const char* format, long value) {
    printf(format, value);
    putchar('\n');
    fflush(stdout);
}

/* A pipe whose buffer is full: the write end is handed over, the read end kept and never
 * read. The end handed over is blocking, as an honest caller's would be. */
bool fullPipe(int* handed, int* kept) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    char block[4096];
    memset(block, 'x', sizeof(block));
    while (write(fds[1], block, sizeof(block)) > 0) {
    }
    fcntl(fds[1], F_SETFL, flags);
    *handed = fds[1];
    *kept = fds[0];
    return true;
}

/* The same with a stream socket pair, filled without touching its flags. */
bool fullSocket(int* handed, int* kept) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    char block[4096];
    memset(block, 'x', sizeof(block));
    while (send(fds[0], block, sizeof(block), MSG_DONTWAIT) > 0) {
    }
    *handed = fds[0];
    *kept = fds[1];
    return true;
}

/* A terminal (a pty's slave, blocking, in raw mode) whose output is stopped: poll finds no
 * room in it, and a write waits until it is started again. */
bool stoppedTerminal(int* handed, int* kept) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return false;
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    tcflow(slave, TCOOFF);
    *handed = slave;
    *kept = master;
    return true;
}

bool descriptorFor(const std::string& kind, int* handed, int* kept) {
    if (kind == "pipe") return fullPipe(handed, kept);
    if (kind == "socket") return fullSocket(handed, kept);
    if (kind == "tty") return stoppedTerminal(handed, kept);
    return false;
}

/* Starts the stopped terminal's output for moments of varying length, for a while less than
 * the service's wait for a dump's reader, and leaves it stopped: a write that began in a
 * moment of room (poll said so) and found none waits for good, unless something bounds it. */
void pulseOutput(int terminal, const std::atomic<bool>& returned) {
    const int64_t end = monotonicMs() + 1500;
    for (unsigned k = 0; !returned && monotonicMs() < end; ++k) {
        tcflow(terminal, TCOON);
        for (volatile unsigned spin = 0; spin < k % 64; spin = spin + 1) {
        }
        tcflow(terminal, TCOOFF);
        usleep(1000);
    }
}

int dumpUnread(const sp<IBinder>& service, const std::string& kind, long count) {
    for (long i = 0; i < count; ++i) {
        int handed = -1, kept = -1;
        if (!descriptorFor(kind, &handed, &kept)) return 2;
        say("calling dump %ld", i);
        const int64_t start = monotonicMs();
        std::atomic<bool> returned(false);
        std::thread pulser;
        if (kind == "tty") pulser = std::thread(pulseOutput, handed, std::cref(returned));
        const status_t status = service->dump(handed, Vector<String16>());
        returned = true;
        if (pulser.joinable()) pulser.join();
        say("dump returned after %ld ms", long(monotonicMs() - start));
        close(handed);
        close(kept);
        if (status != NO_ERROR) return 3;
    }
    return 0;
}

int refusedLoads(const sp<IBinder>& service, long count) {
    long refused = 0;
    for (long i = 0; i < count; ++i) {
        Parcel data, reply;
        data.writeInterfaceToken(IImageEffectService::descriptor);
        data.writeStrongBinder(nullptr);
        data.writeString8(String8("recorder0"));
        if (service->transact(IImageEffectService::LOAD_IMAGEEFFECT_PLUGIN, data, &reply) ==
            PERMISSION_DENIED) {
            ++refused;
        }
    }
    say("%ld loads refused", refused);
    return refused == count ? 0 : 3;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 4) {
        fprintf(stderr, "usage: imageeffect_service_peer SOCKET dump-unread pipe|socket|tty COUNT\n"
                        "       imageeffect_service_peer SOCKET refused-loads COUNT\n");
        return 2;
    }
    alarm(kWatchdogSeconds);
    if (HostSocketTransport::connectToServiceManager(argv[1]) != NO_ERROR) return 4;
    sp<IBinder> service = defaultServiceManager()->getService(String16(kImageEffectServiceName));
    if (service == nullptr) return 5;
    const std::string mode = argv[2];
    int status = 2;
    if (mode == "dump-unread" && argc == 5) status = dumpUnread(service, argv[3], atol(argv[4]));
    if (mode == "refused-loads") status = refusedLoads(service, atol(argv[3]));
    HostSocketTransport::shutdown();
    return status;
}
