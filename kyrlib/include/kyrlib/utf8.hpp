// kyrlib/include/kyrlib/utf8.hpp
//
// UTF-8, the library's own text form: decoding one sequence strictly, finding the first byte
// that breaks it, skipping plain ASCII fast, and appending a code point. Every reader that
// checks or decodes UTF-8 goes through here, so all of them refuse the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kyrlib::utf8 {

// The length (1 to 4) of the valid sequence at s[i], storing its code point in `*cp` when given;
// 0 when the bytes there do not form one. Overlong forms, surrogates, code points beyond
// U+10FFFF and sequences cut off by the end of `s` are refused, as a strict decoder refuses them.
inline size_t sequence(std::string_view s, size_t i, char32_t* cp = nullptr) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const size_t n = s.size() - i;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        if (cp) *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        if (cp) *cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
        if (cp)
            *cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                  (b(i + 3) & 0x3Fu);
        return 4;
    }
    return 0;
}

// The first index at or after `i` that holds a byte of 0x80 or above (s.size() when none does).
// Nearly all text the plant exchanges is ASCII, so it is checked eight bytes at a time.
inline size_t ascii_run(std::string_view s, size_t i) {
    const size_t n = s.size();
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// The offset of the first byte that breaks UTF-8 in `s`, or npos when all of `s` is valid.
size_t invalid_at(std::string_view s);

inline bool is_valid(std::string_view s) {
    return invalid_at(s) == std::string_view::npos;
}

// Appends the UTF-8 form of `cp` (at most U+10FFFF; the caller refuses surrogates where they
// matter).
void append(std::string& out, char32_t cp);

}  // namespace kyrlib::utf8
