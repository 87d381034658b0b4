// kyrlib/src/os_windows_codepage.cpp
//
// The platform layer on Windows: conversions between code pages and UTF-8.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kyrlib/os.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

using windows::narrow;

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

// UTF-16 gets its own numbers here because this file converts it itself rather than through the
// system calls.
constexpr UINT kUtf16Le = 1200;
constexpr UINT kUtf16Be = 1201;

// The Windows code page of a name as documents and callers write it; 0 when there is none.
UINT code_page_number(const std::string& name) {
    // Underscores become hyphens after lowercasing, so "UTF_8", "utf-8" and "Utf-8" all match the
    // same spelling below.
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
    // ISO 8859 part k maps to 28590 + k, so "ISO-8859-5" gives 28595. A part outside 1..16 matches
    // none of the later prefixes, so the result is 0.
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
    // The UTF-16 numbers skip IsValidCodePage because this file converts them itself. Any other
    // number found by a prefix must be known to the system, or the result is 0.
    if (cp == 0 || cp == kUtf16Le || cp == kUtf16Be) return cp;
    return ::IsValidCodePage(cp) ? cp : 0;
}

// The length of the UTF-8 sequence at `i`, or 0 when none begins there.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
    // b reads s[k] as unsigned so that comparisons with 0x80 and above work where char is signed.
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
    // A sequence cut off by the end of the input is invalid at its first byte.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, surrogate values and values above 0x10FFFF. For
    // example, E0 80 80 decodes to 0, which is below 0x800, so the result is 0.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

// UTF-8 to UTF-16; false with the offset of the first byte that is not UTF-8.
bool utf8_to_utf16(std::string_view s, std::wstring& out, size_t& bad) {
    out.clear();
    // Reserving the byte count is enough: each UTF-8 sequence of n bytes yields at most n UTF-16
    // units, and a four-byte one yields only two.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t len = utf8_sequence(s, i, cp);
        if (len == 0) {
            bad = i;
            return false;
        }
        // U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and the low
        // unit is 0xDC00 + 0x200 = 0xDE00.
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

// The only caller passes values below 0x110000 and never a lone surrogate, so the four
// shortest-form branches cover every value it sends.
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
    // unit reads the two bytes at i in the order big_endian selects and returns one 16-bit code
    // unit. Callers check that i + 1 is in range before calling it.
    const auto unit = [&](size_t i) -> char32_t {
        const auto lo = static_cast<unsigned char>(bytes[i + (big_endian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(bytes[i + (big_endian ? 0 : 1)]);
        return static_cast<char32_t>(lo | (hi << 8));
    };
    for (size_t i = 0; i < bytes.size();) {
        // An odd trailing byte is an error at its own offset.
        if (i + 2 > bytes.size()) {
            ec = std::make_error_code(std::errc::illegal_byte_sequence);
            error_offset = i;
            return {};
        }
        char32_t u = unit(i);
        size_t used = 2;
        // A high surrogate must be followed at once by a low one, and the error offset points at
        // the high unit. D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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

// Each wchar_t is written as one 16-bit unit, low byte first unless big_endian is set, with no
// byte-order mark.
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
    // MB_ERR_INVALID_CHARS makes MultiByteToWideChar fail on invalid input instead of
    // substituting. The listed pages get no flags, so their bad bytes can be replaced without an
    // error.
    return (cp >= 50220 && cp <= 50229) || cp == 52936 || cp == 54936 || cp == 65000 ||
                   (cp >= 57002 && cp <= 57011) || cp == 42
               ? 0
               : MB_ERR_INVALID_CHARS;
}

bool to_wide(std::string_view bytes, UINT cp, std::wstring& out) {
    out.clear();
    // Empty input returns before the call, because MultiByteToWideChar rejects a length of 0.
    if (bytes.empty()) return true;
    const DWORD flags = strict_to_wide_flags(cp);
    // The call with a null buffer only measures. The second call fills the sized string and
    // succeeds only if it writes the same count.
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
    // For CP_UTF8 and 65000 the used-default pointer must be null, so no lost characters can be
    // detected for them. For other pages, WC_NO_BEST_FIT_CHARS makes an unmappable character set
    // used_default instead of turning into a lookalike.
    const bool can_tell = cp != CP_UTF8 && cp != 65000;
    const DWORD flags = can_tell ? WC_NO_BEST_FIT_CHARS : 0;
    const int n = ::WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                        nullptr, can_tell ? &used_default : nullptr);
    // The measuring pass already reports used_default, so the filling call's result is not checked
    // again.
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
    // On single-byte pages each byte is one character. On pages with MaxCharSize above 1, a lead
    // byte takes the following byte with it.
    const bool double_byte = ::GetCPInfo(cp, &info) && info.MaxCharSize > 1;
    std::wstring ignored;
    for (size_t i = 0; i < bytes.size();) {
        size_t len = 1;
        if (double_byte && ::IsDBCSLeadByteEx(cp, static_cast<BYTE>(bytes[i]))) len = 2;
        // Each character is converted on its own. A lead byte at the very end, or a character the
        // page refuses, ends the prefix at i.
        if (i + len > bytes.size() || !to_wide(bytes.substr(i, len), cp, ignored)) return i;
        i += len;
    }
    // Reached when every character converts alone although the whole text failed; the offset is
    // then the input size.
    return bytes.size();
}

}  // namespace

std::string code_page_to_utf8(std::string_view bytes, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset) {
    // Both outputs are reset first, so success always leaves ec clear and error_offset at 0.
    ec.clear();
    error_offset = 0;
    const UINT cp = code_page_number(code_page);
    // An unknown name gives invalid_argument with offset 0, which keeps it apart from bad input,
    // reported as illegal_byte_sequence.
    if (cp == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    if (cp == kUtf16Le || cp == kUtf16Be)
        return utf16_bytes_to_utf8(bytes, cp == kUtf16Be, ec, error_offset);
    std::wstring w;
    if (cp == CP_UTF8) {
        size_t bad = 0;
        // UTF-8 input is only checked; the wide text is discarded and the bytes are returned
        // unchanged.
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
    // The input is checked as UTF-8 before the target matters, so bad UTF-8 fails even when the
    // target is UTF-8.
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
    // The whole input already passed utf8_to_utf16, so utf8_sequence never returns 0 here and the
    // loop always advances. Each character is tried alone, and the offset counts bytes of the
    // UTF-8 input.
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
    // When no single character fails on its own, the offset is the input size.
    error_offset = utf8.size();
    return {};
}

}  // namespace kyrlib::os
