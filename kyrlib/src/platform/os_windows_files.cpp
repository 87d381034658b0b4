// kyrlib/src/platform/os_windows_files.cpp
//
// The platform layer on Windows: files, directories and the one-copy-per-directory lock.
// Descriptors are the C runtime's own, made from the Win32 handles opened here.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "kyrlib/platform/os.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

using windows::error_of;
using windows::last_error;
using windows::narrow;
using windows::widen;
using windows::win_path;

namespace {

// Tells the observer, if there is one, of an operation that has happened.
void notify(FileEvent::Kind kind, const path* p, int fd = -1, const path* to = nullptr,
            std::string_view bytes = {}) {
    if (FileObserver* o = file_observer()) o->on_file_event({kind, p, to, fd, bytes});
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Files are opened so that they never stand in another program's way: others may read, write,
// rename and delete them meanwhile, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An input is read whole while nobody writes it: a writer that holds it now makes the open fail,
// and none may begin while it is read.
constexpr DWORD kShareNoWrite = FILE_SHARE_READ | FILE_SHARE_DELETE;

// Nothing there, or a parent that is no directory: no error, only "missing". A share or a drive
// that cannot be reached says nothing of what is there.
bool missing_code(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
           err == ERROR_INVALID_NAME || err == ERROR_DIRECTORY;
}

bool short_lock_code(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
           err == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (true on success, the reason in GetLastError otherwise) again while it fails on
// a short lock and the operation's second and the thread's budget last. The last reason stays in
// GetLastError.
template <class Attempt>
bool with_retries(Attempt attempt) {
    RetryClock clock;
    for (;;) {
        if (attempt()) return true;
        const DWORD err = ::GetLastError();
        const bool again = short_lock_code(err) && clock.wait_again();
        ::SetLastError(err);
        if (!again) return false;
    }
}

// The Win32 error of the fault the injector, if there is one, names for the call; 0 to let it run.
DWORD injected(FileCall call, const path* p, int fd = -1) {
    FaultInjector* i = fault_injector();
    if (!i) return 0;
    const FileFault f = i->fault(call, p, fd);
    return f == FileFault::none ? 0 : static_cast<DWORD>(fault_error(f).value());
}

// Whether the injector fails the call; its error is then the thread's last error, as the
// system's would be.
bool refused(FileCall call, const path* p, int fd = -1) {
    const DWORD err = injected(call, p, fd);
    if (err) ::SetLastError(err);
    return err != 0;
}

int open_handle(FileCall call, const path& p, DWORD access, DWORD disposition, int crt_flags,
                std::error_code& ec, DWORD share = kShareAll, bool retry = true,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    ec.clear();
    FaultInjector* injector = fault_injector();
    const FileFault fault = injector ? injector->fault(call, &p, -1) : FileFault::none;
    if (fault != FileFault::none) {
        ec = fault_error(fault);
        return -1;
    }
    const std::wstring name = win_path(p);
    HANDLE h = INVALID_HANDLE_VALUE;
    const auto attempt = [&] {
        h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
    };
    if (!(retry ? with_retries(attempt) : attempt())) {
        ec = last_error();
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY);
    if (fd < 0) {
        ec = error_of(ERROR_TOO_MANY_OPEN_FILES);
        ::CloseHandle(h);
    } else if (injector) {
        injector->opened(p, fd);
    }
    return fd;
}

}  // namespace

std::error_code fault_error(FileFault fault) {
    switch (fault) {
        case FileFault::none:
            return {};
        case FileFault::no_space:
            return error_of(ERROR_DISK_FULL);
        case FileFault::io_error:
            return error_of(ERROR_IO_DEVICE);
        case FileFault::access_denied:
            return error_of(ERROR_ACCESS_DENIED);
        case FileFault::sharing_violation:
            return error_of(ERROR_SHARING_VIOLATION);
        case FileFault::cross_device:
            return error_of(ERROR_NOT_SAME_DEVICE);
        case FileFault::missing_directory:
            return error_of(ERROR_PATH_NOT_FOUND);
        case FileFault::network_error:
            return error_of(ERROR_NETNAME_DELETED);
    }
    return error_of(ERROR_IO_DEVICE);
}

bool means_missing(const std::error_code& ec) {
    return ec.category() == std::system_category() && missing_code(static_cast<DWORD>(ec.value()));
}

bool means_held_by_writer(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION);
}

bool means_short_lock(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           short_lock_code(static_cast<DWORD>(ec.value()));
}

// ---- Files ------------------------------------------------------------------------------------

int open_for_reading(const path& p, std::error_code& ec) {
    return open_handle(FileCall::open_for_reading, p, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, ec,
                       kShareAll, false);
}

namespace {
// What open_input refuses: a reparse point (a symbolic link, a junction) opened as itself, and a
// handle on anything but a disk file (a device name such as NUL, a pipe).
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;
constexpr DWORD kKindRefused = ERROR_BAD_FILE_TYPE;

// 0 when the open handle is a regular file, the error open_input gives otherwise.
DWORD not_regular_reason(HANDLE h) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return kKindRefused;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return kLinkRefused;
    // A directory opens only with backup semantics, never here; refused as the system would.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
    return 0;
}
}  // namespace

