// kyrlib/include/kyrlib/files/quitfile.hpp
//
// Stops an unattended program from outside: a background thread looks for a quit file at a
// fixed interval, deletes it and calls back into the program.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace kyrlib {

class QuitFile {
public:
    // Stores the path; a relative one is resolved against the working directory at each test.
    explicit QuitFile(std::filesystem::path fn);
    // Stops a running watcher and waits for its thread.
    ~QuitFile();
    QuitFile(const QuitFile&) = delete;
    QuitFile& operator=(const QuitFile&) = delete;

    // Deletes the quit file and returns true when it exists as a regular file; false otherwise
    // (a directory of that name is left alone). FileError when the test or deletion fails.
    bool check_and_delete();

    // Starts the watcher thread: a test at once, then one after each `interval`; `callback` runs
    // on that thread after each deletion and carries its own arguments (bind them into it).
    // A test that fails is logged as a WARNING, once for each kind of failure, and the watcher
    // goes on looking (INFO once it can again); an error of the callback is logged as an ERROR
    // and the watcher goes on as well.
    // StateError "quit file checking thread already running" while a thread is held.
    void start_checking(std::function<void()> callback,
                        std::chrono::duration<double> interval = std::chrono::seconds(1));

    // Clears the run flag and waits for the thread, which ends after its current sleep, so
    // within one interval. StateError "no quit file checking thread running" when idle.
    // Not to be called from within the callback.
    void stop_checking();

    // Whether a watcher thread is held.
    bool checking() const { return thread_.joinable(); }
    const std::filesystem::path& fn() const { return fn_; }

private:
    void thread_proc();
    void call_back();

    std::filesystem::path fn_;
    std::thread thread_;
    std::function<void()> callback_;
    std::chrono::duration<double> interval_{};
    // Written by the controlling thread, read by the watcher before each test.
    std::atomic<bool> run_{false};
};

}  // namespace kyrlib
