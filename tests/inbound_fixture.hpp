// tests/inbound_fixture.hpp
//
// What the inbound tests share: the process log captured in a file (set up once for the whole
// executable), the tarnel material list and configuration of the worked order, and small
// builders of dispatch documents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kyrlib/value.hpp"
#include "test_support.hpp"

namespace inbound_test {

namespace fs = std::filesystem;

// The log entries written since the mark was taken.
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    // True when an entry of `level` (e.g. "INFO") holds exactly `msg` as its first line.
    bool has(std::string_view level, std::string_view msg) const;

private:
    std::uintmax_t start_;
};

// The data directory of the inbound fixtures.
fs::path data_dir();
std::string data_file(const std::string& name);

// The materials of the worked order (1001 to 1005) plus whatever extra sections are given.
std::string material_list_text(const std::string& extra = "");

// The configuration values of the worked order.
kyrlib::Value example_material_order();   // "1003", "1004", null, "1001"
kyrlib::Value example_material_delays();  // Aggregate 0, Cement 2, Water 5
kyrlib::Value example_recipe_defaults();  // Variant 1, Mixing_Duration 30

// An order document: `header` is the inner XML of prikaz/header, `items` that of prikaz/items.
std::string order_xml(const std::string& header, const std::string& items,
                      const std::string& cas_exportu = "05.03.2024 07:42:10");
std::string order_item(const std::string& id, const std::string& amount,
                       const std::string& unit = "kg", const std::string& name = "x");

// A recipe export: the inner XML of each receptura goes between <receptury> tags.
std::string recipe_export_xml(const std::vector<std::string>& recepturas,
                              const std::string& cas_exportu = "05.03.2024 07:42:10");
std::string receptura(const std::string& header, const std::string& items);
std::string recipe_item(const std::string& id, const std::string& amount,
                        const std::string& name = "x");

}  // namespace inbound_test
