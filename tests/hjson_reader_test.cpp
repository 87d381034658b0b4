// tests/hjson_reader_test.cpp
//
// The configuration reader: a whole configuration file as an operator writes it, the quoteless
// values whose type decides how the service uses them, strings, and errors that say where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/value.hpp"
#include "selvo_bridge/config/hjson.hpp"
#include "test_support.hpp"

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;
using selvo_bridge::parse_hjson;
using selvo_bridge::read_hjson_file;

namespace {

// Value's == compares numbers by value (1 == 1.0); the reader must also get the kind right,
// since an integer delay and a real one are written differently.
::testing::AssertionResult same(const Value& got, const Value& want) {
    if (got.kind() == want.kind() && got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got.kind_name() << " " << kyrlib::repr(got) << ", want " << want.kind_name()
           << " " << kyrlib::repr(want);
}

// Deep comparison that also checks the kinds inside lists and records.
::testing::AssertionResult same_deep(const Value& got, const Value& want) {
    if (got.kind() != want.kind()) return same(got, want);
    if (got.is_list()) {
        const List &g = got.as_list(), &w = want.as_list();
        if (g.size() != w.size()) return same(got, want);
        for (size_t i = 0; i < g.size(); ++i) {
            auto r = same_deep(g[i], w[i]);
            if (!r) return r << " at [" << i << "]";
        }
        return ::testing::AssertionSuccess();
    }
    if (got.is_record()) {
        const Record &g = got.as_record(), &w = want.as_record();
        if (g.keys() != w.keys()) return same(got, want);
        for (const auto& [k, v] : w) {
            auto r = same_deep(g.at(k), v);
            if (!r) return r << " at '" << k << "'";
        }
        return ::testing::AssertionSuccess();
    }
    return same(got, want);
}

Value value_of(const std::string& doc) {
    return parse_hjson(doc).as_record().at("v");
}

std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const Record kExpectedConfiguration{
    {"from_selvo", "/kyrsys/exchange/from_selvo"},
    {"to_selvo", "/kyrsys/exchange/to_selvo"},
    {"to_manager", "/kyrsys/manager/orders"},
    {"from_manager", "/kyrsys/manager/evidence"},
    {"tarnel_material_list", "C:\\tarnel\\material_list.ini"},
    {"tarnel_recipe_list", "/kyrsys/tarnel/recipe_list.ini"},
    {"plant_prefix", "P1"},
    {"settings_ini_fn", "../set/settings.ini"},
    {"material_order", List{"1003", "1004", Value(), "1001"}},
    {"material_delays", Record{{"Aggregate", 0}, {"Cement", 2}, {"Water", 5}}},
    {"recipe_defaults", Record{{"Variant", 1}, {"Mixing_Duration", 30}}},
    {"tarnel_recipe_defaults", Record{{"Mixer", 1},
                                      {"WaterCorrection", true},
                                      {"Factor", 1.0},
                                      {"Remark", "made by selvo_bridge"}}},
    {"graviton_scales", Record{{"AG 1", "IORSH_AI_03"}, {"CE 1", "IORSH_AI_04"}}},
};

}  // namespace

TEST(HjsonReader, ReadsConfigurationFileWithEitherLineEnds) {
    const auto fixture = std::string(KYR_TEST_DATA_DIR) + "/hjson/selvo_bridge.hjson";
    EXPECT_TRUE(same_deep(read_hjson_file(fixture), kExpectedConfiguration));

    // The same file as saved on Windows, with a byte order mark and CR LF line ends.
    testsupport::TempDir dir;
    const auto windows = dir / "selvo_bridge.hjson";
    testsupport::write_file(windows, "\xEF\xBB\xBF" + crlf(testsupport::read_file(fixture)));
    EXPECT_TRUE(same_deep(read_hjson_file(windows), kExpectedConfiguration));
}

TEST(HjsonReader, RootBracesAreOptional) {
    const Record want{{"a", 1}, {"b", List{true, false}}};
    EXPECT_TRUE(same_deep(parse_hjson("a: 1\nb: [true, false]"), want));
    EXPECT_TRUE(same_deep(parse_hjson("// c\n{\n  a: 1\n  b: [true, false]\n} # end\n"), want));
    // Nothing but blanks and comments is an empty object.
    EXPECT_TRUE(same_deep(parse_hjson(" \n# only a comment\n/* and */\n"), Record{}));
    EXPECT_TRUE(same_deep(parse_hjson(""), Record{}));
    // A root that is no object is returned; the caller decides what to make of it.
    EXPECT_TRUE(same_deep(parse_hjson("[1, \"x\"]"), List{1, "x"}));
    EXPECT_TRUE(same_deep(parse_hjson("42"), Value(42)));
    EXPECT_TRUE(same_deep(parse_hjson("just some text"), Value("just some text")));
}

TEST(HjsonReader, QuotelessValuesTakeTheirKindOnlyWhenWhole) {
    struct Case {
        std::string text;
        Value want;
    };
    const Case cases[] = {
        {"2", 2},
        {"-7", -7},
        {"0", 0},
        {"9223372036854775807", Value(static_cast<int64_t>(9223372036854775807))},
        {"9223372036854775808", 9223372036854775808.0},
        {"2.0", 2.0},
        {"2e0", 2.0},
        {"-1.5E-3", -0.0015},
        {"true", true},
        {"false", false},
        {"null", Value()},
        {"30   # seconds", 30},
        {"30 // seconds", 30},
        {"30 /* seconds */", 30},
        {"5 apples", "5 apples"},
        {"true love", "true love"},
        {"nullable", "nullable"},
        {"007", "007"},
        {"1.", "1."},
        {".5", ".5"},
        {"+5", "+5"},
        {"-", "-"},
        {"0x1F", "0x1F"},
        {"hello world  \t", "hello world"},
        {"a # is text here", "a # is text here"},
        {"http://host/x, y", "http://host/x, y"},
        {"C:\\data\\n1", "C:\\data\\n1"},
        {"IORSH_AI_03,", "IORSH_AI_03,"},
        {"příliš žluťoučký", "příliš žluťoučký"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(value_of("v: " + c.text + "\nw: 1"), c.want)) << "v: " << c.text;
    }
}

TEST(HjsonReader, NumbersAndKeywordsEndAtPunctuation) {
    EXPECT_TRUE(same_deep(value_of("v: { Variant: 1, Mixing_Duration: 30 }"),
                          Record{{"Variant", 1}, {"Mixing_Duration", 30}}));
    EXPECT_TRUE(same_deep(value_of("v: [ \"1003\", \"1004\", null, \"1001\" ]"),
                          List{"1003", "1004", Value(), "1001"}));
    EXPECT_TRUE(same_deep(value_of("v: [1,2.5,true,null,]"), List{1, 2.5, true, Value()}));
    EXPECT_TRUE(same_deep(value_of("v: {a:{b:[-1]}}"), Record{{"a", Record{{"b", List{-1}}}}}));
    // Commas are optional between members and items on lines of their own.
    EXPECT_TRUE(same_deep(value_of("v: [\n  1\n  two words\n  'x'\n  [ ]\n  { }\n]"),
                          List{1, "two words", "x", List{}, Record{}}));
    // A quoteless string runs to the end of the line, brackets and all.
    EXPECT_TRUE(same_deep(value_of("v: [\n  a, b ]\n]"), List{"a, b ]"}));
}

TEST(HjsonReader, QuotedStringsAndEscapes) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {R"("a \"b\" \\ \/ c")", "a \"b\" \\ / c"},
        {R"('say "hi" and \'bye\'')", "say \"hi\" and 'bye'"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("# and // are text")", "# and // are text"},
        {R"("  kept  ")", "  kept  "},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(value_of("v: " + c.text), Value(c.want))) << c.text;
    }
    EXPECT_TRUE(same_deep(parse_hjson(R"({"a key": 1, 'b:c': 2, "": 3})"),
                          Record{{"a key", 1}, {"b:c", 2}, {"", 3}}));
}