int open_input(const path& p, std::error_code& ec) {
    const int fd =
        open_handle(FileCall::open_input, p, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, ec,
                    kShareNoWrite, false, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (fd < 0) return -1;
    if (const DWORD refusal = not_regular_reason(handle_of(fd))) {
        ::_close(fd);
        ec = error_of(refusal);
        return -1;
    }
    return fd;
}

bool means_not_regular_file(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == static_cast<int>(kLinkRefused) ||
            ec.value() == static_cast<int>(kKindRefused));
}

int create_for_writing(const path& p, std::error_code& ec, Create how) {
    // A new file only, and a name taken by a reparse point is never followed to its target.
    const bool exclusive = how == Create::exclusive;
    const int fd =
        open_handle(FileCall::create_for_writing, p, GENERIC_WRITE,
                    exclusive ? CREATE_NEW : CREATE_ALWAYS, _O_WRONLY, ec, kShareAll, true,
                    FILE_ATTRIBUTE_NORMAL | (exclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
    if (fd >= 0) notify(FileEvent::Kind::create, &p, fd);
    return fd;
}

int open_for_appending(const path& p, std::error_code& ec) {
    // Append-only access makes every write land at the end, also when another process appends
    // to the same file (the log) meanwhile.
    const int fd = open_handle(FileCall::open_for_appending, p, FILE_APPEND_DATA | SYNCHRONIZE,
                               OPEN_ALWAYS, _O_WRONLY | _O_APPEND, ec);
    if (fd >= 0) notify(FileEvent::Kind::append, &p, fd);
    return fd;
}

size_t read(int fd, char* buf, size_t n, std::error_code& ec) {
    ec.clear();
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        ec = error_of(ERROR_INVALID_HANDLE);
        return 0;
    }
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (refused(FileCall::read, nullptr, fd) || !::ReadFile(h, buf, want, &got, nullptr)) {
        const DWORD err = ::GetLastError();
        // The writing end of a pipe has gone: that is its end of file.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
        ec = error_of(err);
        return 0;
    }
    return got;
}

void write_all(int fd, std::string_view bytes, std::error_code& ec) {
    ec.clear();
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        ec = error_of(ERROR_INVALID_HANDLE);
        return;
    }
    if (refused(FileCall::write, nullptr, fd)) {
        ec = last_error();
        return;
    }
    std::string_view left = bytes;
    while (!left.empty()) {
        const DWORD want = left.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left.size());
        DWORD done = 0;
        if (!::WriteFile(h, left.data(), want, &done, nullptr)) {
            ec = last_error();
            break;
        }
        left.remove_prefix(done);
    }
    const size_t written = bytes.size() - left.size();
    if (written > 0) notify(FileEvent::Kind::write, nullptr, fd, nullptr, bytes.substr(0, written));
}

void sync(int fd, std::error_code& ec) {
    ec.clear();
    if (refused(FileCall::sync, nullptr, fd) || !::FlushFileBuffers(handle_of(fd)))
        ec = last_error();
    else
        notify(FileEvent::Kind::sync, nullptr, fd);
}

