// Tests of the shared value and record types and of the number text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/value.hpp"

using namespace kyrlib;

// Reassigning a key that already exists changes its value but keeps its place, so "b" stays first
// after being set to 10. Erase reports whether the key was there, and at() throws KeyError for a
// key that is gone.
TEST(Record, KeepsInsertionOrderAndPlaceOnReassignment) {
    Record r{{"b", 1}, {"a", 2}};
    r.set("c", 3);
    r.set("b", 10);
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(r.at("b"), Value(10));
    EXPECT_TRUE(r.erase("a"));
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"b", "c"}));
    EXPECT_THROW(r.at("a"), KeyError);
}

// Five hundred keys are checked before and after an erase, and again in a copy, so lookups must
// stay right however the record finds its keys.
TEST(Record, LargeRecordLookupStaysCorrectAcrossIndexing) {
    Record r;
    for (int i = 0; i < 500; ++i) r.set("k" + std::to_string(i), i);
    for (int i = 0; i < 500; i += 7) EXPECT_EQ(r.at("k" + std::to_string(i)), Value(i));
    r.erase("k3");
    EXPECT_FALSE(r.contains("k3"));
    EXPECT_EQ(r.at("k499"), Value(499));
    // A key that was erased and set again is new, so it goes to the end rather than back to its
    // old place.
    r.set("k3", "back");
    EXPECT_EQ(r.keys().back(), "k3");
    Record copy = r;
    EXPECT_EQ(copy.at("k250"), Value(250));
    EXPECT_EQ(copy, r);
}

// Changing the record nested inside w must leave v untouched, so copying a Value copies its
// records and lists too.
TEST(Value, NestedValuesCopyDeeply) {
    Record inner{{"x", 1}};
    Value v = Record{{"inner", inner}, {"list", List{1, "a"}}};
    Value w = v;
    w.as_record().at("inner").as_record().set("x", 2);
    EXPECT_EQ(v.as_record().at("inner").as_record().at("x"), Value(1));
    EXPECT_EQ(w.as_record().at("inner").as_record().at("x"), Value(2));
}

// Integer 1 and real 1.0 are equal, but true is not 1, text "1" is not 1, and None is not the
// empty string.
TEST(Value, EqualityComparesNumbersByValueAndNeverTextWithNumbers) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_EQ(Value(), Value(std::nullopt));
    EXPECT_NE(Value(), Value(""));
}

