// kyrlib/src/os_windows.cpp
//
// The platform layer on Windows, over the Win32 API. The rest of the system speaks UTF-8: every
// path and name is converted explicitly between UTF-8 and the wide characters Windows takes, and
// descriptors are the C runtime's own, made from the Win32 handles opened here.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>

#include "kyrlib/errors.hpp"
#include "kyrlib/os.hpp"
#include "os_windows_internal.hpp"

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

// Longer absolute paths than this go to the system in the "\\?\" form: CreateDirectoryW's
// limit, which leaves room for an 8.3 name under MAX_PATH, is the lowest of the calls used here.
constexpr size_t kClassicPathLimit = MAX_PATH - 12;

// "\\?\" paths reach the file system as they stand: the separators must be backslashes already
// and "." and ".." are resolved here, as the system does for the classic form.
std::wstring resolve_dots(std::wstring_view root, std::wstring_view rest) {
    std::vector<std::wstring_view> parts;
    while (!rest.empty()) {
        const size_t cut = rest.find(L'\\');
        const std::wstring_view part = rest.substr(0, cut);
        rest = cut == std::wstring_view::npos ? std::wstring_view() : rest.substr(cut + 1);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring out(root);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += L'\\';
        out += parts[i];
    }
    return out;
}

std::wstring extended_form(std::wstring p) {
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    if (p.size() <= kClassicPathLimit) return p;
    const auto letter = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    };
    if (p.size() >= 3 && letter(p[0]) && p[1] == L':' && p[2] == L'\\')
        return resolve_dots(L"\\\\?\\" + p.substr(0, 3), std::wstring_view(p).substr(3));
    // "\\server\share\...", but not "\\?\..." or the device namespace "\\.\...".
    if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'?' && p[2] != L'.') {
        const std::wstring_view rest = std::wstring_view(p).substr(2);
        const size_t server_end = rest.find(L'\\');
        if (server_end == std::wstring_view::npos) return p;
        const size_t share_end = rest.find(L'\\', server_end + 1);
        const std::wstring_view share = rest.substr(0, share_end);
        const std::wstring root = L"\\\\?\\UNC\\" + std::wstring(share) + L"\\";
        if (share_end == std::wstring_view::npos) return root.substr(0, root.size() - 1);
        return resolve_dots(root, rest.substr(share_end + 1));
    }
    return p;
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
    return extended_form(std::move(out));
}

// The system's own text of a Win32 error code, without the line end it comes with.
std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    if (w.empty()) return "error " + std::to_string(code);
    return narrow(w);
}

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

int open_handle(const path& p, DWORD access, DWORD disposition, int crt_flags, std::error_code& ec,
                DWORD share = kShareAll, bool retry = true) {
    ec.clear();
    const std::wstring name = win_path(p);
    HANDLE h = INVALID_HANDLE_VALUE;
    const auto attempt = [&] {
        h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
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
    }
    return fd;
}

}  // namespace

std::wstring windows::wide(std::string_view utf8) {
    return widen(utf8);
}

std::string windows::utf8(std::wstring_view wide) {
    return narrow(wide);
}

std::string windows::error_text(unsigned long code) {
    return system_text(code);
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

std::string system_path_form(std::string_view utf8_path) {
    return narrow(extended_form(widen(utf8_path)));
}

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
    if (ec.category() == std::system_category()) return system_text(static_cast<DWORD>(ec.value()));
    return ec.message();
}

// ---- Code pages -------------------------------------------------------------------------------
// Windows converts between its code pages and UTF-16 itself; UTF-16 is handled here, since the
// system's converters do not take it as a code page. Whole texts are converted in one call; only
// when that fails is the text walked character by character to say where it stopped.

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The digits after `prefix`, or 0.
UINT number_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.size() > prefix.size() + 5)
        return 0;
    UINT n = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<UINT>(c - '0');
    }
    return n;
}

constexpr UINT kUtf16Le = 1200;
constexpr UINT kUtf16Be = 1201;