void close(int fd, std::error_code& ec) {
    ec.clear();
    const DWORD refusal = injected(FileCall::close, nullptr, fd);
    // _close closes the handle underneath and frees the descriptor even when it reports an error.
    ::SetLastError(ERROR_SUCCESS);
    if (::_close(fd) != 0 || refusal) {
        const DWORD err = refusal ? refusal : ::GetLastError();
        ec = error_of(err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE);
    }
    // The descriptor is gone whatever _close said.
    notify(FileEvent::Kind::close, nullptr, fd);
}

void close(int fd) noexcept {
    if (fd < 0) return;
    ::_close(fd);
    notify(FileEvent::Kind::close, nullptr, fd);
}

std::optional<uint64_t> regular_file_size(int fd) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

void copy_permissions(int, int, std::error_code& ec) {
    // A new file takes the access rules of its directory. The read-only attribute is not carried
    // over: a read-only copy could not be replaced by the next one.
    ec.clear();
}

void copy_access(const path& from, int to, std::error_code& ec) {
    ec.clear();
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = win_path(from);
    DWORD err = ::GetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        &group, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS) {
        if (!missing_code(err)) ec = error_of(err);
        return;
    }
    // A second handle on the very file, with the right to change its rules: the descriptor was
    // opened for writing only. Giving the file to another owner takes a privilege; without it the
    // access list alone is copied.
    HANDLE h = handle_of(to);
    HANDLE with_owner = ::ReOpenFile(h, READ_CONTROL | WRITE_DAC | WRITE_OWNER, kShareAll, 0);
    if (with_owner != INVALID_HANDLE_VALUE) {
        err = ::SetSecurityInfo(
            with_owner, SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            owner, group, dacl, nullptr);
        ::CloseHandle(with_owner);
    }
    if (with_owner == INVALID_HANDLE_VALUE || err != ERROR_SUCCESS) {
        HANDLE dac_only = ::ReOpenFile(h, READ_CONTROL | WRITE_DAC, kShareAll, 0);
        if (dac_only == INVALID_HANDLE_VALUE) {
            err = ::GetLastError();
        } else {
            err = ::SetSecurityInfo(dac_only, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr);
            ::CloseHandle(dac_only);
        }
    }
    ::LocalFree(sd);
    if (err != ERROR_SUCCESS) ec = error_of(err);
}

std::optional<std::string> name_too_long(const path& dir, std::string_view name) {
    // A component holds 255 UTF-16 units; a whole path, in the long form every call here uses,
    // 32767.
    constexpr size_t kNameMax = 255, kPathMax = 32767;
    const size_t units = windows::widen(name).size();
    if (units > kNameMax)
        return "a name of " + std::to_string(units) + " UTF-16 units is longer than the " +
               std::to_string(kNameMax) + " a name may have";
    const size_t whole = win_path(dir / std::string(name)).size();
    if (whole >= kPathMax)
        return "a path of " + std::to_string(whole) + " UTF-16 units is longer than the " +
               std::to_string(kPathMax - 1) + " a path may have";
    return std::nullopt;
}

