// kyrlib/src/quitfile.cpp
#include "kyrlib/quitfile.hpp"

#include <cstdio>
#include <string>

#include "kyrlib/errors.hpp"
#include "kyrlib/os.hpp"

namespace kyrlib {

QuitFile::QuitFile(std::filesystem::path fn) : fn_(std::move(fn)) {}

QuitFile::~QuitFile() {
    if (thread_.joinable()) stop_checking();
}

namespace {
// Tests for the quit file and deletes it. `wait_while_busy`: a file that another program holds
// open so that it cannot be deleted yet (Windows refuses the deletion while the holder does not
// share it) counts as not there yet; the next test deletes it once it is let go.
bool test_and_delete(const std::filesystem::path& fn, bool wait_while_busy) {
    std::error_code ec;
    const os::FileKind kind = os::kind_of(fn, ec);
    if (ec) throw_file_error("cannot test quit file", fn.string(), ec);
    if (kind != os::FileKind::regular) return false;
    os::remove(fn, ec);
    // Gone between the test and the deletion: someone else took it away.
    if (ec == std::errc::no_such_file_or_directory) return false;
    if (wait_while_busy && ec == std::errc::device_or_resource_busy) return false;
    if (ec) throw_file_error("cannot delete quit file", fn.string(), ec);
    return true;
}
}  // namespace

bool QuitFile::check_and_delete() {
    return test_and_delete(fn_, false);
}

void QuitFile::start_checking(std::function<void()> callback,
                              std::chrono::duration<double> interval) {
    if (thread_.joinable()) throw StateError("quit file checking thread already running");
    callback_ = std::move(callback);
    interval_ = interval;
    run_ = true;
    // The console interrupt and the termination request always reach the main thread.
    os::InterruptsHeldBack held_back;
    try {
        thread_ = std::thread([this] { thread_proc(); });
    } catch (...) {
        run_ = false;
        callback_ = nullptr;
        throw;
    }
}

void QuitFile::stop_checking() {
    if (!thread_.joinable()) throw StateError("no quit file checking thread running");
    run_ = false;
    thread_.join();
    callback_ = nullptr;
    interval_ = {};
}

void QuitFile::thread_proc() {
    try {
        while (run_) {
            if (test_and_delete(fn_, true)) callback_();
            std::this_thread::sleep_for(interval_);
        }
    } catch (...) {
        // Not the log: the log belongs to the main thread's error handling, and this thread
        // ends here while the program goes on without a watcher.
        os::write_lines(stderr, "quit file checking thread ended by an error\n" +
                                    exception_trace(std::current_exception()) + "\n");
        std::fflush(stderr);
    }
}

}  // namespace kyrlib
