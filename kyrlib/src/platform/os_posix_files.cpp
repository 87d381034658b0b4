// kyrlib/src/platform/os_posix_files.cpp
//
// The platform layer on POSIX systems: files, directories and the one-copy-per-directory lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kyrlib/platform/os.hpp"

namespace kyrlib::os {

namespace {
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Tells the observer, if there is one, of an operation that has happened.
void notify(FileEvent::Kind kind, const path* p, int fd = -1, const path* to = nullptr,
            std::string_view bytes = {}) {
    if (FileObserver* o = file_observer()) o->on_file_event({kind, p, to, fd, bytes});
}

// The errno of the fault the injector, if there is one, names for the call; 0 to let it run.
int injected(FileCall call, const path* p, int fd = -1) {
    FaultInjector* i = fault_injector();
    if (!i) return 0;
    const FileFault f = i->fault(call, p, fd);
    return f == FileFault::none ? 0 : fault_error(f).value();
}
}  // namespace

std::error_code fault_error(FileFault fault) {
    switch (fault) {
        case FileFault::none:
            return {};
        case FileFault::no_space:
            return {ENOSPC, std::system_category()};
        case FileFault::io_error:
            return {EIO, std::system_category()};
        case FileFault::access_denied:
            return {EACCES, std::system_category()};
        case FileFault::sharing_violation:
            return {EBUSY, std::system_category()};
        case FileFault::cross_device:
            return {EXDEV, std::system_category()};
        case FileFault::missing_directory:
            return {ENOENT, std::system_category()};
        case FileFault::network_error:
            return {EHOSTDOWN, std::system_category()};
    }
    return {EIO, std::system_category()};
}

// ---- Files ------------------------------------------------------------------------------------

namespace {
int open_retry(FileCall call, const path& p, int flags, mode_t mode, std::error_code& ec) {
    FaultInjector* injector = fault_injector();
    const FileFault fault = injector ? injector->fault(call, &p, -1) : FileFault::none;
    int fd = -1;
    if (fault != FileFault::none)
        errno = fault_error(fault).value();
    else
        do fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
    if (fd < 0)
        ec = last_error();
    else if (injector)
        injector->opened(p, fd);
    return fd;
}

// stat(), or the injected fault in errno.
int stat_path(const path& p, struct stat& sb) {
    if (const int err = injected(FileCall::status, &p)) {
        errno = err;
        return -1;
    }
    return ::stat(p.c_str(), &sb);
}
}  // namespace

int open_for_reading(const path& p, std::error_code& ec) {
    ec.clear();
    return open_retry(FileCall::open_for_reading, p, O_RDONLY, 0, ec);
}

// POSIX opens never exclude each other: a writer cannot be seen by the open, only by what it
// leaves (a document that does not end yet). The open does not wait: a FIFO opens at once and is
// told by its kind, and the descriptor of a regular file is made blocking again.
int open_input(const path& p, std::error_code& ec) {
    ec.clear();
    const int fd = open_retry(FileCall::open_input, p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, ec);
    if (fd < 0) return -1;
    struct stat st;
    int flags = 0;
    if (::fstat(fd, &st) != 0 || (flags = ::fcntl(fd, F_GETFL)) < 0) {
        ec = last_error();
    } else if (S_ISDIR(st.st_mode)) {
        ec = {EISDIR, std::system_category()};
    } else if (!S_ISREG(st.st_mode)) {
        ec = {ENXIO, std::system_category()};
    } else if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ec = last_error();
    }
    if (!ec) return fd;
    ::close(fd);
    return -1;
}

// ELOOP: O_NOFOLLOW met a link; ENXIO: a socket, or a FIFO or device told by its kind.
bool means_not_regular_file(const std::error_code& ec) {
    return ec.category() == std::system_category() && (ec.value() == ELOOP || ec.value() == ENXIO);
}

bool means_missing(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == ENOENT || ec.value() == ENOTDIR);
}

bool means_held_by_writer(const std::error_code&) {
    return false;
}

// Nothing on POSIX locks a name for a moment the way a scanner does on Windows; a refused
// permission stays refused.
bool means_short_lock(const std::error_code&) {
    return false;
}

std::string system_path_form(std::string_view utf8_path) {
    return std::string(utf8_path);
}

int create_for_writing(const path& p, std::error_code& ec, Create how) {
    ec.clear();
    const int flags = how == Create::exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW
                                               : O_WRONLY | O_CREAT | O_TRUNC;
    const int fd = open_retry(FileCall::create_for_writing, p, flags, 0666, ec);
    if (fd >= 0) notify(FileEvent::Kind::create, &p, fd);
    return fd;
}

