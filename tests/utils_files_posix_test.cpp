// The file primitives where they meet POSIX: a move to another file system, and a copy that
// keeps the source's permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kyrlib/files/files.hpp"
#include "test_support.hpp"

using kyrlib::files::copy_safe;
using kyrlib::files::move_file;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

// The test is skipped unless /dev/shm exists and has a different device number from the temporary
// folder. Only then does the move have to cross file systems.
TEST(MoveFile, AcrossFileSystemsCopiesThenRemovesSource) {
    TempDir d;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
    struct stat a, b;
    ASSERT_EQ(::stat(d.path().c_str(), &a), 0);
    ASSERT_EQ(::stat("/dev/shm", &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
    // The process id keeps the name apart from other test runs sharing /dev/shm.
    fs::path src = fs::path("/dev/shm") / ("kyrmove_" + std::to_string(testsupport::process_id()));
    write_file(src, "payload");
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write);
    write_file(d / "target", "old");
    move_file(src, d / "target");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(d / "target"), "payload");
    // No temporary "target_" may be left behind by the copy that replaces the rename.
    EXPECT_FALSE(fs::exists(d / "target_"));
}

TEST(CopySafe, CopiesContentAndModeThroughTemporaryName) {
    TempDir d;
    write_file(d / "src.ini", "[Order]\r\nA=1\r\n");
    // An unusual mode, read and execute only, shows that the copy carries the source's bits rather
    // than a default.
    fs::permissions(d / "src.ini", fs::perms::owner_read | fs::perms::owner_exec);
    write_file(d / "order.ini", "old and longer content");
    copy_safe(d / "src.ini", d / "order.ini");
    EXPECT_EQ(read_file(d / "order.ini"), "[Order]\r\nA=1\r\n");
    EXPECT_EQ(fs::status(d / "order.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_exec);
    // The temporary name replaces the last character with '_', so "order.ini" uses "order.in_".
    // Both that name and "order.ini_" are checked.
    EXPECT_FALSE(fs::exists(d / "order.in_"));
    EXPECT_FALSE(fs::exists(d / "order.ini_"));

    // A destination that ends in '_' is its own temporary name.
    copy_safe(d / "src.ini", d / "direct_");
    // The file ending in '_' is written directly rather than through a separate temporary.
    EXPECT_EQ(read_file(d / "direct_"), "[Order]\r\nA=1\r\n");
}
