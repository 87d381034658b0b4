// Tests of the Windows-1250 and UTF-8 codecs under the plant's INI files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/text/encoding.hpp"

using namespace kyrlib;

// Each of the 256 single bytes is tried on its own. Every byte that decodes must encode back to
// itself, and decoding uses the name "cp1250" while encoding uses "windows-1250", so both
// spellings must select the same table. The bytes that throw are collected and compared with the
// expected set at the end.
TEST(Encoding, Cp1250LeavesExactlyFiveBytesUndefinedAndRoundTripsTheRest) {
    std::string undefined;
    for (int b = 0; b < 256; ++b) {
        std::string byte(1, static_cast<char>(b));
        try {
            // The third argument is the name that error messages report, as the failure cases
            // further down show.
            std::string utf8 = decode_text(byte, "cp1250", "t");
            EXPECT_EQ(encode_text(utf8, "windows-1250", "t"), byte) << b;
        } catch (const EncodingError&) {
            // Bytes are appended in ascending order, so the final comparison also checks the
            // order.
            undefined += byte;
        }
    }
    EXPECT_EQ(undefined, "\x81\x83\x88\x90\x98");
}

// The compiled-in Windows-1250 table against the system's own converter, in both directions and
// for every byte and every character of the Basic Multilingual Plane. Linux's iconv knows the
// code page with its five undefined bytes; Windows' converter would let them through, so the
// comparison is made where iconv is.
TEST(Encoding, Cp1250TableAgreesWithTheSystemConverter) {
    if (!os::is_linux()) GTEST_SKIP() << "only Linux's converter refuses the undefined bytes";
    std::error_code ec;
    size_t at = 0;
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        const std::string system = os::code_page_to_utf8(byte, "CP1250", ec, at);
        // A byte counts as defined exactly when the system converter sets no error.
        const bool system_defines = !ec;
        std::optional<std::string> ours;
        try {
            ours = decode_text(byte, "cp1250", "t");
        } catch (const EncodingError&) {
        }
        // This is an ASSERT and not an EXPECT because the checks below dereference `ours`, which
        // is empty when the library refused the byte.
        ASSERT_EQ(ours.has_value(), system_defines);
        // cp1250_code_point returns a negative number for a byte it leaves undefined, so its sign
        // must agree with the system as well.
        EXPECT_EQ(cp1250_code_point(static_cast<unsigned char>(b)) >= 0, system_defines);
        if (!system_defines) continue;
        EXPECT_EQ(*ours, system);
        char32_t cp = 0;
        // The system's output for one defined byte must be exactly one UTF-8 sequence.
        // utf8::sequence returns how many bytes it read from offset 0 and stores the code point in
        // cp, which must then equal the table entry.
        ASSERT_EQ(utf8::sequence(system, 0, &cp), system.size());
        EXPECT_EQ(cp1250_code_point(static_cast<unsigned char>(b)), static_cast<int32_t>(cp));
    }
    // The reverse direction starts at 1, skipping U+0000, and ends below 0x10000.
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;  // surrogates are no characters
        std::string utf8;
        utf8::append(utf8, cp);
        const std::string system = os::utf8_to_code_page(utf8, "CP1250", ec, at);
        // -1 stands for a character the system refuses. Otherwise the value is the first output
        // byte read as unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as
        // negative numbers.
        const int want = ec ? -1 : static_cast<unsigned char>(system.at(0));
        ASSERT_EQ(cp1250_byte(cp), want) << "U+" << std::hex << static_cast<unsigned>(cp);
        if (want >= 0) {
            // Encoding through the library must also give the system's complete output.
            EXPECT_EQ(encode_text(utf8, "cp1250", "t"), system);
        }
    }
}

TEST(Encoding, KnownLettersAndFailuresNameWhereAndWhat) {
    EXPECT_EQ(decode_text("\x8E\x9D\x80", "CP1250", "t"), "Žť€");
    // ASCII letters pass through unchanged, while each of the two accented letters becomes a
    // single byte.
    EXPECT_EQ(encode_text("ďábel", "cp1250", "t"),
              "\xEF\xE1"
              "bel");

    // Each case gives the direction to run, the input, the encoding and fragments that must all
    // appear in the error message. In "ok\x90", bytes 0 and 1 decode and byte 2 is one of the
    // undefined bytes from the first test, so the message gives offset 2. In "ab\xC3(", 0xC3 opens
    // a two-byte UTF-8 sequence that '(' cannot continue.
    struct Case {
        bool decode;
        std::string_view input, encoding;
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {true, "ok\x90", "cp1250", {"'src.ini'", "0x90", "offset 2"}},
        {true, "ab\xC3(", "utf-8", {"'src.ini'", "0xC3", "offset 2"}},
        {true, "\xC0\x80", "utf8", {"offset 0"}},        // overlong form
        {true, "x\xED\xA0\x80", "utf-8", {"offset 1"}},  // surrogate
        {false, "ab日", "cp1250", {"'out.ini'", "'日'", "U+65E5"}},
        {false, "a\xFF", "cp1250", {"'out.ini'", "offset 1"}},  // broken input
        {false, "a\xFF", "utf-8", {"'out.ini'", "offset 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        std::string msg;
        try {
            if (c.decode)
                decode_text(c.input, c.encoding, "src.ini");
            else
                encode_text(c.input, c.encoding, "out.ini");
            // This line runs only when no exception was thrown. msg then stays empty, so the
            // fragment checks below fail as well.
            ADD_FAILURE() << "no error";
        } catch (const EncodingError& e) {
            msg = e.what();
        }
        for (const auto& part : c.in_message) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    }
}

// Unlike the previous test, the messages here are compared whole and not by fragments.
TEST(Encoding, OtherEncodingsGoThroughThePlatformConverter) {
    EXPECT_EQ(decode_text("\xE9t\xE9", "ISO-8859-1", "t"), "été");
    EXPECT_EQ(encode_text("été", "ISO-8859-1", "t"), "\xE9t\xE9");
    EXPECT_EQ(decode_text("\xA9trk", "iso-8859-2", "t"), "Štrk");

    // The messages name the file, both code pages and where the conversion stopped.
    struct Case {
        bool decode;
        std::string input;
        const char* encoding;
        const char* message;
    };
    // "ab\xC5\xA5" ends in a two-byte UTF-8 character that ISO-8859-1 cannot hold, so the
    // conversion stops at offset 2. "a\0b" is three bytes long: one UTF-16LE code unit followed by
    // a lone byte at offset 2.
    const Case cases[] = {
        {false, "ab\xC5\xA5", "ISO-8859-1",
         "'f.txt': cannot convert UTF-8 to ISO-8859-1 at offset 2"},
        {true, std::string("a\0b", 3), "UTF-16LE",
         "'f.txt': cannot convert UTF-16LE to UTF-8 at offset 2"},
        {true, "x", "no-such-encoding",
         "'f.txt': unknown encoding conversion no-such-encoding -> UTF-8"},
        {false, "x", "no-such-encoding",
         "'f.txt': unknown encoding conversion UTF-8 -> no-such-encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            if (c.decode)
                decode_text(c.input, c.encoding, "f.txt");
            else
                encode_text(c.input, c.encoding, "f.txt");
            ADD_FAILURE() << "no error";
        } catch (const EncodingError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}
