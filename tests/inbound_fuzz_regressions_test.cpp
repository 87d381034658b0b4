// tests/inbound_fuzz_regressions_test.cpp
//
// Dispatch documents that fuzzing found to break the order conversion, kept so that they stay
// fixed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "selvo_bridge/road/order.hpp"
#include "test_support.hpp"

namespace {

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;
using testsupport::TempDir;
using testsupport::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A character reference &#13; puts a CR into an element's text. Written into the order file as
// it was, it ended the line: the order manager got a file it cannot read, or one with a key the
// dispatch document chose (here a volume of 999 and a forged recipe section).
TEST(OrderFuzzRegressions, ACarriageReturnInADispatchTextStaysInsideItsValue) {
    TempDir dir;
    write_file(dir / "material_list.ini", "[M1]\nNote=1001\nType=Aggregate\nIndication=Sand\n");
    write_file(dir / "P1ZAKB4711.xml",
               "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n"
               "<z><cas_exportu>01.02.2024 7:05</cas_exportu><prikaz><header>"
               "<rid>4711&#13;Volume=999</rid>"
               "<odberatel><nazov>Site&#13;[Recipe]&#13;Name=forged</nazov></odberatel>"
               "<mnozstvo>8</mnozstvo></header><items/></prikaz></z>\r\n");
    const std::string out = (dir / "out").string();
    std::filesystem::create_directories(out);

    selvo_bridge::process_selvo_order((dir / "P1ZAKB4711.xml").string(), out,
                                      (dir / "material_list.ini").string(), Value(List{}),
                                      Value(Record{}), Value(Record{}));

    kyrlib::KyrConfigParser ord(std::filesystem::path(out) / "P1ZAKB4711.ord");
    EXPECT_EQ(ord.sections(), (std::vector<std::string>{"Order", "Recipe", "selvo_bridge"}));
    EXPECT_EQ(ord.items("Order"), (Pairs{{"Time", "7:05"},
                                         {"Number", "4711\nVolume=999"},
                                         {"Date", "01.02.2024"},
                                         {"Volume", "8.0"},
                                         {"User", "Site\n[Recipe]\nName=forged"},
                                         {"Surname", ""},
                                         {"VehicleIdentificationNumber", ""}}));
    EXPECT_EQ(ord.items("Recipe"),
              (Pairs{{"Number", ""}, {"Name", ""}, {"Consistency_Class", ""}}));
}

}  // namespace
