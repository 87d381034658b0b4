// The quit-file watcher: the one-off test, the background thread's lifecycle, its refusals, and
// the faults it meets on its thread, which it logs and outlives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/files/quitfile.hpp"
#include "kyrlib/platform/os.hpp"
#include "refused_calls.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::RefusedCalls;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Polls `pred` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

std::string state_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const StateError& e) {
        return e.what();
    }
    return "no StateError";
}

// The process log, set up once for this test program into a file of its own, from the moment
// the object was made: the watcher's thread logs into it.
class LogSince {
public:
    LogSince() : from_(file_size(file())) {}
    std::string text() const { return read_file(file()).substr(from_); }
    size_t count(std::string_view what) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }

private:
    static const fs::path& file() {
        static TempDir dir;
        static const fs::path fn = [] {
            logging_setup("DEBUG", dir / "quitfile.log", false);
            return dir / "quitfile.log";
        }();
        return fn;
    }
    static size_t file_size(const fs::path& fn) { return read_file(fn).size(); }
    size_t from_;
};

// Records the calls of a callback and the arguments bound into it.
struct Calls {
    std::mutex m;
    std::vector<std::pair<int, std::string>> seen;
    void operator()(int n, const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        seen.emplace_back(n, s);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
};

}  // namespace

TEST(QuitFileCheck, DeletesOnlyRegularFiles) {
    TempDir d;
    QuitFile missing(d / "quit");
    EXPECT_FALSE(missing.check_and_delete());

    write_file(d / "quit", "");
    QuitFile present(d / "quit");
    EXPECT_TRUE(present.check_and_delete());
    EXPECT_FALSE(fs::exists(d / "quit"));
    EXPECT_FALSE(present.check_and_delete());

    fs::create_directory(d / "quitdir");
    QuitFile dir(d / "quitdir");
    EXPECT_FALSE(dir.check_and_delete());
    EXPECT_TRUE(fs::is_directory(d / "quitdir"));

    // A relative name is taken against the working directory of the moment of the test.
    auto old = fs::current_path();
    QuitFile rel("quit");
    fs::current_path(d.path());
    write_file(d / "quit", "");
    bool found = rel.check_and_delete();
    fs::current_path(old);
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(d / "quit"));
}

TEST(QuitFileWatcher, FindsEachQuitFileOnceWithBoundArguments) {
    TempDir d;
    Calls calls;
    QuitFile q(d / "quit");
    q.start_checking(std::bind(std::ref(calls), 7, std::string("stop")), 20ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.count(), 0u);

    write_file(d / "quit", "");
    ASSERT_TRUE(eventually([&] { return calls.count() == 1; }));
    EXPECT_FALSE(fs::exists(d / "quit"));
    std::this_thread::sleep_for(100ms);  // several more tests, no further call
    EXPECT_EQ(calls.count(), 1u);

    // The watcher goes on after a callback: a second quit file gives a second call.
    write_file(d / "quit", "");
    ASSERT_TRUE(eventually([&] { return calls.count() == 2; }));
    q.stop_checking();
    EXPECT_EQ(calls.seen[0], std::make_pair(7, std::string("stop")));
    EXPECT_EQ(calls.seen[1], calls.seen[0]);
}

TEST(QuitFileWatcher, FileAlreadyThereIsFoundByTheFirstTestAtOnce) {
    TempDir d;
    write_file(d / "quit", "");
    std::atomic<int> calls{0};
    QuitFile q(d / "quit");
    // With a long interval only the immediate first test can find the file in time.
    q.start_checking([&] { ++calls; }, 2s);
    EXPECT_TRUE(eventually([&] { return calls == 1; }, 1s));
    EXPECT_FALSE(fs::exists(d / "quit"));
    q.stop_checking();
}

TEST(QuitFileWatcher, RefusalsAndRestartWithNewCallback) {
    TempDir d;
    QuitFile q(d / "quit");
    EXPECT_EQ(state_error([&] { q.stop_checking(); }), "no quit file checking thread running");

    std::atomic<int> first{0}, second{0};
    q.start_checking([&] { ++first; }, 20ms);
    EXPECT_EQ(state_error([&] { q.start_checking([&] { ++second; }, 20ms); }),
              "quit file checking thread already running");
    // The first watcher goes on unchanged.
    write_file(d / "quit", "");
    ASSERT_TRUE(eventually([&] { return first == 1; }));
    EXPECT_EQ(second, 0);

    q.stop_checking();
    EXPECT_FALSE(q.checking());
    EXPECT_EQ(state_error([&] { q.stop_checking(); }), "no quit file checking thread running");

    q.start_checking([&] { ++second; }, 30ms);
    write_file(d / "quit", "");
    ASSERT_TRUE(eventually([&] { return second == 1; }));
    EXPECT_EQ(first, 1);
    q.stop_checking();
}

