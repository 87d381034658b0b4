// kyrlib/src/files/quitfile.cpp
#include "kyrlib/files/quitfile.hpp"

#include <cstdio>
#include <set>
#include <string>
#include <system_error>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib {

QuitFile::QuitFile(std::filesystem::path fn) : fn_(std::move(fn)) {}

QuitFile::~QuitFile() {
    if (thread_.joinable()) stop_checking();
}

namespace {
enum class Step { test, remove };

// Tests for the quit file and deletes it; the system's reason in `ec` and the step that failed in
// `failed` when it cannot. `wait_while_busy`: a file that another program holds open so that it
// cannot be deleted yet (Windows refuses the deletion while the holder does not share it) counts
// as not there yet; the next test deletes it once it is let go.
bool test_and_delete(const std::filesystem::path& fn, bool wait_while_busy, std::error_code& ec,
                     Step& failed) {
    const os::FileKind kind = os::kind_of(fn, ec);
    if (ec) {
        failed = Step::test;
        return false;
    }
    if (kind != os::FileKind::regular) return false;
    os::remove(fn, ec);
    // Gone between the test and the deletion: someone else took it away.
    if (ec == std::errc::no_such_file_or_directory ||
        (wait_while_busy && ec == std::errc::device_or_resource_busy)) {
        ec.clear();
        return false;
    }
    if (ec) {
        failed = Step::remove;
        return false;
    }
    return true;
}
}  // namespace

bool QuitFile::check_and_delete() {
    std::error_code ec;
    Step failed = Step::test;
    const bool found = test_and_delete(fn_, false, ec, failed);
    if (ec)
        throw_file_error(failed == Step::test ? "cannot test quit file" : "cannot delete quit file",
                         fn_.string(), ec);
    return found;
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

// A watcher that cannot look for the quit file (a share gone for a while, a right taken away)
// says so in the log and goes on looking: the program it stops is unattended, and a quit file
// made once the fault is mended must still stop it. Each kind of failure is logged once while it
// lasts, not once a second.
void QuitFile::thread_proc() {
    std::set<std::string> failures;
    try {
        while (run_) {
            std::error_code ec;
            Step failed = Step::test;
            const bool found = test_and_delete(fn_, true, ec, failed);
            if (ec) {
                const std::string what = failed == Step::test ? "cannot look for the quit file "
                                                              : "cannot delete the quit file ";
                const std::string warning = what + fn_.string() + ": " + os::error_message(ec);
                if (failures.insert(warning).second) log::warning(warning);
            } else if (!failures.empty()) {
                failures.clear();
                log::info("looking for the quit file " + fn_.string() + " again");
            }
            if (found) call_back();
            std::this_thread::sleep_for(interval_);
        }
    } catch (...) {
        // Only what the logging itself cannot take ends up here; the program goes on without a
        // watcher.
        os::write_lines(stderr, "quit file checking thread ended by an error\n" +
                                    exception_trace(std::current_exception()) + "\n");
        std::fflush(stderr);
    }
}

// The callback's own failure is the program's to mend: it is logged, and the watcher goes on, so
// that the next quit file is still reported.
void QuitFile::call_back() {
    try {
        callback_();
    } catch (...) {
        log::exception(LogLevel::Error, "quit file callback failed", std::current_exception());
    }
}

}  // namespace kyrlib