TEST(HjsonReader, MultilineStringsStripTheOpeningColumn) {
    struct Case {
        std::string doc;
        std::string want;
    };
    const Case cases[] = {
        // The opening quotes on a line of their own: their column is stripped.
        {"v:\n  '''\n  first\n    indented\n\n  last\n  '''", "first\n  indented\n\nlast"},
        // Opened after the key at column 4: three blanks are stripped, the rest is kept.
        {"v: '''\n     a\n    b\n   '''", "  a\n b"},
        // A line indented less than the opening loses only what it has.
        {"v:\n    '''\n    a\n  b\n    '''", "a\nb"},
        // Text right after the opening quotes; the closing quotes after text.
        {"v: '''one\n   two'''", "one\ntwo"},
        // Quotes and comment characters are text inside.
        {"v: '''\n   it's \"x\" # y\n   '''", "it's \"x\" # y"},
        // Blanks before closing quotes on a line of their own are no text; elsewhere they are.
        {"v: '''\n   a\n      '''", "a"},
        {"v: '''\n   a  '''", "a  "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(value_of(c.doc), Value(c.want))) << c.doc;
        EXPECT_TRUE(same(value_of(crlf(c.doc)), Value(c.want))) << "CR LF: " << c.doc;
    }
    EXPECT_TRUE(
        same_deep(parse_hjson("a: [\n  '''\n  x\n  ''', 2\n]"), Record{{"a", List{"x", 2}}}));
}

