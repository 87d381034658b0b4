// Files that another program holds open on Windows (the dispatch system reading a report, a virus
// scanner): Windows then refuses to move or replace them. A batch evidence file held open cannot
// be archived, and a report of the same name held open cannot be replaced. Either way the batch
// evidence file's error is logged, the pass reports errors (so the loop backs off), the file
// stays and no report is left half written; once the other program let go, the next cycle
// reports and archives it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "plant_fixture.hpp"
#include "selvo_bridge/road/outbound.hpp"

using namespace testsupport;

namespace {

struct HeldOpenCase {
    const char* name;
    // The file another program holds open; made with `before` when it does not exist yet.
    std::function<fs::path(const Plant&)> held;
    const char* before;
};

const HeldOpenCase kHeldOpen[] = {
    {"the batch evidence file itself",
     [](const Plant& p) { return p.from_manager / "P1ZAKB4711.be2"; }, nullptr},
    {"a report of the same name, not yet taken",
     [](const Plant& p) { return p.to_selvo / "P1ZAKQ4711.xml"; },
     "<NewDataSet>still being read</NewDataSet>\n"},
};

}  // namespace

TEST(OutboundHeldOpen, AFileAnotherProgramHoldsOpenWaitsForTheNextCycle) {
    if (!HeldOpen::available()) GTEST_SKIP() << "an open file locks nothing on this platform";
    const std::string be2 = read_file(kOutbound / "P1ZAKB4711.be2");
    const std::string report = platform_lines(read_file(kOutbound / "P1ZAKQ4711.xml"));
    for (const auto& c : kHeldOpen) {
        SCOPED_TRACE(c.name);
        Plant p({.material_list = read_file(kOutbound / "material_list.ini")});
        const fs::path input = p.from_manager / "P1ZAKB4711.be2";
        write_file(input, be2);
        const fs::path held_fn = c.held(p);
        if (c.before) write_file(held_fn, c.before);
        const std::string held_before = read_file(held_fn);

        auto hold = std::make_unique<HeldOpen>(held_fn);
        LogCapture log;
        for (int cycle = 0; cycle < 2; ++cycle) {
            EXPECT_TRUE(p.outbound_pass()) << "cycle " << cycle;
            EXPECT_EQ(read_file(input), be2);
            EXPECT_FALSE(fs::exists(p.from_manager / "archive" / "P1ZAKB4711.be2"));
            EXPECT_EQ(read_file(held_fn), held_before);
            // Nothing half written under a final name: a report made for a file it could not
            // put in place waits under the name the dispatch system ignores ('_' at the end), and
            // one that is in place is whole.
            for (const auto& name : Plant::names(p.to_selvo)) {
                if (name.ends_with("_")) continue;
                EXPECT_EQ(name, "P1ZAKQ4711.xml");
                if (held_fn != p.to_selvo / name) {
                    EXPECT_EQ(read_file(p.to_selvo / name), report);
                }
            }
        }
        EXPECT_EQ(log.count("ERROR: vennor be2 exception"), 2u) << log.text();

        hold->release();
        EXPECT_FALSE(p.outbound_pass());
        EXPECT_FALSE(fs::exists(input));
        EXPECT_EQ(read_file(p.from_manager / "archive" / "P1ZAKB4711.be2"), be2);
        EXPECT_EQ(Plant::names(p.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
        EXPECT_EQ(read_file(p.to_selvo / "P1ZAKQ4711.xml"), report);
    }
}
