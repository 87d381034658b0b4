// The inbound pass over a real from-selvo directory: which files it takes up, that every file
// taken up is archived, and that one bad file does not stop the others.
#include <gtest/gtest.h>

#include <algorithm>

#include "kyrlib/errors.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/inbound.hpp"

using namespace selvo_bridge;
using namespace testsupport;
using kyrlib::Record;

namespace {

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

std::string good_export() {
    return recipe_export_xml({receptura("<rid>1</rid><nazov>N</nazov>", recipe_item("1003", "1"))});
}

}  // namespace

TEST(InboundPass, CreatesTheArchiveOnceAndReportsNoErrorsWhenIdle) {
    Plant p;
    LogCapture first;
    EXPECT_FALSE(p.inbound_pass());
    EXPECT_TRUE(fs::is_directory(p.from_selvo / "archive"));
    EXPECT_TRUE(first.has("INFO", p.from_selvo.string() + "/archive does not exist, creating it"));
    LogCapture second;
    EXPECT_FALSE(p.inbound_pass());
    EXPECT_EQ(second.text().find("does not exist"), std::string::npos);
}

TEST(InboundPass, TakesUpOnlyPrefixedXmlOrdersAndRecipeExports) {
    Plant p;
    const std::vector<std::string> ignored = {
        "P1ZAKB4711.XML", "p1ZAKB4711.xml", "P1OTHER1.xml", "P1ZAKB2.xml_",
        "P1ZAKB3.txt",    "XP1ZAKB5.xml",   "P1.xmlZAKB",
    };
    for (const auto& n : ignored) write_file(p.from_selvo / n, good_order());
    write_file(p.from_selvo / "P1RECBZAKB6.xml", good_order());  // holds both: an order
    write_file(p.from_selvo / "P1ZAKB7.xml", good_order());
    write_file(p.from_selvo / "P1RECB8.xml", good_export());

    EXPECT_FALSE(p.inbound_pass());
    std::vector<std::string> left = ignored;
    left.push_back("archive");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Plant::names(p.from_selvo), left) << "ignored files stay, to be skipped again";
    EXPECT_EQ(Plant::names(p.from_selvo / "archive"),
              (std::vector<std::string>{"P1RECB8.xml", "P1RECBZAKB6.xml", "P1ZAKB7.xml"}));
    EXPECT_EQ(Plant::names(p.to_manager),
              (std::vector<std::string>{"P1RECBZAKB6.ord", "P1ZAKB7.ord"}));
    EXPECT_NE(read_file(p.recipe_list).find("Note=1\n"), std::string::npos);
}

TEST(InboundPass, APrefixHoldingZakbMakesEveryPrefixedFileAnOrder) {
    Plant p;
    p.prefix = "P1ZAKB";
    write_file(p.from_selvo / "P1ZAKBRECB1.xml", good_order());
    EXPECT_FALSE(p.inbound_pass());
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKBRECB1.ord"});
}

TEST(InboundPass, AFailingFileIsLoggedAndArchivedAndTheOthersGoOn) {
    Plant p;
    const fs::path bad_order = p.from_selvo / "P1ZAKB1.xml";
    const fs::path bad_export = p.from_selvo / "P1RECB1.xml";
    write_file(bad_order, good_order().substr(0, 60));  // still being written under its name
    write_file(bad_export, "<export/>");
    write_file(p.from_selvo / "P1ZAKB2.xml", good_order());
    fs::create_directory(p.from_selvo / "P1ZAKB3.xml");  // a directory passing the name tests
    write_file(p.from_selvo / "archive" / "P1ZAKB2.xml", "an older export of the same name");

    LogCapture log;
    EXPECT_TRUE(p.inbound_pass());
    EXPECT_EQ(Plant::names(p.from_selvo), std::vector<std::string>{"archive"});
    EXPECT_EQ(
        Plant::names(p.from_selvo / "archive"),
        (std::vector<std::string>{"P1RECB1.xml", "P1ZAKB1.xml", "P1ZAKB2.xml", "P1ZAKB3.xml"}));
    EXPECT_EQ(read_file(p.from_selvo / "archive" / "P1ZAKB2.xml"), good_order())
        << "the archived file of the same name is replaced";
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB2.ord"});
    EXPECT_EQ(read_file(p.recipe_list), "") << "a failed export writes no list";

    const std::string text = log.text();
    for (const fs::path& f : {bad_order, bad_export, p.from_selvo / "P1ZAKB2.xml"}) {
        const bool order = f.filename().string().find("ZAKB") != std::string::npos;
        EXPECT_TRUE(log.has(
            "INFO", (order ? "processing selvo order " : "processing selvo recipe ") + f.string()))
            << f;
        EXPECT_TRUE(log.has("DEBUG", "moving " + f.string() + " to " + p.from_selvo.string() +
                                         "/archive/" + f.filename().string()))
            << f;
    }
    // Each failure is one ERROR entry with its trace on the lines that follow.
    for (const char* what :
         {": ERROR: selvo order exception\n", ": ERROR: selvo recipe exception\n"})
        EXPECT_NE(text.find(what), std::string::npos) << what << text;
    EXPECT_NE(text.find("cas_exportu"), std::string::npos) << "the recipe's reason is in the trace";
}

TEST(InboundPass, ErrorsOutsideASingleFileLeaveThePass) {
    {
        Plant p;
        write_file(p.from_selvo / "archive", "a file where the archive belongs");
        write_file(p.from_selvo / "P1ZAKB1.xml", good_order());
        EXPECT_THROW(p.inbound_pass(), kyrlib::Error);
        EXPECT_TRUE(fs::exists(p.from_selvo / "P1ZAKB1.xml"));
        EXPECT_TRUE(Plant::names(p.to_manager).empty());
    }
    {
        Plant p;
        fs::remove_all(p.from_selvo);
        EXPECT_THROW(p.inbound_pass(), kyrlib::Error);
        EXPECT_FALSE(fs::exists(p.from_selvo)) << "the from-selvo directory is not created";
    }
    {
        // The archive holds a non-empty directory of the same name: the move fails after the
        // conversion, and the input stays to be converted again in the next cycle.
        Plant p;
        write_file(p.from_selvo / "P1ZAKB1.xml", good_order());
        write_file(p.from_selvo / "archive" / "P1ZAKB1.xml" / "x", "");
        EXPECT_THROW(p.inbound_pass(), kyrlib::Error);
        EXPECT_TRUE(fs::exists(p.from_selvo / "P1ZAKB1.xml"));
        EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord"});
    }
}
