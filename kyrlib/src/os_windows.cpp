// kyrlib/src/os_windows.cpp
//
// The platform layer on Windows, over the Win32 API. The rest of the system speaks UTF-8: every
// path and name is converted explicitly between UTF-8 and the wide characters Windows takes, and
// descriptors are the C runtime's own, made from the Win32 handles opened here.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>

#include "kyrlib/errors.hpp"
#include "kyrlib/os.hpp"

namespace kyrlib::os {

namespace {

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code error_of(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

bool decode_utf8(std::string_view s, std::wstring& out) {
    out.clear();
    if (s.empty()) return true;
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                        static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                          out.data(), n);
    return true;
}

std::wstring widen(std::string_view s) {
    std::wstring out;
    if (decode_utf8(s, out)) return out;
    // Not UTF-8: the bytes stand for themselves, as the C runtime would take them.
    out.assign(s.begin(), s.end());
    for (wchar_t& c : out) c = static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n,
                              nullptr, nullptr);
    return out;
}

// The system's paths are UTF-8 text, but a std::filesystem::path made from a narrow string on
// this runtime widens it byte by byte, so "š" arrives as two characters below 0x100. Such a path
// is read back as the UTF-8 it was; one that already holds wider characters was made from wide
// text and is taken as it is. Both separators are given to Windows as backslashes, and a path
// that begins with one is taken from the root of the current drive, as Windows does itself.
std::wstring win_path(const path& p) {
    const std::wstring& native = p.native();
    bool bytes_only = true;
    for (wchar_t c : native)
        if (static_cast<unsigned>(c) > 0xFF) {
            bytes_only = false;
            break;
        }
    std::wstring out;
    if (bytes_only) {
        std::string bytes(native.begin(), native.end());
        out = widen(bytes);
    } else {
        out = native;
    }
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

// The system's own text of a Win32 error code, without the line end it comes with.
std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
        w.pop_back();
    if (w.empty()) return "error " + std::to_string(code);
    return narrow(w);
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Files are opened so that they never stand in another program's way: others may read, write,
// rename and delete them meanwhile, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int open_handle(const path& p, DWORD access, DWORD disposition, int crt_flags,
                std::error_code& ec) {
    ec.clear();
    HANDLE h = ::CreateFileW(win_path(p).c_str(), access, kShareAll, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY);
    if (fd < 0) {
        ec = error_of(ERROR_TOO_MANY_OPEN_FILES);
        ::CloseHandle(h);
    }
    return fd;
}

}  // namespace

const char* platform_name() {
    return "windows";
}

bool is_windows() {
    return true;
}

bool is_linux() {
    return false;
}

const std::string_view line_end = "\r\n";

std::string default_text_encoding() {
    const UINT cp = ::GetACP();
    if (cp == CP_UTF8) return "utf-8";
    return "cp" + std::to_string(cp);
}

std::string error_message(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return system_text(static_cast<DWORD>(ec.value()));
    return ec.message();
}

// ---- Files ------------------------------------------------------------------------------------

int open_for_reading(const path& p, std::error_code& ec) {
    return open_handle(p, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, ec);
}

int create_for_writing(const path& p, std::error_code& ec) {
    return open_handle(p, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY, ec);
}

int open_for_appending(const path& p, std::error_code& ec) {
    // Append-only access makes every write land at the end, also when another process appends
    // to the same file (the log) meanwhile.
    return open_handle(p, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, ec);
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
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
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
    while (!bytes.empty()) {
        const DWORD want =
            bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD done = 0;
        if (!::WriteFile(h, bytes.data(), want, &done, nullptr)) {
            ec = last_error();
            return;
        }
        bytes.remove_prefix(done);
    }
}

void sync(int fd, std::error_code& ec) {
    ec.clear();
    if (!::FlushFileBuffers(handle_of(fd))) ec = last_error();
}

void close(int fd, std::error_code& ec) {
    ec.clear();
    // _close closes the handle underneath and frees the descriptor even when it reports an error.
    ::SetLastError(ERROR_SUCCESS);
    if (::_close(fd) != 0) {
        const DWORD err = ::GetLastError();
        ec = error_of(err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE);
    }
}

