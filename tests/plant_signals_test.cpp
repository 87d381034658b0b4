// Tests of the base configuration's signal maps and silo-to-bin mapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "error_trace.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/signals.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using kyrlib::utils::build_signal_maps;
using kyrlib::utils::load_silo_to_bin_mapping;
using kyrlib::utils::SiloToBin;
using testing::HasSubstr;
using testsupport::TempDir;
using testsupport::trace_of;
using testsupport::write_file;

// Sections come out in the order binary input, binary output, analog input, analog output whatever
// their order in the file, and keys keep file order within each section; Stop=x and Alarm=255 are
// left out, and [Unrelated] is ignored.
TEST(SignalMaps, ItemNamesInSectionOrderThenFileOrder) {
    TempDir dir;
    // Sections deliberately out of the table's order; a DEFAULT key comes first in every section;
    // "V\xE1ha" is Váha in Windows-1250.
    write_file(dir / "base.ini",
               "[AnalogOutput_Signals]\nValve=3\nBigValve=123\n"
               "[AnalogInput_Signals]\nScale1=3\nV\xE1ha=100\n"
               "[BinaryOutput_Signals]\nHorn=-12\nSiren=1000\n"
               "[BinaryInput_Signals]\nStart=5\nStop=x\nAlarm=255\nDoor=-17\nDoorToo=17\n"
               "[Unrelated]\nFoo=1\n");
    // The result holds two maps, unpacked here; the second maps each channel name back to an item
    // name.
    auto [base_to_ior, ior_to_base] = build_signal_maps(dir / "base.ini");

    // Binary channels are padded to three digits and analog ones to two, so 5 gives IORSH_DI_005
    // and 3 gives IORSH_AI_03, while 1000 and 100 keep all their digits; a minus sign is dropped,
    // so Door=-17 gives IORSH_DI_017; each analog input adds a name_val item with a _VAL channel
    // ahead of its plain item.
    const Record expected_b2i{
        {"Start", "IORSH_DI_005"},     {"Door", "IORSH_DI_017"},
        {"DoorToo", "IORSH_DI_017"},   {"Horn", "IORSH_DO_012"},
        {"Siren", "IORSH_DO_1000"},    {"Scale1_val", "IORSH_AI_03_VAL"},
        {"Scale1", "IORSH_AI_03"},     {"V\u00e1ha_val", "IORSH_AI_100_VAL"},
        {"V\u00e1ha", "IORSH_AI_100"}, {"Valve", "IORSH_AO_03"},
        {"BigValve", "IORSH_AO_123"},
    };
    EXPECT_EQ(base_to_ior, expected_b2i) << repr(Value(base_to_ior));
    // Door and DoorToo share a channel: the later name wins the item, in the earlier place.
    const Record expected_i2b{
        {"IORSH_DI_005", "Start"},
        {"IORSH_DI_017", "DoorToo"},
        {"IORSH_DO_012", "Horn"},
        {"IORSH_DO_1000", "Siren"},
        {"IORSH_AI_03_VAL", "Scale1_val"},
        {"IORSH_AI_03", "Scale1"},
        {"IORSH_AI_100_VAL", "V\u00e1ha_val"},
        {"IORSH_AI_100", "V\u00e1ha"},
        {"IORSH_AO_03", "Valve"},
        {"IORSH_AO_123", "BigValve"},
    };
    EXPECT_EQ(ior_to_base, expected_i2b) << repr(Value(ior_to_base));
}

// Lamp=9 from [DEFAULT] is inherited into [BinaryInput_Signals] ahead of Start, so Lamp takes the
// first place; [BinaryOutput_Signals] then maps its own Lamp=4 to IORSH_DO_004 into that same
// place, so channel 9 does not appear.
TEST(SignalMaps, DefaultKeysComeFirstInEverySection) {
    TempDir dir;
    write_file(dir / "base.ini",
               "[DEFAULT]\nLamp=9\n[BinaryInput_Signals]\nStart=5\n[BinaryOutput_Signals]\n"
               "Lamp=4\n");
    auto maps = build_signal_maps(dir / "base.ini");
    EXPECT_EQ(maps.base_to_ior, (Record{{"Lamp", "IORSH_DO_004"}, {"Start", "IORSH_DI_005"}}))
        << repr(Value(maps.base_to_ior));
}

// A missing file is no error here, unlike for load_silo_to_bin_mapping, which raises KeyError.
TEST(SignalMaps, MissingFileGivesEmptyMaps) {
    TempDir dir;
    auto maps = build_signal_maps(dir / "base.ini");
    EXPECT_TRUE(maps.base_to_ior.empty());
    EXPECT_TRUE(maps.ior_to_base.empty());
}

