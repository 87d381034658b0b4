// Tests of the one UTF-8 decoder every reader shares.
#include <gtest/gtest.h>

#include <string>

#include "kyrlib/utf8.hpp"

using namespace kyrlib;

namespace {

struct SequenceCase {
    std::string bytes;
    size_t length;  // 0: refused
    char32_t cp;
};

const SequenceCase kSequences[] = {
    {"A", 1, U'A'},
    {"\xC5\xA1", 2, U'š'},
    {"\xE2\x82\xAC", 3, U'€'},
    {"\xF0\x9F\x98\x80", 4, 0x1F600},
    {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    {"\xC0\x80", 0, 0},          // overlong NUL
    {"\xC1\xBF", 0, 0},          // overlong
    {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
    {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
    {"\xED\xA0\x80", 0, 0},      // surrogate
    {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
    {"\xF5\x80\x80\x80", 0, 0},
    {"\x80", 0, 0},  // stray continuation byte
    {"\xC5", 0, 0},  // cut off by the end
    {"\xE2\x82", 0, 0},
    {"\xC5"
     "A",
     0, 0},  // continuation missing
};

}  // namespace

TEST(Utf8, SequenceDecodesStrictly) {
    for (const auto& c : kSequences) {
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(utf8::sequence(c.bytes, 0, &cp), c.length) << testing::PrintToString(c.bytes);
        if (c.length) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(Utf8, InvalidAtNamesTheFirstBadByteAfterAsciiRuns) {
    const std::string ascii(21, 'x');  // longer than the eight-byte steps, not a multiple of them
    EXPECT_EQ(utf8::invalid_at(""), std::string_view::npos);
    EXPECT_EQ(utf8::invalid_at(ascii + "\xC5\xA1" + ascii), std::string_view::npos);
    EXPECT_EQ(utf8::invalid_at(ascii + "\xC5\xA1\xFF" + ascii), ascii.size() + 2);
    EXPECT_EQ(utf8::invalid_at(ascii + "\xE2\x82"), ascii.size());
    EXPECT_TRUE(utf8::is_valid("\xC5\xBEluť"));
    EXPECT_FALSE(utf8::is_valid("\xED\xBF\xBF"));
}

TEST(Utf8, AsciiRunStopsAtTheFirstHighByte) {
    const std::string s = std::string(17, 'a') + "\xC3\xA9" + "b";
    EXPECT_EQ(utf8::ascii_run(s, 0), 17u);
    EXPECT_EQ(utf8::ascii_run(s, 19), s.size());
    EXPECT_EQ(utf8::ascii_run(s, s.size()), s.size());
}

TEST(Utf8, AppendRoundTripsEveryLength) {
    for (char32_t cp : {U'\0', U'z', U'\u00E1', U'\u0161', U'\u20AC', U'\uFFFD', char32_t{0x1F600},
                        char32_t{0x10FFFF}}) {
        std::string out;
        utf8::append(out, cp);
        char32_t back = 0;
        ASSERT_EQ(utf8::sequence(out, 0, &back), out.size()) << static_cast<unsigned>(cp);
        EXPECT_EQ(back, cp);
    }
}
