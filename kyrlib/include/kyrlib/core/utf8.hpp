// kyrlib/include/kyrlib/core/utf8.hpp
//
// UTF-8, the library's own text form: decoding one sequence strictly, finding the first byte
// that breaks it, skipping plain ASCII fast, encoding a code point, and converting to and from
// UTF-16, the form Windows takes names and text in. Every reader that checks or decodes UTF-8
// goes through here, so all of them refuse the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kyrlib::utf8 {

namespace detail {

// What a lead byte of 0x80 or above starts: the length of its sequence (0: none) and the range
// its second byte must fall in. The ranges are what keeps out overlong forms (E0, F0),
// surrogates (ED) and code points beyond U+10FFFF (F4); every later byte is 80 to BF.
struct Lead {
    unsigned char len, lo, hi;
};

constexpr Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

}  // namespace detail

// Whether `b` continues a sequence (10xxxxxx) rather than beginning a character.
constexpr bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// How many bytes the sequence that `lead` begins takes when it is valid: 1 for ASCII, 2 to 4 for
// a lead byte, 0 for a byte that begins no sequence.
constexpr size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : detail::lead_of(lead).len;
}

constexpr bool is_high_surrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

constexpr bool is_low_surrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The code point a high and a low surrogate stand for together.
constexpr char32_t combine_surrogates(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The length (1 to 4) of the valid sequence at s[i], storing its code point in `*cp` when given;
// 0 when the bytes there do not form one. Overlong forms, surrogates, code points beyond
// U+10FFFF and sequences cut off by the end of `s` are refused, as a strict decoder refuses them.
inline size_t sequence(std::string_view s, size_t i, char32_t* cp = nullptr) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    const detail::Lead lead = detail::lead_of(c);
    if (lead.len == 0 || s.size() - i < lead.len) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lead.lo || c1 > lead.hi) return 0;
    char32_t v = ((c & (0x7Fu >> lead.len)) << 6) | (c1 & 0x3Fu);
    for (size_t k = 2; k < lead.len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b)) return 0;
        v = (v << 6) | (b & 0x3Fu);
    }
    if (cp) *cp = v;
    return lead.len;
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

// Whether all of `s` is ASCII, and so valid UTF-8 as it stands. The names of signals are, and
// the MessagePack reader asks this of every one, so it does not stop to say where: the words are
// ORed together without a branch, the last one overlapping the one before it.
[[gnu::always_inline]] inline bool is_ascii(std::string_view s) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const size_t n = s.size();
    if (n < 8) {
        unsigned char any = 0;
        for (char c : s) any |= static_cast<unsigned char>(c);
        return any < 0x80;
    }
    uint64_t any = 0;
    uint64_t w;
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&w, s.data() + i, sizeof w);
        any |= w;
    }
    std::memcpy(&w, s.data() + n - 8, sizeof w);
    return ((any | w) & kHigh) == 0;
}

// The offset of the first byte that breaks UTF-8 in `s`, or npos when all of `s` is valid.
size_t invalid_at(std::string_view s);

inline bool is_valid(std::string_view s) {
    return invalid_at(s) == std::string_view::npos;
}

// Writes the UTF-8 form of `cp` (at most U+10FFFF; the caller refuses surrogates where they
// matter) to `out`, which has room for four bytes, and returns how many it wrote. Usable where
// the compiler builds a table.
constexpr size_t encode(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Appends the UTF-8 form of `cp`, as `encode` writes it.
void append(std::string& out, char32_t cp);

// Writes the UTF-16 form of `cp` (at most U+10FFFF) to `out`, which has room for two units:
// one unit in the basic plane, a surrogate pair beyond it. Returns how many it wrote.
constexpr size_t encode_utf16(char32_t cp, char16_t* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// UTF-8 as UTF-16, code points beyond the basic plane as surrogate pairs. A byte that begins no
// valid sequence becomes U+FFFD; a caller that must refuse such text asks `invalid_at` first.
std::u16string to_utf16(std::string_view s);

// The index of the first unit of `w` that is a surrogate without its partner (a high one not
// followed by a low one, or a low one alone), or npos when every surrogate is paired.
size_t unpaired_at(std::u16string_view w);

// UTF-16 as UTF-8. A surrogate without its partner becomes U+FFFD, as Windows' own converter
// makes it, so a name read from the system always gives valid UTF-8; a caller that must refuse
// such text asks `unpaired_at` first.
std::string from_utf16(std::u16string_view w);

}  // namespace kyrlib::utf8
