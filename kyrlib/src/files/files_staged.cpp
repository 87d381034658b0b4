// kyrlib/src/files/files_staged.cpp
//
// The file primitives that make changes durable: staged files, directory syncs, copies and moves.
// Apart from files.cpp because a directory sync the file system refuses is logged, and the log
// itself writes through files.cpp.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_move_error(const fs::path& from, const fs::path& to,
                                   const std::error_code& ec) {
    throw FileError("cannot move '" + from.string() + "' to '" + to.string() +
                    "': " + os::error_message(ec));
}

void rename_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    os::rename(from, to, ec);
    if (ec) throw_move_error(from, to, ec);
}

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    os::remove(p, ignored);
}

// Copies `src` to `tmp`, content and permission bits, and syncs it. `tmp` is created fresh (see
// create_fresh); a failure removes nothing.
void copy_contents(const fs::path& src, const fs::path& tmp) {
    Fd in = open_for_reading(src);
    // Truncating the temporary name would destroy the source when both are one file.
    if (os::is_same_file(in.get(), tmp))
        throw FileError("cannot copy '" + src.string() + "' onto itself as '" + tmp.string() + "'");
    Fd out = create_fresh(tmp);
    std::error_code ec;
    os::copy_permissions(in.get(), out.get(), ec);
    if (ec) throw_file_error("cannot set permissions of", tmp.string(), ec);
    char buf[1 << 16];
    while (size_t n = os::read(in.get(), buf, sizeof buf, ec))
        write_all(out, std::string_view(buf, n), tmp);
    if (ec) throw_file_error("cannot read", src.string(), ec);
    sync_and_close(out, tmp);
}
}  // namespace

void copy_safe(const fs::path& src, const fs::path& dst) {
    std::string tmp = dst.string();
    if (tmp.empty()) throw FileError("cannot copy '" + src.string() + "' to an empty name");
    tmp.back() = '_';
    copy_contents(src, tmp);
    if (tmp != dst.string()) rename_over(tmp, dst);
}

StagedFile stage_file_unsynced(const fs::path& path, std::string_view bytes, Access access) {
    const fs::path tmp = path.string() + "_";
    try {
        Fd fd = create_fresh(tmp);
        if (access == Access::kept) {
            std::error_code ec;
            os::copy_access(path, fd.get(), ec);
            if (ec)
                throw_file_error("cannot give the access rules of '" + path.string() + "' to",
                                 tmp.string(), ec);
        }
        write_all(fd, bytes, tmp);
        return {path, std::move(fd)};
    } catch (const FileError&) {
        // A half-written temporary file only takes space (a full disk is the usual cause).
        remove_quietly(tmp);
        throw;
    }
}

fs::path stage_file(const fs::path& path, std::string_view bytes, Access access) {
    StagedFile staged = stage_file_unsynced(path, bytes, access);
    fs::path tmp = path.string() + "_";
    try {
        sync_and_close(staged.fd, tmp);
    } catch (const FileError&) {
        remove_quietly(tmp);
        throw;
    }
    return tmp;
}

std::vector<std::exception_ptr> sync_staged(std::vector<StagedFile>& files) {
    std::vector<std::exception_ptr> errors(files.size());
    auto note = [&](size_t i, std::string_view what, const std::error_code& ec) {
        try {
            throw_file_error(what, files[i].path.string() + "_", ec);
        } catch (const FileError&) {
            errors[i] = std::current_exception();
        }
    };
    auto sync_one = [&](size_t i) {
        std::error_code ec;
        os::sync(files[i].fd.get(), ec);
        if (ec) note(i, "cannot sync", ec);
    };
    // Eight syncs in flight were the most that still paid on ext4 over a local disk.
    const size_t workers = std::min<size_t>(8, files.size());
    if (workers <= 1) {
        for (size_t i = 0; i < files.size(); ++i) sync_one(i);
    } else {
        std::atomic<size_t> next{0};
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (size_t w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (size_t i; (i = next++) < files.size();) sync_one(i);
            });
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].fd.is_open()) continue;
        std::error_code ec;
        // A delayed write error (NFS, quota) surfaces only at close.
        os::close(files[i].fd.release(), ec);
        if (ec && !errors[i]) note(i, "cannot write", ec);
    }
    return errors;
}

void publish_file(const fs::path& path) {
    rename_over(path.string() + "_", path);
}

void write_file_atomic(const fs::path& path, std::string_view bytes, Access access) {
    stage_file(path, bytes, access);
    publish_file(path);
    sync_directory(parent_dir(path));
}

void sync_directory(const fs::path& dir) {
    std::error_code ec;
    if (os::sync_directory(dir, ec)) return;
    if (ec) throw_file_error("cannot sync directory", dir.string(), ec);
    // Refused by the file system: once per directory, so that a plant on such a share knows
    // without a line every second.
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard lock(mutex);
        if (!told.insert(dir.string()).second) return;
    }
    log::warning("the file system of " + dir.string() +
                 " refuses to sync a directory: what is written there may not survive a power "
                 "cut, and the guarantees across a power cut do not hold there");
}

void move_file(const fs::path& from, const fs::path& to, bool replace) {
    std::error_code ec;
    if (replace)
        os::rename(from, to, ec);
    else
        os::rename_no_replace(from, to, ec);
    if (!ec) return sync_directory(parent_dir(to));
    if (ec != std::errc::cross_device_link) throw_move_error(from, to, ec);
    // Across file systems: the copy lands under a name that every pass skips until it is whole.
    const fs::path tmp = to.string() + "_";
    try {
        copy_contents(from, tmp);
    } catch (const FileError&) {
        remove_quietly(tmp);
        throw;
    }
    if (replace) {
        rename_over(tmp, to);
    } else {
        os::rename_no_replace(tmp, to, ec);
        if (ec) {
            remove_quietly(tmp);
            throw_move_error(tmp, to, ec);
        }
    }
    sync_directory(parent_dir(to));
    os::remove(from, ec);
    if (ec) throw_file_error("cannot remove", from.string(), ec);
}

std::vector<std::string> list_dir(const fs::path& dir) {
    std::error_code ec;
    std::vector<std::string> names = os::list_directory(dir, ec);
    if (ec) throw_file_error("cannot list directory", dir.string(), ec);
    return names;
}

}  // namespace kyrlib::files
