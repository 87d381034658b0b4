// Files that another program holds open on Windows (an editor, a virus scanner, the order manager
// reading its order): Windows then refuses to move, replace or delete them. An input held open
// cannot be archived, and an output held open cannot be replaced. Either way the pass logs the
// file's error and reports errors (so the loop backs off), no file is lost or left half written,
// and the next cycle after the other program let go takes the input up again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "plant_fixture.hpp"
#include "selvo_bridge/road/inbound.hpp"

using namespace testsupport;

namespace {

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

std::string good_export() {
    return recipe_export_xml({receptura("<rid>1</rid><nazov>N</nazov>", recipe_item("1003", "1"))});
}

// The names in `dir` that are not temporary names.
std::vector<std::string> final_names(const fs::path& dir) {
    std::vector<std::string> names = Plant::names(dir);
    std::erase_if(names, [](const std::string& n) { return n.ends_with("_"); });
    return names;
}

struct HeldOpenCase {
    const char* name;
    const char* input;  // the file dropped into from-selvo
    bool order;         // an order (else a recipe export)
    // The file another program holds open; made with `before` when it does not exist yet.
    std::function<fs::path(const Plant&)> held;
    const char* before;
};

const HeldOpenCase kHeldOpen[] = {
    {"the order itself", "P1ZAKB1.xml", true,
     [](const Plant& p) { return p.from_selvo / "P1ZAKB1.xml"; }, nullptr},
    {"the recipe export itself", "P1RECB1.xml", false,
     [](const Plant& p) { return p.from_selvo / "P1RECB1.xml"; }, nullptr},
    {"an order file of the same name, not yet taken", "P1ZAKB1.xml", true,
     [](const Plant& p) { return p.to_manager / "P1ZAKB1.ord"; }, "[Order]\nstill being read\n"},
    {"the tarnel recipe list", "P1RECB1.xml", false, [](const Plant& p) { return p.recipe_list; },
     nullptr},
    {"the tarnel material list", "P1RECB1.xml", false,
     [](const Plant& p) { return p.material_list; }, nullptr},
};

}  // namespace

TEST(InboundHeldOpen, AFileAnotherProgramHoldsOpenWaitsForTheNextCycle) {
    if (!HeldOpen::available()) GTEST_SKIP() << "an open file locks nothing on this platform";
    for (const auto& c : kHeldOpen) {
        SCOPED_TRACE(c.name);
        Plant p;
        const fs::path input = p.from_selvo / c.input;
        const std::string sent = c.order ? good_order() : good_export();
        write_file(input, sent);
        const fs::path held_fn = c.held(p);
        if (c.before) write_file(held_fn, c.before);
        const std::string held_before = read_file(held_fn);
        const auto out_names = Plant::names(p.to_manager);
        const auto tarnel_names = Plant::names(p.recipe_list.parent_path());

        std::string written_ord;  // an order file written while the input could not be archived
        auto hold = std::make_unique<HeldOpen>(held_fn);
        for (int cycle = 0; cycle < 2; ++cycle) {
            LogCapture log;
            EXPECT_TRUE(p.inbound_pass()) << "cycle " << cycle;
            EXPECT_NE(log.count(": ERROR: "), 0u) << log.text();
            // Nothing lost: the input waits where it was, whole; the held file is as it was.
            EXPECT_EQ(read_file(input), sent);
            EXPECT_FALSE(fs::exists(p.from_selvo / "archive" / c.input));
            EXPECT_EQ(read_file(held_fn), held_before);
            // Nothing half written under a final name: what the pass made for a file it could not
            // put in place waits under the name every pass and peer ignores ('_' at the end).
            for (const auto& name : final_names(p.to_manager)) {
                EXPECT_EQ(name, "P1ZAKB1.ord");
                if (held_fn != p.to_manager / name) written_ord = read_file(p.to_manager / name);
            }
            EXPECT_EQ(final_names(p.recipe_list.parent_path()), tarnel_names);
        }

        hold->release();
        LogCapture log;
        EXPECT_FALSE(p.inbound_pass()) << log.text();
        EXPECT_FALSE(fs::exists(input));
        EXPECT_EQ(read_file(p.from_selvo / "archive" / c.input), sent);
        if (c.order) {
            EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord"});
            EXPECT_NE(read_file(p.to_manager / "P1ZAKB1.ord"), held_before);
            if (!written_ord.empty()) {
                EXPECT_EQ(read_file(p.to_manager / "P1ZAKB1.ord"), written_ord);
            }
        } else {
            EXPECT_EQ(Plant::names(p.to_manager), out_names);
            EXPECT_NE(read_file(p.recipe_list).find("Note=1"), std::string::npos)
                << read_file(p.recipe_list);
        }
        EXPECT_EQ(Plant::names(p.recipe_list.parent_path()), tarnel_names);
    }
}
