// selvo_bridge/interrupt.cpp
//
// SIGINT sets a flag and writes one byte into a pipe; the sleeper polls the pipe, so it wakes at
// once instead of at the end of its sleep.
#include "selvo_bridge/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "kyrlib/errors.hpp"

namespace selvo_bridge {

namespace {
std::atomic<bool> g_interrupted{false};
int g_wake_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
    g_interrupted.store(true);
    if (g_wake_pipe[1] >= 0) {
        char c = 1;
        // Nothing to do when the pipe is full: the sleeper is woken already.
        [[maybe_unused]] ssize_t n = ::write(g_wake_pipe[1], &c, 1);
    }
}
}  // namespace

void install_interrupt_handler() {
    if (g_wake_pipe[0] < 0) {
        if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            kyrlib::throw_file_error("cannot create the wake-up pipe", "pipe", errno);
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() {
    return g_interrupted.load();
}

void check_interrupt() {
    if (interrupt_requested()) throw KeyboardInterrupt{};
}

void interruptible_sleep(int seconds) {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        check_interrupt();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) return;
        if (g_wake_pipe[0] < 0) {
            ::usleep(static_cast<useconds_t>(std::min<int64_t>(left.count(), 100) * 1000));
            continue;
        }
        pollfd p{g_wake_pipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) {
            char buf[16];
            while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

}  // namespace selvo_bridge