// The Windows code page of a name as documents and callers write it; 0 when there is none.
UINT code_page_number(const std::string& name) {
    std::string n = lower_ascii(name);
    for (char& c : n)
        if (c == '_') c = '-';
    if (n == "utf-8" || n == "utf8") return CP_UTF8;
    if (n == "utf-16le" || n == "utf-16") return kUtf16Le;
    if (n == "utf-16be") return kUtf16Be;
    if (n == "us-ascii" || n == "ascii") return 20127;
    if (n == "latin1" || n == "latin-1" || n == "l1") return 28591;
    if (n == "latin2" || n == "latin-2" || n == "l2") return 28592;
    if (n == "koi8-r") return 20866;
    if (n == "koi8-u") return 21866;
    UINT cp = 0;
    if (UINT iso = number_after(n, "iso-8859-"); iso >= 1 && iso <= 16)
        cp = 28590 + iso;
    else if (UINT iso2 = number_after(n, "iso8859-"); iso2 >= 1 && iso2 <= 16)
        cp = 28590 + iso2;
    else if (UINT w = number_after(n, "windows-"))
        cp = w;
    else if (UINT c = number_after(n, "cp"))
        cp = c;
    else if (UINT i = number_after(n, "ibm"))
        cp = i;
    if (cp == 0 || cp == kUtf16Le || cp == kUtf16Be) return cp;
    return ::IsValidCodePage(cp) ? cp : 0;
}

// The length of the UTF-8 sequence at `i`, or 0 when none begins there.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

// UTF-8 to UTF-16; false with the offset of the first byte that is not UTF-8.
bool utf8_to_utf16(std::string_view s, std::wstring& out, size_t& bad) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t len = utf8_sequence(s, i, cp);
        if (len == 0) {
            bad = i;
            return false;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian, std::error_code& ec,
                                size_t& error_offset) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](size_t i) -> char32_t {
        const auto lo = static_cast<unsigned char>(bytes[i + (big_endian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(bytes[i + (big_endian ? 0 : 1)]);
        return static_cast<char32_t>(lo | (hi << 8));
    };
    for (size_t i = 0; i < bytes.size();) {
        if (i + 2 > bytes.size()) {
            ec = std::make_error_code(std::errc::illegal_byte_sequence);
            error_offset = i;
            return {};
        }
        char32_t u = unit(i);
        size_t used = 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > bytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) {
                ec = std::make_error_code(std::errc::illegal_byte_sequence);
                error_offset = i;
                return {};
            }
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            used = 4;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            ec = std::make_error_code(std::errc::illegal_byte_sequence);
            error_offset = i;
            return {};
        }
        append_utf8(out, u);
        i += used;
    }
    return out;
}

std::string utf16_to_bytes(const std::wstring& w, bool big_endian) {
    std::string out;
    out.reserve(w.size() * 2);
    for (wchar_t c : w) {
        const auto u = static_cast<unsigned>(c);
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

// Flags that the system's converters accept for a code page: a few stateful ones take none.
DWORD strict_to_wide_flags(UINT cp) {
    return (cp >= 50220 && cp <= 50229) || cp == 52936 || cp == 54936 || cp == 65000 ||
                   (cp >= 57002 && cp <= 57011) || cp == 42
               ? 0
               : MB_ERR_INVALID_CHARS;
}

bool to_wide(std::string_view bytes, UINT cp, std::wstring& out) {
    out.clear();
    if (bytes.empty()) return true;
    const DWORD flags = strict_to_wide_flags(cp);
    const int n =
        ::MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    return ::MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()),
                                 out.data(), n) == n;
}

// Wide text in the code page; false when a character has no byte there.
bool from_wide(std::wstring_view w, UINT cp, std::string& out) {
    out.clear();
    if (w.empty()) return true;
    BOOL used_default = FALSE;
    const bool can_tell = cp != CP_UTF8 && cp != 65000;
    const DWORD flags = can_tell ? WC_NO_BEST_FIT_CHARS : 0;
    const int n = ::WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                        nullptr, can_tell ? &used_default : nullptr);
    if (n <= 0 || used_default) return false;
    out.resize(static_cast<size_t>(n));
    ::WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                          nullptr);
    return true;
}

