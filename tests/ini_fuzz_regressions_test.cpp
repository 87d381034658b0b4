// tests/ini_fuzz_regressions_test.cpp
//
// Inputs that fuzzing found to break the INI dialect, kept so that they stay fixed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kyrlib/text/config_parser.hpp"

namespace {

using kyrlib::KyrConfigParser;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A value set from outside text may hold a CR, which the reader takes for a line end like LF and
// CR LF. Written as it was, the CR started a line of its own: a bad line, a duplicate key, or a
// key or section of the attacker's choosing. Every kind of line break must stay inside the value.
TEST(IniFuzzRegressions, EveryLineBreakInAValueStaysInsideIt) {
    struct Case {
        std::string value;
        std::string reads_back;
    };
    const Case cases[] = {
        {"R\r1", "R\n1"},
        {"4711\rVolume=999", "4711\nVolume=999"},
        {"x\r[Recipe]\rName=forged", "x\n[Recipe]\nName=forged"},
        {"a\r\nb", "a\nb"},
        {"a\n\rb", "a\n\nb"},
        {"a\rb\nc\r\nd", "a\nb\nc\nd"},
        {"trailing\r", "trailing"},
    };
    for (const auto& c : cases) {
        KyrConfigParser ini;
        ini.add_section("Order");
        ini.set("Order", "Number", c.value);
        ini.set("Order", "Volume", 8.0);
        const std::string written = ini.to_string();

        KyrConfigParser back;
        ASSERT_NO_THROW(back.read_string(written, "written")) << written;
        EXPECT_EQ(back.sections(), std::vector<std::string>{"Order"}) << written;
        EXPECT_EQ(back.items("Order"), (Pairs{{"Number", c.reads_back}, {"Volume", "8.0"}}))
            << written;
    }
}

}  // namespace
