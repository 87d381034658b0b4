// Process-level tests of the kyr plant sub-commands, run on the plant files of a small plant
// written in Windows-1250.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

using testing::HasSubstr;
using testsupport::ends_lines_once;
using testsupport::platform_lines;
using testsupport::run_process;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// KYR_TEST_DATA_DIR is fixed at build time, and the trailing slash lets file names be appended
// directly.
const std::string kData = std::string(KYR_TEST_DATA_DIR) + "/plant/";

// args is taken by value so that KYR_EXE can be inserted as the first element. The child process
// runs in cwd, so relative file names resolve there.
testsupport::ProcessResult kyr(std::vector<std::string> args, const TempDir& cwd) {
    args.insert(args.begin(), KYR_EXE);
    return run_process(args, cwd.path());
}

}  // namespace

// out holds the expected standard output with "\n" line ends. It is compared with r.out as it
// stands and, through platform_lines, with the raw bytes.
struct OutputCase {
    std::vector<std::string> args;
    std::string out;
};

TEST(KyrPlant, PrintsTheFilesAsJson) {
    const std::string base = kData + "base.ini";
    const OutputCase cases[] = {
        {{"signals", base},
         R"({"base_to_ior": {"Start": "IORSH_DI_005", "Door": "IORSH_DI_017", )"
         R"("O_AGG1intoBin1": "IORSH_DO_020", "O_AGG2intoBin2": "IORSH_DO_021", )"
         R"("O_CEM1intoBin1": "IORSH_DO_022", "Horn": "IORSH_DO_1000", )"
         R"("V\u00e1ha_kameniva_val": "IORSH_AI_03_VAL", "V\u00e1ha_kameniva": "IORSH_AI_03", )"
         R"("\u0160oup\u011b": "IORSH_AO_12"}, )"
         R"("ior_to_base": {"IORSH_DI_005": "Start", "IORSH_DI_017": "Door", )"
         R"("IORSH_DO_020": "O_AGG1intoBin1", "IORSH_DO_021": "O_AGG2intoBin2", )"
         R"("IORSH_DO_022": "O_CEM1intoBin1", "IORSH_DO_1000": "Horn", )"
         R"("IORSH_AI_03_VAL": "V\u00e1ha_kameniva_val", "IORSH_AI_03": "V\u00e1ha_kameniva", )"
         R"("IORSH_AO_12": "\u0160oup\u011b"}})"
         "\n"},
        {{"silos", base},
         R"([{"kind": "Aggregate", "silo": 1, "bin": 1}, {"kind": "Aggregate", "silo": 2, )"
         R"("bin": 2}, {"kind": "Cement", "silo": 1, "bin": 1}])"
         "\n"},
        // With the base configuration the confirmed legacy section replaces the stale newer one
        // and the legacy cement section of the wrong bin is left out.
        {{"placements", "read", kData + "placemnt.ini", "--base=" + base},
         R"({"AggregateSilo1": {"type": "Aggregate", "subtype": "Aggregate", )"
         R"("name": "P\u00edsek 0-4", "name_long": "T\u011b\u017een\u00fd p\u00edsek 0-4 mm", )"
         R"("silo_minor": 1, "substitution": 0}, )"
         R"("AggregateSilo2": {"type": "Aggregate", "subtype": "Aggregate", )"
         R"("name": "\u0160t\u011brk 8-16", "name_long": null, "silo_minor": 2, )"
         R"("substitution": null}})"
         "\n"},
        {{"placements", "read", kData + "placemnt.ini"},
         R"({"AggregateSilo1": {"type": "Aggregate", "subtype": "Aggregate", )"
         R"("name": "P\u00edsek 0-4", "name_long": "T\u011b\u017een\u00fd p\u00edsek 0-4 mm", )"
         R"("silo_minor": 1, "substitution": 0}, )"
         R"("AggregateSilo2": {"type": "Aggregate", "subtype": null, "name": "stale", )"
         R"("name_long": null, "silo_minor": 9, "substitution": 9}})"
         "\n"},
        {{"parameters", "read", kData + "parameters.ini", "--base", base},
         R"({"AggregateBin1": {"Weight": 1200.5, "Delay": 3, "Tolerance": null}, )"
         R"("CementSilo1": {"Level": 80.0}, "Lift1": {"Speed": 2}})"
         "\n"},
        {{"parameters", "read", kData + "parameters.ini"},
         R"({"AggregateBin1": {"Weight": 1200.5, "Delay": 3, "Tolerance": null}, )"
         R"("CementSilo1": {"Level": 80.0}, "CementSilo2": {"Level": 12.5}, )"
         R"("Lift1": {"Speed": 2}})"
         "\n"},
    };
    TempDir cwd;
    for (const OutputCase& c : cases) {
        auto r = kyr(c.args, cwd);
        // args[0], the sub-command, labels each failure message.
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        // The line ends with the platform's line end, once.
        EXPECT_EQ(r.raw_out, platform_lines(c.out)) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// No --encoding is given, so the Windows-1250 bytes of the file are read, and the same bytes are
// expected back. "Coef : 1.5" turns into "Coef=1.5". A blank line separates the sections, and one
// more ends the output.
TEST(KyrPlant, IniWritesTheCanonicalFormInTheFilesEncoding) {
    TempDir cwd;
    // Comments, blanks around '=' and ':' delimiters go; keys keep their case.
    write_file(cwd / "settings.ini",
               "; comment\n[Analog]\nCoef : 1.5\n\n[Lingual]\nN\xE1zev = \x8At\xECrk\nname=x\n");
    auto r = kyr({"ini", "settings.ini"}, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The very bytes of the file as the plant's tools write it back: the platform's line ends,
    // never a CR doubled on its way to standard output.
    EXPECT_EQ(r.raw_out, platform_lines("[Analog]\nCoef=1.5\n\n[Lingual]\nN\xE1zev=\x8At\xECrk\n"
                                        "name=x\n\n"));

    // With --encoding=utf-8, the same canonical form is expected in the UTF-8 bytes the file was
    // written in.
    write_file(cwd / "list.ini", "[s]\nN\u00e1zev = \u0160t\u011brk\n");
    r = kyr({"ini", "list.ini", "--encoding=utf-8"}, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.raw_out, platform_lines("[s]\nN\u00e1zev=\u0160t\u011brk\n\n"));
}

// message only has to appear somewhere in standard error.
struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

// Each case must exit with 1, leave standard output empty and name the problem on standard error.
// bad_channel.ini serves two commands: signals rejects its 'Scale1' line, and silos reports
// BinaryOutput_Signals, a section the file lacks. "1,5" is rejected as a value.
TEST(KyrPlant, ErrorsGoToStandardErrorWithStatus1) {
    TempDir cwd;
    // The files are written in the temporary working directory, so the cases can refer to them by
    // bare name.
    write_file(cwd / "bad_channel.ini", "[AnalogInput_Signals]\nScale1=X\n");
    write_file(cwd / "bad_value.ini", "[Mixer]\nTime=1,5\n");
    write_file(cwd / "bad_legacy.ini", "[Aggregate_Bin_Silo2]\nName=x\n");
    write_file(cwd / "bad_lines.ini", "[s]\nno delimiter\n");
    const std::string base = kData + "base.ini";
    const ErrorCase cases[] = {
        {{"signals", "bad_channel.ini"}, "'Scale1'"},
        {{"silos", "bad_channel.ini"}, "BinaryOutput_Signals"},
        {{"parameters", "read", "bad_value.ini"}, "'1,5'"},
        {{"placements", "read", "bad_legacy.ini", "--base=" + base}, "'Aggregate_Bin_Silo2'"},
        {{"ini", "bad_lines.ini"}, "no delimiter"},
        // A mistyped name is reported, not read as an empty file.
        {{"placements", "read", "missing.ini"}, "missing.ini"},
        {{"parameters", "read", kData + "parameters.ini", "--base=nobase.ini"}, "nobase.ini"},
        {{"signals", "missing.ini"}, "missing.ini"},
        {{"signals"}, "Usage:"},
        {{"placements", "write", "x.ini"}, "Usage:"},
    };
    for (const ErrorCase& c : cases) {
        auto r = kyr(c.args, cwd);
        EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.message;
        EXPECT_EQ(r.out, "") << c.args[0] << " " << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << r.err;
        // The raw bytes are checked, so a doubled line end on the way to standard error would show
        // up here.
        EXPECT_TRUE(ends_lines_once(r.raw_err)) << r.raw_err;
    }
}