// Where a conversion into wide text stops: the longest prefix that converts, found by the
// characters the code page reads (one byte, or two after a lead byte).
size_t first_unconvertible_byte(std::string_view bytes, UINT cp) {
    CPINFO info{};
    const bool double_byte = ::GetCPInfo(cp, &info) && info.MaxCharSize > 1;
    std::wstring ignored;
    for (size_t i = 0; i < bytes.size();) {
        size_t len = 1;
        if (double_byte && ::IsDBCSLeadByteEx(cp, static_cast<BYTE>(bytes[i]))) len = 2;
        if (i + len > bytes.size() || !to_wide(bytes.substr(i, len), cp, ignored)) return i;
        i += len;
    }
    return bytes.size();
}

}  // namespace

std::string code_page_to_utf8(std::string_view bytes, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset) {
    ec.clear();
    error_offset = 0;
    const UINT cp = code_page_number(code_page);
    if (cp == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    if (cp == kUtf16Le || cp == kUtf16Be)
        return utf16_bytes_to_utf8(bytes, cp == kUtf16Be, ec, error_offset);
    std::wstring w;
    if (cp == CP_UTF8) {
        size_t bad = 0;
        if (utf8_to_utf16(bytes, w, bad)) return std::string(bytes);
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        error_offset = bad;
        return {};
    }
    if (!to_wide(bytes, cp, w)) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        error_offset = first_unconvertible_byte(bytes, cp);
        return {};
    }
    return narrow(w);
}

std::string utf8_to_code_page(std::string_view utf8, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset) {
    ec.clear();
    error_offset = 0;
    const UINT cp = code_page_number(code_page);
    if (cp == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::wstring w;
    size_t bad = 0;
    if (!utf8_to_utf16(utf8, w, bad)) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        error_offset = bad;
        return {};
    }
    if (cp == kUtf16Le || cp == kUtf16Be) return utf16_to_bytes(w, cp == kUtf16Be);
    if (cp == CP_UTF8) return std::string(utf8);
    std::string out;
    if (from_wide(w, cp, out)) return out;
    // Find the first character the code page cannot hold, by its offset in the UTF-8 input.
    ec = std::make_error_code(std::errc::illegal_byte_sequence);
    std::wstring one;
    std::string ignored;
    for (size_t i = 0; i < utf8.size();) {
        char32_t c;
        const size_t len = utf8_sequence(utf8, i, c);
        size_t unused = 0;
        utf8_to_utf16(utf8.substr(i, len), one, unused);
        if (!from_wide(one, cp, ignored)) {
            error_offset = i;
            return {};
        }
        i += len;
    }
    error_offset = utf8.size();
    return {};
}

// ---- Files ------------------------------------------------------------------------------------

int open_for_reading(const path& p, std::error_code& ec) {
    return open_handle(p, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, ec, kShareAll, false);
}

int open_input(const path& p, std::error_code& ec) {
    return open_handle(p, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, ec, kShareNoWrite, false);
}

int create_for_writing(const path& p, std::error_code& ec) {
    const int fd = open_handle(p, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY, ec);
    if (fd >= 0) notify(FileEvent::Kind::create, &p, fd);
    return fd;
}

int open_for_appending(const path& p, std::error_code& ec) {
    // Append-only access makes every write land at the end, also when another process appends
    // to the same file (the log) meanwhile.
    const int fd =
        open_handle(p, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, ec);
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
    if (!::FlushFileBuffers(handle_of(fd)))
        ec = last_error();
    else
        notify(FileEvent::Kind::sync, nullptr, fd);
}

