// An export the dispatch system is still writing under its final name: its document does not end
// yet and its size or modification time changed within the last WRITER_QUIET, as this machine's
// steady clock measures it. The pass leaves it for its writer, quietly, for up to a minute; a
// file that is merely malformed is failed and archived at once, as ever, and one cut short is
// failed once it has been quiet. The modification time is never held against a clock: the share
// that keeps the file has its own, and the machine's may be set meanwhile. The pass is given a
// steady clock of the test's own, so nothing waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plant_fixture.hpp"
#include "selvo_bridge/road/inbound.hpp"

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

TEST(SlowWriter, AnUnfinishedDocumentIsStillBeingWrittenUntilItHasBeenQuiet) {
    const auto t0 = SteadyClock::now();
    const kyrlib::os::FileStatus old{kyrlib::os::FileKind::regular, 40, Clock::now() - 1h};
    kyrlib::os::FileStatus grown = old;
    grown.size = 80;
    kyrlib::os::FileStatus touched = old;
    touched.modified = old.modified + 1ns;
    // Seen first at t0, then looked at again at `at`: the status of each look.
    struct Case {
        const char* what;
        const char* document;
        kyrlib::os::FileStatus first, before, after;
        std::chrono::milliseconds at;
        bool being_written;
    };
    const Case cases[] = {
        {"first look", "<export>", old, old, old, 0ms, true},
        {"unchanged, not quiet long enough", "<export>", old, old, old, WRITER_QUIET - 1ms, true},
        {"unchanged for WRITER_QUIET", "<export>", old, old, old, WRITER_QUIET, false},
        {"grown since the first look", "<export>", old, grown, grown, WRITER_QUIET, true},
        {"touched since the first look", "<export>", old, touched, touched, 1h, true},
        {"grown during the read", "<export>", old, old, grown, 1h, true},
        {"touched during the read", "<export>", old, old, touched, 1h, true},
        {"whole, grown during the read", "<export/>", old, old, grown, 0ms, false},
    };
    for (const auto& c : cases) {
        const WaitingExport first = look_at(nullptr, c.first, t0);
        const WaitingExport seen = look_at(&first, c.after, t0 + c.at);
        EXPECT_EQ(still_being_written(c.document, c.before, c.after, seen, t0 + c.at),
                  c.being_written)
            << c.what;
        EXPECT_EQ(seen.since, t0) << c.what << ": first seen waiting at the first look";
    }
}

TEST(SlowWriter, TheQuietTimeStartsAnewWithEveryChange) {
    const auto t0 = SteadyClock::now();
    const kyrlib::os::FileStatus a{kyrlib::os::FileKind::regular, 40, Clock::now() + 1h};
    kyrlib::os::FileStatus b = a;
    b.size = 41;
    WaitingExport w = look_at(nullptr, a, t0);
    EXPECT_EQ(w.unchanged_since, t0);
    w = look_at(&w, a, t0 + 1s);
    EXPECT_EQ(w.unchanged_since, t0);
    w = look_at(&w, b, t0 + 2s);
    EXPECT_EQ(w.unchanged_since, t0 + 2s);
    EXPECT_EQ(w.since, t0);
    EXPECT_EQ(w.size, 41u);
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
    std::chrono::seconds modified;  // modification time, against the machine's clock
    bool waits;
};

}  // namespace

