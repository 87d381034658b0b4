// Tests of the placement file: both section schemes on reading, both on writing, in
// Windows-1250.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "error_trace.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/placements.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace kyrlib::comm;
using testing::HasSubstr;
using testsupport::platform_lines;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::trace_of;
using testsupport::write_file;

namespace {

// Builds one placement with all six fields. Omitted arguments become absent values, so callers
// name only the fields they need.
Record placement(Value type, Value name, Value silo_minor = {}, Value substitution = {},
                 Value name_long = {}, Value subtype = {}) {
    return Record{
        {"type", type},           {"subtype", subtype},       {"name", name},
        {"name_long", name_long}, {"silo_minor", silo_minor}, {"substitution", substitution}};
}

// Aggregate silo 3 sits in bin 2 and Cement silo 1 in bin 1.
const SiloToBin kAggregate3InBin2{{{"Aggregate", 3}, 2}, {{"Cement", 1}, 1}};

}  // namespace

TEST(PlacementHelpers, MaterialTypeAndIndex) {
    // Only a fixed set of material words is accepted, from either a newer or a legacy name.
    // Addition, a subtype, is not among them, and the match is case-sensitive.
    const std::pair<std::string_view, std::optional<std::string>> types[] = {
        {"AggregateSilo1", "Aggregate"},
        {"Admixture_Bin1_Silo1", "Admixture"},
        {"LiftSilo1", "Lift"},
        {"MiscellaneousSilo3", "Miscellaneous"},
        {"MixerSilo1", "Mixer"},
        {"WaterSilo2", "Water"},
        {"AdditionSilo1", std::nullopt},
        {"Misc1", std::nullopt},
        {"aggregateSilo1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(get_material_type(name), type) << name;

    // The result is not simply the trailing number: 12 and 20 are kept, 25 gives 5, and 30 gives
    // nothing. "Silo10" with no material word still gives 10, and an absent key gives nullopt.
    const std::pair<std::optional<std::string_view>, std::optional<int>> indices[] = {
        {"AggregateSilo12", 12}, {"AggregateSilo20", 20},
        {"AggregateSilo25", 5},  {"AggregateSilo30", std::nullopt},
        {"AggregateSilo1", 1},   {"AggregateSilo", std::nullopt},
        {"Silo10", 10},          {std::nullopt, std::nullopt},
    };
    for (const auto& [key, index] : indices)
        EXPECT_EQ(get_index(key), index) << key.value_or("<absent>");

    EXPECT_EQ(subtype_to_type.at("Addition"), "Cement");
    EXPECT_EQ(subtype_to_type.at("RecycledWater"), "Water");
    // The table is pinned at seven entries, so any added or removed subtype shows up here.
    EXPECT_EQ(subtype_to_type.size(), 7u);
}

TEST(PlacementHelpers, EmptyOrBlankValuesAreAbsent) {
    KyrConfigParser ini;
    // Values are trimmed, so " x " gives "x". Empty values, missing keys and missing sections all
    // give nullopt.
    ini.read_string("[DEFAULT]\nShared=d\n[s]\nName=Sand\nEmpty=\nText= x \n");
    EXPECT_EQ(ini_get_empty_to_none(ini, "s", "Name"), "Sand");
    EXPECT_EQ(ini_get_empty_to_none(ini, "s", "Text"), "x");
    EXPECT_EQ(ini_get_empty_to_none(ini, "s", "Shared"), "d");
    EXPECT_EQ(ini_get_empty_to_none(ini, "s", "Empty"), std::nullopt);
    EXPECT_EQ(ini_get_empty_to_none(ini, "s", "Missing"), std::nullopt);
    EXPECT_EQ(ini_get_empty_to_none(ini, "nosection", "Name"), std::nullopt);
    // A value of blanks alone survives the parser only as a continuation line's empty line.
    ini.set("s", "Blanks", "  \t ");
    // After trimming, a value of blanks alone counts as empty.
    EXPECT_EQ(ini_get_empty_to_none(ini, "s", "Blanks"), std::nullopt);
}

TEST(PlacementFile, WrittenInBothSchemesWhereTheMappingKnowsTheBin) {
    TempDir dir;
    // Only AggregateSilo3 has a mapping entry, so only it gains a legacy section, written just
    // before its newer one.
    const Record placements{
        {"AggregateSilo3", placement("Aggregate", "Sand")},
        // Windows-1250 bytes for Š, ě, ř.
        {"CementSilo12",
         placement("Cement", "\u0160t\u011b\u0159\u00e1k", 2, 0, "Long name", "Addition")},
    };
    // Absent fields are written as empty values. The subtype goes under Type, and the type field
    // itself is not written.
    const std::string legacy_and_newer =
        "[Aggregate_Bin2_Silo3]\nName=Sand\nLongName=\nType=\nSilo_Minor=\nSubstitution=\n\n"
        "[AggregateSilo3]\nName=Sand\nLongName=\nType=\nSilo_Minor=\nSubstitution=\n\n"
        "[CementSilo12]\nName=\x8At\xEC\xF8\xE1k\nLongName=Long name\nType=Addition\n"
        "Silo_Minor=2\nSubstitution=0\n\n";
    placements_to_ini_f(placements, dir / "placemnt.ini", kAggregate3InBin2);
    // The file is compared as raw bytes, so both the line endings and the Windows-1250 encoding
    // are checked.
    EXPECT_EQ(read_file(dir / "placemnt.ini"), platform_lines(legacy_and_newer));

    // Without a mapping (absent or empty) only the newer sections; the old content is replaced.
    const std::string newer_only =
        "[AggregateSilo3]\nName=Sand\nLongName=\nType=\nSilo_Minor=\nSubstitution=\n\n"
        "[CementSilo12]\nName=\x8At\xEC\xF8\xE1k\nLongName=Long name\nType=Addition\n"
        "Silo_Minor=2\nSubstitution=0\n\n";
    for (const std::optional<SiloToBin>& mapping : {std::optional<SiloToBin>{}, {SiloToBin{}}}) {
        placements_to_ini_f(placements, dir / "placemnt.ini", mapping);
        EXPECT_EQ(read_file(dir / "placemnt.ini"), platform_lines(newer_only));
    }
}

TEST(PlacementFile, WrittenFileReadsBack) {
    TempDir dir;
    // WaterSilo20 has no name and no substitution, and these must come back absent. Each type is
    // restored from its key, since the file keeps only the subtype.
    const Record placements{
        {"AggregateSilo3", placement("Aggregate", "Sand")},
        {"CementSilo1", placement("Cement", "\u0160t\u011brk", 4, 7, "Long", "Cement")},
        {"WaterSilo20", placement("Water", {}, 1, {})},
    };
    for (const std::optional<SiloToBin>& mapping :
         {std::optional<SiloToBin>{}, std::optional<SiloToBin>{kAggregate3InBin2}}) {
        placements_to_ini_f(placements, dir / "placemnt.ini", mapping);
        // The reader's order: newer sections in file order (the legacy ones only replace).
        EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini", mapping), placements);
        // Reading without a mapping gives the same record, because the newer sections alone hold
        // all the data.
        EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini"), placements);
    }
}

TEST(PlacementFile, ReadingFieldsAndTypes) {
    TempDir dir;
    // LiftSilo1 takes its type from its key, while Type=Aggregate becomes its subtype. An empty or
    // blank Name or LongName is absent. Silo_Minor values "x" and "1.0" are not integers and
    // become absent instead of failing. " 3 " is trimmed to 3.
    write_file(dir / "placemnt.ini",
               "[LiftSilo1]\nName=\nLongName=   \nType=Aggregate\nSilo_Minor=x\nSubstitution= 3 \n"
               "[Misc1]\nName=Other\nSilo_Minor=1.0\n"
               "[AdditionSilo2]\nName=Fly ash\n");
    // Keys without a known material word keep their key and get an absent type.
    const Record expected{
        {"LiftSilo1", placement("Lift", {}, {}, 3, {}, "Aggregate")},
        {"Misc1", placement({}, "Other")},
        {"AdditionSilo2", placement({}, "Fly ash")},
    };
    EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini"), expected);
    // A missing file gives an empty record, even with a mapping.
    EXPECT_TRUE(placements_from_ini_f(dir / "missing.ini", kAggregate3InBin2).empty());
}

TEST(PlacementFile, LegacySectionsOnlyWhereTheMappingConfirmsTheBin) {
    TempDir dir;
    write_file(dir / "placemnt.ini",
               "[Cement_Bin1_Silo2]\nName=Legacy cement\nSilo_Minor=5\nSubstitution=6\n"
               "[CementSilo2]\nName=Newer cement\nSilo_Minor=1\nSubstitution=1\n"
               "[Aggregate_Bin4_Silo3]\nName=Wrong bin\n"
               "[Water_Bin1_Silo1]\nName=Unmapped\n"
               "[WaterSilo5]\nName=Water\n");
    // Cement_Bin1_Silo2 matches Cement silo 2 in bin 1 and is kept. Aggregate_Bin4_Silo3 names bin
    // 4 where the mapping says 2, and Water_Bin1_Silo1 has no entry, so both are dropped.
    const SiloToBin mapping{{{"Cement", 2}, 1}, {{"Aggregate", 3}, 2}};

    // The legacy section replaces the newer one of the same key, which keeps its place.
    EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini", mapping),
              (Record{{"CementSilo2", placement("Cement", "Legacy cement", 5, 6)},
                      {"WaterSilo5", placement("Water", "Water")}}));
    const Record newer_only{{"CementSilo2", placement("Cement", "Newer cement", 1, 1)},
                            {"WaterSilo5", placement("Water", "Water")}};
    // Without a mapping, or with an empty one, legacy sections are ignored entirely.
    EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini"), newer_only);
    EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini", SiloToBin{}), newer_only);
}

TEST(PlacementFile, LegacySectionKeepsItsKindAsWritten) {
    TempDir dir;
    // The kind of a legacy section needs no material word: it is taken as it stands.
    write_file(dir / "placemnt.ini", "[Filler_Bin7_Silo02]\nName=Filler\n");
    // Silo02 gives the key FillerSilo2, so the leading zero is dropped. Filler becomes the type
    // even though get_material_type does not know it.
    EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini", SiloToBin{{{"Filler", 2}, 7}}),
              (Record{{"FillerSilo2", placement("Filler", "Filler")}}));
}

