// The platform layer on Windows: UTF-8 names reach the file system as the characters they spell,
// text files end their lines with CR LF, the ANSI code page names the machine's text encoding,
// and the system's reasons arrive as UTF-8 in the language of the installation.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::error_code ec;
    int fd = os::open_for_reading(p, ec);
    EXPECT_FALSE(ec) << p.string() << ": " << os::error_message(ec);
    std::string out;
    char buf[256];
    while (size_t n = os::read(fd, buf, sizeof buf, ec)) out.append(buf, n);
    os::close(fd);
    return out;
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::error_code ec;
    int fd = os::create_for_writing(p, ec);
    ASSERT_FALSE(ec) << p.string() << ": " << os::error_message(ec);
    os::write_all(fd, bytes, ec);
    ASSERT_FALSE(ec);
    os::close(fd, ec);
    ASSERT_FALSE(ec);
}

// Whether the bytes are well-formed UTF-8.
bool is_utf8(const std::string& s) {
    std::error_code ec;
    size_t offset = 0;
    os::code_page_to_utf8(s, "utf-8", ec, offset);
    return !ec;
}

}  // namespace

TEST(WindowsPlatform, NamesThePlatformAndItsLineEnd) {
    EXPECT_TRUE(os::is_windows());
    EXPECT_FALSE(os::is_linux());
    EXPECT_STREQ(os::platform_name(), "windows");
    EXPECT_EQ(os::line_end, "\r\n");
}

// The test run sets a Czech locale, which gives Wine (as a Czech Windows) the ANSI code page 1250.
TEST(WindowsPlatform, DefaultTextEncodingIsTheAnsiCodePage) {
    EXPECT_EQ(os::default_text_encoding(), "cp1250");
}