int open_for_appending(const path& p, std::error_code& ec) {
    ec.clear();
    const int fd =
        open_retry(FileCall::open_for_appending, p, O_WRONLY | O_CREAT | O_APPEND, 0666, ec);
    if (fd >= 0) notify(FileEvent::Kind::append, &p, fd);
    return fd;
}

size_t read(int fd, char* buf, size_t n, std::error_code& ec) {
    ec.clear();
    if (const int err = injected(FileCall::read, nullptr, fd)) {
        ec = {err, std::system_category()};
        return 0;
    }
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

void write_all(int fd, std::string_view bytes, std::error_code& ec) {
    ec.clear();
    if (const int err = injected(FileCall::write, nullptr, fd)) {
        ec = {err, std::system_category()};
        return;
    }
    std::string_view left = bytes;
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            break;
        }
        left.remove_prefix(static_cast<size_t>(n));
    }
    const size_t written = bytes.size() - left.size();
    if (written > 0) notify(FileEvent::Kind::write, nullptr, fd, nullptr, bytes.substr(0, written));
}

void sync(int fd, std::error_code& ec) {
    ec.clear();
    if (const int err = injected(FileCall::sync, nullptr, fd))
        ec = {err, std::system_category()};
    else if (::fsync(fd) != 0)
        ec = last_error();
    else
        notify(FileEvent::Kind::sync, nullptr, fd);
}

void close(int fd, std::error_code& ec) {
    ec.clear();
    const int refused = injected(FileCall::close, nullptr, fd);
    // After EINTR the descriptor is closed all the same on Linux; retrying could close another.
    if (::close(fd) != 0 && errno != EINTR) ec = last_error();
    if (refused) ec = {refused, std::system_category()};
    // The descriptor is gone whatever close said.
    notify(FileEvent::Kind::close, nullptr, fd);
}

void close(int fd) noexcept {
    if (fd < 0) return;
    ::close(fd);
    notify(FileEvent::Kind::close, nullptr, fd);
}

std::optional<uint64_t> regular_file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

void copy_permissions(int from, int to, std::error_code& ec) {
    ec.clear();
    struct stat st;
    if (::fstat(from, &st) != 0 || ::fchmod(to, st.st_mode & 07777) != 0) ec = last_error();
}

void copy_access(const path& from, int to, std::error_code& ec) {
    ec.clear();
    struct stat old_file, new_file;
    if (::stat(from.c_str(), &old_file) != 0) {
        if (!means_missing(last_error())) ec = last_error();
        return;
    }
    if (::fstat(to, &new_file) != 0) {
        ec = last_error();
        return;
    }
    // The owner first: giving a file away may clear its set-id bits, which the mode then restores.
    if ((old_file.st_uid != new_file.st_uid || old_file.st_gid != new_file.st_gid) &&
        ::fchown(to, old_file.st_uid, old_file.st_gid) != 0) {
        // Only a privileged process gives files away; the group alone is worth a try then.
        if (errno != EPERM ||
            (old_file.st_gid != new_file.st_gid &&
             ::fchown(to, static_cast<uid_t>(-1), old_file.st_gid) != 0 && errno != EPERM)) {
            ec = last_error();
            return;
        }
    }
    if (::fchmod(to, old_file.st_mode & 07777) != 0) ec = last_error();
}

std::optional<std::string> name_too_long(const path& dir, std::string_view name) {
    const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t limit = name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX;
    if (name.size() > limit)
        return "a name of " + std::to_string(name.size()) + " bytes is longer than the " +
               std::to_string(limit) + " bytes a name may have";
    const size_t whole = (dir / std::string(name)).native().size();
    if (whole >= PATH_MAX)
        return "a path of " + std::to_string(whole) + " bytes is longer than the " +
               std::to_string(PATH_MAX - 1) + " bytes a path may have";
    return std::nullopt;
}

bool is_same_file(int fd, const path& p) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// ---- Directories ------------------------------------------------------------------------------

namespace {
void rename_as(FileCall call, const path& from, const path& to, std::error_code& ec) {
    ec.clear();
    if (const int err = injected(call, &from))
        ec = {err, std::system_category()};
    else if (::rename(from.c_str(), to.c_str()) != 0)
        ec = last_error();
    else
        notify(FileEvent::Kind::rename, &from, -1, &to);
}
}  // namespace

void rename(const path& from, const path& to, std::error_code& ec) {
    rename_as(FileCall::rename, from, to, ec);
}

namespace {
// Whether renameat2's no-replace flag may be tried: a kernel or file system without it says
// EINVAL or ENOSYS, and the fall-back is then taken for good.
std::atomic<bool> g_no_replace_rename{true};

bool refuses(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}
}  // namespace

