// An export the dispatch system is still writing under its final name: its document does not end
// yet and it was modified a moment ago. The pass leaves it for its writer, quietly, for up to a
// minute; a file that is merely malformed is failed and archived at once, as ever. Modification
// times are set by hand and the pass is given a clock of the test's own, so nothing waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plant_fixture.hpp"
#include "selvo_bridge/inbound.hpp"

using namespace selvo_bridge;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct ClosedCase {
    std::string_view document;
    bool closed;
};

const ClosedCase kClosed[] = {
    {"", false},
    {" \r\n", false},
    {"<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n", false},
    {"<?xml version=\"1.0\"?>\n<export>", false},
    {"<export><a>1</a>", false},
    {"<export><a>1</a></exp", false},
    {"<export><a>1</a></export", false},
    {"<export><a>1</a></a>", false},
    {"<export a='/>'><a>1</a>", false},
    {"<!-- an unfinished comment", false},
    {"<export><a>1</a></export>", true},
    {"<export><a>1</a></export >\r\n\r\n", true},
    {"<export/>", true},
    {"<export a=\"1\" />\n", true},
    {"\xEF\xBB\xBF<export></export>", true},
    {"<?xml version=\"1.0\"?>\n<!-- made by selvo -->\n<!DOCTYPE export [<!ENTITY e \"x\">]>\n"
     "<export a='>'>&e;</export>\n",
     true},
    // Only the end counts: a document broken in the middle is not being written.
    {"<export><a>1</b></export>", true},
};

TEST(SlowWriter, TellsWhetherTheRootElementIsClosed) {
    for (const auto& c : kClosed)
        EXPECT_EQ(root_element_closed(c.document), c.closed) << '"' << c.document << '"';
}

TEST(SlowWriter, AnUnfinishedDocumentChangedDuringTheReadIsStillBeingWritten) {
    const auto now = Clock::now();
    const kyrlib::os::FileStatus old{kyrlib::os::FileKind::regular, 40, now - 1h};
    kyrlib::os::FileStatus grown = old;
    grown.size = 80;
    kyrlib::os::FileStatus touched = old;
    touched.modified = old.modified + 1ns;
    EXPECT_FALSE(still_being_written("<export>", old, old, now));
    EXPECT_TRUE(still_being_written("<export>", old, grown, now));
    EXPECT_TRUE(still_being_written("<export>", old, touched, now));
    EXPECT_FALSE(still_being_written("<export/>", old, grown, now));
}

fs::file_time_type file_time(Clock::time_point t) {
    return std::chrono::file_clock::from_sys(t);
}

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

std::string good_export() {
    return recipe_export_xml({receptura("<rid>1</rid><nazov>N</nazov>", recipe_item("1003", "1"))});
}

struct WriterCase {
    const char* name;
    const char* input;
    std::string first_bytes;        // what the first pass finds
    std::chrono::seconds modified;  // modification time, against the pass's clock
    bool waits;
};

}  // namespace

// Each file is looked at by a first pass; one that waits is looked at again (quietly), then
// completed by its writer and converted by the pass after that.
TEST(SlowWriter, AnExportStillBeingWrittenWaitsAndAMalformedOneIsArchived) {
    const std::string order = good_order();
    const WriterCase cases[] = {
        {"order cut short, modified a second ago", "P1ZAKB1.xml", order.substr(0, 70), -1s, true},
        {"empty order, modified just now", "P1ZAKB1.xml", "", 0s, true},
        {"order cut short, modified in the future", "P1ZAKB1.xml", order.substr(0, 70), 3600s,
         true},
        {"recipe export cut short, modified just now", "P1RECB1.xml", good_export().substr(0, 90),
         0s, true},
        {"order cut short, left for ten minutes", "P1ZAKB1.xml", order.substr(0, 70), -600s, false},
        {"empty order, left for three seconds", "P1ZAKB1.xml", "", -3s, false},
        {"whole but malformed order, modified just now", "P1ZAKB1.xml",
         order_xml("<mnozstvo>1</mnozstvo>", order_item("9999", "300")), 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plant p;
        const auto now = Clock::now();
        p.inbound_state.now = [&] { return now; };
        const fs::path input = p.from_selvo / c.input;
        const bool is_order = std::string(c.input).find("ZAKB") != std::string::npos;
        write_file(input, c.first_bytes);
        fs::last_write_time(input, file_time(now + c.modified));

        LogCapture first;
        EXPECT_EQ(p.inbound_pass(), !c.waits) << "waiting is no error";
        EXPECT_EQ(fs::exists(input), c.waits);
        EXPECT_EQ(first.has("INFO", "waiting for " + p.from_selvo.string() + "/" + c.input +
                                        " to be complete"),
                  c.waits)
            << first.text();
        EXPECT_EQ(first.count(": ERROR: "), c.waits ? 0u : 1u) << first.text();
        if (!c.waits) {
            EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / c.input));
            continue;
        }

        LogCapture second;
        EXPECT_FALSE(p.inbound_pass());
        EXPECT_TRUE(fs::exists(input));
        EXPECT_EQ(second.text(), "") << "a file already waiting is looked at quietly";

        write_file(input, is_order ? order : good_export());
        fs::last_write_time(input, file_time(now));
        LogCapture third;
        EXPECT_FALSE(p.inbound_pass()) << third.text();
        EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / c.input));
        if (is_order) {
            EXPECT_TRUE(fs::exists(p.to_manager / "P1ZAKB1.ord"));
        }
        EXPECT_TRUE(p.inbound_state.waiting.empty());
    }
}

// A writer that never finishes: after a minute of waiting the export is failed and archived as
// a malformed one, however recent its last change.
TEST(SlowWriter, AfterAMinuteOfWaitingTheExportIsFailed) {
    Plant p;
    const auto start = Clock::now();
    auto now = start;
    p.inbound_state.now = [&] { return now; };
    const fs::path input = p.from_selvo / "P1ZAKB1.xml";
    const std::string order = good_order();
    const std::pair<std::chrono::seconds, bool> steps[] = {
        {0s, true}, {30s, true}, {59s, true}, {60s, false}};
    for (const auto& [after, waits] : steps) {
        SCOPED_TRACE(after.count());
        now = start + after;
        write_file(input, order.substr(0, 40 + static_cast<size_t>(after.count())));
        fs::last_write_time(input, file_time(now));
        LogCapture log;
        EXPECT_EQ(p.inbound_pass(), !waits);
        EXPECT_EQ(fs::exists(input), waits);
        EXPECT_EQ(log.has("ERROR", "selvo order exception"), !waits) << log.text();
    }
    EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / "P1ZAKB1.xml"));
    EXPECT_FALSE(fs::exists(p.to_manager / "P1ZAKB1.ord"));
}
