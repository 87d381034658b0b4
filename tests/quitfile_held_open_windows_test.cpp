// The quit-file watcher on Windows, where a file that another program holds open without the
// delete share mode cannot be deleted until that program lets it go (an editor, a virus scanner):
// the watcher waits for it instead of ending.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/quitfile.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The file opened as another program would: reading and writing shared, deleting not.
HANDLE hold_open(const std::filesystem::path& p) {
    return CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST(QuitFileHeldOpen, DirectTestReportsTheFileAsBusy) {
    TempDir d;
    write_file(d / "quit", "");
    HANDLE h = hold_open(d / "quit");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    QuitFile q(d / "quit");
    EXPECT_THROW(q.check_and_delete(), FileError);
    CloseHandle(h);
    EXPECT_TRUE(q.check_and_delete());
}

TEST(QuitFileHeldOpen, WatcherWaitsUntilTheFileIsLetGo) {
    TempDir d;
    write_file(d / "quit", "");
    HANDLE h = hold_open(d / "quit");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<int> calls{0};
    QuitFile q(d / "quit");
    q.start_checking([&] { ++calls; }, 10ms);
    // Many tests pass while the file is held; none of them may end the watcher.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(std::filesystem::exists(d / "quit"));
    CloseHandle(h);
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    EXPECT_FALSE(std::filesystem::exists(d / "quit"));
    // Still watching: a second quit file is found as well.
    write_file(d / "quit", "");
    EXPECT_TRUE(eventually([&] { return calls == 2; }));
    q.stop_checking();
}