bool is_same_file(int fd, const path& p) {
    BY_HANDLE_FILE_INFORMATION a, b;
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &a)) return false;
    // Opening for no access at all reads the identity without disturbing anyone.
    HANDLE other = ::CreateFileW(win_path(p).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool got = ::GetFileInformationByHandle(other, &b);
    ::CloseHandle(other);
    return got && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// ---- Directories ------------------------------------------------------------------------------

void rename(const path& from, const path& to, std::error_code& ec) {
    ec.clear();
    // Write-through: the call returns once the move is on the disk, which is what a directory
    // sync gives on POSIX. Without MOVEFILE_COPY_ALLOWED a move to another volume fails with
    // ERROR_NOT_SAME_DEVICE, which compares equal to std::errc::cross_device_link.
    const std::wstring f = win_path(from), t = win_path(to);
    if (refused(FileCall::rename, &from) || !with_retries([&] {
            return ::MoveFileExW(f.c_str(), t.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }))
        ec = last_error();
    else
        notify(FileEvent::Kind::rename, &from, -1, &to);
}

void replace_read_file(const path& from, const path& to, std::error_code& ec) {
    ec.clear();
    const DWORD refusal = injected(FileCall::replace_read_file, &from);
    const std::wstring source = win_path(from), target = win_path(to);
    // FILE_RENAME_INFO as FileRenameInfoEx reads it (flags in place of ReplaceIfExists), spelled
    // out here: older headers know neither the class nor the flags.
    struct RenameInfoEx {
        DWORD flags;
        HANDLE root;
        DWORD length;
        WCHAR name[1];
    };
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    std::vector<char> buf(sizeof(RenameInfoEx) + target.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
    info->flags = kReplaceIfExists | kPosixSemantics;
    info->root = nullptr;
    info->length = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::memcpy(info->name, target.data(), info->length);
    HANDLE h = refusal ? INVALID_HANDLE_VALUE
                       : ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool done = false;
    if (h != INVALID_HANDLE_VALUE) {
        done = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info,
                                            static_cast<DWORD>(buf.size()));
        ::CloseHandle(h);
    }
    // Systems without POSIX semantics (and Wine) move in one step only over a file nobody holds
    // open. ReplaceFile is no way out: where it deletes the target before the move, a reader could
    // find no file at all.
    if (!done && !refusal)
        done = ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!done)
        ec = refusal ? error_of(refusal) : last_error();
    else
        notify(FileEvent::Kind::rename, &from, -1, &to);
}

void rename_no_replace(const path& from, const path& to, std::error_code& ec) {
    ec.clear();
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name itself, on every volume.
    const std::wstring f = win_path(from), t = win_path(to);
    if (refused(FileCall::rename_no_replace, &from) || !with_retries([&] {
            return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
        })) {
        const DWORD err = ::GetLastError();
        ec = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS
                 ? std::make_error_code(std::errc::file_exists)
                 : error_of(err);
    } else {
        notify(FileEvent::Kind::rename, &from, -1, &to);
    }
}

bool sync_directory(const path& dir, std::error_code& ec) {
    // Windows has no directory sync; the renames are written through already. A directory that
    // is not there still fails, as it does where the sync opens it, so that a caller syncing the
    // wrong place learns it on every platform.
    ec.clear();
    const DWORD attributes = refused(FileCall::sync_directory, &dir)
                                 ? INVALID_FILE_ATTRIBUTES
                                 : ::GetFileAttributesW(win_path(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ec = last_error();
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ec = error_of(ERROR_DIRECTORY);
        return false;
    }
    notify(FileEvent::Kind::sync_directory, &dir);
    return true;
}

// ---- One copy per directory -------------------------------------------------------------------

namespace {
// The directory's volume serial number and file index, which every spelling of it shares.
bool directory_info(const path& dir, BY_HANDLE_FILE_INFORMATION& info, std::error_code& ec) {
    ec.clear();
    HANDLE h = ::CreateFileW(win_path(dir).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return false;
    }
    const bool got = ::GetFileInformationByHandle(h, &info);
    if (!got) ec = last_error();
    ::CloseHandle(h);
    if (got && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ec = error_of(ERROR_DIRECTORY);
        return false;
    }
    return got;
}

std::string identity_text(const BY_HANDLE_FILE_INFORMATION& info) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    return buf;
}

void close_lock_handle(intptr_t h) {
    if (h != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

// What opening a lock file found.
struct LockFileOpen {
    intptr_t handle = -1;  // this process holds the file from now on (-1: none)
    bool held = false;     // another process, on this computer or another, holds it
};

// What opening `file` without sharing found: any other open of it, also over the network from
// another computer, fails with a sharing violation while it is held. A file that is made is
// removed when its handle closes, which the system does however the process ends; one left by a
// power cut or a computer that went down is simply opened again. A look opens only a file that
// is there (and never deletes it), and keeps it for no longer than the look. A symbolic link or a
// junction in its place is opened as itself and refused, as is a directory.
LockFileOpen open_lock_file(const path& file, bool look, SECURITY_ATTRIBUTES* made_with,
                            std::error_code& ec) {
    LockFileOpen out;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE h =
        look ? ::CreateFileW(win_path(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, flags,
                             nullptr)
             : ::CreateFileW(win_path(file).c_str(), GENERIC_READ | DELETE, 0, made_with,
                             OPEN_ALWAYS, flags | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_SHARING_VIOLATION)
            out.held = true;
        else if (!(look && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)))
            ec = error_of(err);
        return out;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ec = error_of(ERROR_CANT_ACCESS_FILE);
        ::CloseHandle(h);
        return out;
    }
    out.handle = reinterpret_cast<intptr_t>(h);
    return out;
}

// Security attributes that let only this process's account open what is made with them: an
// access list of one entry, not inherited from the folder.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD n = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
        user_.resize(n);
        const bool got = n && ::GetTokenInformation(token, TokenUser, user_.data(), n, &n);
        ::CloseHandle(token);
        if (!got) return;
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(size);
        const PACL acl = reinterpret_cast<PACL>(acl_.data());
        ok_ = ::InitializeAcl(acl, size, ACL_REVISION) &&
              ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
              ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
              ::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) &&
              ::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        sa_ = {sizeof sa_, &sd_, FALSE};
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // nullptr when the account or the list could not be made.
    SECURITY_ATTRIBUTES* get() { return ok_ ? &sa_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
    bool ok_ = false;
};

// `root` without the "\\?\" form, as the volume functions take it.
std::wstring plain_root(std::wstring root) {
    if (root.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + root.substr(8);
    if (root.rfind(L"\\\\?\\", 0) == 0) return root.substr(4);
    return root;
}
}  // namespace

DirectoryLock::DirectoryLock(Outcome outcome, intptr_t handle, std::optional<long> holder,
                             intptr_t file)
    : outcome_(outcome), handle_(handle), file_(file), holder_(holder) {}

DirectoryLock::~DirectoryLock() {
    close_lock_handle(file_);
    close_lock_handle(handle_);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : outcome_(other.outcome_),
      handle_(std::exchange(other.handle_, -1)),
      file_(std::exchange(other.file_, -1)),
      holder_(other.holder_) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        close_lock_handle(file_);
        close_lock_handle(handle_);
        outcome_ = other.outcome_;
        handle_ = std::exchange(other.handle_, -1);
        file_ = std::exchange(other.file_, -1);
        holder_ = other.holder_;
    }
    return *this;
}

std::string directory_identity(const path& dir, std::error_code& ec) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!directory_info(dir, info, ec)) {
        if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return identity_text(info);
}

