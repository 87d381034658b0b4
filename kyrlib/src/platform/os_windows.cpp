// kyrlib/src/platform/os_windows.cpp
//
// The platform layer on Windows, over the Win32 API. The rest of the system speaks UTF-8: every
// path and name is converted explicitly between UTF-8 and the wide characters Windows takes.
// Here: the conversions and path forms the other Windows sources share, what the system is, and
// its words for an error.
#include <windows.h>

#include <string>
#include <vector>

#include "kyrlib/core/utf8.hpp"
#include "kyrlib/platform/os.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

using windows::narrow;
using windows::system_text;
using windows::widen;

namespace {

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

}  // namespace

std::error_code windows::last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code windows::error_of(unsigned long code) {
    return {static_cast<int>(code), std::system_category()};
}

std::wstring windows::widen(std::string_view s) {
    if (utf8::is_valid(s)) return as_wide(utf8::to_utf16(s));
    // Not UTF-8: the bytes stand for themselves, as the C runtime would take them.
    std::wstring out(s.begin(), s.end());
    for (wchar_t& c : out) c = static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string windows::narrow(std::wstring_view w) {
    return utf8::from_utf16(as_utf16(w));
}

// The system's paths are UTF-8 text, but a std::filesystem::path made from a narrow string on
// this runtime widens it byte by byte, so "š" arrives as two characters below 0x100. Such a path
// is read back as the UTF-8 it was; one that already holds wider characters was made from wide
// text and is taken as it is. Both separators are given to Windows as backslashes, and a path
// that begins with one is taken from the root of the current drive, as Windows does itself.
std::wstring windows::win_path(const path& p) {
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
std::string windows::system_text(unsigned long code) {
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

std::string windows::error_text(unsigned long code) {
    return system_text(code);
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

}  // namespace kyrlib::os
