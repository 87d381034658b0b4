// tests/outbound_calibration_test.cpp
//
// The calibration tables read from the plant settings file, and the two summary strings of a
// batch report: graviton (live, calibrated readings) and moistures (per dosed material).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/calibration.hpp"

namespace {

using kyrlib::Record;
using kyrlib::Value;
using selvo_bridge::Coeffs;
using selvo_bridge::generate_graviton_str;
using selvo_bridge::generate_moistures_str;
using selvo_bridge::get_coeffs_and_offs;
using selvo_bridge::Offsets;
using testsupport::FakeItems;
using testsupport::TempDir;
using testsupport::write_file;

// ---- get_coeffs_and_offs -------------------------------------------------------------------

TEST(CalibrationTables, TakesOnlyValuesThatParseForInputsZeroToNinetyNine) {
    // Rejected entries sit beside accepted ones: only the two AnalogInput sections count, an index
    // must lie in 0 to 99 and be written without a leading zero, a coefficient must be a number
    // with a '.' decimal point, and an offset a plain decimal integer; a bad line is skipped, not
    // an error.
    TempDir tmp;
    // Windows-1250 (the comment holds 0xED, "í") and CR LF, as the plant writes it.
    write_file(tmp / "settings.ini",
               "# Nastaven\xed analogov\xfd"
               "ch vstup\xf9\r\n"
               "[AnalogInput_Coefficients]\r\n"
               "Coefficient0=1.25\r\n"
               "Coefficient1=0\r\n"
               "Coefficient2= -2.5e-1 \r\n"
               "Coefficient3=1,5\r\n"
               "Coefficient05=9\r\n"
               "Coefficient6=abc\r\n"
               "Coefficient99=2\r\n"
               "Coefficient100=7\r\n"
               "\r\n"
               "[AnalogInput_Offsets]\r\n"
               "Offset0=400\r\n"
               "Offset1=0\r\n"
               "Offset2=-20\r\n"
               "Offset3=12.0\r\n"
               "Offset4=0x10\r\n"
               "Offset5=\r\n"
               "Offset99= 7 \r\n"
               "Offset100=1\r\n"
               "\r\n"
               "[Other]\r\n"
               "Coefficient8=3\r\n");
    auto [coeffs, offs] = get_coeffs_and_offs((tmp / "settings.ini").string());
    // Index 3 (comma decimal), 05 (leading zero), 6 (not a number) and 100 (out of range) drop
    // out; index 2 shows that surrounding spaces and an exponent are accepted, giving -0.25, and
    // index 1 that a zero coefficient is kept rather than taken as absent.
    EXPECT_EQ(coeffs, (Coeffs{{0, 1.25}, {1, 0.0}, {2, -0.25}, {99, 2.0}}));
    // Offsets 3 (12.0), 4 (hex) and 5 (empty) are refused, so fractions, prefixes and blanks do
    // not count as integers; ' 7 ' is trimmed, and Coefficient8 in [Other] reaches neither map.
    EXPECT_EQ(offs, (Offsets{{0, 400}, {1, 0}, {2, -20}, {99, 7}}));
}

TEST(CalibrationTables, OffsetsAloneAreEnough) {
    TempDir tmp;
    // Without an AnalogInput_Coefficients section the coefficient map is just empty; the missing
    // section is not an error.
    write_file(tmp / "settings.ini", "[AnalogInput_Offsets]\nOffset0=0\n");
    auto [coeffs, offs] = get_coeffs_and_offs((tmp / "settings.ini").string());
    EXPECT_TRUE(coeffs.empty());
    EXPECT_EQ(offs, (Offsets{{0, 0}}));
}

TEST(CalibrationTables, NoFileGivesEmptyMaps) {
    TempDir tmp;
    // No path, an empty path and a path to a file that does not exist all mean no calibration
    // rather than a failure.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{(tmp / "missing.ini").string()}}) {
        auto [coeffs, offs] = get_coeffs_and_offs(path);
        EXPECT_TRUE(coeffs.empty() && offs.empty()) << path.value_or("<absent>");
    }
}

