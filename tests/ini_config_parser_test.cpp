// Tests of the plant's INI dialect: reading, the canonical written form, look-ups and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads the text into a fresh parser and writes it straight back, so a test can compare the
// written form and also feed it through again to check that it stays the same.
std::string canonical(std::string_view text) {
    KyrConfigParser ini;
    ini.read_string(text);
    return ini.to_string();
}

// Every section's pairs, DEFAULT first, as read back from the parser.
std::vector<std::pair<std::string, Pairs>> dump(const KyrConfigParser& ini) {
    // `sections()` never lists DEFAULT, so its pairs are put first by hand; `items("DEFAULT")`
    // gives just the default keys.
    std::vector<std::pair<std::string, Pairs>> out{{"DEFAULT", ini.items("DEFAULT")}};
    // Each section's view lists its own keys first, then the defaults it lacks. Two dumps are
    // equal only if every section sees the same inherited values in the same order.
    for (const auto& s : ini.sections()) out.emplace_back(s, ini.section(s).items());
    return out;
}

// Gives back the exception's text, or a marker no test looks for, so a call that fails to throw
// makes the `find` checks fail rather than stopping the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

// Each expected form is written with LF line ends and turned into the platform's line ends before
// the comparison.
struct CanonicalCase {
    const char* what;
    std::string_view input;
    std::string_view written;
};

// In the written form, every section header is followed by its pairs and then one blank line.
// Values are written exactly as read, so '%', '$', ';' and '#' pass through unchanged.
const CanonicalCase kCanonical[] = {
    {"blanks around delimiters, ':' delimiter", "[s]\nKey = Value\na: b\n",
     "[s]\nKey=Value\na=b\n\n"},
    {"only the first delimiter splits; no inline comments, no expansion",
     "[s]\nx=1=2\nTime=7:05\nNote: a=b\nPrice=10%\nName=Foo ; bar\np=%(x)s $HOME\n",
     "[s]\nx=1=2\nTime=7:05\nNote=a=b\nPrice=10%\nName=Foo ; bar\np=%(x)s $HOME\n\n"},
    {"keys keep their case", "[s]\nName=Foo\nname=Bar\n", "[s]\nName=Foo\nname=Bar\n\n"},
    {"continuation line", "[s]\nComment=first\n  more\n", "[s]\nComment=first\n\tmore\n\n"},
    {"blank lines inside a value kept, comments between continuation lines dropped, trailing "
     "blank lines dropped",
     "[s]\nk=a\n\n  b\n# note\n ; note\n\tc   \n\n\nx=1\n", "[s]\nk=a\n\t\n\tb\n\tc\nx=1\n\n"},
    {"indented header and key line are value text", "[s]\nk=v\n  [x]\n  a=b\ny=2\n",
     "[s]\nk=v\n\t[x]\n\ta=b\ny=2\n\n"},
    {"continuation of an empty value", "[s]\nk=\n  more\n", "[s]\nk=\n\tmore\n\n"},
    {"indentation is measured against the key's own line", "[s]\n  k=v\n  j=w\n    more\n",
     "[s]\nk=v\nj=w\n\tmore\n\n"},
    {"DEFAULT written first, only when it has keys", "[s]\nx=1\n[DEFAULT]\nd=2\n[t]\n",
     "[DEFAULT]\nd=2\n\n[s]\nx=1\n\n[t]\n\n"},
    {"empty DEFAULT not written", "[DEFAULT]\n[s]\n", "[s]\n\n"},
    {"header: name between first '[' and last ']', blanks kept, rest ignored",
     "[ a]b ] tail\nk=1\n", "[ a]b ]\nk=1\n\n"},
    {"CR LF and CR line ends", "[s]\r\nk=1\r\n  more\rj=2\r", "[s]\nk=1\n\tmore\nj=2\n\n"},
    {"comments and blank lines outside sections", "; top\n\n# x\n[s]\n; c\nk=1\n", "[s]\nk=1\n\n"},
    {"only spaces and tabs are blanks; form feed and vertical tab are text", "[s]\n\fk=1\nv=a\v\n",
     "[s]\n\fk=1\nv=a\v\n\n"},
    {"empty parser writes nothing", "", ""},
};