// Each bad value must fail with a ValueError whose trace quotes the key, the section and the value
// itself, an empty value showing as ''; the valid Start=5 before it does not prevent the failure.
TEST(SignalMaps, ChannelThatIsNoIntegerFailsNamingSignalAndValue) {
    // Only the exact texts x and 255 mean "not connected".
    for (std::string_view value : {"X", "", "12a", "1.5", "0x10", "255x"}) {
        TempDir dir;
        write_file(dir / "base.ini",
                   "[BinaryInput_Signals]\nStart=5\n[AnalogInput_Signals]\nScale1=" +
                       std::string(value) + "\n");
        std::string trace = trace_of([&] { build_signal_maps(dir / "base.ini"); });
        EXPECT_THAT(trace, HasSubstr("kyrlib::ValueError")) << value;
        EXPECT_THAT(trace, HasSubstr("'Scale1'")) << trace;
        EXPECT_THAT(trace, HasSubstr("'AnalogInput_Signals'")) << trace;
        EXPECT_THAT(trace, HasSubstr("'" + std::string(value) + "'")) << trace;
    }
}

// One row of the table below: what names the case in a failure message, outputs is appended to the
// file, and expected maps a kind and silo number to a bin.
struct SiloCase {
    const char* what;
    const char* outputs;  // lines of [BinaryOutput_Signals]
    SiloToBin expected;
};

// Keys read O_ then AGG, CEM, WTR or ADM, one digit from 1 to 9, intoBin and one digit from 1 to
// 9, matched with their case; unlike for the signal maps, an empty or junk value is no error but a
// connected output.
const SiloCase kSiloCases[] = {
    {"highest connected bin wins",
     "O_AGG2intoBin1=12\nO_AGG2intoBin3=13\n",
     {{{"Aggregate", 2}, 3}}},
    {"a disconnected output does not count",
     "O_AGG2intoBin1=12\nO_AGG2intoBin3=x\n",
     {{{"Aggregate", 2}, 1}}},
    {"255 is disconnected, an empty or any other value connected",
     "O_CEM1intoBin4=255\nO_CEM1intoBin2=\nO_WTR9intoBin9=junk\n",
     {{{"Cement", 1}, 2}, {{"Water", 9}, 9}}},
    {"keys match with their case only",
     "o_agg2intobin1=1\nO_AGG2INTOBIN1=1\nO_Agg2intoBin1=1\n",
     {}},
    {"all four kinds; additions and numbers beyond 9 are not silos",
     "O_AGG1intoBin1=1\nO_CEM2intoBin2=2\nO_WTR3intoBin3=3\nO_ADM4intoBin4=4\n"
     "O_ADD1intoBin1=5\nO_AGG10intoBin1=6\nO_AGG1intoBin10=7\nO_AGG0intoBin1=8\n",
     {{{"Aggregate", 1}, 1}, {{"Cement", 2}, 2}, {{"Water", 3}, 3}, {{"Admixture", 4}, 4}}},
};

// Every case also carries O_CEM3intoBin3 in [BinaryInput_Signals], and no expected map holds
// Cement 3, so only the output section is read.
TEST(SiloToBinMapping, FromConnectedOutputs) {
    for (const SiloCase& c : kSiloCases) {
        TempDir dir;
        write_file(
            dir / "base.ini",
            std::string("[BinaryInput_Signals]\nO_CEM3intoBin3=1\n[BinaryOutput_Signals]\n") +
                c.outputs);
        EXPECT_EQ(load_silo_to_bin_mapping(dir / "base.ini"), c.expected) << c.what;
    }
}

// The output section is empty; the key reaches it only through [DEFAULT].
TEST(SiloToBinMapping, DefaultKeyCounts) {
    TempDir dir;
    write_file(dir / "base.ini", "[DEFAULT]\nO_ADM1intoBin5=3\n[BinaryOutput_Signals]\n");
    EXPECT_EQ(load_silo_to_bin_mapping(dir / "base.ini"), (SiloToBin{{{"Admixture", 1}, 5}}));
}

// A file without the output section and a file that does not exist fail alike, with a KeyError
// naming the section.
TEST(SiloToBinMapping, WithoutOutputSectionFailsNamingIt) {
    TempDir dir;
    write_file(dir / "other.ini", "[BinaryInput_Signals]\nO_AGG1intoBin1=1\n");
    for (const char* fn : {"other.ini", "missing.ini"}) {
        std::string trace = trace_of([&] { load_silo_to_bin_mapping(dir / fn); });
        EXPECT_THAT(trace, HasSubstr("kyrlib::KeyError")) << fn;
        EXPECT_THAT(trace, HasSubstr("BinaryOutput_Signals")) << trace;
    }
}

// The context these readers add names the file; a caller still handles the failure by its kind.
TEST(SignalMaps, FailuresKeepTheirKindUnderTheFileContext) {
    TempDir dir;
    write_file(dir / "base.ini", "[AnalogInput_Signals]\nScale1=12a\n");
    // The same file gives each reader its own kind: Scale1=12a is a ValueError for the signal
    // maps, and the lack of [BinaryOutput_Signals] is a KeyError for the silo mapping.
    EXPECT_THROW(build_signal_maps(dir / "base.ini"), ValueError);
    EXPECT_THROW(load_silo_to_bin_mapping(dir / "base.ini"), KeyError);
    std::string context;
    try {
        load_silo_to_bin_mapping(dir / "base.ini");
    } catch (const KeyError& e) {
        context = e.what();
    } catch (...) {
    }
    // Any other exception leaves context empty, so this check fails then as well.
    EXPECT_THAT(context, HasSubstr((dir / "base.ini").string()));
}
