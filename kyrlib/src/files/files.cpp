// kyrlib/src/files/files.cpp
#include "kyrlib/files/files.hpp"

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib::files {

namespace fs = std::filesystem;

// Closes the held descriptor through os::close.
Fd::~Fd() {
    os::close(fd_);
}

// The self-move check keeps a move into itself from closing the descriptor and keeping the closed
// number.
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

// Sorts open failures three ways: InputHeld for a file held by a writer, NotRegularInput for
// anything that is not a regular file, and FileError for the rest.
Fd open_input(const std::filesystem::path& path) {
    std::error_code ec;
    Fd fd(os::open_input(path, ec));
    if (ec && os::means_held_by_writer(ec))
        throw InputHeld("cannot open '" + path.string() + "': " + os::error_message(ec));
    if (ec && os::means_not_regular_file(ec))
        throw NotRegularInput("cannot open '" + path.string() +
                              "': it is no regular file (a link, a FIFO, a device or a socket)");
    if (ec) throw_file_error("cannot open", path.string(), ec);
    return fd;
}

namespace {
// at_least marks a size counted while reading, which stops at the first chunk past the limit, so
// the real file may be longer still.
[[noreturn]] void throw_too_large(const fs::path& path, uint64_t size, uint64_t limit,
                                  bool at_least) {
    throw InputTooLarge(path.string() + " is " + (at_least ? "at least " : "") +
                        std::to_string(size) + " bytes long, more than the " +
                        std::to_string(limit) + " bytes such a file may have");
}
}  // namespace

// Checks the limit twice: first against the size of a regular file before reading, then while
// reading, since the size may be unknown or the file may grow. For example, with a limit of 100, a
// regular file of 150 bytes reports "is 150 bytes long", while a stream whose first chunk is 65536
// bytes reports "at least 65536".
std::string read_input(const Fd& fd, const fs::path& path, uint64_t limit) {
    const std::optional<uint64_t> size = os::regular_file_size(fd.get());
    if (size && *size > limit) throw_too_large(path, *size, limit, false);
    std::string out;
    if (size) out.reserve(static_cast<size_t>(*size));
    char buf[1 << 16];
    std::error_code ec;
    while (size_t n = os::read(fd.get(), buf, sizeof buf, ec)) {
        // The check comes before the append, so out never holds more than limit bytes.
        if (out.size() + n > limit) throw_too_large(path, out.size() + n, limit, true);
        out.append(buf, n);
    }
    if (ec) throw_file_error("cannot read", path.string(), ec);
    return out;
}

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

// A bare file name has an empty parent, so "a.txt" gives "." and the result can be used directly
// as a directory.
fs::path parent_dir(const fs::path& p) {
    fs::path dir = p.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {
// "cannot <verb> [kind] 'path'" with the system's reason.
[[noreturn]] void throw_write_error(std::string verb, std::string_view kind, const fs::path& path,
                                    const std::error_code& ec) {
    // Inserts the kind between verb and path. For example, "cannot open" with kind "log" gives
    // "cannot open log 'path': reason".
    if (!kind.empty()) verb.append(" ").append(kind);
    throw_file_error(verb, path.string(), ec);
}
}  // namespace

Fd create_for_writing(const fs::path& path, std::string_view kind) {
    std::error_code ec;
    Fd fd(os::create_for_writing(path, ec));
    if (ec) throw_write_error("cannot open", kind, path, ec);
    return fd;
}

// Creates exclusively. If the name exists, it removes it once, ignoring any error from the
// removal, and retries. Only the error from the second create is reported.
Fd create_fresh(const fs::path& path, std::string_view kind) {
    std::error_code ec;
    Fd fd(os::create_for_writing(path, ec, os::Create::exclusive));
    if (ec == std::errc::file_exists) {
        // A name left by a run that was stopped, or planted: removed (a link itself, never its
        // target) and made anew, once. A name taken again meanwhile fails below.
        std::error_code removed;
        os::remove(path, removed);
        fd = Fd(os::create_for_writing(path, ec, os::Create::exclusive));
    }
    if (ec) throw_write_error("cannot open", kind, path, ec);
    return fd;
}

Fd open_for_appending(const fs::path& path, std::string_view kind) {
    std::error_code ec;
    Fd fd(os::open_for_appending(path, ec));
    if (ec) throw_write_error("cannot open", kind, path, ec);
    return fd;
}

void write_all(const Fd& fd, std::string_view bytes, const fs::path& path, std::string_view kind) {
    std::error_code ec;
    os::write_all(fd.get(), bytes, ec);
    if (ec) throw_write_error("cannot write", kind, path, ec);
}

// Syncs before closing, so a failed sync is reported as such. Errors at close go through
// close_written.
void sync_and_close(Fd& fd, const fs::path& path, std::string_view kind) {
    std::error_code ec;
    os::sync(fd.get(), ec);
    if (ec) throw_write_error("cannot sync", kind, path, ec);
    close_written(fd, path, kind);
}

// Releases before closing, so the Fd no longer owns the number and its destructor cannot close it
// a second time. An error at close is reported as a write error.
void close_written(Fd& fd, const fs::path& path, std::string_view kind) {
    std::error_code ec;
    os::close(fd.release(), ec);
    if (ec) throw_write_error("cannot write", kind, path, ec);
}

// Opens through create_for_writing, not create_fresh. Sync::yes adds a sync before the close.
void write_file(const fs::path& path, std::string_view bytes, Sync sync, std::string_view kind) {
    Fd fd = create_for_writing(path, kind);
    write_all(fd, bytes, path, kind);
    if (sync == Sync::yes)
        sync_and_close(fd, path, kind);
    else
        close_written(fd, path, kind);
}

// Appends with an empty kind, so messages read "cannot open 'path'" and "cannot write 'path'".
void append_to_file(const fs::path& path, std::string_view bytes) {
    Fd fd = open_for_appending(path);
    write_all(fd, bytes, path);
    close_written(fd, path);
}

}  // namespace kyrlib::files