void replace_read_file(const path& from, const path& to, std::error_code& ec) {
    rename_as(FileCall::replace_read_file, from, to, ec);
}

void rename_no_replace(const path& from, const path& to, std::error_code& ec) {
    ec.clear();
    if (const int err = injected(FileCall::rename_no_replace, &from)) {
        ec = {err, std::system_category()};
        return;
    }
    if (g_no_replace_rename.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return notify(FileEvent::Kind::rename, &from, -1, &to);
        if (!refuses(errno)) {
            ec = last_error();
            return;
        }
        if (errno == ENOSYS) g_no_replace_rename = false;
    }
    // A link fails on a taken name; once it stands, the old name only has to go.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            ec = last_error();
            return;
        }
        return notify(FileEvent::Kind::rename, &from, -1, &to);
    }
    const int link_err = errno;
    if (!refuses(link_err) && link_err != EPERM) {
        ec = {link_err, std::system_category()};
        return;
    }
    // No links either (a FAT or SMB share): test, then move.
    struct stat sb;
    if (::lstat(to.c_str(), &sb) == 0) {
        ec = std::make_error_code(std::errc::file_exists);
        return;
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
        ec = last_error();
    else
        notify(FileEvent::Kind::rename, &from, -1, &to);
}

bool sync_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    int fd = open_retry(FileCall::sync_directory, dir, O_RDONLY | O_DIRECTORY, 0, ec);
    if (fd < 0) return false;
    bool synced = true;
    // File systems that cannot sync a directory say EINVAL or ENOTSUP: the caller is told, not
    // failed, since nothing better can be done there.
    if (::fsync(fd) != 0) {
        if (errno == EINVAL || errno == ENOTSUP)
            synced = false;
        else
            ec = last_error();
    }
    ::close(fd);
    if (ec || !synced) return false;
    notify(FileEvent::Kind::sync_directory, &dir);
    return true;
}

void remove(const path& p, std::error_code& ec) {
    ec.clear();
    if (const int err = injected(FileCall::remove, &p))
        ec = {err, std::system_category()};
    else if (::unlink(p.c_str()) != 0)
        ec = last_error();
    else
        notify(FileEvent::Kind::remove, &p);
}

std::vector<std::string> list_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<std::string> names;
    if (const int err = injected(FileCall::list_directory, &dir)) {
        ec = {err, std::system_category()};
        return names;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        ec = last_error();
        return names;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) ec = last_error();
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

FileKind kind_of(const path& p, std::error_code& ec) {
    ec.clear();
    struct stat st;
    if (stat_path(p, st) != 0) {
        if (!means_missing(last_error())) ec = last_error();
        return FileKind::missing;
    }
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    return FileKind::other;
}

namespace {
std::chrono::system_clock::time_point modified_of(const struct stat& sb) {
    const auto since_epoch =
        std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}
}  // namespace

FileStatus status(const path& p, std::error_code& ec) {
    ec.clear();
    FileStatus st;
    struct stat sb;
    if (stat_path(p, sb) != 0) {
        if (!means_missing(last_error())) ec = last_error();
        return st;
    }
    st.kind = S_ISREG(sb.st_mode)   ? FileKind::regular
              : S_ISDIR(sb.st_mode) ? FileKind::directory
                                    : FileKind::other;
    if (st.kind == FileKind::regular) st.size = static_cast<uint64_t>(sb.st_size);
    st.modified = modified_of(sb);
    return st;
}

void create_directory(const path& dir, std::error_code& ec, bool* created) {
    ec.clear();
    if (created) *created = false;
    if (const int err = injected(FileCall::create_directory, &dir)) {
        ec = {err, std::system_category()};
        return;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) {
        if (created) *created = true;
        notify(FileEvent::Kind::mkdir, &dir);
        return;
    }
    const int err = errno;
    struct stat sb;
    if (err == EEXIST && ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return;
    ec = {err, std::system_category()};
}

// ---- One copy per directory -------------------------------------------------------------------

namespace {
std::string identity_of(const struct stat& sb) {
    return std::to_string(static_cast<unsigned long long>(sb.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(sb.st_ino));
}

// The process that holds a whole-file lock on the file with this device and inode, as the
// kernel lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF").
std::optional<long> lock_holder(const struct stat& sb) {
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(sb.st_dev), minor(sb.st_dev),
                  static_cast<unsigned long long>(sb.st_ino));
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (!f) return std::nullopt;
    std::optional<long> pid;
    char line[256];
    while (!pid && std::fgets(line, sizeof line, f)) {
        char kind[16], mode[16], access[16], where[64];
        long id = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %63s", kind, mode, access, &id, where) ==
                5 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(where, wanted) == 0 && id > 0)
            pid = id;
    }
    std::fclose(f);
    return pid;
}
}  // namespace

