// Tests of the platform's code-page converter, through which every encoding other than the
// library's own Windows-1250 and UTF-8 goes: dispatch documents in ISO-8859-2 or UTF-16, files in
// a code page a caller names. The same table runs on every platform.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "kyrlib/platform/os.hpp"

using namespace kyrlib;

namespace {

struct ConversionCase {
    const char* code_page;
    bool to_utf8;
    std::string input;
    std::string output;  // when `error` is none
    std::errc error;
    size_t offset;  // where the conversion stopped, when `error` is set
};

constexpr std::errc kNone{};

const ConversionCase kConversions[] = {
    // Letters of the region at the byte values of ISO-8859-2, both ways.
    {"ISO-8859-2", true, "\xA9trk \xBB\xE1r", "Štrk ťár", kNone, 0},
    {"ISO-8859-2", false, "Štrk ťár", "\xA9trk \xBB\xE1r", kNone, 0},
    {"ISO-8859-1", true, "\xE9t\xE9", "été", kNone, 0},
    {"ISO-8859-1", false, "été", "\xE9t\xE9", kNone, 0},
    {"UTF-16LE", true, std::string("Z\0\x7E\x01", 4), "Zž", kNone, 0},
    {"UTF-16LE", false, "Zž", std::string("Z\0\x7E\x01", 4), kNone, 0},
    // Beyond the basic plane: a surrogate pair, here in big-endian order.
    {"UTF-16BE", true, std::string("\xD8\x3D\xDE\x00\0!", 6), "\xF0\x9F\x98\x80!", kNone, 0},
    {"UTF-16BE", false, "\xF0\x9F\x98\x80!", std::string("\xD8\x3D\xDE\x00\0!", 6), kNone, 0},
    {"ISO-8859-1", true, "", "", kNone, 0},
    // A character the code page lacks: nothing is substituted, the offset is the character's.
    {"ISO-8859-1", false, "ab\xC5\xA5", "", std::errc::illegal_byte_sequence, 2},
    {"ISO-8859-2", false, "x\xE2\x82\xAC", "", std::errc::illegal_byte_sequence, 1},
    // Input cut off inside a character.
    {"UTF-16LE", true, std::string("a\0b", 3), "", std::errc::illegal_byte_sequence, 2},
    // A surrogate without its partner is not text: refused where it stands.
    {"UTF-16LE", true, std::string("a\0\x00\xDC", 4), "", std::errc::illegal_byte_sequence, 2},
    {"UTF-16LE", true, std::string("\x3D\xD8z\0", 4), "", std::errc::illegal_byte_sequence, 0},
    // Input that is not UTF-8 on the way to a code page.
    {"ISO-8859-1", false, "ok\xFF", "", std::errc::illegal_byte_sequence, 2},
    // A code page the platform does not know.
    {"no-such-code-page", true, "x", "", std::errc::invalid_argument, 0},
    {"no-such-code-page", false, "x", "", std::errc::invalid_argument, 0},
};

}  // namespace

TEST(CodePages, ConvertBothWaysAndSayWhereTheyStopped) {
    for (const auto& c : kConversions) {
        SCOPED_TRACE(std::string(c.code_page) + (c.to_utf8 ? " to UTF-8: " : " from UTF-8: ") +
                     c.input);
        std::error_code ec = std::make_error_code(std::errc::io_error);
        size_t offset = 12345;
        std::string out = c.to_utf8 ? os::code_page_to_utf8(c.input, c.code_page, ec, offset)
                                    : os::utf8_to_code_page(c.input, c.code_page, ec, offset);
        if (c.error == kNone) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(out, c.output);
        } else {
            EXPECT_EQ(ec, std::make_error_code(c.error)) << ec.message();
            if (c.error == std::errc::illegal_byte_sequence) {
                EXPECT_EQ(offset, c.offset);
            }
        }
    }
}

TEST(CodePages, LongInputIsConvertedWhole) {
    // Tens of thousands of letters, each a different number of bytes on either side.
    std::string latin2, utf8;
    for (int i = 0; i < 20000; ++i) {
        latin2 += "\xA9\xBB\xB5";  // Š ť ľ: one byte each, two in UTF-8
        utf8 += "Šťľ";
    }
    std::error_code ec;
    size_t offset = 0;
    EXPECT_EQ(os::code_page_to_utf8(latin2, "ISO-8859-2", ec, offset), utf8);
    EXPECT_FALSE(ec);
    EXPECT_EQ(os::utf8_to_code_page(utf8, "ISO-8859-2", ec, offset), latin2);
    EXPECT_FALSE(ec);
    std::string utf16 = os::utf8_to_code_page(utf8, "UTF-16LE", ec, offset);
    EXPECT_FALSE(ec);
    EXPECT_EQ(utf16.size(), utf8.size());  // two bytes a letter either way
    EXPECT_EQ(os::code_page_to_utf8(utf16, "UTF-16LE", ec, offset), utf8);
}