path lock_file_of(const path& dir, const LockRequest& how, std::error_code& ec) {
    const std::string identity = directory_identity(dir, ec);
    if (ec) return {};
    return how.lock_folder / (how.file_prefix + identity + ".lock_");
}

DirectoryLock lock_directory(const path& dir, std::error_code& ec, const LockRequest& how) {
    ec.clear();
    if (refused(FileCall::lock_directory, &dir)) {
        ec = last_error();
        return {};
    }
    const path file = lock_file_of(dir, how, ec);
    if (ec) return {};
    OwnerOnly owner_only;
    if (!how.look && !owner_only.get()) {
        ec = last_error();
        return {};
    }
    // No named object: any account may make one of a name it can guess, and one that refuses a
    // name is indistinguishable from one that holds it.
    const LockFileOpen lock = open_lock_file(file, how.look, owner_only.get(), ec);
    if (ec) return {};
    if (lock.held) return {DirectoryLock::Outcome::held, -1, std::nullopt};
    if (how.share_file_name.empty()) return {DirectoryLock::Outcome::taken, lock.handle, {}};
    // This computer's lock is taken; the lock file in the share tells of the other computers.
    const LockFileOpen share = open_lock_file(dir / how.share_file_name, how.look, nullptr, ec);
    if (!ec && !share.held)
        return {DirectoryLock::Outcome::taken, lock.handle, std::nullopt, share.handle};
    close_lock_handle(lock.handle);
    if (ec) return {};
    return {DirectoryLock::Outcome::held, -1, std::nullopt};
}

bool on_network_volume(const path& dir) {
    const std::wstring name = win_path(dir);
    std::wstring root(name.size() + 2 > MAX_PATH + 1 ? name.size() + 2 : MAX_PATH + 1, L'\0');
    if (::GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        root.resize(std::wcslen(root.c_str()));
        return ::GetDriveTypeW(plain_root(root).c_str()) == DRIVE_REMOTE;
    }
    // A share that cannot be reached now is still one by its spelling.
    const std::wstring plain = plain_root(name);
    return plain.rfind(L"\\\\", 0) == 0 && plain.rfind(L"\\\\.\\", 0) != 0;
}

