/*
 * The dump's write helper: a write cut short by a signal goes on, so a reader that is slow
 * and a process that takes signals still get the whole dump; a reader that takes nothing
 * costs the writer its budget and no more, and the descriptor's flags, which the sender
 * shares, stay as they were.
 */
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "WriteFully.h"

namespace {

void ignoreSignal(int) {}

TEST(WriteFullyTest, SignalsDuringABlockedWriteLoseNothing) {
    // No SA_RESTART: a blocked write returns EINTR, as it would for the dump's binder thread.
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string payload(256 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);

    std::atomic<bool> finished{false};
    bool written = false;
    std::thread writer([&] {
        written = android::writeFully(fds[1], payload.data(), payload.size());
        finished.store(true);
        close(fds[1]);
    });
    const pthread_t writerThread = writer.native_handle();

    // Interrupt the writer while it waits for the reader, over and over.
    std::string received;
    char buffer[512];
    for (;;) {
        if (!finished.load()) pthread_kill(writerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    close(fds[0]);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(written);
    EXPECT_EQ(payload.size(), received.size());
    EXPECT_TRUE(received == payload) << "bytes lost or out of order";
}

TEST(WriteFullyTest, ClosedReaderEndsTheWriteWithFalse) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);
    EXPECT_FALSE(android::writeFully(fds[1], "text", 4));
    sigaction(SIGPIPE, &previous, nullptr);
    close(fds[1]);
}

// --- a reader that reads nothing --------------------------------------------------------

constexpr int64_t kBudgetNs = 200 * 1000000;
/* A liveness bound, far above the budget: reaching it means a write blocked. */
constexpr int64_t kBoundNs = 10 * 1000000000LL;

int64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* A descriptor to hand over and the end that stays, whose reader never reads. */
struct Unread {
    const char* what;
    bool (*make)(int* handed, int* kept);
    /* Whether to check from an unprivileged uid, which may not open the root's pipe again
     * through /proc and so has to wait for room with poll. */
    bool asOtherUser;
};

bool makePipe(int* handed, int* kept) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *handed = fds[1];
    *kept = fds[0];
    return true;
}

bool makeSocketPair(int* handed, int* kept) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    *handed = fds[0];
    *kept = fds[1];
    return true;
}

/* Fills the descriptor's buffer without changing its flags. */
void fill(int fd) {
    std::string block(4096, 'x');
    const int flags = fcntl(fd, F_GETFL);
    // A socket takes MSG_DONTWAIT; a pipe needs O_NONBLOCK for the filling, and gets back the
    // flags it had before.
    while (send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    if (errno == ENOTSOCK) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        while (write(fd, block.data(), block.size()) > 0) {
        }
        fcntl(fd, F_SETFL, flags);
    }
}

/* The checks of one case; a bit mask of what failed (0: all held). */
int checkUnread(int handed) {
    int failed = 0;
    const int flagsBefore = fcntl(handed, F_GETFL);
    const std::string payload(64 * 1024, 'd');
    const int64_t start = nowNs();
    {
        android::DumpOutput output(handed, kBudgetNs);
        if (output.write(payload.data(), payload.size())) failed |= 1;
        if (!output.timedOut()) failed |= 2;
        // Writes through the descriptor alone share the dump's budget, which is spent.
        if (android::writeFully(handed, "more", 4)) failed |= 4;
        if (output.dropped() < payload.size() + 4) failed |= 8;
    }
    if (nowNs() - start > kBoundNs) failed |= 16;
    if (fcntl(handed, F_GETFL) != flagsBefore) failed |= 32;
    return failed;
}

TEST(DumpOutputTest, AReaderThatTakesNothingCostsTheBudgetAndLeavesTheFlags) {
    const Unread cases[] = {
            {"a pipe", makePipe, false},
            {"a stream socket", makeSocketPair, false},
            {"a pipe this uid may not open again", makePipe, true},
    };
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);
    for (const Unread& c : cases) {
        SCOPED_TRACE(c.what);
        int handed = -1, kept = -1;
        ASSERT_TRUE(c.make(&handed, &kept));
        fill(handed);
        // In a child, so that a write that blocks ends with the alarm, not with the suite.
        ASSERT_TRUE(!c.asOtherUser || geteuid() == 0) << "the tests run as root, to drop a uid";
        const pid_t child = fork();
        if (child == 0) {
            alarm(30);
            if (c.asOtherUser &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
                _exit(125);
            }
            _exit(checkUnread(handed));
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(0, WEXITSTATUS(status)) << "failed checks (bits): " << WEXITSTATUS(status);
        close(handed);
        close(kept);
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(DumpOutputTest, AReaderThatTakesItAllGetsEveryByteInOrder) {
    const Unread cases[] = {
            {"a pipe", makePipe, false},
            {"a stream socket", makeSocketPair, false},
    };
    for (const Unread& c : cases) {
        SCOPED_TRACE(c.what);
        int handed = -1, kept = -1;
        ASSERT_TRUE(c.make(&handed, &kept));
        std::string payload(512 * 1024, '\0');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
        std::string received;
        std::thread reader([&] {
            char buffer[1000];
            for (ssize_t got; (got = read(kept, buffer, sizeof(buffer))) > 0;) {
                received.append(buffer, size_t(got));
            }
        });
        bool written = false;
        size_t dropped = 0;
        {
            android::DumpOutput output(handed, kBoundNs);
            written = output.write(payload.data(), payload.size());
            dropped = output.dropped();
        }
        close(handed);
        reader.join();
        close(kept);
        EXPECT_TRUE(written);
        EXPECT_EQ(0u, dropped);
        EXPECT_TRUE(received == payload) << "bytes lost or out of order";
    }
}

}  // namespace
