// kyrlib/include/kyrlib/files/files.hpp
//
// The file primitives every part of the system shares: a descriptor that closes itself, reading
// a whole file, writing one (straight, synced, or staged under a temporary name and put in place
// in one step), directory syncs, moves and listings. Readers of long streams take the descriptor
// only and read in chunks; every error is a FileError naming the file and the system's reason.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kyrlib/core/errors.hpp"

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

// An input that is no regular file: a symbolic link, a FIFO, a device or a socket, which another
// account may plant under an input's name. It is neither followed nor read.
class NotRegularInput : public FileError {
public:
    using FileError::FileError;
};

// An input larger than any its sender writes: its size is not read into memory.
class InputTooLarge : public Error {
public:
    using Error::Error;
};

// Opens an input another program delivers so that no writer may hold it while it is open (see
// os::open_input): InputHeld while a writer holds it, NotRegularInput for a link, a FIFO, a
// device or a socket, FileError for any other reason.
Fd open_input(const std::filesystem::path& path);

// The rest of the input open as `fd`, at most `limit` bytes: InputTooLarge, saying the size and
// the bound, for a larger one (told by its size before anything is read, or by the bytes read
// when it grows meanwhile); FileError naming `path` when it cannot be read.
std::string read_input(const Fd& fd, const std::filesystem::path& path, uint64_t limit);

// The whole file as bytes; FileError naming the path when it cannot be opened or read (a
// directory cannot be read).
std::string read_file(const std::filesystem::path& path);

// Creates `dir` and whichever of its parents are missing, one level at a time through the
// platform layer; directories already there are no error. The system's reason in `ec` when a
// level cannot be created (a file standing in its place, no permission).
void create_directories(const std::filesystem::path& dir, std::error_code& ec);

// The directory that holds `p`; "." for a bare name.
std::filesystem::path parent_dir(const std::filesystem::path& p);

// ---- Writing ----------------------------------------------------------------------------------
// Messages read "cannot open 'p'", "cannot write 'p'", "cannot sync 'p'"; where a writer's
// messages say what the file is, `kind` ("journal", "log file") stands before the name.

// `path` created, or emptied when it exists, and open for writing.
Fd create_for_writing(const std::filesystem::path& path, std::string_view kind = {});
// `path` created anew and open for writing, for a file made in a folder other accounts may write
// to: it is created only where the name is free, without following a link
// (os::Create::exclusive); whatever stands at a taken name (a file left by a run that was
// stopped, a link planted there) is removed, never followed, and the creation tried once more. A
// name that another program takes again in between fails it: nothing is ever written through a
// name this process did not make.
Fd create_fresh(const std::filesystem::path& path, std::string_view kind = {});
// `path` open for writing at its end, created when missing.
Fd open_for_appending(const std::filesystem::path& path, std::string_view kind = {});
void write_all(const Fd& fd, std::string_view bytes, const std::filesystem::path& path,
               std::string_view kind = {});
// Syncs what was written to the disk itself, then closes; a write error that shows only at the
// close (network file systems, quotas) is reported as one the write met.
void sync_and_close(Fd& fd, const std::filesystem::path& path, std::string_view kind = {});
// Closes, reporting a write error that shows only now.
void close_written(Fd& fd, const std::filesystem::path& path, std::string_view kind = {});

enum class Sync : bool { no, yes };

// `bytes` as the whole content of `path`, written straight under its name (created or emptied)
// for the forms whose readers expect just that; with Sync::yes the data is synced before the file
// is closed. A failure part way leaves the file as far as it got.
void write_file(const std::filesystem::path& path, std::string_view bytes, Sync sync,
                std::string_view kind = {});
// `bytes` appended to `path`, which is created when missing.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);

// ---- Staged files -----------------------------------------------------------------------------
// A file is written whole under its name followed by '_', which no reader takes up, synced, and
// then put in place over its final name in one step; the directory is synced last.

// The access rules a staged file is given.
enum class Access : bool {
    fresh,  // those a new file takes in its directory
    kept,   // those of the file it replaces (see os::copy_access), so that the program that
            // owns the file (the tarnel station) may still write it
};

// The one helper through which the service writes every file: writes `bytes` to `path` + "_",
// syncs it, renames it over `path` in one step and syncs the directory. A failure before the
// rename leaves `path` untouched. The temporary file is created fresh (create_fresh).
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Access access = Access::fresh);

// The two steps of write_file_atomic, for a writer that hands over many files at once and syncs
// each directory only once. stage_file writes `bytes` to `path` + "_", syncs it and returns that
// name (a half-written temporary file is removed again); publish_file renames `path` + "_" over
// `path` in one step, and the caller then syncs the directory.
std::filesystem::path stage_file(const std::filesystem::path& path, std::string_view bytes,
                                 Access access = Access::fresh);
void publish_file(const std::filesystem::path& path);

// A file written under its temporary name (`path` + "_") and still open, its data not yet synced.
struct StagedFile {
    std::filesystem::path path;  // the final name
    Fd fd;
};

// stage_file for a writer that syncs many files at once: writes `bytes` to `path` + "_" and
// leaves it open, for sync_staged. FileError as stage_file (a half-written file is removed).
StagedFile stage_file_unsynced(const std::filesystem::path& path, std::string_view bytes,
                               Access access = Access::fresh);

// Syncs and closes staged files, several at once on a few threads: the file system commits
// syncs that wait together in one journal transaction, where one sync after another costs a
// transaction each. Returns, for each file in order, the FileError that kept it from being synced
// and closed (nullptr when it was). Every file is closed afterwards, in order, on this thread.
std::vector<std::exception_ptr> sync_staged(std::vector<StagedFile>& files);

// ---- Directories, copies and moves ------------------------------------------------------------

// Makes the creations, renames and removals in `dir` durable. FileError naming the directory when
// it cannot be synced; where its file system refuses a directory sync (some network shares), one
// WARNING per directory says that the guarantees across a power cut do not hold there.
void sync_directory(const std::filesystem::path& dir);

// Copies `src` (content and permission bits) to `dst` with its last character replaced by '_',
// then moves that over `dst` in one step. A destination ending in '_' is written directly.
// FileError when `src` is missing, the destination cannot be written, or the temporary name
// is `src` itself.
void copy_safe(const std::filesystem::path& src, const std::filesystem::path& dst);

// Moves a file over another in one step (rename; across file systems copy to `to` + "_",
// fsync, rename, then remove `from`). Without `replace`, a taken `to` is never replaced: FileError
// naming both. FileError on failure.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to,
               bool replace = true);

// The names of a directory's entries in the order the listing gives them (not sorted, without
// "." and ".."); FileError when the directory cannot be listed.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace kyrlib::files
