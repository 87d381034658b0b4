// tests/version_stamp_test.cpp
//
// The build stamp and the version resource script, in process and as the built version program
// prints it for the Windows build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "selvo_bridge/operations/version.hpp"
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

// The lines of a resource script without their indentation.
std::vector<std::string> lines_of(const std::string& rc) {
    std::vector<std::string> out;
    for (auto& line : testsupport::split_lines(rc)) {
        size_t from = line.find_first_not_of(' ');
        out.push_back(from == std::string::npos ? "" : line.substr(from));
    }
    return out;
}

// What follows `prefix` on the first line that begins with it, or "" when none does.
std::string after(const std::string& rc, const std::string& prefix) {
    for (const auto& line : lines_of(rc))
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return "";
}

// The VALUE lines in their order, as name=raw value (quotes removed, escapes kept).
std::vector<std::string> values(const std::string& rc) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(rc)) {
        if (line.rfind("VALUE \"", 0) != 0) continue;
        size_t name_end = line.find('"', 7);
        std::string rest = line.substr(name_end + 3);  // past `", `
        if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
            rest = rest.substr(1, rest.size() - 2);
        out.push_back(line.substr(7, name_end - 7) + "=" + rest);
    }
    return out;
}

// The whole build time in the FileVersion string (its last number), or -1.
int64_t stamped_time(const std::string& rc) {
    for (const auto& v : values(rc))
        if (v.starts_with("FileVersion=")) return std::stoll(v.substr(v.rfind(',') + 1));
    return -1;
}

std::string company_of(const std::string& rc) {
    return values(rc).at(0).substr(std::string("CompanyName=").size());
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

    EXPECT_NE(std::find(lines_of(rc).begin(), lines_of(rc).end(), "VS_VERSION_INFO VERSIONINFO"),
              lines_of(rc).end())
        << rc;
    // The fixed part keeps the build time modulo 65536; the strings keep it whole.
    EXPECT_EQ(after(rc, "FILEVERSION "), "4,1,0,718");
    EXPECT_EQ(after(rc, "PRODUCTVERSION "), "4,1,0,718");
    EXPECT_EQ(std::stoul(after(rc, "FILEFLAGSMASK "), nullptr, 0), 0x3fu);
    EXPECT_EQ(std::stoul(after(rc, "FILEFLAGS "), nullptr, 0), 0u);
    EXPECT_EQ(std::stoul(after(rc, "FILEOS "), nullptr, 0), 0x40004u);
    EXPECT_EQ(std::stoul(after(rc, "FILETYPE "), nullptr, 0), 1u);
    EXPECT_EQ(std::stoul(after(rc, "FILESUBTYPE "), nullptr, 0), 0u);

    // The blocks in their nesting, the strings in their order, then the translation.
    std::vector<std::string> skeleton;
    for (const auto& line : lines_of(rc))
        if (line.rfind("BLOCK", 0) == 0 || line == "BEGIN" || line == "END")
            skeleton.push_back(line);
    EXPECT_EQ(skeleton, (std::vector<std::string>{"BEGIN", "BLOCK \"StringFileInfo\"", "BEGIN",
                                                  "BLOCK \"040904B0\"", "BEGIN", "END", "END",
                                                  "BLOCK \"VarFileInfo\"", "BEGIN", "END", "END"}));
    EXPECT_EQ(values(rc), (std::vector<std::string>{
                              "CompanyName=Kyr Plant Systems",
                              "FileDescription=",
                              "InternalName=selvo_bridge",
                              "LegalCopyright=Kyr Plant Systems",
                              "OriginalFilename=selvo_bridge.exe",
                              "ProductName=selvo_bridge",
                              "FileVersion=4,1,0,1793458894",
                              "ProductVersion=4,1,0,1793458894",
                              "Translation=0x409, 1200",
                          }));

    // A company name with the script's quote and escape characters stays one string.
    const std::string odd = version_resource_text("4.1", 5, R"(Beton "A" \ B)");
    EXPECT_EQ(values(odd)[0], R"(CompanyName=Beton ""A"" \\ B)");
}

TEST(VersionResource, FixedPartRepeatsEvery65536SecondsWhileStringsDiffer) {
    const int64_t t = 1793458894;
    const std::string a = version_resource_text("4.1", t, "K");
    const std::string b = version_resource_text("4.1", t + 65536, "K");
    const std::string c = version_resource_text("4.1", t + 1, "K");
    EXPECT_EQ(after(a, "FILEVERSION "), after(b, "FILEVERSION "));
    EXPECT_NE(after(a, "FILEVERSION "), after(c, "FILEVERSION "));
    EXPECT_EQ(stamped_time(a), t);
    EXPECT_EQ(stamped_time(b), t + 65536);
}

TEST(VersionResource, CurrentStringIsStampedNow) {
    const int64_t before = now_seconds();
    const std::string rc = selvo_bridge::_get_version_string();
    const int64_t after_call = now_seconds();
    const int64_t n = stamped_time(rc);
    EXPECT_GE(n, before) << rc;
    EXPECT_LE(n, after_call);
    EXPECT_FALSE(company_of(rc).empty());
    EXPECT_EQ(rc, version_resource_text(selvo_bridge::VERSION, n, company_of(rc)));
}

TEST(VersionProgram, PrintsTheResourceScriptOfTheMomentItRuns) {
    testsupport::TempDir dir;
    const int64_t before = now_seconds();
    const auto r = testsupport::run_process({SELVO_BRIDGE_VERSION_EXE}, dir.path());
    const int64_t after_run = now_seconds();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Standard output is text, read back with "\n" line ends.
    const std::string& out = r.out;
    const int64_t n = stamped_time(out);
    EXPECT_GE(n, before) << out;
    EXPECT_LE(n, after_run);
    EXPECT_EQ(after(out, "FILEVERSION "), build_stamp_text(selvo_bridge::VERSION, n % 65536));
    // Exactly the module's description, with the company of this build, and one line break.
    const std::string company = company_of(selvo_bridge::_get_version_string());
    EXPECT_EQ(out, version_resource_text(selvo_bridge::VERSION, n, company) + "\n");
}
