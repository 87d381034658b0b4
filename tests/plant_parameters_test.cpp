// Tests of the parameters file: node keys from both section schemes, the written file with its
// change counter, and the values that are no numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "error_trace.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/parameters.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace kyrlib::comm;
using testing::HasSubstr;
using testsupport::read_file;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::trace_of;
using testsupport::write_file;

namespace {

// Each entry pairs a material and silo index with a bin: Cement silo 2 sits in bin 1 and Water
// silo 1 in bin 3. Cement silo 3 has no entry, so that key gets no legacy name even with this
// mapping.
const SiloToBin kCement2InBin1{{{"Cement", 2}, 1}, {{"Water", 1}, 3}};

}  // namespace

// One row per node key. It gives the node type and material the key should parse to, and the
// legacy section name expected without and with the silo mapping. Here nullopt means the helper
// yields nothing.
struct NodeKeyCase {
    std::string_view key;
    std::optional<std::string> node_type;
    std::optional<std::string> material;
    std::optional<std::string> legacy;         // without a mapping
    std::optional<std::string> legacy_mapped;  // with kCement2InBin1
};

// The rows cover two-digit indices (12, 20), silos in and out of the mapping, and keys whose
// legacy name is a bare word (Lift, Mixer, Miscellaneous). The last row shows that a lower-case
// key matches no pattern, so matching is case-sensitive.
const NodeKeyCase kNodeKeys[] = {
    {"AggregateBin1", "Bin", "Aggregate", "Aggregate_Bin1", "Aggregate_Bin1"},
    {"AggregateBin12", "Bin", "Aggregate", "Aggregate_Bin12", "Aggregate_Bin12"},
    {"CementScale20", "Scale", "Cement", "Cement_Scale20", "Cement_Scale20"},
    {"CementSilo2", "Silo", "Cement", std::nullopt, "Cement_Bin1_Silo2"},
    {"CementSilo3", "Silo", "Cement", std::nullopt, std::nullopt},
    {"WaterSilo1", "Silo", "Water", std::nullopt, "Water_Bin3_Silo1"},
    {"Lift1", "Lift", "Lift", "Lift", "Lift"},
    {"Mixer1", "Mixer", "Mixer", "Mixer", "Mixer"},
    {"Miscellaneous", "Miscellaneous", "Miscellaneous", "Miscellaneous", "Miscellaneous"},
    // A Bin node without a material word has no legacy name; it is written under its own key.
    {"FooBin1", "Bin", std::nullopt, std::nullopt, std::nullopt},
    {"Aggregate", std::nullopt, "Aggregate", std::nullopt, std::nullopt},
    {"aggregatebin1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

// An absent mapping and an empty one must give the same result. A silo key needs its entry in the
// mapping, so only the third call can give it a legacy name.
TEST(ParameterNodes, TypeMaterialAndLegacySection) {
    for (const NodeKeyCase& c : kNodeKeys) {
        EXPECT_EQ(get_node_type(c.key), c.node_type) << c.key;
        EXPECT_EQ(get_material(c.key), c.material) << c.key;
        EXPECT_EQ(calc_legacy_section(c.key, std::nullopt), c.legacy) << c.key;
        EXPECT_EQ(calc_legacy_section(c.key, SiloToBin{}), c.legacy) << c.key;
        EXPECT_EQ(calc_legacy_section(c.key, kCement2InBin1), c.legacy_mapped) << c.key;
    }
    // These keys throw instead of yielding nullopt. Bin12 and Scale20 are accepted above, while
    // Scale30 and Bin0 fail, so an out-of-range index or a missing index is an error, not an
    // unknown key.
    for (std::string_view key : {"AggregateBin", "CementScale30", "AggregateBin0"})
        EXPECT_THROW(calc_legacy_section(key, std::nullopt), ValueError) << key;
}

// The old file holds an unrelated section, an extra General key and a stale node section.
TEST(ParametersFile, WrittenInBothSchemesAfterTheChangeCounter) {
    TempDir dir;
    write_file(dir / "parameters.ini",
               "[Old]\nx=1\n\n[General]\nChanges=7\nOther=kept?\n\n[AggregateBin1]\nWeight=1\n");
    const Record parameters{
        {"AggregateBin1", Record{{"Weight", 12.5}, {"Delay", 3}}},
        {"CementSilo2", Record{{"Level", 80.0}, {"Empty", {}}}},
        {"Lift1", Record{{"Speed", 2}}},
        {"Miscellaneous", Record{{"Horn", true}}},
    };
    parameters_to_ini_f(parameters, dir / "parameters.ini", kCement2InBin1);
    // None of the old sections or keys survive: the whole file is rebuilt and only Changes carries
    // over, 7 becoming 8. Each node's legacy section comes just before its own, in record order.
    // Reals keep their '.' (80.0), ints stay plain, an absent value is written empty and true is
    // written as 1. Miscellaneous appears once because its legacy name equals its key.
    EXPECT_EQ(read_text(dir / "parameters.ini"),
              "[General]\nChanges=8\n\n"
              "[Aggregate_Bin1]\nWeight=12.5\nDelay=3\n\n"
              "[AggregateBin1]\nWeight=12.5\nDelay=3\n\n"
              "[Cement_Bin1_Silo2]\nLevel=80.0\nEmpty=\n\n"
              "[CementSilo2]\nLevel=80.0\nEmpty=\n\n"
              "[Lift]\nSpeed=2\n\n"
              "[Lift1]\nSpeed=2\n\n"
              "[Miscellaneous]\nHorn=1\n\n");

    // Reals whose number text has no '.' get one, so that they read back as reals.
    parameters_to_ini_f(
        Record{{"Miscellaneous", Record{{"Big", 1e16}, {"Small", -2.5e-07}, {"Tiny", 1e-05}}}},
        dir / "parameters.ini", std::nullopt);
    // The counter goes from 8 to 9. The number texts of 1e16 and 1e-05 lack a '.', so they gain
    // ".0" before the exponent, while -2.5e-07 already has one and is left as it is.
    EXPECT_EQ(read_text(dir / "parameters.ini"),
              "[General]\nChanges=9\n\n[Miscellaneous]\nBig=1.0e+16\nSmall=-2.5e-07\n"
              "Tiny=1.0e-05\n\n");

    // Without the mapping the silo has no legacy section; the counter goes on.
    parameters_to_ini_f(Record{{"CementSilo2", Record{{"Level", 1}}}}, dir / "parameters.ini",
                        std::nullopt);
    EXPECT_EQ(read_text(dir / "parameters.ini"),
              "[General]\nChanges=10\n\n[CementSilo2]\nLevel=1\n\n");
}

// No case here leaves a usable counter: the file is missing, the section or key is missing, or the
// value is empty or not an integer (7.0 counts as not). The count then starts from 0, the new file
// holds 1, and no error is raised.
TEST(ParametersFile, ChangeCounterStartsFromZeroWhenUnreadable) {
    const std::pair<const char*, std::optional<std::string>> old_files[] = {
        {"missing file", std::nullopt},         {"no General", "[Mixer]\nTime=3\n"},
        {"no Changes", "[General]\nOther=1\n"}, {"not an integer", "[General]\nChanges=7.0\n"},
        {"empty", "[General]\nChanges=\n"},
    };
    for (const auto& [what, old] : old_files) {
        // A fresh directory per case, so the missing-file case really has no file.
        TempDir dir;
        if (old) write_file(dir / "parameters.ini", *old);
        parameters_to_ini_f(Record{}, dir / "parameters.ini", std::nullopt);
        EXPECT_EQ(read_text(dir / "parameters.ini"), "[General]\nChanges=1\n\n") << what;
    }
}

TEST(ParametersFile, ChangeCounterAtTheLargestIntegerStillCountsUp) {
    TempDir dir;
    // This is the largest signed 64-bit integer.
    write_file(dir / "parameters.ini", "[General]\nChanges=9223372036854775807\n");
    parameters_to_ini_f(Record{}, dir / "parameters.ini", std::nullopt);
    // The expected 9223372036854775808 shows that the counter goes one past that limit without
    // wrapping or failing.
    EXPECT_EQ(read_text(dir / "parameters.ini"), "[General]\nChanges=9223372036854775808\n\n");
}

TEST(ParametersFile, WrittenFileReadsBack) {
    TempDir dir;
    // The record mixes absent values, reals with negative exponents, whole reals (30.0, 8.0) and
    // ints. Reading back must therefore restore each value's kind as well as its number.
    const Record parameters{
        {"AggregateBin1", Record{{"Weight", 12.5}, {"Delay", 3}, {"Unset", {}}}},
        {"CementSilo2", Record{{"Level", -1.5e-05}}},
        {"CementScale20", Record{{"Tare", 0}}},
        {"Lift1", Record{{"Speed", 2}}},
        {"Mixer1", Record{{"Time", 30.0}}},
        {"Miscellaneous", Record{{"Big", 1e16}, {"Small", 1e-05}, {"Whole", 8.0}}},
    };
    // With kCement2InBin1 the file also holds legacy sections. Reading them back must neither add
    // keys nor change the record.
    for (const std::optional<SiloToBin>& mapping :
         {std::optional<SiloToBin>{}, std::optional<SiloToBin>{kCement2InBin1}}) {
        parameters_to_ini_f(parameters, dir / "parameters.ini", mapping);
        EXPECT_EQ(parameters_from_ini_f(dir / "parameters.ini", mapping), parameters);
    }
}

// Legacy names become node keys: Lift becomes Lift1, Mixer becomes Mixer1 and Aggregate_Bin1
// becomes AggregateBin1. An unknown name such as Odd_Name_Here just loses its underscores, and
// General yields no key.
TEST(ParametersFile, NodeKeysFromSectionNames) {
    TempDir dir;
    write_file(dir / "parameters.ini",
               "[General]\nChanges=3\n"
               "[Lift]\nSpeed=1\n"
               "[Aggregate_Bin1]\nWeight=1\n"
               "[Water_Bin2_Silo1]\nLevel=2\n"
               "[Cement_Bin1_Silo2]\nLevel=3\n"
               "[Lift1]\nSpeed=9\nExtra=1\n"
               "[Mixer]\nTime=30\n"
               "[Odd_Name_Here]\nValue=4\n");
    // A later section of the same node key replaces the record in the earlier place.
    const Record unmapped{
        {"Lift1", Record{{"Speed", 9}, {"Extra", 1}}},
        {"AggregateBin1", Record{{"Weight", 1}}},
        {"WaterSilo1", Record{{"Level", 2}}},
        {"CementSilo2", Record{{"Level", 3}}},
        {"Mixer1", Record{{"Time", 30}}},
        {"OddNameHere", Record{{"Value", 4}}},
    };
    // Without a mapping, or with an empty one, Water_Bin2_Silo1 still yields WaterSilo1, because
    // the bin number is not checked.
    EXPECT_EQ(parameters_from_ini_f(dir / "parameters.ini"), unmapped);
    EXPECT_EQ(parameters_from_ini_f(dir / "parameters.ini", SiloToBin{}), unmapped);

    // With a mapping, a legacy silo section counts only where the mapping names its bin.
    Record mapped = unmapped;
    // kCement2InBin1 puts Water silo 1 in bin 3, not bin 2, so that section is dropped.
    // Cement_Bin1_Silo2 matches its entry and stays.
    mapped.erase("WaterSilo1");
    EXPECT_EQ(parameters_from_ini_f(dir / "parameters.ini", kCement2InBin1), mapped);

    // A missing file reads as an empty record instead of failing.
    EXPECT_TRUE(parameters_from_ini_f(dir / "missing.ini").empty());
}

TEST(ParametersFile, ValuesAreNumbersOrAbsent) {
    TempDir dir;
    // DEFAULT keys reach every section, so Shared shows up in Miscellaneous, placed after its own
    // keys. ".5" with no leading digit is accepted as 0.5.
    write_file(dir / "parameters.ini",
               "[DEFAULT]\nShared=1\n[Miscellaneous]\nReal=5.0\nInt=5\nNeg=-3\nEmpty=\n"
               "Exp=1.5e-05\nPoint=.5\n");
    EXPECT_EQ(parameters_from_ini_f(dir / "parameters.ini"),
              (Record{{"Miscellaneous", Record{{"Real", 5.0},
                                               {"Int", 5},
                                               {"Neg", -3},
                                               {"Empty", {}},
                                               {"Exp", 1.5e-05},
                                               {"Point", 0.5},
                                               {"Shared", 1}}}}));
    // The kind of Real is checked on its own: text holding a '.' must give a real value.
    EXPECT_TRUE(parameters_from_ini_f(dir / "parameters.ini")
                    .at("Miscellaneous")
                    .as_record()
                    .at("Real")
                    .is_real());

    // Each text fails with a ValueError whose trace names the value, the section and the key. This
    // includes 1e-05 without a '.', the very form the writer avoids by adding ".0".
    for (std::string_view bad : {"1e-05", "1,5", "abc", "1.2.3", "nan", "5 kg", "."}) {
        write_file(dir / "parameters.ini",
                   "[General]\nChanges=1\n[Mixer]\nTime=" + std::string(bad) + "\n");
        std::string trace = trace_of([&] { parameters_from_ini_f(dir / "parameters.ini"); });
        EXPECT_THAT(trace, HasSubstr("kyrlib::ValueError")) << bad;
        EXPECT_THAT(trace, HasSubstr("'" + std::string(bad) + "'")) << trace;
        EXPECT_THAT(trace, HasSubstr("'Mixer'")) << trace;
        EXPECT_THAT(trace, HasSubstr("'Time'")) << trace;
    }
}

// Each name breaks the Material_BinN_SiloN form: a missing bin number, a missing silo number, or
// an extra leading word. It fails whether or not a mapping is given.
TEST(ParametersFile, MalformedLegacySiloSectionFailsWithOrWithoutMapping) {
    for (const char* section : {"Water_Bin_Silo1", "Water_Bin2_Silo", "Big_Water_Bin2_Silo1"}) {
        TempDir dir;
        write_file(dir / "parameters.ini", "[" + std::string(section) + "]\nLevel=1\n");
        for (const std::optional<SiloToBin>& mapping :
             {std::optional<SiloToBin>{}, std::optional<SiloToBin>{kCement2InBin1}}) {
            std::string trace =
                trace_of([&] { parameters_from_ini_f(dir / "parameters.ini", mapping); });
            EXPECT_THAT(trace, HasSubstr("kyrlib::ValueError")) << section;
            EXPECT_THAT(trace, HasSubstr("'" + std::string(section) + "'")) << trace;
        }
    }
}

TEST(ParametersFile, FailedWriteLeavesTheFileUntouched) {
    // The cases fail in different ways: a bad key after a good one, a key with trailing text, a
    // character outside the file's encoding, NaN, and negative infinity.
    const std::pair<Record, std::string_view> bad[] = {
        {Record{{"Lift1", Record{{"Speed", 1}}}, {"AggregateBin", Record{{"Weight", 1}}}},
         "'AggregateBin'"},
        {Record{{"CementScale21x", Record{{"Tare", 1}}}}, "'CementScale21x'"},
        {Record{{"Miscellaneous", Record{{"Note", "\u65e5"}}}}, "EncodingError"},
        {Record{{"Mixer1", Record{{"Time", std::nan("")}}}}, "'Time'"},
        {Record{{"Mixer1", Record{{"Time", -HUGE_VAL}}}}, "-inf"},
    };
    for (const auto& [parameters, expected] : bad) {
        TempDir dir;
        const std::string before = "[General]\nChanges=4\n\n[Lift]\nSpeed=3\n\n";
        write_file(dir / "parameters.ini", before);
        // The structured binding is captured through an init-capture, since C++17 does not allow
        // capturing it by name.
        std::string trace = trace_of([&, &parameters = parameters] {
            parameters_to_ini_f(parameters, dir / "parameters.ini", std::nullopt);
        });
        EXPECT_THAT(trace, HasSubstr(std::string(expected))) << trace;
        // The file is compared byte for byte with its old content, so even a partly written file
        // would fail this check.
        EXPECT_EQ(read_file(dir / "parameters.ini"), before) << expected;
    }
}