TEST(QuitFileWatcher, StopWaitsForTheThreadWithinOneInterval) {
    TempDir d;
    std::atomic<int> calls{0};
    {
        QuitFile q(d / "quit");
        q.start_checking([&] { ++calls; }, 300ms);
        std::this_thread::sleep_for(50ms);  // the thread is now in its sleep
        auto t0 = std::chrono::steady_clock::now();
        q.stop_checking();
        auto took = std::chrono::steady_clock::now() - t0;
        // The stop takes effect when the sleep is over; a wrong time unit would show here.
        EXPECT_LT(took, 3s);
        // The thread has ended: a quit file now stays.
        write_file(d / "quit", "");
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(fs::exists(d / "quit"));
        EXPECT_EQ(calls, 0);
        fs::remove(d / "quit");

        // The destructor stops a running watcher and waits for it.
        q.start_checking([&] { ++calls; }, 20ms);
    }
    write_file(d / "quit", "");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(d / "quit"));
    EXPECT_EQ(calls, 0);
}

TEST(QuitFileWatcher, CallbackErrorIsLoggedAndTheWatcherGoesOn) {
    TempDir d;
    LogSince log;
    std::atomic<int> calls{0};
    QuitFile q(d / "quit");
    q.start_checking(
        [&] {
            ++calls;
            throw ValueError("callback failed");
        },
        10ms);
    write_file(d / "quit", "");
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    // Logged as an error with its trace, on the watcher's thread.
    ASSERT_TRUE(eventually([&] { return log.count("kyrlib::ValueError: callback failed") == 1; }))
        << log.text();
    EXPECT_EQ(log.count(": ERROR: quit file callback failed"), 1u) << log.text();

    // The watcher goes on: a second quit file is found and reported as well.
    write_file(d / "quit", "");
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    EXPECT_FALSE(fs::exists(d / "quit"));
    EXPECT_TRUE(q.checking());
    EXPECT_EQ(state_error([&] { q.start_checking([] {}, 10ms); }),
              "quit file checking thread already running");
    q.stop_checking();
    EXPECT_FALSE(q.checking());
}

namespace {

struct LookFaultCase {
    const char* name;
    os::FileCall call;
    os::FileFault fault;
    const char* warning;     // what the one WARNING says before the path
    bool quit_during_fault;  // the quit file stands there while the fault lasts
};

const LookFaultCase kLookFaults[] = {
    {"the file cannot be tested", os::FileCall::status, os::FileFault::network_error,
     "cannot look for the quit file ", false},
    {"the file cannot be deleted", os::FileCall::remove, os::FileFault::access_denied,
     "cannot delete the quit file ", true},
};

}  // namespace

TEST(QuitFileWatcher, AFaultIsLoggedOnceAndTheWatcherKeepsLooking) {
    for (const auto& c : kLookFaults) {
        SCOPED_TRACE(c.name);
        TempDir d;
        LogSince log;
        std::atomic<int> calls{0};
        QuitFile q(d / "quit");
        if (c.quit_during_fault) write_file(d / "quit", "");
        RefusedCalls refused(c.call, "quit", c.fault);
        q.start_checking([&] { ++calls; }, 10ms);
        // Many looks fail; one warning tells of them all, and nothing ends the watcher.
        ASSERT_TRUE(eventually([&] { return refused.seen() >= 10; }));
        const std::string warning = ": WARNING: " + std::string(c.warning) + (d / "quit").string();
        EXPECT_EQ(log.count(warning), 1u) << log.text();
        EXPECT_EQ(log.count(": WARNING: "), 1u) << log.text();
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(q.checking());

        refused.mend();
        if (!c.quit_during_fault) write_file(d / "quit", "");
        ASSERT_TRUE(eventually([&] { return calls == 1; }));
        EXPECT_FALSE(fs::exists(d / "quit"));
        EXPECT_EQ(
            log.count(": INFO: looking for the quit file " + (d / "quit").string() + " again"), 1u)
            << log.text();
        q.stop_checking();
        EXPECT_EQ(calls, 1);
    }
}
