// kyrlib/src/files.cpp
#include "kyrlib/files.hpp"

#include "kyrlib/errors.hpp"
#include "kyrlib/os.hpp"

namespace kyrlib::files {

// Closes the held descriptor through os::close.
Fd::~Fd() {
    os::close(fd_);
}

// Checking for self-move matters: without it, moving an Fd into itself would close the descriptor
// and then keep the closed number.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        os::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd open_for_reading(const std::filesystem::path& path) {
    std::error_code ec;
    Fd fd(os::open_for_reading(path, ec));
    if (ec) throw_file_error("cannot open", path.string(), ec);
    return fd;
}

// A file still held by a writer becomes InputHeld rather than FileError, so callers can tell that
// case apart from other open failures.
Fd open_input(const std::filesystem::path& path) {
    std::error_code ec;
    Fd fd(os::open_input(path, ec));
    if (ec && os::means_held_by_writer(ec))
        throw InputHeld("cannot open '" + path.string() + "': " + os::error_message(ec));
    if (ec) throw_file_error("cannot open", path.string(), ec);
    return fd;
}

// Reads 64 KiB at a time until os::read returns 0. It reserves space only when the size of a
// regular file is known, and checks the read error after the loop.
std::string read_file(const std::filesystem::path& path) {
    Fd fd = open_for_reading(path);
    std::string out;
    if (auto size = os::regular_file_size(fd.get())) out.reserve(static_cast<size_t>(*size));
    char buf[1 << 16];
    std::error_code ec;
    while (size_t n = os::read(fd.get(), buf, sizeof buf, ec)) out.append(buf, n);
    if (ec) throw_file_error("cannot read", path.string(), ec);
    return out;
}

// Creates each level from the root down and stops at the first error, leaving it in ec. For
// example, "a/b/" tries "a" and then "a/b".
void create_directories(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    std::filesystem::path level = dir.root_path();
    for (const auto& part : dir.relative_path()) {
        if (part.empty()) continue;  // the end of a path written with a trailing separator
        level /= part;
        os::create_directory(level, ec);
        if (ec) return;
    }
}

}  // namespace kyrlib::files
