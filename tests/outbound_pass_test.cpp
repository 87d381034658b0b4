// tests/outbound_pass_test.cpp
//
// The outbound pass over a real from-manager directory: batch reports to the character, the
// slot map, output names, archiving, and the files that must stay where they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "kyrlib/text/encoding.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/road/outbound.hpp"
#include "selvo_bridge/road/report.hpp"

namespace {

namespace fs = std::filesystem;
using kyrlib::Record;
using kyrlib::Value;
using namespace testsupport;

// The plant of the worked batch evidence: the material list its materials are named in.
PlantOptions worked_batch() {
    // Only the material list is given; everything else is left to PlantOptions' defaults.
    return {.material_list = read_file(kOutbound / "material_list.ini")};
}

std::string worked_example() {
    return read_file(kOutbound / "P1ZAKB4711.be2");
}

// The text with each `from` replaced by its `to`; every `from` must be in the text once.
using Edits = std::vector<std::pair<std::string, std::string>>;
// Throws when a target is absent or repeated, so a change to the fixture file cannot leave a case
// silently testing the unedited text; the second find starts one past the first hit, so
// overlapping repeats count too.
std::string edited(std::string text, const Edits& edits) {
    for (const auto& [from, to] : edits) {
        size_t at = text.find(from);
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
            throw std::runtime_error("edit target not found once: " + from);
        text.replace(at, from.size(), to);
    }
    return text;
}

// The worked example with its slot-map section replaced (or removed, for nullptr).
std::string with_slot_section(const char* body) {
    std::string text = worked_example();
    // Cuts from the section header to the end of the text, which assumes [selvo_bridge] is the
    // last section; if the header is absent, find gives npos and erase throws std::out_of_range.
    text.erase(text.find("\n[selvo_bridge]"));
    text += "\n";
    // nullptr leaves no section at all while an empty body leaves an empty one, and the slot-map
    // tests treat these as different cases.
    if (body) text += std::string("\n[selvo_bridge]\n") + body;
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    return testsupport::split_lines(text);
}

// The B/H lines of a report, which follow INFO2/INFO3 up to the end of EXPORT.
std::vector<std::string> pair_lines(const std::string& report) {
    // Collects the lines strictly between the INFO3 line (opening or self-closing, matched by
    // prefix) and the EXPORT end tag: the break comes before the push so the end tag is left out,
    // and the push comes before setting in so the INFO3 line itself is left out.
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : lines_of(report)) {
        if (l == "  </EXPORT>") break;
        if (in) out.push_back(l);
        if (l.rfind("    <INFO3", 0) == 0) in = true;
    }
    return out;
}

// Runs a clean pass over one .be2 file and returns its report.
std::string report_of(Plant& plant, const std::string& be2) {
    // The input name is fixed, so the report is always looked for as P1ZAKQ4711.xml; a false pass
    // result means the cycle had no errors.
    write_file(plant.from_manager / "P1ZAKB4711.be2", be2);
    EXPECT_FALSE(plant.outbound_pass());
    return read_text(plant.to_selvo / "P1ZAKQ4711.xml");
}

// ---- the worked example ---------------------------------------------------------------------

