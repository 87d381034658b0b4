// The quit-file watcher's thread and the POSIX signals: the console interrupt and a termination
// request always reach the main thread, never the watcher.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kyrlib/files/quitfile.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Polls pred every 5 ms until it holds or limit passes, then tests it once more so a late result
// still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace

TEST(QuitFileWatcher, InterruptsStayWithTheControllingThread) {
    TempDir d;
    // Stays -1 until the callback runs, then becomes 1 if both signals were blocked on the
    // watcher's thread, else 0.
    std::atomic<int> blocked{-1};
    sigset_t before, after;
    // With a null new set, pthread_sigmask only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    QuitFile q(d / "quit");
    write_file(d / "quit", "");
    q.start_checking(
        [&] {
            sigset_t mine;
            pthread_sigmask(SIG_BLOCK, nullptr, &mine);
            // The callback runs on the watcher's thread, so this mask is that thread's own.
            blocked = sigismember(&mine, SIGINT) && sigismember(&mine, SIGTERM);
        },
        10ms);
    ASSERT_TRUE(eventually([&] { return blocked != -1; }));
    EXPECT_EQ(blocked, 1);
    // Starting the watcher must leave the calling thread's mask as it was.
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
    q.stop_checking();
}
