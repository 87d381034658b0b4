// kyrlib/src/platform/os_windows_codepage.cpp
//
// The platform layer on Windows: conversions between code pages and UTF-8.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "kyrlib/core/utf8.hpp"
#include "kyrlib/platform/os.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

using windows::narrow;

// ---- Code pages -------------------------------------------------------------------------------
// Windows converts between its code pages and UTF-16 itself; UTF-16 as a code page goes through
// the library's UTF-8 module, since the system's converters do not take it. Whole texts are
// converted in one call; only when that fails is the text walked character by character to say
// where it stopped.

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

// The code page of a name that stands for one by itself; 0 for any other name.
UINT named_code_page(const std::string& n) {
    static constexpr std::pair<std::string_view, UINT> names[] = {
        {"utf-8", CP_UTF8},     {"utf8", CP_UTF8},   {"utf-16le", kUtf16Le}, {"utf-16", kUtf16Le},
        {"utf-16be", kUtf16Be}, {"us-ascii", 20127}, {"ascii", 20127},       {"latin1", 28591},
        {"latin-1", 28591},     {"l1", 28591},       {"latin2", 28592},      {"latin-2", 28592},
        {"l2", 28592},          {"koi8-r", 20866},   {"koi8-u", 21866},
    };
    for (const auto& [name, cp] : names)
        if (n == name) return cp;
    return 0;
}

// The code page of a name that numbers it after a family's prefix (iso-8859-2, windows-1250,
// cp852, ibm437); 0 for any other name.
UINT numbered_code_page(const std::string& n) {
    for (const char* iso : {"iso-8859-", "iso8859-"})
        if (UINT part = number_after(n, iso); part >= 1 && part <= 16) return 28590 + part;
    for (const char* family : {"windows-", "cp", "ibm"})
        if (UINT cp = number_after(n, family)) return cp;
    return 0;
}

// The Windows code page of a name as documents and callers write it; 0 when there is none.
UINT code_page_number(const std::string& name) {
    std::string n = lower_ascii(name);
    for (char& c : n)
        if (c == '_') c = '-';
    if (UINT cp = named_code_page(n)) return cp;
    const UINT cp = numbered_code_page(n);
    if (cp == 0 || cp == kUtf16Le || cp == kUtf16Be) return cp;
    return ::IsValidCodePage(cp) ? cp : 0;
}

// UTF-16 bytes in the given order as UTF-8; a surrogate without its partner, or an odd byte at
// the end, is refused at its offset.
std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian, std::error_code& ec,
                                size_t& error_offset) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t k = 0; k < units.size(); ++k) {
        const auto lo = static_cast<unsigned char>(bytes[2 * k + (big_endian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(bytes[2 * k + (big_endian ? 0 : 1)]);
        units[k] = static_cast<char16_t>(lo | (hi << 8));
    }
    size_t bad = utf8::unpaired_at(units);
    if (bad == std::u16string_view::npos && bytes.size() % 2 != 0) bad = units.size();
    if (bad != std::u16string_view::npos) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        error_offset = 2 * bad;
        return {};
    }
    return utf8::from_utf16(units);
}

std::string utf16_to_bytes(std::u16string_view w, bool big_endian) {
    std::string out;
    out.reserve(w.size() * 2);
    for (char16_t c : w) {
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
    if (cp == CP_UTF8) {
        const size_t bad = utf8::invalid_at(bytes);
        if (bad == std::string_view::npos) return std::string(bytes);
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        error_offset = bad;
        return {};
    }
    std::wstring w;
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
    if (const size_t bad = utf8::invalid_at(utf8); bad != std::string_view::npos) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        error_offset = bad;
        return {};
    }
    if (cp == kUtf16Le || cp == kUtf16Be)
        return utf16_to_bytes(utf8::to_utf16(utf8), cp == kUtf16Be);
    if (cp == CP_UTF8) return std::string(utf8);
    std::string out;
    if (from_wide(windows::as_wide(utf8::to_utf16(utf8)), cp, out)) return out;
    // Find the first character the code page cannot hold, by its offset in the UTF-8 input.
    ec = std::make_error_code(std::errc::illegal_byte_sequence);
    std::string ignored;
    for (size_t i = 0; i < utf8.size();) {
        const size_t len = utf8::sequence(utf8, i);
        if (!from_wide(windows::as_wide(utf8::to_utf16(utf8.substr(i, len))), cp, ignored)) {
            error_offset = i;
            return {};
        }
        i += len;
    }
    error_offset = utf8.size();
    return {};
}

}  // namespace kyrlib::os