TEST(OutboundPass, WorkedExampleGivesTheReportByteForByte) {
    Plant plant(worked_batch());
    fs::copy_file(kOutbound / "P1ZAKB4711.be2", plant.from_manager / "P1ZAKB4711.be2");
    LogCapture log;

    EXPECT_FALSE(plant.outbound_pass());

    EXPECT_EQ(read_text(plant.to_selvo / "P1ZAKQ4711.xml"),
              read_file(kOutbound / "P1ZAKQ4711.xml"));
    EXPECT_EQ(Plant::names(plant.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
    // The input was moved, not copied: the directory holds only the archive created for it.
    EXPECT_EQ(Plant::names(plant.from_manager), std::vector<std::string>{"archive"});
    EXPECT_EQ(read_file(plant.from_manager / "archive" / "P1ZAKB4711.be2"), worked_example());
    const std::string logged = log.text();
    for (const std::string& msg :
         {"INFO: processing be2 " + plant.from_manager.string() + "/P1ZAKB4711.be2\n",
          std::string("INFO: found selvo_bridge section\n"),
          std::string("INFO: graviton for P1ZAKB4711.be2: W1=500.000\n"),
          "INFO: " + plant.from_manager.string() + "/archive does not exist, creating it\n"})
        EXPECT_NE(logged.find(msg), std::string::npos) << msg << "\nin:\n" << logged;
    // P1ZAKB4711 already starts with the plant prefix P1, so its name is not fixed.
    EXPECT_EQ(logged.find("filename not prefixed"), std::string::npos);
}

TEST(OutboundPass, WithoutSlotSectionTheRecipeGivesTheSlotMap) {
    Plant plant(worked_batch());
    LogCapture log;
    // Without the section the slot map comes from the recipe's dosed materials, and that gives a
    // different fixture report.
    EXPECT_EQ(report_of(plant, with_slot_section(nullptr)),
              read_file(kOutbound / "P1ZAKQ4711_without_section.xml"));
    EXPECT_NE(log.text().find("INFO: did not find selvo_bridge section\n"), std::string::npos);
}

// ---- slot map -------------------------------------------------------------------------------

struct SlotCase {
    const char* what;
    std::string be2;
    std::vector<std::string> pairs;
};

TEST(OutboundPass, SlotMapDecidesThePairs) {
    // B lines carry the slot material's Note from the material list and H lines its dosed weight.
    // Keys name positions, are accepted in any order and are written out ascending; 10 is beyond
    // the positions read. The recipe case adds a nameless Aggregate0 and a zero-weight Addition0,
    // neither of them dosed, so the dosed materials fill positions 0 to 2 with no gap.
    const SlotCase cases[] = {
        {"positions ascend, 10 and above are not read",
         with_slot_section("10=Water1\n3=Water1\n0=Aggregate1\n1=Cement1\n"),
         {"    <B0>1002</B0>", "    <H0>948.0</H0>", "    <B1>1003</B1>", "    <H1>301.5</H1>",
          "    <B3>1004</B3>", "    <H3>158.0</H3>"}},
        {"empty and missing keys add nothing",
         with_slot_section("3=Water1\n0=\n1=Cement1\n"),
         {"    <B1>1003</B1>", "    <H1>301.5</H1>", "    <B3>1004</B3>", "    <H3>158.0</H3>"}},
        {"empty section", with_slot_section(""), {}},
        {"recipe: nameless and zero-weight materials are not dosed",
         edited(with_slot_section(nullptr), {{"Aggregate1_Name=",
                                              "Aggregate0_Weight=120.0\nAddition0_Name=Water\n"
                                              "Addition0_Weight=0\nAggregate1_Name="}}),
         {"    <B0>1002</B0>", "    <H0>948.0</H0>", "    <B1>1003</B1>", "    <H1>301.5</H1>",
          "    <B2>1004</B2>", "    <H2>158.0</H2>"}},
    };
    for (const auto& c : cases) {
        Plant plant(worked_batch());
        // A fresh plant per case, since a successful pass archives its input.
        EXPECT_EQ(pair_lines(report_of(plant, c.be2)), c.pairs) << c.what;
    }
}

// ---- element texts --------------------------------------------------------------------------

struct ElementCase {
    const char* what;
    Edits edits;
    std::vector<std::string> lines;
};

TEST(OutboundPass, ElementTexts) {
    // ID joins the order number and the sequence padded to at least two digits. An empty value
    // becomes None, as in ID, OBJ, INFO1 and H, while a key missing from INFO1 leaves nothing
    // after '='; numbers print with at least one decimal, so 60 and 3 show as 60.0 and 3.0.
    const ElementCase cases[] = {
        {"sequence 7", {{"Sequence=3", "Sequence=7"}}, {"    <ID>4711_07</ID>"}},
        {"sequence 12", {{"Sequence=3", "Sequence=12"}}, {"    <ID>4711_12</ID>"}},
        {"sequence 123", {{"Sequence=3", "Sequence=123"}}, {"    <ID>4711_123</ID>"}},
        {"empty order number",
         {{"Number=4711", "Number="}, {"Sequence=3", "Sequence=7"}},
         {"    <ID>None_07</ID>", "    <DL/>", "    <OBJ>None</OBJ>"}},
        {"INFO1 with an empty and a missing value",
         {{"Mixing_Duration=45", "Mixing_Duration=60"},
          {"Consistency=3", "Consistency="},
          {"Water_AdditionalKg=2.5\n", ""}},
         {"    <INFO1>Mixing_Duration=60.0;Consistency=None;Water_AdditionalKg=</INFO1>"}},
        {"no measured humidity", {{"Aggregate1_Humidity=4.25\n", ""}}, {"    <INFO3/>"}},
        {"dosed weight 812.5",
         {{"Aggregate1_Weight=948.0", "Aggregate1_Weight=812.5"}},
         {"    <H1>812.5</H1>"}},
        {"empty dosed weight",
         {{"Aggregate1_Weight=948.0", "Aggregate1_Weight="}},
         {"    <H1>None</H1>"}},
        {"markup characters",
         {{"Number=R112", "Number=R&D <112>"}},
         {"    <REC_ID>R&amp;D &lt;112&gt;</REC_ID>"}},
        {"integral volume", {{"Volume=2.5", "Volume=3"}}, {"    <OBJEM>3.0</OBJEM>"}},
    };
    for (const auto& c : cases) {
        Plant plant(worked_batch());
        // Only the presence of each expected line is checked, anywhere in the report, so the cases
        // do not pin down the rest of its layout.
        const auto lines = lines_of(report_of(plant, edited(worked_example(), c.edits)));
        for (const auto& l : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << c.what << ": " << l;
    }
}

TEST(OutboundPass, NoScalesGiveAnEmptyGravitonElement) {
    Plant plant(worked_batch());
    // An empty record, unlike scales of the wrong shape below, is accepted and gives a
    // self-closing INFO2.
    plant.graviton_scales = Record{};
    const auto lines = lines_of(report_of(plant, worked_example()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    <INFO2/>"), lines.end());
}

TEST(OutboundPass, PlantCodePageInAndDefaultCodePageOut) {
    Plant plant(worked_batch());
    // The material list is UTF-8, the batch evidence file Windows-1250 (0x8A is "Š").
    write_file(plant.material_list,
               "[M0]\nIndication=\xc5\xa0t\xc4\x9brk 8-16\nNote=\xc5\xbd-1002\n"
               "[M1]\nIndication=CEM II 42.5\nNote=1003\n"
               "[M2]\nIndication=Water\nNote=1004\n");
    // The name in the batch evidence file is now in the plant code page while the material list is
    // UTF-8; the report shows that the two match only once both are decoded.
    const std::string be2 = edited(
        worked_example(), {{"Aggregate1_Name=Gravel 8-16", "Aggregate1_Name=\x8at\xecrk 8-16"}});
    // The report's bytes are in the system's default code page, read back here as UTF-8.
    const std::string report = kyrlib::decode_text(
        report_of(plant, be2), selvo_bridge::report_encoding(), "P1ZAKQ4711.xml");
    // The humidity label and the B value come through as decoded text, not as the plant code
    // page's bytes.
    EXPECT_NE(report.find("<INFO3>\xc5\xa0t\xc4\x9brk 8-16=4.250%</INFO3>"), std::string::npos);
    EXPECT_NE(report.find("<B1>\xc5\xbd-1002</B1>"), std::string::npos) << report;
}

// ---- output names ---------------------------------------------------------------------------

struct NameCase {
    const char* be2;
    const char* report;
    bool fixing;
};

TEST(OutboundPass, ReportNames) {
    // A name starting with the case-sensitive prefix P1 keeps its body with every ZAKB turned into
    // ZAKQ, and one without ZAKB changes only its extension; any other name, lowercase p1
    // included, is kept whole behind a new P1ZAKQ and logs the fixing message.
    const NameCase cases[] = {
        {"P1XYZAKB42.be2", "P1XYZAKQ42.xml", false},
        {"P1ZAKBZAKB7.be2", "P1ZAKQZAKQ7.xml", false},
        {"P1X.be2", "P1X.xml", false},
        {"ZAKB42.be2", "P1ZAKQZAKB42.xml", true},
        {"p1ZAKB5.be2", "P1ZAKQp1ZAKB5.xml", true},
    };
    for (const auto& c : cases) {
        Plant plant(worked_batch());
        write_file(plant.from_manager / c.be2, worked_example());
        LogCapture log;
        EXPECT_FALSE(plant.outbound_pass()) << c.be2;
        EXPECT_EQ(Plant::names(plant.to_selvo), std::vector<std::string>{c.report}) << c.be2;
        EXPECT_EQ(log.count("INFO: filename not prefixed, fixing\n"), c.fixing ? 1u : 0u) << c.be2;
    }
}

// The report replaces one of its name; the archive keeps the earlier evidence file and takes the
// new one under the next free name.
TEST(OutboundPass, ReplacesAnEarlierReportAndKeepsAnArchivedFileOfTheSameName) {
    Plant plant(worked_batch());
    write_file(plant.to_selvo / "P1ZAKQ4711.xml", "old report");
    write_file(plant.from_manager / "archive" / "P1ZAKB4711.be2", "old evidence");
    EXPECT_EQ(report_of(plant, worked_example()), read_file(kOutbound / "P1ZAKQ4711.xml"));
    EXPECT_EQ(read_file(plant.from_manager / "archive" / "P1ZAKB4711.be2"), "old evidence");
    // The taken name gets ~1 before the extension, and the earlier archived file is not
    // overwritten.
    EXPECT_EQ(read_file(plant.from_manager / "archive" / "P1ZAKB4711~1.be2"), worked_example());
}

// ---- the directory --------------------------------------------------------------------------

TEST(OutboundPass, OtherFilesAreArchivedAndUnderscoreNamesAndDirectoriesLeftAlone) {
    Plant plant(worked_batch());
    // Extensions are matched case-sensitively: X.BE2 counts as a non-be2 file and is archived like
    // notes.txt.
    write_file(plant.from_manager / "X.BE2", "upper case extension");
    write_file(plant.from_manager / "notes.txt", "n");
    // A trailing '_' marks a file still being written; it is neither read nor moved.
    write_file(plant.from_manager / "P1ZAKB4712.be2_", "being written");
    // Only the top level is scanned: the subdirectory and the be2 file inside it stay untouched.
    write_file(plant.from_manager / "sub" / "P1ZAKB4713.be2", worked_example());
    LogCapture log;

    EXPECT_FALSE(plant.outbound_pass());

    EXPECT_EQ(Plant::names(plant.from_manager),
              (std::vector<std::string>{"P1ZAKB4712.be2_", "archive", "sub"}));
    EXPECT_EQ(Plant::names(plant.from_manager / "archive"),
              (std::vector<std::string>{"X.BE2", "notes.txt"}));
    EXPECT_EQ(Plant::names(plant.from_manager / "sub"), std::vector<std::string>{"P1ZAKB4713.be2"});
    EXPECT_TRUE(Plant::names(plant.to_selvo).empty());
    EXPECT_EQ(log.count("INFO: non-be2 file X.BE2, just moving to archive\n"), 1u);
    EXPECT_EQ(log.count("INFO: non-be2 file notes.txt, just moving to archive\n"), 1u);
    // The archive is created once for the whole pass, not once for each file moved.
    EXPECT_EQ(log.count("does not exist, creating it"), 1u);
    EXPECT_EQ(log.count("ERROR"), 0u);
}

// ---- bad input ------------------------------------------------------------------------------

struct BadCase {
    const char* what;
    // It may change the plant before returning the text, as the material list and scale cases do.
    std::function<std::string(Plant&)> prepare;  // returns the .be2 text
    const char* message;                         // in the trace
};

std::string worked_with(const Edits& edits) {
    return edited(worked_example(), edits);
}

TEST(OutboundPass, FailingBatchEvidenceStaysAndWritesNothing) {
    // Each case breaks one thing the report needs: a material list lookup (an empty name is shown
    // as None), the slot map, a section or key of the batch evidence file, its INI syntax, a
    // control character XML 1.0 does not allow, the material list file itself, or the
    // shared-memory item a scale maps to (AI_VAL2 reads IORSH_AI_02).
    const BadCase cases[] = {
        {"unknown material",
         [](Plant&) {
             return worked_with({{"Cement1_Name=CEM II 42.5", "Cement1_Name=CEM I"}});
         },
         "material CEM I not found"},
        {"empty material name",
         [](Plant&) {
             return worked_with({{"Cement1_Name=CEM II 42.5", "Cement1_Name="}});
         },
         "material None not found"},
        {"slot key not in the recipe", [](Plant&) { return with_slot_section("0=Cement7\n"); },
         "Cement7"},
        {"no batch evidence 1 entry for a slot",
         [](Plant&) {
             return worked_with({{"Water1_Weight=158.0\n", ""}});
         },
         "Water1"},
        {"no batch request",
         [](Plant&) {
             return worked_with({{"[Batch_Request]\nSequence=3\nVolume=2.5\n", ""}});
         },
         "Batch_Request"},
        {"empty sequence",
         [](Plant&) {
             return worked_with({{"Sequence=3", "Sequence="}});
         },
         "Sequence"},
        {"sequence not an integer",
         [](Plant&) {
             return worked_with({{"Sequence=3", "Sequence=3.5"}});
         },
         "3.5"},
        {"order number key missing",
         [](Plant&) {
             return worked_with({{"Number=4711\n", ""}});
         },
         "Number"},
        {"batch evidence 2 date missing",
         [](Plant&) {
             return worked_with({{"Date=05.03.2024\nTime=08:01:12\n", "Time=08:01:12\n"}});
         },
         "Date"},
        {"not an INI file",
         [](Plant&) {
             return worked_with({{"[Order]\n", "[Order\n"}});
         },
         "reading batch evidence"},
        {"control character",
         [](Plant&) {
             return worked_with({{"Number=R112", "Number=R\x01"}});
         },
         "XML 1.0"},
        {"no material list",
         [](Plant& p) {
             fs::remove(p.material_list);
             return worked_example();
         },
         "material_list.ini"},
        {"shared-memory item missing",
         [](Plant& p) {
             p.graviton_scales = Record{{"W1", Value("AI_VAL2")}};
             return worked_example();
         },
         "IORSH_AI_02"},
    };
    for (const auto& c : cases) {
        Plant plant(worked_batch());
        // prepare runs before the write so that a case can change the plant first.
        const std::string bad = c.prepare(plant);
        write_file(plant.from_manager / "P1ZAKB4711.be2", bad);
        LogCapture log;

        // Tried again in every cycle, and every cycle counts as having errors.
        EXPECT_TRUE(plant.outbound_pass()) << c.what;
        EXPECT_TRUE(plant.outbound_pass()) << c.what;

        // The file stays byte for byte, and no report, whole or partial, reaches to_selvo.
        EXPECT_EQ(read_file(plant.from_manager / "P1ZAKB4711.be2"), bad) << c.what;
        EXPECT_TRUE(Plant::names(plant.to_selvo).empty()) << c.what;
        const std::string logged = log.text();
        EXPECT_EQ(log.count("ERROR: vennor be2 exception\n"), 2u) << c.what << "\n" << logged;
        // Besides the generic error line, the log carries the case's own reason.
        EXPECT_NE(logged.find(c.message), std::string::npos) << c.what << "\n" << logged;
    }
}

TEST(OutboundPass, OneFailingFileDoesNotHoldUpTheOthers) {
    Plant plant(worked_batch());
    // An empty Sequence makes this file fail.
    write_file(plant.from_manager / "P1ZAKB4711.be2", worked_with({{"Sequence=3", "Sequence="}}));
    write_file(plant.from_manager / "P1ZAKB4712.be2", worked_example());
    write_file(plant.from_manager / "notes.txt", "n");

    // The pass reports errors although the second file and notes.txt still go through.
    EXPECT_TRUE(plant.outbound_pass());
    EXPECT_EQ(Plant::names(plant.to_selvo), std::vector<std::string>{"P1ZAKQ4712.xml"});
    EXPECT_EQ(Plant::names(plant.from_manager),
              (std::vector<std::string>{"P1ZAKB4711.be2", "archive"}));

    // Mended, it goes through in the next cycle.
    write_file(plant.from_manager / "P1ZAKB4711.be2", worked_example());
    // The mended file is reported and archived, and the earlier report stays beside the new one.
    EXPECT_FALSE(plant.outbound_pass());
    EXPECT_EQ(Plant::names(plant.to_selvo),
              (std::vector<std::string>{"P1ZAKQ4711.xml", "P1ZAKQ4712.xml"}));
    EXPECT_EQ(Plant::names(plant.from_manager), std::vector<std::string>{"archive"});
}

TEST(OutboundPass, WithoutBatchEvidenceOneNothingDosedStillReports) {
    Plant plant(worked_batch());
    // Only Batch_Evidence1 is missing; the empty selvo_bridge section gives no B/H pairs, so INFO3
    // is directly followed by the EXPORT end tag.
    const std::string be2 =
        "[Order]\nNumber=9\n\n[Recipe]\nNumber=R0\nWater0_Name=Water\nWater0_Weight=0\n\n"
        "[Batch_Request]\nSequence=1\nVolume=1\n\n"
        "[Batch_Evidence2]\nDate=05.03.2024\nTime=08:01:12\n\n[selvo_bridge]\n";
    const std::string report = report_of(plant, be2);
    // Order 9 with sequence 1 gives ID 9_01 and OBJ 9.
    EXPECT_NE(report.find("    <ID>9_01</ID>\n    <DL/>\n    <OBJ>9</OBJ>\n"), std::string::npos);
    EXPECT_NE(report.find("    <INFO3/>\n  </EXPORT>\n"), std::string::npos) << report;
}

// ---- files that cannot be archived ----------------------------------------------------------

TEST(OutboundPass, AFileThatCannotBeArchivedIsLoggedAndThePassGoesOn) {
    Plant plant(worked_batch());
    // Another program holds the file: it cannot be moved.
    HeldFiles held([&](const fs::path& from) { return from == plant.from_manager / "notes.txt"; });
    write_file(plant.from_manager / "notes.txt", "n");
    write_file(plant.from_manager / "P1ZAKB4711.be2", worked_example());
    LogCapture log;

    // The refused move alone makes the pass report errors; the batch evidence file is still
    // reported and archived.
    EXPECT_TRUE(plant.outbound_pass());

    EXPECT_EQ(Plant::names(plant.from_manager), (std::vector<std::string>{"archive", "notes.txt"}));
    EXPECT_EQ(Plant::names(plant.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
    const std::string logged = log.text();
    EXPECT_NE(logged.find("ERROR: cannot move non-be2 file notes.txt to archive\n"),
              std::string::npos)
        << logged;
    // The logged error names the exception's type.
    EXPECT_NE(logged.find("kyrlib::FileError"), std::string::npos) << logged;
}

TEST(OutboundPass, ArchiveThatCannotBeCreatedKeepsTheBatchEvidence) {
    Plant plant(worked_batch());
    // A plain file where the archive directory belongs.
    write_file(plant.from_manager / "archive", "not a directory");
    write_file(plant.from_manager / "P1ZAKB4711.be2", worked_example());
    LogCapture log;

    EXPECT_TRUE(plant.outbound_pass());
    // The second cycle shows that the failure repeats while the obstacle remains.
    EXPECT_TRUE(plant.outbound_pass());

    // A report is handed over only together with the move of its batch evidence file into the
    // archive: the file stays, and no report (nor a temporary file) is left to be taken twice.
    EXPECT_EQ(Plant::names(plant.from_manager),
              (std::vector<std::string>{"P1ZAKB4711.be2", "archive"}));
    EXPECT_EQ(Plant::names(plant.to_selvo), std::vector<std::string>{});
    fs::remove(plant.from_manager / "archive");
    EXPECT_FALSE(plant.outbound_pass());
    EXPECT_EQ(read_text(plant.to_selvo / "P1ZAKQ4711.xml"),
              read_file(kOutbound / "P1ZAKQ4711.xml"));
    EXPECT_EQ(log.count("ERROR: vennor be2 exception\n"), 2u);
    // The plain file named archive is itself a non-be2 entry, so each failing cycle also tries to
    // move it into the archive and logs that.
    EXPECT_EQ(log.count("ERROR: cannot move non-be2 file archive to archive\n"), 2u);
}

// ---- the scale list's shape -------------------------------------------------------------------

TEST(OutboundPass, NullScalesAreNoScales) {
    Plant plant(worked_batch());
    write_file(plant.from_manager / "P1ZAKB4711.be2", worked_example());
    // A null Value is handled like an empty scales record.
    plant.graviton_scales = Value();
    LogCapture log;

    EXPECT_FALSE(plant.outbound_pass());

    const auto lines = lines_of(read_text(plant.to_selvo / "P1ZAKQ4711.xml"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    <INFO2/>"), lines.end());
    EXPECT_EQ(Plant::names(plant.from_manager), std::vector<std::string>{"archive"});
    // The graviton text is logged even when it is empty.
    EXPECT_NE(log.text().find("INFO: graviton for P1ZAKB4711.be2: \n"), std::string::npos)
        << log.text();
}

TEST(OutboundPass, ScalesOfAnotherShapeFailEachReportOnly) {
    // Each of these is a Value that is not a record.
    const std::pair<const char*, Value> shapes[] = {
        {"list", Value(kyrlib::List{Value("AI_VAL1")})},
        {"text", Value("AI_VAL1")},
        {"number", Value(1)},
    };
    for (const auto& [what, scales] : shapes) {
        Plant plant(worked_batch());
        write_file(plant.from_manager / "P1ZAKB4711.be2", worked_example());
        write_file(plant.from_manager / "P1ZAKB4712.be2", worked_example());
        write_file(plant.from_manager / "notes.txt", "n");
        plant.graviton_scales = scales;
        LogCapture log;

        // The shape is checked per report: it fails each batch evidence file, giving two errors in
        // one pass, while notes.txt is archived as usual.
        EXPECT_TRUE(plant.outbound_pass()) << what;

        // The other files of the pass are archived; each batch evidence file stays for the next
        // cycle and nothing is reported.
        EXPECT_EQ(Plant::names(plant.from_manager),
                  (std::vector<std::string>{"P1ZAKB4711.be2", "P1ZAKB4712.be2", "archive"}))
            << what;
        EXPECT_EQ(Plant::names(plant.from_manager / "archive"),
                  std::vector<std::string>{"notes.txt"})
            << what;
        EXPECT_TRUE(Plant::names(plant.to_selvo).empty()) << what;
        EXPECT_EQ(log.count("ERROR: vennor be2 exception\n"), 2u) << what << "\n" << log.text();
        EXPECT_NE(log.text().find("graviton_scales"), std::string::npos) << what;
    }
}

}  // namespace

// ---- a directory entry the system cannot read -------------------------------------------------

namespace {

// What the pass tells of the files that fail.
struct FailuresTold : selvo_bridge::FileOutcomes {
    // One call of failed(); the exception itself is not kept.
    struct Told {
        std::string input, message;
        bool stays;
    };
    std::vector<Told> told;
    void failed(const std::string& input, const std::string& message, std::exception_ptr,
                bool stays) override {
        // Collects rather than logs, so the test can check each failure's input, message and stays
        // flag.
        told.push_back({input, message, stays});
    }
};

}  // namespace

// The from-manager directory can be listed but a .be2 entry cannot be looked at (a directory
// that is readable but not searchable, a share that stops answering): the file is neither
// skipped in silence nor taken for a directory. It fails, with the system's reason, and stays.
TEST(OutboundPass, ABatchEvidenceFileThatCannotBeLookedAtFailsAndStays) {
    for (const FileFault fault :
         {FileFault::access_denied, FileFault::io_error, FileFault::network_error}) {
        SCOPED_TRACE(kyrlib::os::fault_name(fault));
        Plant plant(worked_batch());
        FailuresTold outcomes;
        // Routes the pass's failure reports to this collector.
        plant.inbound_state.journal.outcomes = &outcomes;
        const fs::path be2 = plant.from_manager / "P1ZAKB4711.be2";
        write_file(be2, worked_example());
        write_file(plant.from_manager / "notes.txt", "n");
        FailingCalls failing;
        // Every status call on the batch evidence path fails with the fault; other paths,
        // notes.txt included, are untouched until mend().
        failing.on(
            {FileCall::status}, [&](const fs::path& f) { return f == be2; }, fault);
        // The text the system gives for the fault, expected in the log.
        const std::string reason = kyrlib::os::error_message(kyrlib::os::fault_error(fault));
        LogCapture log;

        EXPECT_TRUE(plant.outbound_pass());
        EXPECT_TRUE(plant.outbound_pass());

        EXPECT_EQ(log.count("ERROR: vennor be2 exception\n"), 2u) << log.text();
        EXPECT_NE(log.text().find(reason), std::string::npos) << log.text();
        // One failure per pass, so two in all.
        ASSERT_EQ(outcomes.told.size(), 2u);
        for (const auto& t : outcomes.told) {
            EXPECT_EQ(fs::path(t.input), be2);  // by element: '/' and '\\' alike on Windows
            EXPECT_EQ(t.message, "vennor be2 exception");
            EXPECT_TRUE(t.stays);
        }
        EXPECT_EQ(Plant::names(plant.from_manager),
                  (std::vector<std::string>{"P1ZAKB4711.be2", "archive"}))
            << "the other file is archived";
        EXPECT_TRUE(Plant::names(plant.to_selvo).empty());

        // With the fault removed, the next pass reports and archives the file as usual.
        failing.mend();
        EXPECT_FALSE(plant.outbound_pass());
        EXPECT_EQ(Plant::names(plant.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
        EXPECT_EQ(Plant::names(plant.from_manager), std::vector<std::string>{"archive"});
    }
}
