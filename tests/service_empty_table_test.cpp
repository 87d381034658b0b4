// A shared-memory table without items: the service warns once when it opens it, and as a
// Windows service also names the session it cannot see into.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "plant_fixture.hpp"
#include "selvo_bridge/operations/empty_table.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kExe = SELVO_BRIDGE_EXE;
const std::string kNoItems = "the shared-memory table has no items";

TEST(EmptyTable, WarningNamesTheSessionOnlyForAWindowsService) {
    struct Case {
        size_t items;
        bool windows_service;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {0, false, kNoItems},
        {0, true,
         kNoItems + ": a service does not see a table made in a desktop session; see README, "
                    "\"The shared-memory table\""},
        {1, false, std::nullopt},
        {40, true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selvo_bridge::empty_table_warning(c.items, c.windows_service), c.warning)
            << c.items << " items, windows service " << c.windows_service;
}

// The table is opened once a run: the warning comes once however many passes follow, and only
// when the table has no items.
TEST(EmptyTable, ServiceWarnsOnceOverItsPasses) {
    struct Case {
        const char* name;
        std::optional<std::string> items;
        int warnings;
    };
    const Case cases[] = {
        {"no table made", std::nullopt, 1},
        {"a table of no items", "", 1},
        {"a table with items", kWorkedTable, 0},
    };
    for (const Case& c : cases) {
        Plant p({.table_items = c.items});
        // Without recipe_defaults every inbound pass fails, which each cycle logs.
        Process svc({kExe, "-c", p.write_conf(p.conf("recipe_defaults")).string()}, p.work,
                    p.env());
        ASSERT_TRUE(svc.wait_for_err(
            [](const std::string& e) {
                const auto entries = log_messages(e);
                return std::count(entries.begin(), entries.end(),
                                  "ERROR: check_selvo_bridge exception") >= 2;
            },
            20s))
            << c.name << "\n"
            << svc.err_so_far();
        svc.interrupt();
        const ProcessResult r = svc.wait(10s);
        EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(count_entries(r.err, "WARNING: " + kNoItems), c.warnings) << c.name << "\n"
                                                                            << r.err;
    }
}

}  // namespace