TEST(PlacementFile, MalformedLegacySectionFailsOnlyWithAMapping) {
    // Each name breaks the legacy form: a missing bin or silo number, trailing letters, or an
    // extra word before or after.
    for (const char* section :
         {"Aggregate_Bin_Silo2", "Aggregate_Bin2_Silo", "Aggregate_Bin2x_Silo1",
          "Big_Aggregate_Bin2_Silo1", "Aggregate_Bin2_Silo1_old"}) {
        TempDir dir;
        write_file(dir / "placemnt.ini",
                   "[AggregateSilo1]\nName=Sand\n[" + std::string(section) + "]\nName=x\n");
        // With a mapping the read fails, and the trace names both the section and the file.
        std::string trace =
            trace_of([&] { placements_from_ini_f(dir / "placemnt.ini", kAggregate3InBin2); });
        EXPECT_THAT(trace, HasSubstr("kyrlib::ValueError")) << section;
        EXPECT_THAT(trace, HasSubstr("'" + std::string(section) + "'")) << trace;
        EXPECT_THAT(trace, HasSubstr("placemnt.ini")) << trace;
        // Without a mapping the malformed section is skipped and only AggregateSilo1 is read.
        EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini").keys(),
                  std::vector<std::string>{"AggregateSilo1"});
    }
}

