// kyrlib/src/core/utf8.cpp
#include "kyrlib/core/utf8.hpp"

namespace kyrlib::utf8 {

size_t invalid_at(std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    // The loop takes ascii_run's result as the next index to check and stops at the end of the
    // text.
    while ((i = ascii_run(s, i)) < n) {
        const size_t len = sequence(s, i);
        // A length of 0 from sequence marks a sequence that does not decode, and its byte index is
        // returned.
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

void append(std::string& out, char32_t cp) {
    char b[4];
    out.append(b, encode(cp, b));
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at w[i] and the units it takes (2 for a pair); a surrogate without its partner
// is reported as one unit holding U+FFFD, with `*paired` false.
char32_t code_point_at(std::u16string_view w, size_t i, size_t& units, bool& paired) {
    const char32_t u = w[i];
    units = 1;
    paired = true;
    // Only a high surrogate directly followed by a low one forms a pair; a high one at the end of
    // the text stays unpaired.
    if (is_high_surrogate(u) && i + 1 < w.size() && is_low_surrogate(w[i + 1])) {
        units = 2;
        return combine_surrogates(u, w[i + 1]);
    }
    if (is_high_surrogate(u) || is_low_surrogate(u)) {
        paired = false;
        return kReplacement;
    }
    return u;
}

}  // namespace

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    // Each decoded code point takes as many UTF-16 units as its UTF-8 bytes or fewer, so the byte
    // count is enough room.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t len = sequence(s, i, &cp);
        if (len == 0) {
            // A byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the
            // next byte.
            cp = kReplacement;
            len = 1;
        }
        char16_t units[2];
        out.append(units, encode_utf16(cp, units));
        i += len;
    }
    return out;
}

size_t unpaired_at(std::u16string_view w) {
    size_t units = 0;
    bool paired = true;
    // code_point_at sets units before the step, so `i` moves on by 1, or by 2 past a pair.
    for (size_t i = 0; i < w.size(); i += units) {
        code_point_at(w, i, units, paired);
        if (!paired) return i;
    }
    return std::u16string_view::npos;
}

std::string from_utf16(std::u16string_view w) {
    std::string out;
    out.reserve(w.size());
    size_t units = 0;
    bool paired = true;
    // Unpaired surrogates come out as U+FFFD here rather than stopping the conversion; unpaired_at
    // is what finds them.
    for (size_t i = 0; i < w.size(); i += units) append(out, code_point_at(w, i, units, paired));
    return out;
}

}  // namespace kyrlib::utf8