void close(int fd, std::error_code& ec) {
    ec.clear();
    // _close closes the handle underneath and frees the descriptor even when it reports an error.
    ::SetLastError(ERROR_SUCCESS);
    if (::_close(fd) != 0) {
        const DWORD err = ::GetLastError();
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
    ec = injected_fault(FileEvent::Kind::rename, from);
    if (ec) return;
    // Write-through: the call returns once the move is on the disk, which is what a directory
    // sync gives on POSIX. Without MOVEFILE_COPY_ALLOWED a move to another volume fails with
    // ERROR_NOT_SAME_DEVICE, which compares equal to std::errc::cross_device_link.
    const std::wstring f = win_path(from), t = win_path(to);
    if (!with_retries([&] {
            return ::MoveFileExW(f.c_str(), t.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }))
        ec = last_error();
    else
        notify(FileEvent::Kind::rename, &from, -1, &to);
}

void replace_read_file(const path& from, const path& to, std::error_code& ec) {
    ec = injected_fault(FileEvent::Kind::rename, from);
    if (ec) return;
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
    HANDLE h = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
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
    if (!done) done = ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!done)
        ec = last_error();
    else
        notify(FileEvent::Kind::rename, &from, -1, &to);
}

void rename_no_replace(const path& from, const path& to, std::error_code& ec) {
    ec = injected_fault(FileEvent::Kind::rename, from);
    if (ec) return;
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name itself, on every volume.
    const std::wstring f = win_path(from), t = win_path(to);
    if (!with_retries(
            [&] { return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH) != 0; })) {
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
    const DWORD attributes = ::GetFileAttributesW(win_path(dir).c_str());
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
}  // namespace

DirectoryLock::DirectoryLock(Outcome outcome, intptr_t handle, std::optional<long> holder)
    : outcome_(outcome), handle_(handle), holder_(holder) {}

DirectoryLock::~DirectoryLock() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : outcome_(other.outcome_), handle_(std::exchange(other.handle_, -1)), holder_(other.holder_) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        outcome_ = other.outcome_;
        handle_ = std::exchange(other.handle_, -1);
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

DirectoryLock lock_directory(const path& dir, std::error_code& ec) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!directory_info(dir, info, ec)) return {};
    // A named mutex in the global namespace, keyed on the directory's identity: it is seen from
    // every session (a service's and a console's), holds nothing on the disk, and is gone once
    // the last handle to it closes, when the process ends however it ends.
    const std::wstring name = L"Global\\kyrlib-directory-lock-" + widen(identity_text(info));
    HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD err = ::GetLastError();
    if (h && err != ERROR_ALREADY_EXISTS)
        return {DirectoryLock::Outcome::taken, reinterpret_cast<intptr_t>(h), std::nullopt};
    if (h) ::CloseHandle(h);
    // A mutex that a service made under the system account may refuse an ordinary user: it is
    // held all the same.
    if (h || err == ERROR_ACCESS_DENIED) return {DirectoryLock::Outcome::held, -1, std::nullopt};
    ec = error_of(err);
    return {};
}

long process_id() {
    return static_cast<long>(::GetCurrentProcessId());
}

std::string common_app_data_directory() {
    PWSTR folder = nullptr;
    std::string out = "C:\\ProgramData";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)))
        out = narrow(folder);
    ::CoTaskMemFree(folder);
    return out;
}

void change_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    // The working directory is given in the classic form, which it must fit.
    std::wstring name = win_path(dir);
    if (name.starts_with(L"\\\\?\\")) name.erase(0, 4);
    if (!::SetCurrentDirectoryW(name.c_str())) ec = last_error();
}

std::string absolute_path(const std::string& p) {
    const std::wstring w = widen(p);
    const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return p;
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    if (got == 0 || got >= n) return p;
    buf.resize(got);
    return narrow(buf);
}

std::string executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string working_directory() {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return ".";
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n) return ".";
    buf.resize(got);
    return narrow(buf);
}

void remove(const path& p, std::error_code& ec) {
    ec.clear();
    const std::wstring name = win_path(p);
    if (!with_retries([&] { return ::DeleteFileW(name.c_str()) != 0; }))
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

FileKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
    return FileKind::regular;
}

