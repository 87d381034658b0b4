// Inputs the passes refuse for what they are rather than for what they say: a file larger than
// any its sender writes, a name too long for the output it would give, a value that would break a
// line of an INI file. Each is archived once with the ERROR of a malformed input; none holds the
// back-off at its longest for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plant_fixture.hpp"
#include "selvo_bridge/road/inbound.hpp"

using namespace selvo_bridge;
using namespace testsupport;

namespace {

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

// Which pass takes the input, and where it lies.
enum class Pass { inbound, outbound };

struct RefusedCase {
    const char* what;
    Pass pass;
    std::string name;
    // Makes the input at `at`.
    void (*make)(const fs::path& at);
    const char* error;   // the ERROR's first line
    const char* reason;  // a part of its trace
};

void oversized(const fs::path& at, uint64_t bound) {
    write_file(at, "");
    // A sparse file: the bound is told by the size alone, before a byte is read.
    fs::resize_file(at, bound + 1);
}

const RefusedCase kRefused[] = {
    {"an order larger than 64 MiB", Pass::inbound, "P1ZAKB1.xml",
     [](const fs::path& at) { oversized(at, EXPORT_SIZE_LIMIT); }, "selvo order exception",
     "is 67108865 bytes long, more than the 67108864 bytes such a file may have"},
    {"a recipe export larger than 64 MiB", Pass::inbound, "P1RECB1.xml",
     [](const fs::path& at) { oversized(at, EXPORT_SIZE_LIMIT); }, "selvo recipe exception",
     "is 67108865 bytes long, more than the 67108864 bytes such a file may have"},
    {"a batch evidence file larger than 16 MiB", Pass::outbound, "P1ZAKB4711.be2",
     [](const fs::path& at) { oversized(at, BE2_SIZE_LIMIT); }, "vennor be2 exception",
     "is 16777217 bytes long, more than the 16777216 bytes such a file may have"},
    {"an order whose order file's temporary name is 256 characters long", Pass::inbound,
     "P1ZAKB" + std::string(245, '7') + ".xml",
     [](const fs::path& at) { write_file(at, good_order()); }, "selvo order exception",
     "is longer than the 255"},
    {"a batch evidence file whose report's temporary name is 256 characters long", Pass::outbound,
     "P1ZAKB" + std::string(245, '7') + ".be2",
     [](const fs::path& at) { fs::copy_file(kOutbound / "P1ZAKB4711.be2", at); },
     "vennor be2 exception", "is longer than the 255"},
};

}  // namespace

TEST(RefusedInputs, AreArchivedOnceAsTheirContentsFault) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        Plant p;
        const bool inbound = c.pass == Pass::inbound;
        const fs::path dir = inbound ? p.from_selvo : p.from_manager;
        const auto pass = [&] { return inbound ? p.inbound_pass() : p.outbound_pass(); };
        c.make(dir / c.name);

        LogCapture first;
        EXPECT_TRUE(pass()) << "the pass tells of the failure";
        EXPECT_TRUE(first.has("ERROR", c.error)) << first.text();
        EXPECT_NE(first.text().find(c.reason), std::string::npos) << first.text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.name))) << "the input stays";
        EXPECT_TRUE(fs::is_regular_file(dir / "archive" / c.name));
        EXPECT_EQ(Plant::files(inbound ? p.to_manager : p.to_selvo), std::vector<std::string>{})
            << "no output, not even a temporary one";

        LogCapture second;
        EXPECT_FALSE(pass()) << "nothing is left to fail";
        EXPECT_EQ(second.count(c.error), 0u) << second.text();
    }
}

namespace {

struct LineBreakCase {
    const char* what;
    bool order;
    std::string document;
};

const LineBreakCase kLineBreaks[] = {
    {"a customer name with a line feed", true,
     order_xml("<mnozstvo>1</mnozstvo><odberatel><nazov>Site&#10;Number=666</nazov></odberatel>",
               order_item("1003", "300"))},
    {"a driver with a carriage return", true,
     order_xml("<mnozstvo>1</mnozstvo><cest_prikaz><vodic>A&#13;Volume=99</vodic></cest_prikaz>",
               order_item("1003", "300"))},
    {"a recipe name with a line feed", false,
     recipe_export_xml(
         {receptura("<rid>1</rid><nazov>C30&#10;Note=77</nazov>", recipe_item("1003", "1"))})},
    {"a recipe id with a carriage return and a line feed", false,
     recipe_export_xml({receptura("<rid>1&#13;&#10;Recipe=X</rid><nazov>C30</nazov>",
                                  recipe_item("1003", "1"))})},
};

}  // namespace

TEST(RefusedInputs, AValueWithALineBreakIsNeverWrittenIntoAnIniFile) {
    for (const auto& c : kLineBreaks) {
        SCOPED_TRACE(c.what);
        Plant p;
        const std::string recipes_before = read_file(p.recipe_list);
        const std::string name = c.order ? "P1ZAKB1.xml" : "P1RECB1.xml";
        Plant::drop(p.from_selvo, name, c.document);

        LogCapture log;
        EXPECT_TRUE(p.inbound_pass());
        EXPECT_TRUE(log.has("ERROR", c.order ? "selvo order exception" : "selvo recipe exception"))
            << log.text();
        EXPECT_NE(log.text().find("holds a line break"), std::string::npos) << log.text();
        EXPECT_TRUE(fs::is_regular_file(p.from_selvo / "archive" / name));
        EXPECT_EQ(Plant::files(p.to_manager), std::vector<std::string>{});
        EXPECT_EQ(read_file(p.recipe_list), recipes_before);
    }
}

TEST(RefusedInputs, AnErrorQuotesOnlyTheStartOfTheBadLinesOfAFile) {
    Plant p;
    // A file that is no INI file at all: one line of 5000 characters, then a thousand short ones.
    const std::string long_line = "x" + std::string(4998, 'y') + "z";
    std::string be2 = "[Order]\n" + long_line + "\n";
    for (int i = 0; i < 1000; ++i) be2 += "bad line " + std::to_string(i) + "\n";
    write_file(p.from_manager / "P1ZAKB4711.be2", be2);

    LogCapture log;
    EXPECT_TRUE(p.outbound_pass());
    const std::string text = log.text();
    EXPECT_TRUE(log.has("ERROR", "vennor be2 exception")) << text;
    EXPECT_NE(text.find("'xyyy"), std::string::npos) << "the line's start is quoted";
    EXPECT_NE(text.find("(5000 bytes)"), std::string::npos) << "and its length told";
    EXPECT_EQ(text.find(long_line.substr(0, 200)), std::string::npos) << "not the whole line";
    EXPECT_NE(text.find("'bad line 18'"), std::string::npos);
    EXPECT_EQ(text.find("'bad line 19'"), std::string::npos) << "the list stops after 20 lines";
    EXPECT_NE(text.find("and 981 more bad lines"), std::string::npos);
    EXPECT_LT(text.size(), 8000u) << "the whole ERROR is a few lines";
}
