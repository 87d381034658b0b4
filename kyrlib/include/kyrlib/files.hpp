// kyrlib/include/kyrlib/files.hpp
//
// The file primitives every part of the system shares: a descriptor that closes itself, and
// reading a whole file. Readers of long streams take the descriptor only and read in chunks.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "kyrlib/errors.hpp"

namespace kyrlib::files {

// An open file descriptor, closed when the holder goes. Close errors matter only where a writer
// checks them explicitly (release() and close it itself).
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Opens `path` for reading (close-on-exec, retried on EINTR); FileError naming the path and the
// system's reason when it cannot be opened.
Fd open_for_reading(const std::filesystem::path& path);

// An input that another program holds open for writing: it is still being written.
class InputHeld : public FileError {
public:
    using FileError::FileError;
};

// Opens an input another program delivers so that no writer may hold it while it is open (see
// os::open_input): InputHeld while a writer holds it, FileError for any other reason.
Fd open_input(const std::filesystem::path& path);

// The whole file as bytes; FileError naming the path when it cannot be opened or read (a
// directory cannot be read).
std::string read_file(const std::filesystem::path& path);

// Creates `dir` and whichever of its parents are missing, one level at a time through the
// platform layer; directories already there are no error. The system's reason in `ec` when a
// level cannot be created (a file standing in its place, no permission).
void create_directories(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kyrlib::files