DirectoryLock::DirectoryLock(Outcome outcome, intptr_t handle, std::optional<long> holder,
                             intptr_t file)
    : outcome_(outcome), handle_(handle), file_(file), holder_(holder) {}

DirectoryLock::~DirectoryLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (file_ >= 0) ::close(static_cast<int>(file_));
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : outcome_(other.outcome_),
      handle_(std::exchange(other.handle_, -1)),
      file_(std::exchange(other.file_, -1)),
      holder_(other.holder_) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        if (file_ >= 0) ::close(static_cast<int>(file_));
        outcome_ = other.outcome_;
        handle_ = std::exchange(other.handle_, -1);
        file_ = std::exchange(other.file_, -1);
        holder_ = other.holder_;
    }
    return *this;
}

std::string directory_identity(const path& dir, std::error_code& ec) {
    ec.clear();
    struct stat sb;
    if (::stat(dir.c_str(), &sb) != 0) {
        ec = last_error();
        return {};
    }
    if (!S_ISDIR(sb.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return {};
    }
    return identity_of(sb);
}

FileIdentity file_identity(const path& p, std::error_code& ec) {
    ec.clear();
    struct stat sb;
    if (stat_path(p, sb) != 0) {
        if (!means_missing(last_error())) ec = last_error();
        return {};
    }
    return {identity_of(sb), static_cast<uint64_t>(sb.st_size), modified_of(sb)};
}

path lock_file_of(const path& dir, const LockRequest& how, std::error_code& ec) {
    const std::string identity = directory_identity(dir, ec);
    if (ec) return {};
    return how.lock_folder / (how.file_prefix + identity + ".lock_");
}

namespace {
// Opens the lock file of a directory: made with mode 0600 where it is not there (a look makes
// none), never through a symbolic link, and only a plain file. -1 with ec when that fails, also
// (ec clear) for a look that found none.
int open_lock_file(const path& file, bool look, std::error_code& ec) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (look ? 0 : O_CREAT);
    int fd;
    do fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (!look || errno != ENOENT) ec = last_error();
        return -1;
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ec = S_ISDIR(sb.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                 : std::make_error_code(std::errc::invalid_argument);
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// The share lock file a request names is Windows's: the lock file in the lock folder serves here.
DirectoryLock lock_directory(const path& dir, std::error_code& ec, const LockRequest& how) {
    ec.clear();
    if (const int err = injected(FileCall::lock_directory, &dir)) {
        ec = {err, std::system_category()};
        return {};
    }
    // The directory stays open while its lock is held: its inode cannot be given to a directory
    // made under its name meanwhile, which is another directory with an identity of its own.
    int dir_fd;
    do dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir_fd < 0 && errno == EINTR);
    struct stat dir_sb;
    if (dir_fd < 0 || ::fstat(dir_fd, &dir_sb) != 0) {
        ec = last_error();
        if (dir_fd >= 0) ::close(dir_fd);
        return {};
    }
    const path file = how.lock_folder / (how.file_prefix + identity_of(dir_sb) + ".lock_");
    // flock on the lock file's descriptor: the lock belongs to the open file, which the kernel
    // closes with the process; close-on-exec keeps it from children.
    const int fd = open_lock_file(file, how.look, ec);
    if (fd < 0 || how.look) ::close(dir_fd);
    if (fd < 0) return ec ? DirectoryLock() : DirectoryLock(DirectoryLock::Outcome::taken, -1, {});
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return {DirectoryLock::Outcome::taken, fd, std::nullopt, how.look ? -1 : dir_fd};
    const int err = errno;
    if (!how.look) ::close(dir_fd);
    std::optional<long> holder;
    if (err == EWOULDBLOCK) {
        struct stat sb;
        if (::fstat(fd, &sb) == 0) holder = lock_holder(sb);
    }
    ::close(fd);
    if (err == EWOULDBLOCK) return {DirectoryLock::Outcome::held, -1, holder};
    if (err == ENOLCK || err == EBADF || refuses(err)) return {};
    ec = {err, std::system_category()};
    return {};
}

bool on_network_volume(const path& dir) {
    struct statfs sb;
    if (::statfs(dir.c_str(), &sb) != 0) return false;
    switch (static_cast<unsigned long>(sb.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x564C:        // NCP
        case 0x73757245UL:  // Coda
        case 0x5346414FUL:  // AFS
            return true;
        default:
            return false;
    }
}

std::string path_case_key(const std::string& p) {
    return p;
}

void change_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    if (::chdir(dir.c_str()) != 0) ec = last_error();
}

path file_key(const path& p) {
    std::error_code ec;
    path key = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : key;
}

}  // namespace kyrlib::os
