// tests/version_stamp_test.cpp
//
// The build stamp and the version resource script, in process and as the built version program
// prints it for the Windows build.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "kyrlib/errors.hpp"
#include "selvo_bridge/version.hpp"
#include "test_support.hpp"

using selvo_bridge::build_stamp;
using selvo_bridge::build_stamp_text;
using selvo_bridge::version_resource_text;

namespace {

int64_t now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
}

// The first capture of `pattern` in `text`, or "" when it does not match.
std::string capture(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// The string values of the string table, in their order, as name=value.
std::vector<std::string> string_values(const std::string& rc) {
    std::vector<std::string> out;
    const std::regex value(R"re(VALUE "(\w+)", "((?:[^"]|"")*)")re");
    for (auto it = std::sregex_iterator(rc.begin(), rc.end(), value); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1].str() + "=" + (*it)[2].str());
    return out;
}

}  // namespace

TEST(BuildStamp, PadsToFourPartsWithTheBuildTimeLast) {
    struct Case {
        std::string_view version;
        int64_t now;
        std::vector<int64_t> stamp;
        std::string_view text;
    };
    const Case cases[] = {
        {"4.1", 1793458894, {4, 1, 0, 1793458894}, "4,1,0,1793458894"},
        {"4.1.2", 1793458894, {4, 1, 2, 1793458894}, "4,1,2,1793458894"},
        {"7", 65535, {7, 0, 0, 65535}, "7,0,0,65535"},
        {"1.2.3.4", 12, {1, 2, 3, 12}, "1,2,3,12"},
        {"10.20", 0, {10, 20, 0, 0}, "10,20,0,0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_stamp(c.version, c.now), c.stamp) << c.version;
        EXPECT_EQ(build_stamp_text(c.version, c.now), c.text) << c.version;
    }
    for (std::string_view bad : {"", "4.", ".1", "4..1", "4.x", "4.-1", "1.2.3.4.5"})
        EXPECT_THROW(build_stamp(bad, 1), kyrlib::ValueError) << bad;
}

TEST(VersionResource, HoldsEveryFieldInOrder) {
    const std::string rc = version_resource_text("4.1", 1793458894, "Kyr Plant Systems");

    EXPECT_EQ(capture(rc, R"re((\w+) VERSIONINFO)re"), "VS_VERSION_INFO");
    // The fixed part keeps the build time modulo 65536; the strings keep it whole.
    EXPECT_EQ(capture(rc, R"re(\n\s*FILEVERSION ([\d,]+)\n)re"), "4,1,0,718");
    EXPECT_EQ(capture(rc, R"re(\n\s*PRODUCTVERSION ([\d,]+)\n)re"), "4,1,0,718");
    EXPECT_EQ(capture(rc, R"re(\n\s*FILEFLAGSMASK (\w+)\n)re"), "0x3f");
    EXPECT_EQ(std::stoul(capture(rc, R"re(\n\s*FILEFLAGS (\w+)\n)re"), nullptr, 0), 0u);
    EXPECT_EQ(std::stoul(capture(rc, R"re(\n\s*FILEOS (\w+)\n)re"), nullptr, 0), 0x40004u);
    EXPECT_EQ(std::stoul(capture(rc, R"re(\n\s*FILETYPE (\w+)\n)re"), nullptr, 0), 1u);
    EXPECT_EQ(std::stoul(capture(rc, R"re(\n\s*FILESUBTYPE (\w+)\n)re"), nullptr, 0), 0u);
    EXPECT_EQ(capture(rc, R"re(BLOCK "StringFileInfo"\s*BEGIN\s*BLOCK "(\w+)")re"), "040904B0");
    EXPECT_EQ(string_values(rc), (std::vector<std::string>{
                                     "CompanyName=Kyr Plant Systems",
                                     "FileDescription=",
                                     "InternalName=selvo_bridge",
                                     "LegalCopyright=Kyr Plant Systems",
                                     "OriginalFilename=selvo_bridge.exe",
                                     "ProductName=selvo_bridge",
                                     "FileVersion=4,1,0,1793458894",
                                     "ProductVersion=4,1,0,1793458894",
                                 }));
    EXPECT_EQ(capture(rc, R"re(BLOCK "VarFileInfo"\s*BEGIN\s*VALUE "Translation", ([^\n]+)\n)re"),
              "0x409, 1200");

    // A company name with the script's quote and escape characters stays one string.
    const std::string odd = version_resource_text("4.1", 5, R"(Beton "A" \ B)");
    EXPECT_EQ(string_values(odd)[0], R"(CompanyName=Beton ""A"" \\ B)");
}

TEST(VersionResource, FixedPartRepeatsEvery65536SecondsWhileStringsDiffer) {
    const int64_t t = 1793458894;
    const std::string a = version_resource_text("4.1", t, "K");
    const std::string b = version_resource_text("4.1", t + 65536, "K");
    const std::string c = version_resource_text("4.1", t + 1, "K");
    EXPECT_EQ(capture(a, R"re(FILEVERSION ([\d,]+))re"), capture(b, R"re(FILEVERSION ([\d,]+))re"));
    EXPECT_NE(capture(a, R"re(FILEVERSION ([\d,]+))re"), capture(c, R"re(FILEVERSION ([\d,]+))re"));
    EXPECT_EQ(capture(b, R"re("FileVersion", "([\d,]+)")re"), "4,1,0,1793524430");
    EXPECT_NE(capture(a, R"re("FileVersion", "([\d,]+)")re"),
              capture(b, R"re("FileVersion", "([\d,]+)")re"));
}

TEST(VersionResource, CurrentStringIsStampedNow) {
    const int64_t before = now_seconds();
    const std::string rc = selvo_bridge::_get_version_string();
    const int64_t after = now_seconds();
    const std::string stamp = capture(rc, R"re("FileVersion", "([\d,]+)")re");
    ASSERT_EQ(stamp.rfind("4,1,0,", 0), 0u) << rc;
    const int64_t n = std::stoll(stamp.substr(6));
    EXPECT_GE(n, before);
    EXPECT_LE(n, after);
    const std::string company = capture(rc, R"re("CompanyName", "([^"]*)")re");
    EXPECT_FALSE(company.empty());
    EXPECT_EQ(rc, version_resource_text(selvo_bridge::VERSION, n, company));
}

TEST(VersionProgram, PrintsTheResourceScriptOfTheMomentItRuns) {
    testsupport::TempDir dir;
    const int64_t before = now_seconds();
    const auto r = testsupport::run_process({SELVO_BRIDGE_VERSION_EXE}, dir.path());
    const int64_t after = now_seconds();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::string stamp = capture(r.out, R"re("FileVersion", "([\d,]+)")re");
    ASSERT_EQ(stamp.rfind("4,1,0,", 0), 0u) << r.out;
    const int64_t n = std::stoll(stamp.substr(6));
    EXPECT_GE(n, before);
    EXPECT_LE(n, after);
    EXPECT_EQ(capture(r.out, R"re(FILEVERSION ([\d,]+))re"), "4,1,0," + std::to_string(n % 65536));
    // Exactly the module's description, with the company of this build, and one line break.
    const std::string company =
        capture(selvo_bridge::_get_version_string(), R"re("CompanyName", "([^"]*)")re");
    EXPECT_EQ(r.out, version_resource_text(selvo_bridge::VERSION, n, company) + "\n");
}