bool read_attributes(const path& p, WIN32_FILE_ATTRIBUTE_DATA& data, std::error_code& ec) {
    ec.clear();
    if (::GetFileAttributesExW(win_path(p).c_str(), GetFileExInfoStandard, &data)) return true;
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
    const std::wstring name = win_path(dir);
    // An existing name fails at once: only a short lock on the parent is retried.
    if (with_retries([&] { return ::CreateDirectoryW(name.c_str(), nullptr) != 0; })) {
        if (created) *created = true;
        notify(FileEvent::Kind::mkdir, &dir);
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
    // The loader takes no forward slashes: "/kyrsys/libsh64.dll", the plant's library on the
    // current drive, is given to it as the file calls give every path, with backslashes (Wine's
    // loader would even look for it on its host). A bare name keeps the loader's search.
    std::wstring file = widen(name);
    std::replace(file.begin(), file.end(), L'/', L'\\');
    HMODULE h = ::LoadLibraryW(file.c_str());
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

// ---- Command line -----------------------------------------------------------------------------

// The C runtime's argv went through the ANSI code page; the wide command line is what the starter
// gave. CommandLineToArgvW splits it by the same rules as the C runtime, so the count agrees.
CommandLine::CommandLine(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wide && n == argc) {
        for (int i = 0; i < n; ++i) args_.push_back(narrow(wide[i]));
    } else {
        args_.assign(argv, argv + argc);
    }
    if (wide) ::LocalFree(wide);
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
    // Before anything is written. A stream that is not open (a program started without a
    // console) has no mode to set, and nothing to lose.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::string platform_lines(std::string_view lf_text) {
    std::string out;
    out.reserve(lf_text.size() + lf_text.size() / 16);
    for (char c : lf_text) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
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
    // A program started in a process group of its own (by a scheduler, a service wrapper, the
    // start command) begins with Ctrl+C ignored; the operator's Ctrl+C must stop the service
    // all the same.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
}

bool interrupt_requested() noexcept {
    return g_interrupted.load();
}

void request_interrupt() noexcept {
    g_interrupted.store(true);
    if (HANDLE e = g_wake_event.load()) ::SetEvent(e);
}

void wait_for_interrupt(std::chrono::milliseconds timeout) {
    if (interrupt_requested() || timeout.count() <= 0) return;
    const DWORD ms =
        timeout.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeout.count());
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

// ---- Console, environment and volumes
// ------------------------------------------------------------

bool write_console(std::FILE* stream, std::string_view utf8) {
    const DWORD which = stream == stdout   ? STD_OUTPUT_HANDLE
                        : stream == stderr ? STD_ERROR_HANDLE
                                           : 0;
    if (which == 0) return false;
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
    const std::wstring w = widen(utf8);
    // What the C runtime buffered for the stream goes first, so that the order stays.
    std::fflush(stream);
    std::wstring_view left = w;
    while (!left.empty()) {
        // The console takes a limited amount per call.
        const DWORD want = left.size() > 8192 ? 8192 : static_cast<DWORD>(left.size());
        DWORD done = 0;
        if (!::WriteConsoleW(h, left.data(), want, &done, nullptr) || done == 0) break;
        left.remove_prefix(done);
    }
    return true;
}

ConsoleSelectionOff::ConsoleSelectionOff() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
    // The QuickEdit flag is read and written only together with ENABLE_EXTENDED_FLAGS.
    const DWORD quiet =
        (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
    if (quiet == mode || !::SetConsoleMode(in, quiet)) return;
    saved_mode_ = mode;
    changed_ = true;
}

ConsoleSelectionOff::~ConsoleSelectionOff() {
    if (!changed_) return;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    // Without ENABLE_EXTENDED_FLAGS the QuickEdit bit of the saved mode would be ignored.
    ::SetConsoleMode(in, static_cast<DWORD>(saved_mode_) | ENABLE_EXTENDED_FLAGS);
}

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wname = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // An empty variable: set, with nothing in it.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n < value.size() ? n : 0);
    return narrow(value);
}

bool system_code_page_is_utf8_by_choice() {
    return ::GetACP() == CP_UTF8;
}

std::optional<Volume> volume_of(const path& p) {
    const std::wstring name = win_path(p);
    std::wstring root(name.size() + 2 > MAX_PATH + 1 ? name.size() + 2 : MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return std::nullopt;
    root.resize(std::wcslen(root.c_str()));
    wchar_t fs_name[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                                 MAX_PATH + 1))
        return std::nullopt;
    return Volume{narrow(root), narrow(fs_name)};
}

}  // namespace kyrlib::os
