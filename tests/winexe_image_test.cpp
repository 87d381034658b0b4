// tests/winexe_image_test.cpp
//
// The Windows executables as a plant receives them: each imports only DLLs that Windows itself
// ships (everything else is linked in), and selvo_bridge.exe carries the version resource the
// build stamped into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "pe_image.hpp"
#include "selvo_bridge/operations/version.hpp"
#include "test_support.hpp"

namespace pe = testsupport::pe;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// DLLs every Windows installation has; the C runtime in both its forms.
bool ships_with_windows(const std::string& dll) {
    static const std::vector<std::string> system_dlls = {
        "kernel32.dll", "msvcrt.dll",  "ucrtbase.dll", "advapi32.dll", "ws2_32.dll",
        "user32.dll",   "shell32.dll", "ole32.dll",    "oleaut32.dll", "bcrypt.dll",
        "shlwapi.dll",  "version.dll", "crypt32.dll",  "secur32.dll",  "ntdll.dll",
        "rpcrt4.dll",   "userenv.dll", "gdi32.dll",    "iphlpapi.dll"};
    const std::string name = lower(dll);
    return name.starts_with("api-ms-win-") ||
           std::find(system_dlls.begin(), system_dlls.end(), name) != system_dlls.end();
}

TEST(WindowsImage, EveryProgramImportsOnlyWhatWindowsShips) {
    const std::vector<std::string> programs = {
        SELVO_BRIDGE_EXE, SELVO_BRIDGE_VERSION_EXE, KYR_EXE,
        LIBSHCTL_EXE,     MANAGER_SIM_EXE,          std::string(LIBSH_DIR) + "/libsh64.dll"};
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const std::vector<std::string> dlls = pe::imported_dlls(testsupport::read_file(program));
        // A program that imports nothing at all was not read as the linker wrote it.
        EXPECT_NE(std::find_if(dlls.begin(), dlls.end(),
                               [](const std::string& d) { return lower(d) == "kernel32.dll"; }),
                  dlls.end());
        for (const std::string& dll : dlls) EXPECT_TRUE(ships_with_windows(dll)) << dll;
    }
}

TEST(WindowsImage, ServiceCarriesItsVersionResource) {
    const pe::VersionResource v = pe::version_resource(testsupport::read_file(SELVO_BRIDGE_EXE));

    ASSERT_EQ(v.strings.size(), 8u);
    const std::string stamp = v.strings[6].second;
    // The build time is the fourth number of the stamp, whole in the strings, after the parts of
    // the version of the build.
    const size_t last = stamp.rfind(',') + 1;
    ASSERT_GT(last, 0u) << stamp;
    const int64_t built = std::stoll(stamp.substr(last));
    ASSERT_EQ(stamp, selvo_bridge::build_stamp_text(selvo_bridge::VERSION, built));
    const int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                            .time_since_epoch()
                            .count();
    EXPECT_LE(built, now);
    EXPECT_GT(built, now - 366 * 24 * 3600);

    const std::string company(selvo_bridge::company_name());
    const std::vector<std::pair<std::string, std::string>> strings = {
        {"CompanyName", company},
        {"FileDescription", ""},
        {"InternalName", "selvo_bridge"},
        {"LegalCopyright", company},
        {"OriginalFilename", "selvo_bridge.exe"},
        {"ProductName", "selvo_bridge"},
        {"FileVersion", stamp},
        {"ProductVersion", stamp},
    };
    EXPECT_EQ(v.strings, strings);
    EXPECT_EQ(lower(v.string_table), "040904b0");

    // The fixed part: the version's parts and the build time modulo 65536, as 16-bit halves.
    const std::vector<int64_t> parts = selvo_bridge::build_stamp(selvo_bridge::VERSION, built);
    const auto halves = [](int64_t high, int64_t low) {
        return static_cast<uint32_t>((high << 16) | (low % 65536));
    };
    EXPECT_EQ(v.file_version_ms, halves(parts[0], parts[1]));
    EXPECT_EQ(v.file_version_ls, halves(parts[2], built));
    EXPECT_EQ(v.product_version_ms, v.file_version_ms);
    EXPECT_EQ(v.product_version_ls, v.file_version_ls);
    EXPECT_EQ(v.flags_mask, 0x3fu);
    EXPECT_EQ(v.flags, 0u);
    EXPECT_EQ(v.os, 0x40004u);
    EXPECT_EQ(v.file_type, 1u);
    EXPECT_EQ(v.file_subtype, 0u);
    EXPECT_EQ(v.file_date_ms, 0u);
    EXPECT_EQ(v.file_date_ls, 0u);

    const std::vector<std::pair<uint16_t, uint16_t>> translation = {{0x0409, 1200}};
    EXPECT_EQ(v.translations, translation);
}

TEST(WindowsImage, ReaderRefusesWhatIsNoImage) {
    for (const std::string& bytes : {std::string(), std::string("MZ"), std::string(200, 'x')})
        EXPECT_THROW(pe::imported_dlls(bytes), std::runtime_error);
    // An executable without a version resource is told, not read as an empty one.
    EXPECT_THROW(pe::version_resource(testsupport::read_file(KYR_EXE)), std::runtime_error);
}

}  // namespace

// The manifest Windows reads from selvo_bridge.exe: Windows 10 and 11 as its systems (so no
// compatibility shim bends its file and console calls), the invoker's rights (a service's and an
// operator's), paths without the classic length limit, and the ANSI code page kept (no
// activeCodePage), in which the configuration, the reports and the log are written.
TEST(WindowsImage, ServiceCarriesItsManifest) {
    const std::string image = testsupport::read_file(SELVO_BRIDGE_EXE);
    EXPECT_EQ(pe::resource_count(image, 24), 1u);
    const std::string m = pe::manifest(image);
    const struct {
        const char* text;
        bool present;
    } expected[] = {
        {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>", true},
        {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", true},
        {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
         "</longPathAware>",
         true},
        {"<activeCodePage", false},
    };
    for (const auto& e : expected)
        EXPECT_EQ(m.find(e.text) != std::string::npos, e.present) << e.text << "\n" << m;
}
