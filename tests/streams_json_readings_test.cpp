// The JSON-lines reader reads the common flat record without the general JSON reader; the two
// readings must agree on every object the flat one takes, and the flat one must take nothing the
// general one refuses. A table of objects at the edges of the flat reading holds them to that.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kyrlib/core/value.hpp"
#include "kyrlib/src/streams/streams_internal.hpp"

namespace {

namespace detail = kyrlib::streams::detail;

struct Case {
    std::string_view body;
    bool flat;  // the flat reading takes it (else it is left to the general reading)
};

// Objects as they stand in a line, from the first '{' to the last '}'.
const Case kCases[] = {
    // Layout: blanks of JSON anywhere between tokens, nothing after the object.
    {"{}", true},
    {"{ \t\r\n}", true},
    {R"({"t": 1.5, "name": "mixer", "on": true, "off": false, "none": null})", true},
    {"{ \"a\"\t:\n1 ,\r\"b\" : 2 }", true},
    {R"({"a":1}})", false},
    {R"({"a":1}{"b":2})", false},
    {R"({"a":1,})", false},
    {R"({,"a":1})", false},
    {R"({"a" 1})", false},
    {R"({"a":})", false},
    {R"({"a":1 "b":2})", false},
    {R"({'a':1})", false},
    {R"({a:1})", false},
    // Keys: repeated (the last value at the first place), empty, escaped.
    {R"({"a":1,"b":2,"a":3})", true},
    {R"({"":1})", true},
    {R"({"a\nb":1})", false},
    {R"({"a\u0062":1})", false},
    // Texts: empty, raw UTF-8, escapes, a raw control character.
    {R"({"s":""})", true},
    {"{\"s\":\"\xc5\xbe\xc3\xa1k \xf0\x9f\x98\x80\"}", true},
    {R"({"s":"a\"b"})", false},
    {R"({"s":"\u00e9\ud83d\ude00"})", false},
    {R"({"s":"x\u0000y"})", false},
    {"{\"s\":\"tab\there\"}", false},
    {"{\"s\":\"\x7f\"}", true},
    {R"({"s":"unclosed})", false},
    // Words.
    {R"({"a":tru})", false},
    {R"({"a":truex})", false},
    {R"({"a":nul})", false},
    {R"({"a":True})", false},
    {R"({"a":NaN,"b":Infinity,"c":-Infinity})", false},
    {R"({"a":Inf})", false},
    {R"({"a":-NaN})", false},
    // Integers: signs, zeros, the edges of 64 bits and of the flat reading's eighteen characters.
    {R"({"a":0,"b":-0,"c":7,"d":-7})", true},
    {R"({"a":01})", false},
    {R"({"a":-01})", false},
    {R"({"a":+1})", false},
    {R"({"a":-})", false},
    {R"({"a":999999999999999999,"b":-99999999999999999})", true},
    {R"({"a":9223372036854775807,"b":-9223372036854775808})", true},
    {R"({"a":9223372036854775808,"b":-9223372036854775809})", true},
    {R"({"a":1234567890123456789012345678901234567890})", true},
    {R"({"a":12345678901234567890123456789012345678901})", false},
    {R"({"a":123456789012345678901234567890123456789012345678901234567890)"
     R"(12345678901234567890123456789012345678901234567890123456789012345678901234567890)"
     R"(12345678901234567890123456789012345678901234567890123456789012345678901234567890)"
     R"(12345678901234567890123456789012345678901234567890123456789012345678901234567890)"
     R"(1234567890123456789012345678901234567890})",
     false},
    // Reals: fractions, exponents of every form and size, underflow and overflow.
    {R"({"a":0.5,"b":-0.0,"c":1.0,"d":-2.25})", true},
    {R"({"a":1e5,"b":1E+05,"c":1e-05,"d":-1e0,"e":0e0})", true},
    {R"({"a":1.5e99,"b":1e-99,"c":0.1e-99})", true},
    {R"({"a":1e308})", false},
    {R"({"a":1e309})", false},
    {R"({"a":1e400,"b":-1e400})", false},
    {R"({"a":1e-400})", false},
    {R"({"a":1.7976931348623157e308})", false},
    {R"({"a":0.1234567890123456789012345678901234567})", true},
    {R"({"a":0.12345678901234567890123456789012345678})", true},
    {R"({"a":0.123456789012345678901234567890123456789})", false},
    {R"({"a":1.})", false},
    {R"({"a":.5})", false},
    {R"({"a":1e})", false},
    {R"({"a":1e+})", false},
    {R"({"a":1.5.5})", false},
    {R"({"a":0x10})", false},
    // Nesting is the general reading's.
    {R"({"a":[1,2],"b":{"c":null}})", false},
    {R"({"a":{}})", false},
    {R"({"a":[]})", false},
};

std::string reading(const std::optional<kyrlib::Value>& v) {
    return v ? kyrlib::repr(*v) : "(none)";
}

TEST(JsonReadings, TheFlatReadingAgreesWithTheGeneralOne) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.body));
        std::string refusal;
        const std::optional<kyrlib::Value> general = detail::read_json_general(c.body, refusal);
        const std::optional<kyrlib::Value> flat = detail::read_json_flat(c.body);
        EXPECT_EQ(flat.has_value(), c.flat);
        if (flat) {
            EXPECT_EQ(reading(flat), reading(general))
                << "the general reading refuses: " << refusal;
            ASSERT_TRUE(flat->is_record());
        }
        if (!general) {
            EXPECT_FALSE(refusal.empty());
        }
    }
}

}  // namespace
