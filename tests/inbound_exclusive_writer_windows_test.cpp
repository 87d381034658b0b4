// Exports that their writer holds open while it writes them under their final name, sharing
// nothing: the file cannot be opened until the writer lets go, and its time says nothing until
// then. Such a file is still being written: it waits without an error or a back-off, its waiting
// is logged once, a long wait once more as a warning, and it is converted once the writer closes
// it. A name held only for a moment (a scanner) costs no error at all.
#include <gtest/gtest.h>

#include <thread>

#include "plant_fixture.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/outbound.hpp"

using namespace testsupport;

namespace {

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

}  // namespace

TEST(InboundExclusiveWriter, AnOrderWrittenInTwoStepsIsConvertedOnceItsWriterLetsGo) {
    if (!ExclusiveWriter::available()) GTEST_SKIP() << "an open file locks nothing here";
    Plant p;
    const fs::path input = p.from_selvo / "P1ZAKB1.xml";
    const std::string order = good_order();
    // The time the passes judge by stands still unless the test moves it.
    auto now = std::chrono::steady_clock::now();
    p.inbound_state.now = [&] { return now; };

    ExclusiveWriter writer(input);
    writer.write(order.substr(0, order.size() / 2));
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        LogCapture log;
        EXPECT_FALSE(p.inbound_pass()) << log.text();
        EXPECT_EQ(log.count(": ERROR: "), 0u) << log.text();
        EXPECT_EQ(log.count("waiting for "), cycle == 0 ? 1u : 0u) << log.text();
        EXPECT_EQ(log.count("processing selvo order"), 0u) << log.text();
        EXPECT_TRUE(Plant::names(p.to_manager).empty());
        EXPECT_FALSE(fs::exists(p.from_selvo / "archive" / "P1ZAKB1.xml"));
        now += std::chrono::minutes(1);
    }
    // Held past its patience: one warning, and still no error.
    now += selvo_bridge::HELD_PATIENCE;
    for (int cycle = 0; cycle < 2; ++cycle) {
        LogCapture log;
        EXPECT_FALSE(p.inbound_pass()) << log.text();
        EXPECT_EQ(log.count(": WARNING: "), cycle == 0 ? 1u : 0u) << log.text();
        EXPECT_EQ(log.count(": ERROR: "), 0u) << log.text();
    }

    writer.write(order.substr(order.size() / 2));
    writer.release();
    LogCapture log;
    EXPECT_FALSE(p.inbound_pass()) << log.text();
    EXPECT_EQ(log.count(": ERROR: "), 0u) << log.text();
    EXPECT_EQ(Plant::names(p.to_manager), std::vector<std::string>{"P1ZAKB1.ord"});
    EXPECT_EQ(read_file(p.from_selvo / "archive" / "P1ZAKB1.xml"), order);
    EXPECT_FALSE(fs::exists(input));
}

TEST(InboundExclusiveWriter, ABatchEvidenceFileItsWriterHoldsWaitsWithoutAnError) {
    if (!ExclusiveWriter::available()) GTEST_SKIP() << "an open file locks nothing here";
    Plant p({.material_list = read_file(kOutbound / "material_list.ini")});
    const std::string be2 = read_file(kOutbound / "P1ZAKB4711.be2");
    const fs::path input = p.from_manager / "P1ZAKB4711.be2";
    ExclusiveWriter writer(input);
    writer.write(be2.substr(0, be2.size() / 3));
    for (int cycle = 0; cycle < 2; ++cycle) {
        LogCapture log;
        EXPECT_FALSE(p.outbound_pass()) << log.text();
        EXPECT_EQ(log.count(": ERROR: "), 0u) << log.text();
        EXPECT_EQ(log.count("waiting for "), cycle == 0 ? 1u : 0u) << log.text();
        EXPECT_TRUE(Plant::names(p.to_selvo).empty());
    }
    writer.write(be2.substr(be2.size() / 3));
    writer.release();
    LogCapture log;
    EXPECT_FALSE(p.outbound_pass()) << log.text();
    EXPECT_EQ(Plant::names(p.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
    EXPECT_EQ(read_file(p.from_manager / "archive" / "P1ZAKB4711.be2"), be2);
}

// An order file of the same name that the order manager (or a scanner) holds for 300 ms: the
// replacement is retried until it lets go.
TEST(InboundExclusiveWriter, AnOutputHeldForAMomentCostsNoError) {
    if (!HeldOpen::available()) GTEST_SKIP() << "an open file locks nothing here";
    Plant p;
    write_file(p.to_manager / "P1ZAKB1.ord", "[Order]\nbeing read\n");
    write_file(p.from_selvo / "P1ZAKB1.xml", good_order());
    HeldOpen hold(p.to_manager / "P1ZAKB1.ord");
    std::thread letting_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hold.release();
    });
    LogCapture log;
    const bool errors = p.inbound_pass();
    letting_go.join();
    EXPECT_FALSE(errors) << log.text();
    EXPECT_EQ(log.count(": ERROR: "), 0u) << log.text();
    EXPECT_NE(read_file(p.to_manager / "P1ZAKB1.ord"), "[Order]\nbeing read\n");
    EXPECT_TRUE(fs::exists(p.from_selvo / "archive" / "P1ZAKB1.xml"));
}
