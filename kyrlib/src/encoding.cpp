// kyrlib/src/encoding.cpp
//
// Windows-1250 goes through a 256-entry table that is built once from iconv: converting a whole
// file through iconv byte run by byte run costs more than parsing it, and the table also tells
// exactly which byte was undefined and where. UTF-8 is only validated. Any other encoding name
// is handed to the platform's converter as it stands.
#include "kyrlib/encoding.hpp"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kyrlib/errors.hpp"
#include "kyrlib/os.hpp"
#include "kyrlib/utf8.hpp"

namespace kyrlib {

namespace {

// The three paths that decode_text and encode_text choose between.
enum class Codec { Cp1250, Utf8, Other };

// Lowercases ASCII letters only and then compares against fixed spellings. For example, "CP1250"
// becomes "cp1250" and selects Cp1250, and "UTF8" selects Utf8. Any other spelling, such as
// "windows_1250" or a name with spaces around it, becomes Other and goes to the platform
// converter.
Codec codec_of(std::string_view name) {
    std::string low;
    low.reserve(name.size());
    for (char c : name) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (low == "cp1250" || low == "windows-1250" || low == "windows1250") return Codec::Cp1250;
    if (low == "utf-8" || low == "utf8") return Codec::Utf8;
    return Codec::Other;
}

// Formats a byte as "0x" plus two uppercase hex digits, so 9 gives "0x09". The 8-byte buffer holds
// the longest result, "0xFF", with its terminator.
std::string hex_byte(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

// Pads to at least four hex digits, so 0x41 gives "U+0041", while 0x1F600 gives "U+1F600" at full
// length. 16 bytes also fit "U+FFFFFFFF".
std::string code_point_text(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

using utf8::ascii_run;

// The bytes 0x80..0xFF of Windows-1250 as UTF-8 (empty where the code page defines nothing),
// and the way back for encoding.
struct Cp1250Table {
    // Holds at most three UTF-8 bytes. A byte that iconv turns into nothing, or into more than
    // three bytes, keeps size 0 and so counts as undefined.
    struct Utf8 {
        char bytes[3];
        uint8_t size;  // 0 where the code page defines nothing
    };
    // Indexed by byte minus 0x80. It is value-initialized, so every entry starts with size 0 until
    // iconv fills it.
    std::array<Utf8, 128> high{};
    std::vector<int16_t> back;  // code point -> byte, -1 where the code page has no byte

    // Throws EncodingError when iconv has no CP1250. Because the table lives in a function-local
    // static, a throw leaves it unbuilt, and the next call to cp1250() tries again.
    Cp1250Table() {
        iconv_t cd = iconv_open("UTF-8", "CP1250");
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw EncodingError("iconv cannot convert from CP1250 on this system");
        for (int b = 0x80; b < 0x100; ++b) {
            char in[1] = {static_cast<char>(b)};
            char out[8];
            char* ip = in;
            char* op = out;
            size_t il = 1, ol = sizeof out;
            // Resets the conversion state before each byte, so that a byte iconv rejected cannot
            // leave state behind that changes the result for the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // A byte counts only if iconv does not fail and has consumed the one input byte. Bytes
            // that iconv rejects keep size 0.
            if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0) {
                size_t n = static_cast<size_t>(op - out);
                if (n == 0 || n > 3) continue;
                auto& h = high[static_cast<size_t>(b - 0x80)];
                std::copy(out, out + n, h.bytes);
                h.size = static_cast<uint8_t>(n);
            }
        }
        iconv_close(cd);
        // Starts with 0x80 entries: ASCII maps to itself, and the table grows below for the high
        // bytes.
        back.assign(0x80, -1);
        for (int b = 0; b < 0x80; ++b) back[static_cast<size_t>(b)] = static_cast<int16_t>(b);
        for (int b = 0x80; b < 0x100; ++b) {
            const auto& h = high[static_cast<size_t>(b - 0x80)];
            if (h.size == 0) continue;
            std::string_view u(h.bytes, h.size);
            char32_t cp = 0;
            // Turns the stored UTF-8 back into a code point. An entry whose bytes do not form
            // exactly one whole sequence gets no way back.
            if (utf8::sequence(u, 0, &cp) != u.size()) continue;
            // Grows to just past the highest code point seen, with the gaps set to -1. For
            // example, code point 0x2000 makes the table 0x2001 entries long.
            if (cp >= back.size()) back.resize(cp + 1, -1);
            // If two bytes ever give the same code point, the later byte is the one that encoding
            // produces.
            back[cp] = static_cast<int16_t>(b);
        }
    }
};

// The table is built once, on first use. C++ guarantees that concurrent first callers wait for
// that single construction.
const Cp1250Table& cp1250() {
    static const Cp1250Table table;
    return table;
}

// Appends each run of ASCII bytes whole. It then treats the byte where ascii_run stopped as a high
// byte and replaces it with that byte's UTF-8 from the table.
std::string decode_cp1250(std::string_view bytes, std::string_view source) {
    const auto& t = cp1250();
    const size_t n = bytes.size();
    std::string out;
    // Leaves room for some high bytes growing to two or three bytes. For example, 100 input bytes
    // reserve 125.
    out.reserve(n + n / 4);
    size_t i = 0;
    while (i < n) {
        size_t run = ascii_run(bytes, i);
        out.append(bytes.data() + i, run - i);
        if (run >= n) break;
        auto b = static_cast<unsigned char>(bytes[run]);
        // Here b is at least 0x80, because ascii_run stopped on it, so the index stays within
        // 0..127.
        const auto& h = t.high[b - 0x80];
        // The offset counts input bytes. For example, "abc" followed by an undefined byte reports
        // offset 3.
        if (h.size == 0)
            throw EncodingError("'" + std::string(source) + "': cannot decode byte " + hex_byte(b) +
                                " at offset " + std::to_string(run) + ": not defined in cp1250");
        out.append(h.bytes, h.size);
        i = run + 1;
    }
    return out;
}

// Only validates; the caller returns the input unchanged. It throws at the first sequence that
// utf8::sequence rejects (length 0), naming that byte and its offset.
void check_utf8(std::string_view bytes, std::string_view source) {
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        i = ascii_run(bytes, i);
        if (i >= n) break;
        char32_t cp;
        size_t len = utf8::sequence(bytes, i, &cp);
        if (len == 0)
            throw EncodingError("'" + std::string(source) + "': cannot decode byte " +
                                hex_byte(static_cast<unsigned char>(bytes[i])) + " at offset " +
                                std::to_string(i) + ": invalid utf-8");
        i += len;
    }
}

// Reverses decode_cp1250: ASCII is copied in runs, and each other character becomes the one byte
// listed for it in back. Since every sequence shrinks to one byte, utf8.size() is enough to
// reserve.
std::string encode_cp1250(std::string_view utf8, std::string_view target) {
    const auto& t = cp1250();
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
        // A code point beyond the table, or one marked -1, has no byte in the code page. The
        // message quotes the character in UTF-8 and as U+ text.
        if (cp >= t.back.size() || t.back[cp] < 0)
            throw EncodingError("'" + std::string(target) + "': cannot encode character '" +
                                std::string(utf8.substr(i, len)) + "' (" + code_point_text(cp) +
                                ") in cp1250");
        // Stored values lie in 0..255, so going through unsigned char keeps the byte value exact.
        out += static_cast<char>(static_cast<unsigned char>(t.back[cp]));
        i += len;
    }
    return out;
}

// Any other encoding, through the platform's converter as it stands.
std::string convert_other(std::string_view in, std::string_view encoding, bool to_utf8,
                          std::string_view name) {
    // The os converters report failure through ec, and through `at`, the offset where conversion
    // stopped. from and to name the direction for the message.
    const std::string code_page(encoding);
    std::error_code ec;
    size_t at = 0;
    std::string out = to_utf8 ? os::code_page_to_utf8(in, code_page, ec, at)
                              : os::utf8_to_code_page(in, code_page, ec, at);
    if (!ec) return out;
    const std::string from = to_utf8 ? code_page : "UTF-8";
    const std::string to = to_utf8 ? "UTF-8" : code_page;
    // invalid_argument is taken to mean the pair of encodings is unknown, so no offset is given.
    // Every other error is reported with its offset.
    if (ec == std::errc::invalid_argument)
        throw EncodingError("'" + std::string(name) + "': unknown encoding conversion " + from +
                            " -> " + to);
    throw EncodingError("'" + std::string(name) + "': cannot convert " + from + " to " + to +
                        " at offset " + std::to_string(at));
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view encoding,
                        std::string_view source) {
    // Codec::Other leaves the switch instead of returning, so every enumerator is handled and the
    // generic converter below serves the rest.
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
