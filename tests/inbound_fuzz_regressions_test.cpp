// tests/inbound_fuzz_regressions_test.cpp
//
// Dispatch documents that fuzzing found to break the order conversion, kept so that they stay
// fixed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kyrlib/core/errors.hpp"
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
// dispatch document chose (here a volume of 999 and a forged recipe section). Written as a
// continuation line, a reader that trims its lines still took it for a key. Such an order is
// refused as malformed, and no order file is written.
TEST(OrderFuzzRegressions, ACarriageReturnInADispatchTextNeverReachesTheOrderFile) {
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

    try {
        selvo_bridge::process_selvo_order((dir / "P1ZAKB4711.xml").string(), out,
                                          (dir / "material_list.ini").string(), Value(List{}),
                                          Value(Record{}), Value(Record{}));
        ADD_FAILURE() << "the order was converted";
    } catch (const kyrlib::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("Number holds a line break"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "no order file, not even a temporary one";
}

}  // namespace