// fixed3_text rounds to three decimals and keeps the sign: -0.0005 gives "-0.001". For minus
// infinity, json_number_text writes "-Infinity" where number_text writes "-inf".
TEST(NumberText, IntegersAndSpecialValues) {
    EXPECT_EQ(number_text(int64_t{0}), "0");
    EXPECT_EQ(number_text(int64_t{-42}), "-42");
    EXPECT_EQ(number_text(std::nan("")), "nan");
    EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(fixed3_text(500.0), "500.000");
    EXPECT_EQ(fixed3_text(-0.0005), "-0.001");
    EXPECT_EQ(fixed3_text(std::nan("")), "nan");
    EXPECT_EQ(json_number_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// repr quotes text with single quotes unless the text holds one; then it uses double quotes, as
// "it's" shows. repr_map keeps the order it is given, 2 before 0.
TEST(TextForms, ToTextIniTextAndRepr) {
    EXPECT_EQ(to_text(Value()), "None");
    EXPECT_EQ(to_text(Value(true)), "True");
    EXPECT_EQ(to_text(Value(8.0)), "8.0");
    EXPECT_EQ(ini_text(Value(true)), "1");
    EXPECT_EQ(ini_text(Value()), "");
    EXPECT_EQ(repr(Value(List{"../set/settings.ini", "/kyrsys/set/settings.ini"})),
              "['../set/settings.ini', '/kyrsys/set/settings.ini']");
    EXPECT_EQ(repr_map({{Value(2), Value("Cement1")}, {Value(0), Value("Aggregate1")}}),
              "{2: 'Cement1', 0: 'Aggregate1'}");
    EXPECT_EQ(repr(Value(Record{{"a", Value()}, {"b", false}, {"c", 1.25}})),
              "{'a': None, 'b': False, 'c': 1.25}");
    EXPECT_EQ(repr(Value("it's")), "\"it's\"");
}

// Where the layout of the number text changes and where its digits come from: the look for a few
// decimals (with its zeros after the point), the general shortest digits in fixed form between
// 1e-4 and 1e16, exponent form outside, with two or three exponent digits.
struct NumberTextCase {
    double value;
    const char* text;
};
// Each value sits on one side of a layout edge. 0.0001 is fixed but the double just below it is
// exponent form; the double just below 1e16 is fixed and 1e16 is not. Exponents have at least two
// digits (e-05), and three when they need them (e+100).
const NumberTextCase kNumberTextEdges[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {100.0, "100.0"},
    {0.001, "0.001"},
    {-0.05, "-0.05"},
    {123.456, "123.456"},
    {1700000000.2, "1700000000.2"},
    {0.0005, "0.0005"},
    {0.0001, "0.0001"},
    {std::nextafter(0.0001, 0.0), "9.999999999999999e-05"},
    {2.5e-05, "2.5e-05"},
    {1.0 / 3, "0.3333333333333333"},
    {-2.0 / 3, "-0.6666666666666666"},
    {100.0 / 3, "33.333333333333336"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1e15, "1000000000000000.0"},
    {9007199254740994.0, "9007199254740994.0"},
    {std::nextafter(1e16, 0.0), "9999999999999998.0"},
    {1e16, "1e+16"},
    {-1e22, "-1e+22"},
    {123456789012345680.0, "1.2345678901234568e+17"},
    {1e100, "1e+100"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {5e-324, "5e-324"},
    {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
};

// All three functions must give the same text at every edge.
TEST(NumberText, LayoutAtItsEdges) {
    for (const auto& c : kNumberTextEdges) {
        EXPECT_EQ(number_text(c.value), c.text) << c.text;
        EXPECT_EQ(json_number_text(c.value), c.text) << c.text;
        EXPECT_EQ(to_text(Value(c.value)), c.text) << c.text;
    }
}

// An empty optional means the function refuses the text.
struct ParseCase {
    const char* text;
    std::optional<int64_t> i;
    std::optional<double> r;
};

// parse_int takes only a whole integer, with optional sign and surrounding blanks. parse_real also
// takes a point and an exponent, but no comma, hex, nan or inner blank. 2^63 overflows int64 and
// is refused as an integer, yet it is read as a real.
TEST(NumbersFromText, IntegerAndRealForms) {
    const ParseCase cases[] = {
        {"12", 12, 12.0},
        {" -7 ", -7, -7.0},
        {"+3", 3, 3.0},
        {"12.0", {}, 12.0},
        {"1,5", {}, {}},
        {"", {}, {}},
        {"  ", {}, {}},
        {".5", {}, 0.5},
        {"5.", {}, 5.0},
        {"1e3", {}, 1000.0},
        {"1E-2", {}, 0.01},
        {"1e", {}, {}},
        {"e3", {}, {}},
        {"0x10", {}, {}},
        {"1.2.3", {}, {}},
        {"-", {}, {}},
        {"1 2", {}, {}},
        {"nan", {}, {}},
        {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
        {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
        {"9223372036854775808", {}, 9223372036854775808.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_int(c.text), c.i) << c.text;
        EXPECT_EQ(parse_real(c.text), c.r) << c.text;
    }
    // A real too large for a double becomes infinity instead of being refused.
    EXPECT_TRUE(std::isinf(*parse_real("1e999")));
}

#include <cstring>
#include <fstream>
#include <sstream>

// The table holds doubles as their bit patterns with the texts of an independent reference
// implementation of the shortest round-trip rule, random doubles among them.
TEST(NumberText, MatchesReferenceTable) {
    std::ifstream f(std::string(KYR_TEST_DATA_DIR) + "/number_text_cases.txt");
    ASSERT_TRUE(f) << "missing reference table";
    std::string line;
    int checked = 0;
    while (std::getline(f, line)) {
        // Blank lines and lines starting with '#' carry no case.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string hex, expected;
        in >> hex >> expected;
        // The first column is the double's bits in hex, and memcpy turns those bits into the
        // double itself.
        uint64_t bits = std::stoull(hex, nullptr, 16);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        EXPECT_EQ(number_text(d), expected) << hex;
        ++checked;
    }
    // Requiring more than 1000 cases makes a table that is empty or cut short fail instead of
    // passing with nothing checked.
    EXPECT_GT(checked, 1000);
}