TEST(KyrConfigParser, ReadingThenWritingGivesTheCanonicalForm) {
    for (const auto& c : kCanonical) {
        SCOPED_TRACE(c.what);
        std::string once = canonical(c.input);
        // The first pass must already give the canonical form, not only after being written twice.
        EXPECT_EQ(once, testsupport::platform_lines(c.written));
        // The canonical form is a fixed point.
        EXPECT_EQ(canonical(once), once);
    }
}

TEST(KyrConfigParser, WritingThenReadingGivesBackEveryValueTheDialectCarries) {
    // The values hold the characters the dialect could misread: delimiters, comment markers,
    // interpolation syntax, text that looks like a header, and line breaks, including an empty
    // line inside a value. Each must come back unchanged after writing and reading.
    const std::vector<std::string> values = {"",          "plain",
                                             "a=b:c",     "10%",
                                             "%(x)s",     "$HOME",
                                             "Foo ; bar", "#inline",
                                             "[x]",       "a\nb",
                                             "a\n\nb",    "a\n[x]\nk=v",
                                             "7:05",      "Žilina, čerpadlo ťažké",
                                             "-1.5e-05",  "inner  blanks"};
    KyrConfigParser ini;
    ini.set("DEFAULT", "shared", "from defaults");
    ini.add_section("Order");
    // Section names are case-sensitive, so "Order" and "order" are two sections; the keys "K0" and
    // "k0" are likewise kept apart.
    ini.add_section("order");
    // Enough keys to take the hashed look-up path as well as the linear one.
    for (size_t i = 0; i < values.size(); ++i) {
        ini.set("Order", "K" + std::to_string(i), values[i]);
        ini.set("order", "k" + std::to_string(i), values[i]);
    }
    // A section with no keys must still come back as a header on its own.
    ini.add_section("empty");

    KyrConfigParser back;
    back.read_string(ini.to_string());
    // The DEFAULT key "shared" shows up behind every section, so this also checks that defaults
    // are written once and inherited again on reading.
    EXPECT_EQ(dump(back), dump(ini));
    // Sections come back in the order they were created.
    EXPECT_EQ(back.sections(), (std::vector<std::string>{"Order", "order", "empty"}));
}