TEST(CalibrationTables, UnreadableIniFails) {
    TempDir tmp;
    // Unlike a missing file, a file that exists but that the INI parser rejects, here for a
    // repeated key, raises kyrlib::Error instead of giving empty maps.
    write_file(tmp / "settings.ini",
               "[AnalogInput_Offsets]\nOffset0=1\nOffset0=2\n");  // duplicate key
    EXPECT_THROW(get_coeffs_and_offs((tmp / "settings.ini").string()), kyrlib::Error);
}

// ---- generate_graviton_str -----------------------------------------------------------------

struct GravitonCase {
    const char* signal;
    const char* item;  // the item that must be read
    Value raw;
    Coeffs coeffs;
    Offsets offs;
    // Text expected after 'W1=': three decimals, except nan and inf, which print bare.
    const char* reading;
};

TEST(GravitonString, ReadsAndCalibratesEachScale) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // At this magnitude a double cannot hold kMin minus 1, so the AI_VAL3 case expects the offset
    // to vanish from the printed reading.
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // Worked numbers: input n is read as IORSH_AI_ with n in at least two digits and gives (raw -
    // offset[n]) * coefficient[n], a missing offset acting as 0 and a missing coefficient as 1, so
    // (1000 - 200) * 0.5 = 400 and 7 - 10 = -3; input 123 does not use the entries of 23, and a
    // SCALE_ signal is read under its own name and left uncalibrated, even with entries at 0.
    const GravitonCase cases[] = {
        {"AI_VAL1", "IORSH_AI_01", Value(1000), {{1, 0.5}}, {{1, 200}}, "400.000"},
        {"AI_VAL1", "IORSH_AI_01", Value(5), {}, {}, "5.000"},
        // Only the input's own entries count, subtraction first.
        {"AI_VAL7", "IORSH_AI_07", Value(10), {{7, 3.0}, {1, 9.0}}, {{7, 4}, {1, 9}}, "18.000"},
        {"XAI_VAL_12", "IORSH_AI_12", Value(1200.5), {{12, 2.0}}, {{12, 200}}, "2001.000"},
        {"AI_VAL05", "IORSH_AI_05", Value(7), {}, {{5, 10}}, "-3.000"},
        {"AI_VAL123", "IORSH_AI_123", Value(5), {{23, 9.0}}, {{23, 9}}, "5.000"},
        {"AI_VAL2", "IORSH_AI_02", Value(100), {{2, 0.0}}, {{2, 1}}, "0.000"},
        {"AI_VAL3", "IORSH_AI_03", Value(kMin), {}, {{3, 1}}, "-9223372036854775808.000"},
        {"SCALE_CEMENT", "SCALE_CEMENT", Value(42), {}, {}, "42.000"},
        {"SCALE_WATER", "SCALE_WATER", Value(-3.25), {{0, 5.0}}, {{0, 1}}, "-3.250"},
        {"SCALE_NAN", "SCALE_NAN", Value(std::nan("")), {}, {}, "nan"},
        {"SCALE_INF", "SCALE_INF", Value(kInf), {}, {}, "inf"},
        {"AI_VAL4", "IORSH_AI_04", Value(-kInf), {{4, 2.0}}, {}, "-inf"},
    };
    for (const auto& c : cases) {
        // A fresh table per case holds only the expected item, so reading any other name would
        // throw.
        FakeItems mem({{c.item, c.raw}});
        Record scales{{"W1", Value(c.signal)}};
        EXPECT_EQ(generate_graviton_str(scales, mem, c.coeffs, c.offs),
                  std::string("W1=") + c.reading)
            << c.signal;
        // reads records every item name looked up; the check proves each scale costs exactly one
        // read, of the mapped name.
        EXPECT_EQ(mem.reads, std::vector<std::string>{c.item}) << c.signal;
    }
}

