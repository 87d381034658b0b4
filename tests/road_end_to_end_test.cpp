// tests/road_end_to_end_test.cpp
//
// The whole road of an order with the built service and the order-manager simulator as separate
// processes: dispatch order in, order file out, batch evidence back, batch reports out, every
// input archived. The reports are checked against what actually travelled: item P of the
// dispatch order must come back as the pair B{P}/H{P}, with the weight the order manager dosed
// into the slot that item was given.
#include <gtest/gtest.h>

#include "kyrlib/text/config_parser.hpp"
#include "kyrlib/text/encoding.hpp"
#include "plant_fixture.hpp"

using namespace testsupport;

namespace {

// Report {stem with ZAKQ}_{nn}.xml answers batch {nn} of the order; `ids` are the dispatch
// material ids of the order's items in document order.
void expect_report_follows_order(const Plant& p, const std::string& number, const std::string& nn,
                                 const std::vector<std::string>& ids) {
    SCOPED_TRACE("order " + number + ", batch " + nn);
    const fs::path be2_fn = p.from_manager / "archive" / ("P1ZAKB" + number + "_" + nn + ".be2");
    const fs::path report_fn = p.to_selvo / ("P1ZAKQ" + number + "_" + nn + ".xml");
    ASSERT_TRUE(fs::exists(be2_fn));
    ASSERT_TRUE(fs::exists(report_fn));
    kyrlib::KyrConfigParser be2{be2_fn};
    auto report = parse_report(read_text(report_fn));
    ASSERT_TRUE(report) << read_text(report_fn);
    EXPECT_EQ(report->get("ID"), number + "_" + nn);
    EXPECT_EQ(report->get("DL"), "");
    EXPECT_EQ(report->get("OBJ"), number);
    EXPECT_EQ(report->get("OBJEM"), be2.get("Batch_Request", "Volume"));
    EXPECT_EQ(report->get("VTIME"), be2.get("Batch_Evidence2", "Time"));
    EXPECT_EQ(report->get("INFO2"), "W1=500.000");
    for (size_t pos = 0; pos < ids.size(); ++pos) {
        const std::string slot = be2.get("selvo_bridge", std::to_string(pos));
        EXPECT_EQ(report->get(std::string("B").append(std::to_string(pos))), ids[pos])
            << "position " << pos;
        EXPECT_EQ(report->get(std::string("H").append(std::to_string(pos))),
                  be2.get("Batch_Evidence1", slot + "_Weight"))
            << "position " << pos << ", slot " << slot;
    }
    EXPECT_FALSE(report->get(std::string("B").append(std::to_string(ids.size()))));
}

// A console interrupt ends the service in order once it has its handler, which it has installed
// before it logs its first line. The simulator has long had its handler when it is stopped.
void stop(Process& proc, bool is_service = true) {
    if (is_service) {
        ASSERT_TRUE(proc.wait_for_err(
            [](const std::string& e) {
                return count_entries(e, "INFO: starting selvo_bridge v4.1");
            },
            10s));
    }
    proc.interrupt();
    ProcessResult r = proc.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(Road, WorkedOrderTravelsThroughTheOrderManagerIntoBatchReports) {
    Plant p({.table_items = kWorkedTable});
    auto svc = p.start_service();
    auto sim = p.start_manager();
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", read_file(kInbound / "P1ZAKB4711.xml"));

    // 8 m3 in batches of at most 2.5 m3: four batches, four reports.
    ASSERT_TRUE(eventually(
        [&] {
            return Plant::count(p.from_manager / "archive") == 4 && Plant::count(p.to_selvo) == 4;
        },
        40s, svc.get()))
        << svc->err_so_far() << sim->err_so_far();

    // The order file reached the order manager exactly as the worked example gives it.
    EXPECT_EQ(read_text(p.to_manager / "taken/P1ZAKB4711.ord"),
              read_file(kInbound / "P1ZAKB4711.ord"));
    EXPECT_EQ(Plant::files(p.from_selvo / "archive"), std::vector<std::string>{"P1ZAKB4711.xml"});
    // Nothing is left but, on Windows, the running copy's own lock file.
    const auto left = [](const fs::path& dir) {
        std::vector<std::string> names = Plant::files(dir);
        std::erase(names, std::string("selvo_bridge.lock_"));
        return names;
    };
    EXPECT_EQ(left(p.from_selvo), std::vector<std::string>{});
    EXPECT_EQ(left(p.from_manager), std::vector<std::string>{});

    double volume = 0;
    for (const char* nn : {"01", "02", "03", "04"}) {
        expect_report_follows_order(p, "4711", nn, {"1001", "1002", "1003", "1004", "1005"});
        auto r = parse_report(read_text(p.to_selvo / ("P1ZAKQ4711_" + std::string(nn) + ".xml")));
        if (r && r->get("OBJEM")) volume += std::stod(*r->get("OBJEM"));
    }
    EXPECT_DOUBLE_EQ(volume, 8.0);
    EXPECT_EQ(count_entries(svc->err_so_far(), "INFO: found selvo_bridge section"), 4);
    stop(*sim, false);
    stop(*svc);
}

TEST(Road, WorkedBatchEvidenceBecomesTheReportByteForByte) {
    Plant p({.table_items = kWorkedTable});
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    auto svc = p.start_service();
    ASSERT_TRUE(eventually([&] { return fs::exists(p.from_manager / "archive/P1ZAKB4711.be2"); },
                           20s, svc.get()))
        << svc->err_so_far();

    EXPECT_EQ(Plant::files(p.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
    EXPECT_EQ(read_text(p.to_selvo / "P1ZAKQ4711.xml"), read_file(kOutbound / "P1ZAKQ4711.xml"));
    EXPECT_EQ(read_file(p.from_manager / "archive/P1ZAKB4711.be2"),
              read_file(kOutbound / "P1ZAKB4711.be2"));

    std::vector<std::string> said;
    for (const auto& e : log_entries(svc->err_so_far()))
        if (e.text.rfind("INFO: processing be2", 0) == 0 || e.text.rfind("INFO: found", 0) == 0 ||
            e.text.rfind("INFO: graviton", 0) == 0)
            said.push_back(e.text);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "INFO: processing be2 " + p.from_manager.string() + "/P1ZAKB4711.be2",
                        "INFO: found selvo_bridge section",
                        "INFO: graviton for P1ZAKB4711.be2: W1=500.000"}));
    stop(*svc);
}

// The demo plant's dispatch files: a recipe export that updates one recipe and adds another, an
// order in UTF-8, one in Windows-1250 with Slovak names, and one whose material the plant lacks.
TEST(Road, DemoPlantRecipesOrdersInBothCodePagesAndAFailingOrder) {
    Plant p({.table_items = kWorkedTable});
    // Written over the fixture's lists; the C++ runtime's copy_file cannot overwrite on Windows.
    write_file(p.material_list, read_file(kDemo / "material_list.ini"));
    write_file(p.recipe_list, read_file(kDemo / "recipe_list.ini"));
    const std::string customer = "Stavby Žilina, a.s. – Ťahanovce";
    const std::string cp1250_order =
        kyrlib::encode_text(read_file(kDemo / "P1ZAKB1002.xml.utf8"), "cp1250", "P1ZAKB1002.xml");

    auto svc = p.start_service();
    auto sim = p.start_manager();
    Plant::drop(p.from_selvo, "P1RECB2001.xml", read_file(kDemo / "P1RECB2001.xml"));
    Plant::drop(p.from_selvo, "P1ZAKB1001.xml", read_file(kDemo / "P1ZAKB1001.xml"));
    Plant::drop(p.from_selvo, "P1ZAKB1002.xml", cp1250_order);
    Plant::drop(p.from_selvo, "P1ZAKB1003.xml", read_file(kDemo / "P1ZAKB1003.xml"));

    // 5 m3 by 2.5 and 3.5 m3 by 2: two batches each.
    ASSERT_TRUE(eventually(
        [&] {
            return Plant::count(p.from_selvo / "archive") == 4 &&
                   Plant::count(p.from_manager / "archive") == 4 && Plant::count(p.to_selvo) == 4;
        },
        40s, svc.get()))
        << svc->err_so_far() << sim->err_so_far();
    const std::string err = svc->err_so_far();

    // The recipe export: R100 replaced in its place, R112 appended.
    EXPECT_EQ(count_entries(err, "INFO: C16/20 X0 updated in tarnel recipes"), 1) << err;
    EXPECT_EQ(count_entries(err, "INFO: adding C 25/30 XC2 S3 to tarnel recipes"), 1) << err;
    kyrlib::KyrConfigParser recipes{p.recipe_list, "utf-8"};
    std::vector<std::string> notes;
    for (const auto& s : recipes.sections()) notes.push_back(recipes.get(s, "Note"));
    EXPECT_EQ(notes, (std::vector<std::string>{"R100", "R112"}));

    // The failing order is archived unconverted and named in the log.
    EXPECT_EQ(count_entries(err, "ERROR: selvo order exception"), 1);
    EXPECT_NE(err.find("material 9999 (Unknown pigment) not found"), std::string::npos);
    EXPECT_EQ(Plant::files(p.to_manager / "taken"),
              (std::vector<std::string>{"P1ZAKB1001.ord", "P1ZAKB1002.ord"}));
    EXPECT_EQ(read_file(p.from_selvo / "archive/P1ZAKB1002.xml"), cp1250_order);

    // The order file is in Windows-1250 and carries the customer unchanged.
    const std::string ord = read_file(p.to_manager / "taken/P1ZAKB1002.ord");
    EXPECT_NE(ord.find(kyrlib::encode_text(customer, "cp1250", "customer")), std::string::npos);
    EXPECT_EQ(ord.find(customer), std::string::npos);
    kyrlib::KyrConfigParser order{p.to_manager / "taken/P1ZAKB1002.ord"};
    EXPECT_EQ(order.get("Order", "User"), customer);
    EXPECT_EQ(order.get("Order", "Surname"), "Ľubomír Šťastný");

    for (const char* nn : {"01", "02"}) {
        expect_report_follows_order(p, "1001", nn, {"1001", "1006", "1003", "1004", "1005"});
        expect_report_follows_order(p, "1002", nn, {"1002", "1001", "1003", "1007", "1004"});
    }
    stop(*sim, false);
    stop(*svc);
}
