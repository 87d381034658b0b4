// tests/outbound_libsh_test.cpp
//
// The batch report read through the real shared-memory library: a table made with libshctl, as
// the plant's control software would keep it, read live by the outbound pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kyrlib/plant/libsh.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/outbound.hpp"

#if defined(LIBSHCTL_EXE)

namespace {

namespace fs = std::filesystem;
using kyrlib::Record;
using kyrlib::Value;
using namespace testsupport;

TEST(OutboundSharedMemory, ReportReadsTheLiveTable) {
    Plant plant({.material_list = read_file(kOutbound / "material_list.ini"),
                 .table_items = "IORSH_AI_00 L 7\nIORSH_AI_01 D 1200\nSCALE_WATER M -12\n"});
    // This process reads the plant's table as the service would.
    testsupport::set_env("LIBSH_SHM", plant.table->name());
    kyrlib::KyrLibSh mem;
    const Record scales{{"W1", Value("AI_VAL1")}, {"W2", Value("SCALE_WATER")}};
    auto pass = [&] {
        return selvo_bridge::check_manager_dir(plant.from_manager.string(), plant.to_selvo.string(),
                                               plant.material_list.string(), "P1", scales, mem,
                                               {{1, 0.5}}, {{1, 200}}, plant.inbound_state.journal);
    };

    fs::copy_file(kOutbound / "P1ZAKB4711.be2", plant.from_manager / "P1ZAKB4711.be2");
    EXPECT_FALSE(pass());
    std::string expected = read_file(kOutbound / "P1ZAKQ4711.xml");
    const std::string w1 = "<INFO2>W1=500.000</INFO2>";
    expected.replace(expected.find(w1), w1.size(), "<INFO2>W1=500.000;W2=-12.000</INFO2>");
    EXPECT_EQ(read_text(plant.to_selvo / "P1ZAKQ4711.xml"), expected);

    // Another process changes the reading; the next report sees the value of that moment.
    plant.table->ctl({"set", "IORSH_AI_01", "1400"});
    fs::copy_file(kOutbound / "P1ZAKB4711.be2", plant.from_manager / "P1ZAKB4712.be2");
    EXPECT_FALSE(pass());
    EXPECT_NE(
        read_file(plant.to_selvo / "P1ZAKQ4712.xml").find("<INFO2>W1=600.000;W2=-12.000</INFO2>"),
        std::string::npos);
}

}  // namespace

#endif