TEST(PlacementFile, PlacementWithoutTypeKeepsItsKey) {
    TempDir dir;
    // A key with no known material word gets no legacy section even though a mapping is given.
    // Reading it back gives an absent type again.
    const Record placements{{"AdditionSilo1", placement({}, "Fly ash", 1, 2)}};
    placements_to_ini_f(placements, dir / "placemnt.ini", kAggregate3InBin2);
    EXPECT_EQ(
        read_file(dir / "placemnt.ini"),
        platform_lines(
            "[AdditionSilo1]\nName=Fly ash\nLongName=\nType=\nSilo_Minor=1\nSubstitution=2\n\n"));
    EXPECT_EQ(placements_from_ini_f(dir / "placemnt.ini"), placements);
}

TEST(PlacementFile, FailedWriteLeavesTheFileUntouched) {
    const Record good = placement("Aggregate", "Sand", 1, 1);
    Record no_type = good;
    no_type.erase("type");
    Record no_silo_minor = good;
    no_silo_minor.erase("silo_minor");
    Record no_substitution = good;
    no_substitution.erase("substitution");

    // The first two cases put a good placement before the bad one, so the write must fail before
    // anything reaches the file. The next three show that type, silo_minor and substitution must
    // be present as fields, even though their values may be absent.
    const std::pair<Record, std::string_view> bad[] = {
        {Record{{"AggregateSilo1", good}, {"AggregateSilo", good}}, "'AggregateSilo'"},
        {Record{{"AggregateSilo1", good}, {"AggregateSilo30", good}}, "'AggregateSilo30'"},
        {Record{{"AggregateSilo1", no_type}}, "'type'"},
        {Record{{"AggregateSilo1", no_silo_minor}}, "'silo_minor'"},
        {Record{{"AggregateSilo1", no_substitution}}, "'substitution'"},
        // A character Windows-1250 cannot hold.
        {Record{{"AggregateSilo1", placement("Aggregate", "\u65e5")}}, "EncodingError"},
    };
    for (const auto& [placements, expected] : bad) {
        TempDir dir;
        const std::string before = "[Old]\nName=kept\n";
        write_file(dir / "placemnt.ini", before);
        std::string trace = trace_of([&, &placements = placements] {
            // The empty braces pass an absent mapping.
            placements_to_ini_f(placements, dir / "placemnt.ini", {});
        });
        EXPECT_THAT(trace, HasSubstr(std::string(expected))) << trace;
        // The raw bytes must equal the old content, so the failed write must not have touched the
        // file.
        EXPECT_EQ(read_file(dir / "placemnt.ini"), before) << expected;
    }
}