TEST(GravitonString, JoinsScalesInListOrder) {
    FakeItems mem({{"IORSH_AI_01", Value(1200)}, {"B_SIG", Value(2.5)}});
    Record scales{{"B", Value("AI_VAL1")}, {"A", Value("B_SIG")}};
    // (1200 - 200) * 0.5 = 500 for B; entries follow the record's order rather than key order and
    // are joined by ';' with none trailing.
    EXPECT_EQ(generate_graviton_str(scales, mem, {{1, 0.5}}, {{1, 200}}), "B=500.000;A=2.500");
    EXPECT_EQ(generate_graviton_str(Record{}, mem, {}, {}), "");
}

TEST(GravitonString, FailsForUnusableSignalsAndItems) {
    FakeItems mem({{"TEXT_ITEM", Value(kyrlib::Bytes{"12"})}, {"IORSH_AI_01", Value("7")}});
    // AI_VALUE and AI_VAL carry no input number, MISSING is not in the table, TEXT_ITEM holds
    // bytes and IORSH_AI_01 holds text: a number stored as text is not converted.
    for (const char* signal : {"AI_VALUE", "AI_VAL", "MISSING", "TEXT_ITEM", "AI_VAL1"}) {
        Record scales{{"W", Value(signal)}};
        EXPECT_THROW(generate_graviton_str(scales, mem, {}, {}), kyrlib::Error) << signal;
    }
}

// ---- generate_moistures_str ----------------------------------------------------------------

Value section_record(const std::string& text, bool be1) {
    // Parses the text and converts it with the kyrlib reader for the chosen section; when the
    // reader yields nothing the result is a null Value, the same input the tests below also pass
    // directly.
    kyrlib::KyrConfigParser ini;
    ini.read_string(text);
    auto r = be1 ? kyrlib::comm::batch_evidence1_from_ini(ini) : kyrlib::comm::recipe_from_ini(ini);
    return r ? Value(*r) : Value();
}

// Keys are out of order (Addition0 before Aggregate0, Aggregate1 before Aggregate0), so the
// expected output shows that its order comes from the recipe record, not from the text.
const char* const kRecipe =
    "[Recipe]\n"
    "Number=R1\n"
    "Water0_Name=water\n"
    "Water0_Weight=0\n"
    "Cement1_Weight=300\n"
    "Aggregate1_Name=gravel\n"
    "Aggregate1_Weight=900\n"
    "Addition0_Name=fly ash\n"
    "Addition0_Weight=50\n"
    "Aggregate0_Name=sand\n"
    "Aggregate0_Weight=800\n";

TEST(MoisturesString, DosedMaterialsWithMeasuredHumidityInRecipeOrder) {
    Value recipe = section_record(kRecipe, false);
    // Water0 (weight 0) and Cement1 (no name) are not dosed and need no entry; Aggregate1's
    // humidity is empty and leaves it out.
    Value be1 = section_record(
        "[Batch_Evidence1]\n"
        "Addition0_Humidity=0,5\n"
        "Aggregate1_Humidity=\n"
        "Aggregate0_Humidity=4.25\n",
        true);
    // Humidity 0,5 is read despite its comma decimal point, unlike a calibration coefficient, and
    // every value prints with three decimals and a percent sign.
    EXPECT_EQ(generate_moistures_str(recipe, be1), "sand=4.250%;fly ash=0.500%");
}

TEST(MoisturesString, FailsWithoutRecipeOrEntryOfADosedMaterial) {
    Value recipe = section_record(kRecipe, false);
    Value partial = section_record(
        "[Batch_Evidence1]\nAggregate0_Humidity=4.25\nAggregate1_Humidity=1\n", true);
    EXPECT_THROW(generate_moistures_str(recipe, partial), kyrlib::Error);  // Addition0 missing
    // Dosed materials with no batch evidence 1 at all fail as well.
    EXPECT_THROW(generate_moistures_str(recipe, Value()), kyrlib::Error);
    // A null recipe fails even when batch evidence 1 is present.
    EXPECT_THROW(generate_moistures_str(Value(), partial), kyrlib::Error);
    // Nothing dosed: no batch evidence 1 needed at all.
    Value undosed =
        section_record("[Recipe]\nNumber=R2\nWater0_Name=water\nWater0_Weight=0\n", false);
    EXPECT_EQ(generate_moistures_str(undosed, Value()), "");
}

}  // namespace