TEST(KyrConfigParser, MalformedInputFailsNamingSourceLineAndCulprit) {
    struct Case {
        std::string_view input;
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {"[Order]\nID=1\n[Recipe]\n[Order]\n", {"'plant.ord' line 4", "section 'Order'"}},
        {"[Order]\nID=1\nName=x\nID=2\n", {"line 4", "key 'ID'", "section 'Order'"}},
        {"[DEFAULT]\nd=1\n[DEFAULT]\nd=2\n", {"line 4", "key 'd'", "section 'DEFAULT'"}},
        {"a=1\n[s]\n", {"line 1", "before the first section header"}},
        {"\xEF\xBB\xBF[s]\nk=v\n", {"line 1", "before the first section header"}},
        {"\n; c\n=x\n[s]\n", {"line 3", "before the first section header"}},
        // Bad lines are all reported together, after the whole text.
        {"[s]\nok=1\nno delimiter\n=value\n[]\nfine=2\n",
         {"parsing errors", "[line 3]: 'no delimiter'", "[line 4]: '=value'", "[line 5]: '[]'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        KyrConfigParser ini;
        std::string msg;
        try {
            // A byte order mark is not stripped here, so the first line does not read as a header
            // and counts as text before any section.
            ini.read_string(c.input, "plant.ord");
            ADD_FAILURE() << "no error";
        } catch (const ParseError& e) {
            msg = e.what();
        }
        for (const auto& part : c.in_message) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    }
}

TEST(KyrConfigParser, DuplicatesAreCountedPerReadOnly) {
    // Sections and keys from an earlier read may be given again; only one read may not repeat
    // them. A long section checks the same on the hashed look-up path.
    std::string big = "[s]\n";
    for (int i = 0; i < 40; ++i) big += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    KyrConfigParser ini;
    // DEFAULT may be headed twice in one read as long as its keys differ. Here d and e are both
    // kept, while the earlier case with d given twice fails.
    ini.read_string(big + "[DEFAULT]\nd=1\n[t]\n[DEFAULT]\ne=2\n");
    // The second read gives k7 and section t again without error, since duplicates are only
    // checked within one read; k7 takes the new value and keeps its old place.
    ini.read_string("[s]\nk7=seven\n[t]\nx=1\n");
    EXPECT_EQ(ini.get("s", "k7"), "seven");
    EXPECT_EQ(ini.section("s").items().size(), 42u);  // 40 own keys, d and e behind them
    EXPECT_EQ(ini.section("s").keys()[7], "k7");
    // k33 is already among the 40 keys of this one read, so giving it again in the same read
    // fails.
    EXPECT_THROW(ini.read_string(big + "k33=again\n"), ParseError);
}

TEST(KyrConfigParser, DefaultsStandBehindSectionsInTwoOrders) {
    KyrConfigParser ini;
    ini.read_string("[DEFAULT]\nd=1\nshared=def\n[s]\na=2\nshared=own\n");
    EXPECT_EQ(ini.get("s", "d"), "1");
    EXPECT_TRUE(ini.has_section("DEFAULT"));
    EXPECT_FALSE(ini.has_section("default"));
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"s"}));
    // The section view: own keys first, then the defaults the section lacks.
    EXPECT_EQ(ini.section("s").items(), (Pairs{{"a", "2"}, {"shared", "own"}, {"d", "1"}}));
    // The pairs of a section: defaults first, each with the section's own value if it has one.
    EXPECT_EQ(ini.items("s"), (Pairs{{"d", "1"}, {"shared", "own"}, {"a", "2"}}));
    // `section_record` lists its keys in the same order as the section view.
    EXPECT_EQ(section_record(ini, "s").keys(), (std::vector<std::string>{"a", "shared", "d"}));
    EXPECT_EQ(ini.section("DEFAULT").items(), (Pairs{{"d", "1"}, {"shared", "def"}}));
}

TEST(KyrConfigParser, LookupsWithAndWithoutFallback) {
    KyrConfigParser ini;
    ini.read_string("[s]\nreal=12.0\ncomma=1,5\nempty=\nint= 42 \nneg=-7\nexp=1e3\n");
    // When a fallback is given, even `std::nullopt`, a value that will not parse gives back the
    // fallback instead of throwing. This also holds for an empty value and for "1,5" as a float.
    EXPECT_EQ(ini.getint("s", "real", std::nullopt), std::nullopt);
    EXPECT_EQ(ini.getint("s", "empty", 0), 0);
    // Blanks around an integer are accepted: " 42 " reads as 42.
    EXPECT_EQ(ini.getint("s", "int"), 42);
    EXPECT_EQ(ini.getint("s", "neg", 0), -7);
    EXPECT_EQ(ini.getfloat("s", "comma", 2.5), 2.5);
    EXPECT_EQ(ini.getfloat("s", "exp"), 1000.0);
    EXPECT_EQ(ini.getfloat("s", "real"), 12.0);
    EXPECT_EQ(ini.get("s", "missing", "fb"), "fb");
    EXPECT_EQ(ini.get("nosection", "k", std::nullopt), std::nullopt);
    EXPECT_EQ(ini.getint("nosection", "k", 5), 5);
    EXPECT_EQ(ini.section("s").get("missing"), std::nullopt);
    EXPECT_EQ(ini.section("s").get("missing", "fb"), "fb");
    EXPECT_TRUE(ini.section("s").contains("comma"));

    // With no fallback, the error quotes the text that would not parse.
    EXPECT_NE(message_of([&] { ini.getint("s", "real"); }).find("'12.0'"), std::string::npos);
    EXPECT_THROW(ini.getint("s", "real"), ValueError);
    EXPECT_THROW(ini.getfloat("s", "comma"), ValueError);
    EXPECT_THROW(ini.getint("s", "empty"), ValueError);
    EXPECT_NE(message_of([&] { ini.get("s", "nokey"); }).find("'nokey'"), std::string::npos);
    EXPECT_NE(message_of([&] { ini.get("nosec", "k"); }).find("'nosec'"), std::string::npos);
    EXPECT_THROW(ini.get("s", "nokey"), KeyError);
    EXPECT_THROW(ini.section("s").at("nokey"), KeyError);
    // Asking for the view of a missing section throws at once, not on its first look-up.
    EXPECT_THROW(ini.section("nosec"), KeyError);
    EXPECT_THROW(ini.items("nosec"), KeyError);
}

