// kyrlib/src/quitfile.cpp
#include "kyrlib/quitfile.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kyrlib/errors.hpp"

namespace kyrlib {

QuitFile::QuitFile(std::filesystem::path fn) : fn_(std::move(fn)) {}

QuitFile::~QuitFile() {
    if (thread_.joinable()) stop_checking();
}

bool QuitFile::check_and_delete() {
    struct stat st;
    if (::stat(fn_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw_file_error("cannot test quit file", fn_.string(), errno);
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (::unlink(fn_.c_str()) != 0) {
        // Gone between the test and the deletion: someone else took it away.
        if (errno == ENOENT) return false;
        throw_file_error("cannot delete quit file", fn_.string(), errno);
    }
    return true;
}

void QuitFile::start_checking(std::function<void()> callback,
                              std::chrono::duration<double> interval) {
    if (thread_.joinable()) throw StateError("quit file checking thread already running");
    callback_ = std::move(callback);
    interval_ = interval;
    run_ = true;
    // The thread inherits the signal mask of its creator: block the console interrupt and the
    // termination request while creating it, so that they always reach the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
        thread_ = std::thread([this] { thread_proc(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        run_ = false;
        callback_ = nullptr;
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
            if (check_and_delete()) callback_();
            std::this_thread::sleep_for(interval_);
        }
    } catch (...) {
        // Not the log: the log belongs to the main thread's error handling, and this thread
        // ends here while the program goes on without a watcher.
        std::string text = "quit file checking thread ended by an error\n" +
                           exception_trace(std::current_exception()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace kyrlib