std::string path_case_key(const std::string& p) {
    const std::wstring w = widen(p);
    if (w.empty()) return p;
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.c_str(),
                                  static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return p;
    std::wstring upper(static_cast<size_t>(n), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.c_str(),
                        static_cast<int>(w.size()), upper.data(), n, nullptr, nullptr, 0) != n)
        return p;
    return narrow(upper);
}

void remove(const path& p, std::error_code& ec) {
    ec.clear();
    const std::wstring name = win_path(p);
    if (refused(FileCall::remove, &p) ||
        !with_retries([&] { return ::DeleteFileW(name.c_str()) != 0; }))
        ec = last_error();
    else
        notify(FileEvent::Kind::remove, &p);
}

std::vector<std::string> list_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<std::string> names;
    std::wstring pattern = win_path(dir);
    if (pattern.empty()) pattern = L".";
    if (pattern.back() != L'\\' && pattern.back() != L':') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = refused(FileCall::list_directory, &dir)
                   ? INVALID_HANDLE_VALUE
                   : ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd,
                                        FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // The root of an empty drive lists nothing at all, not even "." and "..".
        if (err != ERROR_FILE_NOT_FOUND) ec = error_of(err);
        return names;
    }
    do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        names.push_back(narrow(name));
    } while (::FindNextFileW(h, &fd));
    const DWORD err = ::GetLastError();
    if (err != ERROR_NO_MORE_FILES) ec = error_of(err);
    ::FindClose(h);
    return names;
}

namespace {

FileKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
    return FileKind::regular;
}

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
std::chrono::system_clock::time_point time_of(const FILETIME& t) {
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;
    const std::chrono::duration<int64_t, std::ratio<1, 10'000'000>> since_epoch(
        static_cast<int64_t>(ticks) - kTicksFrom1601To1970);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool read_attributes(const path& p, WIN32_FILE_ATTRIBUTE_DATA& data, std::error_code& ec) {
    ec.clear();
    if (!refused(FileCall::status, &p) &&
        ::GetFileAttributesExW(win_path(p).c_str(), GetFileExInfoStandard, &data))
        return true;
    const DWORD err = ::GetLastError();
    if (!missing_code(err)) ec = error_of(err);
    return false;
}

}  // namespace

FileKind kind_of(const path& p, std::error_code& ec) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!read_attributes(p, data, ec)) return FileKind::missing;
    return kind_of_attributes(data.dwFileAttributes);
}

FileStatus status(const path& p, std::error_code& ec) {
    FileStatus st;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!read_attributes(p, data, ec)) return st;
    st.kind = kind_of_attributes(data.dwFileAttributes);
    if (st.kind == FileKind::regular)
        st.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    st.modified = time_of(data.ftLastWriteTime);
    return st;
}

FileIdentity file_identity(const path& p, std::error_code& ec) {
    ec.clear();
    // Opened for its attributes only, which no sharing mode of another program refuses.
    HANDLE h = refused(FileCall::status, &p)
                   ? INVALID_HANDLE_VALUE
                   : ::CreateFileW(win_path(p).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    const bool got = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
    const DWORD err = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!got) {
        if (!missing_code(err)) ec = error_of(err);
        return {};
    }
    return {identity_text(info),
            (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
            time_of(info.ftLastWriteTime)};
}

void create_directory(const path& dir, std::error_code& ec, bool* created) {
    ec.clear();
    if (created) *created = false;
    const std::wstring name = win_path(dir);
    // An existing name fails at once: only a short lock on the parent is retried.
    if (!refused(FileCall::create_directory, &dir) &&
        with_retries([&] { return ::CreateDirectoryW(name.c_str(), nullptr) != 0; })) {
        if (created) *created = true;
        notify(FileEvent::Kind::mkdir, &dir);
        return;
    }
    const DWORD err = ::GetLastError();
    std::error_code ignored;
    if (err == ERROR_ALREADY_EXISTS && kind_of(dir, ignored) == FileKind::directory) return;
    ec = error_of(err);
}

path file_key(const path& p) {
    std::error_code ec;
    path key = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : key;
}

}  // namespace kyrlib::os