TEST(KyrConfigParser, SetStoresFixedTextsAndKeepsKeyPlaces) {
    KyrConfigParser ini;
    ini.add_section("s");
    auto view = ini.section("s");
    // A stored value is fixed text. Booleans become 1 and 0, an empty Value becomes an empty
    // string, a whole double keeps its ".0", and a large one is written with an exponent.
    const std::pair<Value, std::string> cases[] = {
        {Value(true), "1"}, {Value(false), "0"},    {Value(), ""},           {Value(8.0), "8.0"},
        {Value(3), "3"},    {Value(1e16), "1e+16"}, {Value("text"), "text"},
    };
    for (const auto& [v, text] : cases) {
        view.set("k", v);
        EXPECT_EQ(ini.get("s", "k"), text) << repr(v);
    }
    ini.set("s", "later", 1);
    ini.set("s", "k", "again");
    // Setting k again after adding later leaves k in its first place.
    EXPECT_EQ(ini.to_string(), testsupport::platform_lines("[s]\nk=again\nlater=1\n\n"));

    // An empty section name stands for DEFAULT, as both keys then show under `items("DEFAULT")`.
    ini.set("", "d", 1);
    ini.set("DEFAULT", "e", 2);
    EXPECT_EQ(ini.items("DEFAULT"), (Pairs{{"d", "1"}, {"e", "2"}}));

    EXPECT_THROW(ini.set("missing", "k", 1), KeyError);
    // DEFAULT always exists, so adding it counts as a duplicate, the same as adding s again.
    EXPECT_THROW(ini.add_section("DEFAULT"), ValueError);
    EXPECT_THROW(ini.add_section("s"), ValueError);
    EXPECT_NE(message_of([&] { ini.add_section("s"); }).find("'s'"), std::string::npos);
}

TEST(KyrConfigParser, WriteToStreamMatchesToString) {
    KyrConfigParser ini;
    ini.read_string("[a]\nk=1\n  2\n");
    std::ostringstream out;
    ini.write(out);
    // `to_string` and `write` give the same text, line ends included.
    EXPECT_EQ(out.str(), ini.to_string());
}

TEST(KyrConfigParserFiles, UnreadableFilesGiveAnEmptyParser) {
    TempDir dir;
    // A missing file, a directory and an empty path all give an empty parser without throwing, and
    // DEFAULT is still reported as present.
    KyrConfigParser missing(dir / "missing.ini");
    EXPECT_TRUE(missing.sections().empty());
    EXPECT_TRUE(missing.has_section("DEFAULT"));
    KyrConfigParser directory(dir.path());
    EXPECT_TRUE(directory.sections().empty());
    KyrConfigParser none(std::filesystem::path{});
    EXPECT_TRUE(none.sections().empty());
}

TEST(KyrConfigParserFiles, FailedReadNamesTheFile) {
    TempDir dir;
    auto fn = dir / "P1ZAKB1.be2";
    write_file(fn, "[Order]\nID=1\nID=2\n");
    std::string msg = message_of([&] { KyrConfigParser ini(fn); });
    EXPECT_NE(msg.find(repr(Value(fn.string()))), std::string::npos) << msg;
    EXPECT_NE(msg.find("line 3"), std::string::npos) << msg;
}