TEST(HjsonReader, LaterDuplicateKeyWinsInTheFirstPlace) {
    EXPECT_TRUE(same_deep(parse_hjson("a: 1\nb: 2\na: three\n"), Record{{"a", "three"}, {"b", 2}}));
}

TEST(HjsonReader, ErrorsNameLineAndColumn) {
    struct Case {
        std::string doc;
        std::string where;  // "{line}:{column}"
        std::string what;   // part of the message
    };
    const Case cases[] = {
        {"a: 1\nb\n", "3:1", "expected ':' after key 'b'"},
        {"a: 1\nb c: 2\n", "2:3", "expected ':' after key 'b'"},
        {"{ a: 1\n", "2:1", "missing '}' for the object opened at 1:1"},
        // A quoteless string takes the closing brace with it.
        {"v: { a: text }\n", "2:1", "missing '}' for the object opened at 1:4"},
        {"v: [1, 2\n", "2:1", "missing ']' for the array opened at 1:4"},
        {"a: \"abc\nb: 1", "1:4", "unterminated string"},
        {"a: \"\\x\"", "1:5", "invalid escape"},
        {"a: \"\\u12G4\"", "1:5", "four hex digits"},
        {"a: \"\\ud83d x\"", "1:5", "unpaired surrogate"},
        {"a: \"\\ude00\"", "1:5", "unpaired surrogate"},
        {"a:\n  '''\n  never closed\n", "2:3", "unterminated multi-line string"},
        {"a: 1\n/* never closed\nb: 2", "2:1", "unterminated comment"},
        {"{a: 1}}", "1:7", "after the end of the document"},
        {"a: 1\n}", "2:1", "unexpected '}'"},
        {"a: ,", "1:4", "expected a value"},
        {"a: 1,,", "1:6", "expected a key"},
        {"a:", "1:3", "expected a value"},
        {"{'''x''': 1}", "1:2", "cannot be a key"},
        // Columns count characters, not bytes.
        {"\"h\xC3\xA9llo\": \"x", "1:10", "unterminated string"},
        {"\xEF\xBB\xBF\"h\xC3\xA9llo\": \"x", "1:10", "unterminated string"},
        {"v: {\n  \xC3\xA9 \xC3\xA9: 1}", "2:5", "after key '\xC3\xA9', found '\xC3\xA9'"},
        // Deep enough to overflow the stack of a reader without a bound.
        {"a: " + std::string(200000, '[') + std::string(200000, ']'), "1:1004",
         "nested deeper than 1000 levels"},
        {"a: " + std::string(1000, '[') + "{b: 1}" + std::string(1000, ']'), "1:1004",
         "nested deeper than 1000 levels"},
    };
    for (const auto& c : cases) {
        try {
            parse_hjson(c.doc, "conf.hjson");
            ADD_FAILURE() << "no error for: " << c.doc;
        } catch (const kyrlib::ParseError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("conf.hjson:" + c.where + ": ", 0), 0u) << msg << "\n" << c.doc;
            EXPECT_NE(msg.find(c.what), std::string::npos) << msg << "\n" << c.doc;
        }
    }
}

TEST(HjsonReader, NestingUpToTheBoundReads) {
    // The root object without braces, 999 arrays and one object: 1000 levels.
    Value v = parse_hjson("a: " + std::string(999, '[') + "{b: 1}" + std::string(999, ']'))
                  .as_record()
                  .at("a");
    for (int i = 0; i < 999; ++i) {
        Value inner = v.as_list().at(0);
        v = std::move(inner);
    }
    EXPECT_EQ(v.as_record().at("b"), Value(1));
}

TEST(HjsonReader, FileErrorsNameTheFile) {
    testsupport::TempDir dir;
    const auto missing = dir / "absent.hjson";
    try {
        read_hjson_file(missing);
        ADD_FAILURE() << "no error for a missing file";
    } catch (const kyrlib::FileError& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(read_hjson_file(dir.path()), kyrlib::FileError);

    const auto bad = dir / "bad.hjson";
    testsupport::write_file(bad, "from_selvo: x\nto_selvo: [\n");
    try {
        read_hjson_file(bad);
        ADD_FAILURE() << "no error for a broken file";
    } catch (const kyrlib::ParseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(bad.string() + ":3:1: ", 0), 0u) << e.what();
    }
}