void close(int fd) noexcept {
    if (fd >= 0) ::_close(fd);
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
    if (!::MoveFileExW(win_path(from).c_str(), win_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ec = last_error();
}

void sync_directory(const path&, std::error_code& ec) {
    // Windows has no directory sync; the renames are written through already.
    ec.clear();
}

void remove(const path& p, std::error_code& ec) {
    ec.clear();
    if (!::DeleteFileW(win_path(p).c_str())) ec = last_error();
}

std::vector<std::string> list_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<std::string> names;
    std::wstring pattern = win_path(dir);
    if (pattern.empty()) pattern = L".";
    if (pattern.back() != L'\\' && pattern.back() != L':') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                  nullptr, 0);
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

// Nothing there, or a parent that is no directory: no error, only "missing".
bool means_missing(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
           err == ERROR_INVALID_NAME || err == ERROR_DIRECTORY || err == ERROR_BAD_NETPATH ||
           err == ERROR_INVALID_DRIVE;
}

FileKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
    return FileKind::regular;
}

bool read_attributes(const path& p, WIN32_FILE_ATTRIBUTE_DATA& data, std::error_code& ec) {
    ec.clear();
    if (::GetFileAttributesExW(win_path(p).c_str(), GetFileExInfoStandard, &data)) return true;
    const DWORD err = ::GetLastError();
    if (!means_missing(err)) ec = error_of(err);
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
    // FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
    const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime;
    constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;
    const std::chrono::duration<int64_t, std::ratio<1, 10'000'000>> since_epoch(
        static_cast<int64_t>(ticks) - kTicksFrom1601To1970);
    st.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    return st;
}

void create_directory(const path& dir, std::error_code& ec, bool* created) {
    ec.clear();
    if (created) *created = false;
    if (::CreateDirectoryW(win_path(dir).c_str(), nullptr)) {
        if (created) *created = true;
        return;
    }
    const DWORD err = ::GetLastError();
    std::error_code ignored;
    if (err == ERROR_ALREADY_EXISTS && kind_of(dir, ignored) == FileKind::directory) return;
    ec = error_of(err);
}

// ---- Libraries --------------------------------------------------------------------------------

void* load_library(const std::string& name, std::string& error) {
    // No message box for a library that is missing or broken: the service runs unattended.
    DWORD old_mode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    HMODULE h = ::LoadLibraryW(widen(name).c_str());
    const DWORD err = ::GetLastError();
    ::SetThreadErrorMode(old_mode, nullptr);
    if (!h) error = system_text(err);
    return reinterpret_cast<void*>(h);
}

void* library_symbol(void* library, const char* name, std::string& error) {
    FARPROC f = ::GetProcAddress(static_cast<HMODULE>(library), name);
    if (!f) {
        error = system_text(::GetLastError());
        return nullptr;
    }
    void* p;
    static_assert(sizeof p == sizeof f);
    std::memcpy(&p, &f, sizeof p);
    return p;
}

void unload_library(void* library) noexcept {
    if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

// ---- Console interrupt ------------------------------------------------------------------------
// Windows calls the console handler on a thread of its own; it sets the flag and an event that
// the sleeper waits on, so a sleep ends at once.

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<HANDLE> g_wake_event{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            break;
        default:
            return FALSE;
    }
    g_interrupted.store(true);
    if (HANDLE e = g_wake_event.load()) ::SetEvent(e);
    // A closed console ends the process as soon as this returns; the main thread gets a few
    // seconds to finish its cycle and log the stop, and ends the process itself meanwhile.
    if (event == CTRL_CLOSE_EVENT) ::Sleep(4000);
    return TRUE;
}
}  // namespace

void install_interrupt_handler() {
    if (!g_wake_event.load()) {
        HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!e)
            throw FileError("cannot create the wake-up event: " + system_text(::GetLastError()));
        g_wake_event.store(e);
    }
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
        throw FileError("cannot install the console handler: " + system_text(::GetLastError()));
}

bool interrupt_requested() noexcept {
    return g_interrupted.load();
}

void wait_for_interrupt(std::chrono::milliseconds timeout) {
    if (interrupt_requested() || timeout.count() <= 0) return;
    const DWORD ms = timeout.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeout.count());
    if (HANDLE e = g_wake_event.load())
        ::WaitForSingleObject(e, ms);
    else
        ::Sleep(ms);
}

// ---- Threads ----------------------------------------------------------------------------------

// The console handler runs on a thread of its own and termination is not delivered to a thread:
// no thread of the process can take them from the main thread, so there is nothing to hold back.
InterruptsHeldBack::InterruptsHeldBack() {
    saved_[0] = 0;
}

InterruptsHeldBack::~InterruptsHeldBack() = default;

}  // namespace kyrlib::os
