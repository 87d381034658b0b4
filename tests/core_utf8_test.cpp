// Tests of the one UTF-8 module every reader and the Windows layer share.
#include <gtest/gtest.h>

#include <string>

#include "kyrlib/core/utf8.hpp"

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

namespace {

// Text as UTF-8 and as UTF-16, both ways: `utf16_back` is what the UTF-16 side turns into when
// converted again (U+FFFD where one side held something the other cannot).
struct Utf16Case {
    std::string_view what;
    std::string utf8;
    std::u16string utf16;
    size_t invalid_utf8;    // invalid_at of `utf8`
    size_t unpaired;        // unpaired_at of `utf16`
    std::string utf8_back;  // from_utf16(utf16)
};

constexpr size_t npos = std::string_view::npos;
const std::string kFffd = "\xEF\xBF\xBD";

const Utf16Case kUtf16[] = {
    {"empty", "", u"", npos, npos, ""},
    {"ascii", "order_17.xml", u"order_17.xml", npos, npos, "order_17.xml"},
    {"basic plane", "Příliš žluťoučký kůň €", u"Příliš žluťoučký kůň €", npos, npos,
     "Příliš žluťoučký kůň €"},
    {"last of the basic plane", "\xEF\xBF\xBF", u"\xFFFF", npos, npos, "\xEF\xBF\xBF"},
    {"supplementary planes", "a\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF", u"a\U0001F600z\U0010FFFF", npos,
     npos, "a\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF"},
    // Bytes that are not UTF-8 become one U+FFFD each; what follows them is kept.
    {"cut-off sequence", "ab\xC5", u"ab\uFFFD", 2, npos, "ab" + kFffd},
    {"stray continuation", "\x80x", u"\uFFFDx", 0, npos, kFffd + "x"},
    {"encoded surrogate", "\xED\xA0\x80!", u"\uFFFD\uFFFD\uFFFD!", 0, npos,
     kFffd + kFffd + kFffd + "!"},
    {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", 0, npos, kFffd + kFffd},
};

// Unpaired surrogates, which only the UTF-16 side can hold; each becomes U+FFFD in UTF-8.
struct UnpairedCase {
    std::string_view what;
    std::u16string utf16;
    size_t unpaired;
    std::string utf8;
};

const UnpairedCase kUnpaired[] = {
    {"high alone at the end", {u'a', 0xD83D}, 1, "a" + kFffd},
    {"low alone", {0xDE00, u'b'}, 0, kFffd + "b"},
    {"pair reversed", {u'x', 0xDE00, 0xD83D}, 1, "x" + kFffd + kFffd},
    {"high before high", {0xD83D, 0xD83D, 0xDE00}, 0, kFffd + "\xF0\x9F\x98\x80"},
};

}  // namespace

TEST(Utf8, Utf16ConversionsRoundTripAndMarkWhatTheyCannotCarry) {
    for (const auto& c : kUtf16) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::invalid_at(c.utf8), c.invalid_utf8);
        EXPECT_EQ(utf8::to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(utf8::unpaired_at(c.utf16), c.unpaired);
        EXPECT_EQ(utf8::from_utf16(c.utf16), c.utf8_back);
    }
    for (const auto& c : kUnpaired) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::unpaired_at(c.utf16), c.unpaired);
        const std::string back = utf8::from_utf16(c.utf16);
        EXPECT_EQ(back, c.utf8);
        EXPECT_TRUE(utf8::is_valid(back));
    }
}

TEST(Utf8, IsAsciiSeesAHighByteAnywhere) {
    // Every length around the eight-byte steps, with the high byte at every place.
    for (size_t n = 0; n <= 19; ++n) {
        const std::string plain(n, 'q');
        EXPECT_TRUE(utf8::is_ascii(plain)) << n;
        for (size_t at = 0; at < n; ++at) {
            std::string s = plain;
            s[at] = '\xC3';
            EXPECT_FALSE(utf8::is_ascii(s)) << n << " " << at;
        }
    }
}