// A path made from UTF-8 text holds its bytes one by one; the layer must hand Windows the
// characters they spell, or "š" becomes "Å¡" on the disk.
TEST(WindowsPlatform, Utf8NamesAreTheCharactersTheySpell) {
    TempDir d;
    struct NameCase {
        const char* name;
        const wchar_t* on_disk;
    };
    const NameCase cases[] = {
        {"\xC5\xA1trk.ini", L"\u0161trk.ini"},                            // štrk.ini
        {"P1ZAKB\xC4\x8C\xC3\xADslo.xml", L"P1ZAKB\u010C\u00EDslo.xml"},  // Číslo
        {"plain.txt", L"plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = d.path() / std::string(c.name);
        write_all(p, "x");
        // What the file system holds, seen through the wide name only.
        EXPECT_TRUE(fs::exists(d.path() / std::wstring(c.on_disk)));
        EXPECT_EQ(read_all(p), "x");
        std::error_code ec;
        const std::vector<std::string> names = os::list_directory(d.path(), ec);
        EXPECT_FALSE(ec);
        EXPECT_NE(std::find(names.begin(), names.end(), std::string(c.name)), names.end());
        EXPECT_EQ(os::kind_of(p, ec), os::FileKind::regular);
        os::rename(p, d.path() / (std::string(c.name) + "_"), ec);
        EXPECT_FALSE(ec) << os::error_message(ec);
        EXPECT_TRUE(fs::exists(d.path() / (std::wstring(c.on_disk) + L"_")));
        os::remove(d.path() / (std::string(c.name) + "_"), ec);
        EXPECT_FALSE(ec);
    }
}

TEST(WindowsPlatform, RenameReplacesAnExistingFileInOneStep) {
    TempDir d;
    write_all(d / "new_", "new");
    write_all(d / "target", "old");
    std::error_code ec;
    os::rename(d / "new_", d / "target", ec);
    EXPECT_FALSE(ec) << os::error_message(ec);
    EXPECT_EQ(read_all(d / "target"), "new");
    EXPECT_EQ(os::kind_of(d / "new_", ec), os::FileKind::missing);
}

// A file the layer holds open does not stand in the way of others: it opens with every share mode,
// so the file can be read, appended to and deleted meanwhile (a log another program tails, a
// quit file an operator deletes by hand).
TEST(WindowsPlatform, OpenFilesDoNotBlockOthers) {
    TempDir d;
    write_all(d / "held", "held");
    std::error_code ec;
    int fd = os::open_for_appending(d / "held", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(read_all(d / "held"), "held");
    int other = os::open_for_appending(d / "held", ec);
    ASSERT_FALSE(ec) << os::error_message(ec);
    os::write_all(other, "+", ec);
    EXPECT_FALSE(ec);
    os::close(other);
    os::write_all(fd, "!", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_all(d / "held"), "held+!");
    os::remove(d / "held", ec);
    EXPECT_FALSE(ec) << os::error_message(ec);
    os::close(fd);
    EXPECT_EQ(os::kind_of(d / "held", ec), os::FileKind::missing);
}

TEST(WindowsPlatform, MissingThingsAndSystemReasons) {
    TempDir d;
    std::error_code ec;
    EXPECT_EQ(os::kind_of(d / "nothing", ec), os::FileKind::missing);
    EXPECT_FALSE(ec);
    EXPECT_EQ(os::kind_of(d / "nothing" / "below", ec), os::FileKind::missing);
    EXPECT_FALSE(ec);
    EXPECT_EQ(os::status(d / "nothing", ec).kind, os::FileKind::missing);

    os::open_for_reading(d / "nothing", ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    const std::string reason = os::error_message(ec);
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(is_utf8(reason)) << reason;
    EXPECT_NE(reason.back(), '\n');

    os::list_directory(d / "nothing", ec);
    EXPECT_TRUE(ec);
    os::remove(d / "nothing", ec);
    EXPECT_TRUE(ec);
}

TEST(WindowsPlatform, DirectoriesAndStatus) {
    TempDir d;
    std::error_code ec;
    bool created = false;
    os::create_directory(d / "archive", ec, &created);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(created);
    os::create_directory(d / "archive", ec, &created);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(created);
    EXPECT_EQ(os::kind_of(d / "archive", ec), os::FileKind::directory);

    write_all(d / "f", "12345");
    os::create_directory(d / "f", ec, &created);
    EXPECT_TRUE(ec);  // a file of that name is no directory
    const os::FileStatus st = os::status(d / "f", ec);
    EXPECT_EQ(st.kind, os::FileKind::regular);
    EXPECT_EQ(st.size, 5u);
    const auto age = std::chrono::system_clock::now() - st.modified;
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(24));  // the epochs agree
}

// A path that begins with '/' is taken from the root of the current drive.
TEST(WindowsPlatform, RootedPathsAreOnTheCurrentDrive) {
    TempDir d;
    write_all(d / "f", "x");
    std::string rooted = d.path().string();
    for (char& c : rooted)
        if (c == '\\') c = '/';
    if (rooted.size() > 1 && rooted[1] == ':') rooted.erase(0, 2);  // drop the drive
    const fs::path old = fs::current_path();
    fs::current_path(d.path());
    std::error_code ec;
    const os::FileKind kind = os::kind_of(rooted + "/f", ec);
    fs::current_path(old);
    EXPECT_EQ(kind, os::FileKind::regular) << rooted;
}

// ---- What an error means ----------------------------------------------------------------------

namespace {
struct ErrorMeaning {
    DWORD code;
    bool missing, held_by_writer, short_lock;
};
}  // namespace

// A share or a drive that cannot be reached is an error, never "nothing there": the journal's
// recovery would take an output on it for one handed over.
TEST(WindowsPlatform, ErrorCodesMeanWhatTheSystemSays) {
    const ErrorMeaning cases[] = {
        {ERROR_FILE_NOT_FOUND, true, false, false},
        {ERROR_PATH_NOT_FOUND, true, false, false},
        {ERROR_INVALID_NAME, true, false, false},
        {ERROR_DIRECTORY, true, false, false},
        {ERROR_BAD_NETPATH, false, false, false},
        {ERROR_BAD_NET_NAME, false, false, false},
        {ERROR_NETNAME_DELETED, false, false, false},
        {ERROR_UNEXP_NET_ERR, false, false, false},
        {ERROR_INVALID_DRIVE, false, false, false},
        {ERROR_DEV_NOT_EXIST, false, false, false},
        {ERROR_NETWORK_UNREACHABLE, false, false, false},
        {ERROR_SHARING_VIOLATION, false, true, true},
        {ERROR_LOCK_VIOLATION, false, true, true},
        {ERROR_ACCESS_DENIED, false, false, true},
        {ERROR_DISK_FULL, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::error_code ec(static_cast<int>(c.code), std::system_category());
        EXPECT_EQ(os::means_missing(ec), c.missing);
        EXPECT_EQ(os::means_held_by_writer(ec), c.held_by_writer);
        EXPECT_EQ(os::means_short_lock(ec), c.short_lock);
    }
    // The same numbers in another category mean nothing of the kind.
    EXPECT_FALSE(os::means_missing(std::error_code(ERROR_FILE_NOT_FOUND, std::generic_category())));
}

// ---- Long paths -------------------------------------------------------------------------------

TEST(WindowsPlatform, LongAbsolutePathsTakeTheFormWithoutALengthLimit) {
    const std::string a200(200, 'a'), b60(60, 'b');
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // Short paths stay as they are, whatever their separators.
        {"C:\\kyrsys\\conf", "C:\\kyrsys\\conf"},
        {"C:/kyrsys/conf", "C:\\kyrsys\\conf"},
        {"\\\\server\\share\\x", "\\\\server\\share\\x"},
        // Long ones on a drive and on a share.
        {"C:\\" + a200 + "\\" + b60, "\\\\?\\C:\\" + a200 + "\\" + b60},
        {"d:/" + a200 + "/" + b60, "\\\\?\\d:\\" + a200 + "\\" + b60},
        {"\\\\server\\share\\" + a200 + "\\" + b60,
         "\\\\?\\UNC\\server\\share\\" + a200 + "\\" + b60},
        {"//server/share/" + a200 + "/" + b60, "\\\\?\\UNC\\server\\share\\" + a200 + "\\" + b60},
        // "." and ".." and doubled separators are resolved, as the system does for short paths.
        {"C:\\" + a200 + "\\.\\x\\..\\\\" + b60, "\\\\?\\C:\\" + a200 + "\\" + b60},
        {"C:\\..\\" + a200 + "\\" + b60, "\\\\?\\C:\\" + a200 + "\\" + b60},
        {"\\\\server\\share\\..\\" + a200 + "\\" + b60,
         "\\\\?\\UNC\\server\\share\\" + a200 + "\\" + b60},
        // Relative, drive-relative and already extended or device paths are left alone.
        {a200 + "\\" + b60, a200 + "\\" + b60},
        {"C:" + a200 + "\\" + b60, "C:" + a200 + "\\" + b60},
        {"\\\\?\\C:\\" + a200 + "\\" + b60, "\\\\?\\C:\\" + a200 + "\\" + b60},
        {"\\\\.\\pipe\\" + a200 + "\\" + b60, "\\\\.\\pipe\\" + a200 + "\\" + b60},
        // Letters beyond ASCII count as the characters they are.
        {"C:\\" + a200 + "\\\xC5\xA1" + b60, "\\\\?\\C:\\" + a200 + "\\\xC5\xA1" + b60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(os::system_path_form(c.in), c.out);
    }
}

TEST(WindowsPlatform, FilesUnderAPathLongerThan260CharactersWork) {
    TempDir tmp;
    fs::path dir = fs::absolute(tmp.path());
    for (int i = 0; dir.string().size() <= 300; ++i) {
        dir /= std::string(40, static_cast<char>('a' + i));
        std::error_code ec;
        os::create_directory(dir, ec);
        ASSERT_FALSE(ec) << dir.string() << ": " << os::error_message(ec);
    }
    const fs::path file = dir / "P1ZAKB1.xml", moved = dir / "P1ZAKB1.ord";
    write_all(file, "<order/>");
    EXPECT_EQ(read_all(file), "<order/>");
    std::error_code ec;
    EXPECT_EQ(os::status(file, ec).size, 8u);
    os::rename(file, moved, ec);
    ASSERT_FALSE(ec) << os::error_message(ec);
    EXPECT_EQ(os::list_directory(dir, ec), std::vector<std::string>{"P1ZAKB1.ord"});
    EXPECT_EQ(os::kind_of(file, ec), os::FileKind::missing);
    EXPECT_FALSE(ec);
    os::remove(moved, ec);
    EXPECT_FALSE(ec) << os::error_message(ec);
    EXPECT_TRUE(os::list_directory(dir, ec).empty());
}
