/*
 * The dump's write helper: a write cut short by a signal goes on, so a reader that is slow
 * and a process that takes signals still get the whole dump.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

}  // namespace