TEST(KyrConfigParserFiles, Cp1250RoundTripWithSlovakAndCzechLetters) {
    TempDir dir;
    auto fn = dir / "order.ord";
    const std::string text = "Žilina, čerpadlo ťažké";
    KyrConfigParser ini;
    ini.add_section("Order");
    ini.set("Order", "ConstructionSite", text);
    ini.set("Order", "Note", "Říčany – ďábel");
    ini.write_file(fn, "cp1250");

    std::string bytes = read_file(fn);
    // Ž 0x8E, č 0xE8, ť 0x9D, ž 0x9E, Ř 0xD8, – 0x96: one byte each, no UTF-8 left.
    EXPECT_NE(bytes.find("\x8Eilina, \xE8"
                         "erpadlo \x9D"
                         "a\x9Ek\xE9"),
              std::string::npos);
    EXPECT_NE(bytes.find("\xD8\xED\xE8"
                         "any \x96 \xEF\xE1"
                         "bel"),
              std::string::npos);

    // Reading without an encoding takes the file as cp1250, as `encoding()` then reports.
    KyrConfigParser back(fn);
    EXPECT_EQ(back.get("Order", "ConstructionSite"), text);
    EXPECT_EQ(back.get("Order", "Note"), "Říčany – ďábel");
    EXPECT_EQ(back.encoding(), "cp1250");

    // The same file read as UTF-8 fails: cp1250 bytes are not valid UTF-8.
    EXPECT_THROW(KyrConfigParser(fn, "utf-8"), EncodingError);
}

TEST(KyrConfigParserFiles, UndefinedCp1250ByteFailsTheReadNamingFileAndOffset) {
    TempDir dir;
    auto fn = dir / "bad.be2";
    write_file(fn, "[Order]\nName=ab\x98\n");
    std::string msg;
    try {
        KyrConfigParser ini(fn);
        ADD_FAILURE() << "no error";
    } catch (const EncodingError& e) {
        msg = e.what();
    }
    EXPECT_NE(msg.find(fn.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("0x98"), std::string::npos) << msg;
    // "[Order]\n" takes offsets 0 to 7 and "Name=ab" takes 8 to 14, so the undefined byte is at
    // offset 15.
    EXPECT_NE(msg.find("offset 15"), std::string::npos) << msg;
}

TEST(KyrConfigParserFiles, UnencodableCharacterFailsBeforeTheFileIsTouched) {
    TempDir dir;
    auto fn = dir / "order.ord";
    write_file(fn, "[Old]\nk=v\n");
    KyrConfigParser ini(fn);
    ini.set("Old", "k", "Øresund");
    std::string msg;
    try {
        ini.write_file(fn, "cp1250");
        ADD_FAILURE() << "no error";
    } catch (const EncodingError& e) {
        msg = e.what();
    }
    EXPECT_NE(msg.find("Ø"), std::string::npos) << msg;
    EXPECT_NE(msg.find(fn.string()), std::string::npos) << msg;
    EXPECT_EQ(read_file(fn), "[Old]\nk=v\n");
    EXPECT_THROW(ini.to_bytes("cp1250"), EncodingError);
    // The same text in UTF-8 encodes without trouble.
    EXPECT_EQ(ini.to_bytes("utf-8"), testsupport::platform_lines("[Old]\nk=Øresund\n\n"));
}

TEST(KyrConfigParserFiles, Utf8FilesReadWhenAsked) {
    TempDir dir;
    auto fn = dir / "material_list.ini";
    write_file(fn, "[M7]\nIndication=Štrk 0/4\n");
    KyrConfigParser ini(fn, "utf-8");
    EXPECT_EQ(ini.get("M7", "Indication"), "Štrk 0/4");
    // "utf8" is accepted as well as "utf-8". The file is read back with its line ends made into LF
    // before the comparison.
    ini.write_file(fn, "utf8");
    EXPECT_EQ(testsupport::lf_lines(read_file(fn)), "[M7]\nIndication=Štrk 0/4\n\n");
}
