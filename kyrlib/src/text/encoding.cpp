// kyrlib/src/text/encoding.cpp
//
// Windows-1250 goes through a table of our own, compiled in: the plant's files are in it on every
// platform, whatever converters the machine has, and the table tells exactly which byte was
// undefined and where. UTF-8 is only validated. Any other encoding name
// is handed to the platform's converter as it stands.
#include "kyrlib/text/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib {

namespace {

enum class Codec { Cp1250, Utf8, Other };

Codec codec_of(std::string_view name) {
    std::string low;
    low.reserve(name.size());
    for (char c : name) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (low == "cp1250" || low == "windows-1250" || low == "windows1250") return Codec::Cp1250;
    if (low == "utf-8" || low == "utf8") return Codec::Utf8;
    return Codec::Other;
}

std::string hex_byte(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string code_point_text(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

using utf8::ascii_run;

// The characters of the bytes 0x80..0xFF of Windows-1250; 0 marks the five bytes the code page
// leaves undefined. Windows' own converter passes those through as control characters, but a
// plant file that holds one is damaged, so they are refused on every platform alike.
constexpr char16_t kCp1250High[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0,      0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 0x98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // 0xA8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // 0xF8
};

// The largest code point the code page holds (the trade mark sign).
constexpr char32_t kCp1250MaxCodePoint = 0x2122;

// The table in the two forms the codecs use: each upper byte as ready UTF-8, and the way back
// from a code point to its byte. Built by the compiler, so nothing is set up at run time.
struct Cp1250Table {
    struct Utf8 {
        char bytes[4];  // as utf8::encode writes them; the code page needs three at most
        uint8_t size;   // 0 where the code page defines nothing
    };
    std::array<Utf8, 128> high{};
    std::array<int16_t, kCp1250MaxCodePoint + 1> back{};  // -1 where the code page has no byte

    constexpr Cp1250Table() {
        for (auto& b : back) b = -1;
        for (int b = 0; b < 0x80; ++b) back[static_cast<size_t>(b)] = static_cast<int16_t>(b);
        for (size_t i = 0; i < high.size(); ++i) {
            const char32_t cp = kCp1250High[i];
            if (cp == 0) continue;
            auto& h = high[i];
            h.size = static_cast<uint8_t>(utf8::encode(cp, h.bytes));
            back[cp] = static_cast<int16_t>(0x80 + i);
        }
    }
};

constexpr Cp1250Table kCp1250{};

std::string decode_cp1250(std::string_view bytes, std::string_view source) {
    const auto& t = kCp1250;
    const size_t n = bytes.size();
    std::string out;
    out.reserve(n + n / 4);
    size_t i = 0;
    while (i < n) {
        size_t run = ascii_run(bytes, i);
        out.append(bytes.data() + i, run - i);
        if (run >= n) break;
        auto b = static_cast<unsigned char>(bytes[run]);
        const auto& h = t.high[b - 0x80];
        if (h.size == 0)
            throw EncodingError("'" + std::string(source) + "': cannot decode byte " + hex_byte(b) +
                                " at offset " + std::to_string(run) + ": not defined in cp1250");
        out.append(h.bytes, h.size);
        i = run + 1;
    }
    return out;
}

void check_utf8(std::string_view bytes, std::string_view source) {
    const size_t i = utf8::invalid_at(bytes);
    if (i != std::string_view::npos)
        throw EncodingError("'" + std::string(source) + "': cannot decode byte " +
                            hex_byte(static_cast<unsigned char>(bytes[i])) + " at offset " +
                            std::to_string(i) + ": invalid utf-8");
}

std::string encode_cp1250(std::string_view utf8, std::string_view target) {
    const auto& t = kCp1250;
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    const size_t n = utf8.size();
    while (i < n) {
        size_t run = ascii_run(utf8, i);
        out.append(utf8.data() + i, run - i);
        i = run;
        if (i >= n) break;
        char32_t cp;
        size_t len = utf8::sequence(utf8, i, &cp);
        if (len == 0)
            throw EncodingError("'" + std::string(target) + "': invalid utf-8 at offset " +
                                std::to_string(i));
        if (cp >= t.back.size() || t.back[cp] < 0)
            throw EncodingError("'" + std::string(target) + "': cannot encode character '" +
                                std::string(utf8.substr(i, len)) + "' (" + code_point_text(cp) +
                                ") in cp1250");
        out += static_cast<char>(static_cast<unsigned char>(t.back[cp]));
        i += len;
    }
    return out;
}

// Any other encoding, through the platform's converter as it stands.
std::string convert_other(std::string_view in, std::string_view encoding, bool to_utf8,
                          std::string_view name) {
    const std::string code_page(encoding);
    std::error_code ec;
    size_t at = 0;
    std::string out = to_utf8 ? os::code_page_to_utf8(in, code_page, ec, at)
                              : os::utf8_to_code_page(in, code_page, ec, at);
    if (!ec) return out;
    const std::string from = to_utf8 ? code_page : "UTF-8";
    const std::string to = to_utf8 ? "UTF-8" : code_page;
    if (ec == std::errc::invalid_argument)
        throw EncodingError("'" + std::string(name) + "': unknown encoding conversion " + from +
                            " -> " + to);
    throw EncodingError("'" + std::string(name) + "': cannot convert " + from + " to " + to +
                        " at offset " + std::to_string(at));
}

}  // namespace

int32_t cp1250_code_point(unsigned char byte) {
    if (byte < 0x80) return byte;
    const char16_t cp = kCp1250High[byte - 0x80];
    return cp == 0 ? -1 : static_cast<int32_t>(cp);
}

int cp1250_byte(char32_t cp) {
    return cp < kCp1250.back.size() ? kCp1250.back[cp] : -1;
}

std::string decode_text(std::string_view bytes, std::string_view encoding,
                        std::string_view source) {
    switch (codec_of(encoding)) {
        case Codec::Cp1250:
            return decode_cp1250(bytes, source);
        case Codec::Utf8:
            check_utf8(bytes, source);
            return std::string(bytes);
        case Codec::Other:
            break;
    }
    return convert_other(bytes, encoding, true, source);
}

std::string encode_text(std::string_view utf8, std::string_view encoding, std::string_view target) {
    switch (codec_of(encoding)) {
        case Codec::Cp1250:
            return encode_cp1250(utf8, target);
        case Codec::Utf8:
            // Text inside the library is UTF-8 already; validating keeps a broken string from
            // reaching a file that other programs read.
            check_utf8(utf8, target);
            return std::string(utf8);
        case Codec::Other:
            break;
    }
    return convert_other(utf8, encoding, false, target);
}

}  // namespace kyrlib