// Each file is looked at by a first pass; one that waits is looked at again (quietly) just before
// it would be quiet, then completed by its writer and converted by the pass after that. Whatever
// the file's time says, against a clock that may be set or a share whose clock differs, changes
// nothing.
TEST(SlowWriter, AnExportStillBeingWrittenWaitsAndAMalformedOneIsArchived) {
    const std::string order = good_order();
    const WriterCase cases[] = {
        {"order cut short, modified a second ago", "P1ZAKB1.xml", order.substr(0, 70), -1s, true},
        {"empty order, modified just now", "P1ZAKB1.xml", "", 0s, true},
        {"order cut short, modified in the future", "P1ZAKB1.xml", order.substr(0, 70), 3600s,
         true},
        {"recipe export cut short, modified just now", "P1RECB1.xml", good_export().substr(0, 90),
         0s, true},
        {"order cut short, the share's clock 10 s behind", "P1ZAKB1.xml", order.substr(0, 70), -10s,
         true},
        {"order cut short, modified ten minutes ago", "P1ZAKB1.xml", order.substr(0, 70), -600s,
         true},
        {"order cut short, the machine's clock set ten days on", "P1ZAKB1.xml", order.substr(0, 70),
         -240h, true},
        {"whole but malformed order, modified just now", "P1ZAKB1.xml",
         order_xml("<mnozstvo>1</mnozstvo>", order_item("9999", "300")), 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plant p;
        const auto t0 = SteadyClock::now();
        auto now = t0;
        p.inbound_state.now = [&] { return now; };
        const fs::path input = p.from_selvo / c.input;
        const bool is_order = std::string(c.input).find("ZAKB") != std::string::npos;
        write_file(input, c.first_bytes);
        fs::last_write_time(input, file_time(Clock::now() + c.modified));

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

        now = t0 + WRITER_QUIET - 1ms;
        LogCapture second;
        EXPECT_FALSE(p.inbound_pass());
        EXPECT_TRUE(fs::exists(input));
        EXPECT_EQ(second.text(), "") << "a file already waiting is looked at quietly";

        write_file(input, is_order ? order : good_export());
        fs::last_write_time(input, file_time(Clock::now() + c.modified + 1s));
        LogCapture third;
        EXPECT_FALSE(p.inbound_pass()) << third.text();
        EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / c.input));
        if (is_order) {
            EXPECT_TRUE(fs::exists(p.to_manager / "P1ZAKB1.ord"));
        }
        EXPECT_TRUE(p.inbound_state.waiting.empty());
    }
}

// An export cut short and left so is failed and archived once it has stayed the same for
// WRITER_QUIET of the pass's steady clock; one whose size or time still changes between the
// looks waits on, however long ago or far ahead its time says it was modified.
TEST(SlowWriter, AnExportIsFailedOnceQuietAndWaitsWhileItChanges) {
    const std::string order = good_order();
    const std::chrono::seconds modified_at[] = {-240h, -600s, -3s, 0s, 3600s};
    for (const std::chrono::seconds modified : modified_at) {
        SCOPED_TRACE(modified.count());
        Plant p;
        const auto t0 = SteadyClock::now();
        auto now = t0;
        p.inbound_state.now = [&] { return now; };
        const fs::path input = p.from_selvo / "P1ZAKB1.xml";
        const auto stamp = file_time(Clock::now() + modified);
        // The writer adds a few bytes, or only touches the file, between the looks.
        for (int look = 0; look < 6; ++look) {
            SCOPED_TRACE(look);
            now = t0 + look * WRITER_QUIET;
            write_file(input, order.substr(0, 40 + static_cast<size_t>(look / 2)));
            fs::last_write_time(input, stamp + std::chrono::seconds(look));
            LogCapture log;
            EXPECT_FALSE(p.inbound_pass()) << log.text();
            EXPECT_TRUE(fs::exists(input));
        }
        // Left so: quiet for WRITER_QUIET, then failed.
        const auto last_look = now;
        now = last_look + WRITER_QUIET - 1ms;
        EXPECT_FALSE(p.inbound_pass());
        EXPECT_TRUE(fs::exists(input));
        now = last_look + WRITER_QUIET;
        LogCapture log;
        EXPECT_TRUE(p.inbound_pass());
        EXPECT_TRUE(log.has("ERROR", "selvo order exception")) << log.text();
        EXPECT_FALSE(fs::exists(input));
        EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / "P1ZAKB1.xml"));
        EXPECT_TRUE(p.inbound_state.waiting.empty());
    }
}

// A writer that never finishes: after a minute of waiting the export is failed and archived as
// a malformed one, however recent its last change.
TEST(SlowWriter, AfterAMinuteOfWaitingTheExportIsFailed) {
    Plant p;
    const auto start = SteadyClock::now();
    const auto modified = Clock::now();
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
        fs::last_write_time(input, file_time(modified + after));
        LogCapture log;
        EXPECT_EQ(p.inbound_pass(), !waits);
        EXPECT_EQ(fs::exists(input), waits);
        EXPECT_EQ(log.has("ERROR", "selvo order exception"), !waits) << log.text();
    }
    EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / "P1ZAKB1.xml"));
    EXPECT_FALSE(fs::exists(p.to_manager / "P1ZAKB1.ord"));
}
