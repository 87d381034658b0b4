// The inbound pass over a real from-selvo directory: which files it takes up, that every file
// taken up is archived, and that one bad file does not stop the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "kyrlib/core/errors.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/inbound.hpp"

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
        // Names differing only in case carry different numbers: a file system that ignores
        // case holds only one of them.
        "P1ZAKB4711.XML", "p1ZAKB4712.xml", "P1OTHER1.xml", "P1ZAKB2.xml_",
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
    EXPECT_NE(read_text(p.recipe_list).find("Note=1\n"), std::string::npos);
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
    // Cut short under its final name and left so: its writer stopped long ago. It is failed once
    // it has stayed the same for WRITER_QUIET by the pass's clock, whatever its time says.
    write_file(bad_order, good_order().substr(0, 60));
    fs::last_write_time(bad_order, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    write_file(bad_export, "<export/>");
    write_file(p.from_selvo / "P1ZAKB2.xml", good_order());
    fs::create_directory(p.from_selvo / "P1ZAKB3.xml");  // a directory passing the name tests
    write_file(p.from_selvo / "archive" / "P1ZAKB2.xml", "an older export of the same name");
    auto now = SteadyClock::now();
    p.inbound_state.now = [&] { return now; };

    LogCapture log;
    EXPECT_TRUE(p.inbound_pass());
    EXPECT_TRUE(fs::exists(bad_order)) << "not quiet yet";
    now += WRITER_QUIET;
    EXPECT_TRUE(p.inbound_pass());
    EXPECT_EQ(Plant::names(p.from_selvo), std::vector<std::string>{"archive"});
    EXPECT_EQ(Plant::names(p.from_selvo / "archive"),
              (std::vector<std::string>{"P1RECB1.xml", "P1ZAKB1.xml", "P1ZAKB2.xml",
                                        "P1ZAKB2~1.xml", "P1ZAKB3.xml"}));
    // The archive keeps what it holds: the input takes the next free name.
    EXPECT_EQ(read_file(p.from_selvo / "archive" / "P1ZAKB2.xml"),
              "an older export of the same name");
    EXPECT_EQ(read_file(p.from_selvo / "archive" / "P1ZAKB2~1.xml"), good_order());
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB2.ord"});
    EXPECT_EQ(read_file(p.recipe_list), "") << "a failed export writes no list";

    const std::string text = log.text();
    // The pass names a file by its directory as configured and its name, joined with '/'.
    for (const std::string name : {"P1ZAKB1.xml", "P1RECB1.xml", "P1ZAKB2.xml"}) {
        const bool order = name.find("ZAKB") != std::string::npos;
        const std::string f = p.from_selvo.string() + "/" + name;
        EXPECT_TRUE(
            log.has("INFO", (order ? "processing selvo order " : "processing selvo recipe ") + f))
            << f;
        const std::string archived = name == "P1ZAKB2.xml" ? "P1ZAKB2~1.xml" : name;
        EXPECT_TRUE(log.has(
            "DEBUG", "moving " + f + " to " + p.from_selvo.string() + "/archive/" + archived))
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
}

// A program holds the input: the move fails after the order file was handed over. The input
// stays, but waits in the journal and is not converted again; every pass tries the move once more
// until it succeeds.
TEST(InboundPass, AnInputThatCannotBeArchivedIsNotConvertedAgain) {
    Plant p;
    write_file(p.from_selvo / "P1ZAKB1.xml", good_order());
    auto held = std::make_unique<HeldFiles>(
        [&](const fs::path& from) { return from == p.from_selvo / "P1ZAKB1.xml"; });
    LogCapture log;
    EXPECT_TRUE(p.inbound_pass());
    EXPECT_TRUE(log.has("ERROR", "selvo order exception")) << log.text();
    EXPECT_TRUE(fs::exists(p.from_selvo / "P1ZAKB1.xml"));
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord"});

    // The order manager takes its order file; a second conversion would bring it back.
    fs::remove(p.to_manager / "P1ZAKB1.ord");
    LogCapture again;
    EXPECT_TRUE(p.inbound_pass());
    EXPECT_EQ(again.count("processing selvo order"), 0u) << again.text();
    EXPECT_TRUE(Plant::names(p.to_manager).empty());

    held.reset();
    EXPECT_FALSE(p.inbound_pass());
    EXPECT_EQ(read_file(p.from_selvo / "archive" / "P1ZAKB1.xml"), good_order());
    EXPECT_EQ(Plant::names(p.from_selvo), std::vector<std::string>{"archive"});
    EXPECT_TRUE(Plant::names(p.to_manager).empty());
    EXPECT_EQ(read_file(p.journal), "") << "the journal is emptied once the move succeeded";
}

// A conversion that fails because its output cannot be written or moved into place, or a tarnel
// list cannot be read, is no fault of the input: the input stays, the next cycle takes it up
// again and, once the fault has passed, converts and archives it. A fault of the input itself,
// or of what a list read whole says, is archived at once.
struct PassingFaultCase {
    const char* name;
    const char* input;  // the file dropped into from-selvo
    bool order;         // an order (else a recipe export)
    std::function<void(Plant&)> make, mend;
    bool input_stays;  // taken up again next cycle (else archived at once)
};

TEST(InboundPass, AFaultThatPassesLeavesItsInputForTheNextCycle) {
    const auto occupy = [](const fs::path& p) { write_file(p / "x", "held by another program"); };
    const auto free = [](const fs::path& p) { fs::remove_all(p); };
    const PassingFaultCase cases[] = {
        {"to-manager directory missing", "P1ZAKB1.xml", true,
         [](Plant& p) { fs::remove_all(p.to_manager); },
         [](Plant& p) { fs::create_directory(p.to_manager); }, true},
        {"to-manager is a file", "P1ZAKB1.xml", true,
         [](Plant& p) {
             fs::remove_all(p.to_manager);
             write_file(p.to_manager, "");
         },
         [](Plant& p) {
             fs::remove(p.to_manager);
             fs::create_directory(p.to_manager);
         },
         true},
        {"temporary name taken", "P1ZAKB1.xml", true,
         [&](Plant& p) { occupy(p.to_manager / "P1ZAKB1.ord_"); },
         [&](Plant& p) { free(p.to_manager / "P1ZAKB1.ord_"); }, true},
        {"final name held", "P1ZAKB1.xml", true,
         [&](Plant& p) { occupy(p.to_manager / "P1ZAKB1.ord"); },
         [&](Plant& p) { free(p.to_manager / "P1ZAKB1.ord"); }, true},
        {"recipe list cannot be replaced", "P1RECB1.xml", false,
         [&](Plant& p) { occupy(p.recipe_list.string() + "_"); },
         [&](Plant& p) { free(p.recipe_list.string() + "_"); }, true},
        {"material list cannot be replaced", "P1RECB1.xml", false,
         [&](Plant& p) { occupy(p.material_list.string() + "_"); },
         [&](Plant& p) { free(p.material_list.string() + "_"); }, true},
        {"unknown material", "P1ZAKB1.xml", true,
         [](Plant& p) { write_file(p.material_list, material_list_text().substr(0, 0)); },
         [](Plant& p) { write_file(p.material_list, material_list_text()); }, false},
        // The station replaces its lists by moving them away and back.
        {"material list away, recipe export", "P1RECB1.xml", false,
         [](Plant& p) { fs::remove(p.material_list); },
         [](Plant& p) { write_file(p.material_list, material_list_text()); }, true},
        {"material list away, order", "P1ZAKB1.xml", true,
         [](Plant& p) { fs::remove(p.material_list); },
         [](Plant& p) { write_file(p.material_list, material_list_text()); }, true},
        {"recipe list away", "P1RECB1.xml", false, [](Plant& p) { fs::remove(p.recipe_list); },
         [](Plant& p) { write_file(p.recipe_list, ""); }, true},
        // A directory where the list belongs is what the folder holds, not a passing fault.
        {"directory in place of the material list", "P1ZAKB1.xml", true,
         [](Plant& p) {
             fs::remove(p.material_list);
             fs::create_directory(p.material_list);
         },
         [](Plant& p) {
             fs::remove(p.material_list);
             write_file(p.material_list, material_list_text());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plant p;
        const fs::path input = p.from_selvo / c.input;
        write_file(input, c.order ? good_order() : good_export());
        c.make(p);
        LogCapture log;
        EXPECT_TRUE(p.inbound_pass());
        EXPECT_TRUE(log.has("ERROR", c.order ? "selvo order exception" : "selvo recipe exception"))
            << log.text();
        EXPECT_EQ(fs::exists(input), c.input_stays);
        EXPECT_EQ(fs::exists(p.from_selvo / "archive" / c.input), !c.input_stays);
        c.mend(p);
        EXPECT_FALSE(p.inbound_pass());
        EXPECT_FALSE(fs::exists(input));
        EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / c.input));
        if (c.order)
            EXPECT_EQ(fs::exists(p.to_manager / "P1ZAKB1.ord"), c.input_stays);
        else
            EXPECT_EQ(read_text(p.recipe_list).find("Note=1\n") != std::string::npos,
                      c.input_stays);
    }
}
