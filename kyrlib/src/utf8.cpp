// kyrlib/src/utf8.cpp
#include "kyrlib/utf8.hpp"

namespace kyrlib::utf8 {

// Returns the offset of the first byte that begins no valid sequence, or npos when the whole
// string, including an empty one, is valid; ASCII runs are skipped in bulk, and sequence returning
// 0 marks the failure.
size_t invalid_at(std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    while ((i = ascii_run(s, i)) < n) {
        const size_t len = sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

// Writes cp as one to four UTF-8 bytes chosen by its range; for example, U+0160 is below 0x800, so
// it becomes 0xC0|5 and 0x80|0x20, which is C5 A0.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        // Every code point from 0x10000 on takes four bytes.
        const char b[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

}  // namespace kyrlib::utf8
