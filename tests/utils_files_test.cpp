// The file primitives: atomic writes and moves, the safe copy, directory listing and the scan
// that remembers when each file was first seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using kyrlib::files::copy_safe;
using kyrlib::files::list_dir;
using kyrlib::files::move_file;
using kyrlib::files::write_file_atomic;
using kyrlib::utils::find_files_with_age;
using kyrlib::utils::find_files_with_t;
using ::testing::HasSubstr;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const FileError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no FileError";
    return {};
}
}  // namespace

TEST(WriteFileAtomic, ReplacesContentWholeAndLeavesNoTemporary) {
    TempDir d;
    auto p = d / "P1ZAKQ1.xml";
    write_file(p, std::string(10000, 'o'));
    const std::string bytes = std::string("new\r\n\0binary", 12) + "\xE9";
    write_file_atomic(p, bytes);
    EXPECT_EQ(read_file(p), bytes);  // shorter than before: nothing of the old content remains
    EXPECT_FALSE(fs::exists(d / "P1ZAKQ1.xml_"));
    write_file_atomic(d / "fresh", "");
    EXPECT_TRUE(fs::is_regular_file(d / "fresh"));
    EXPECT_EQ(fs::file_size(d / "fresh"), 0u);
}

TEST(WriteFileAtomic, FailureNamesPathAndLeavesOldFileUntouched) {
    TempDir d;
    // The directory is missing.
    auto missing = d / "no_such_dir" / "out.xml";
    // The system's own reason, in its own words ("No such file or directory" on Linux).
    std::error_code ec;
    kyrlib::os::open_for_reading(missing, ec);
    const std::string reason = kyrlib::os::error_message(ec);
    ASSERT_FALSE(reason.empty());
    EXPECT_THAT(error_text([&] { write_file_atomic(missing, "x"); }),
                AllOf(HasSubstr(missing.string()), HasSubstr(reason)));
    EXPECT_FALSE(fs::exists(missing));

    // The temporary name cannot be written (a directory sits there): the final file keeps its
    // old content.
    auto p = d / "order.ord";
    write_file(p, "old content");
    fs::create_directory(d / "order.ord_");
    EXPECT_THAT(error_text([&] { write_file_atomic(p, "new content"); }), HasSubstr(p.string()));
    EXPECT_EQ(read_file(p), "old content");

    // The rename cannot happen (the final name is a directory): the old directory stays.
    fs::create_directory(d / "taken");
    EXPECT_THROW(write_file_atomic(d / "taken", "x"), FileError);
    EXPECT_TRUE(fs::is_directory(d / "taken"));
}

TEST(WriteFile, StraightUnderItsNameSyncedOrNotAndAppended) {
    TempDir d;
    const auto p = d / "order.ini";
    write_file(p, std::string(100, 'o'));
    for (auto sync : {files::Sync::no, files::Sync::yes}) {
        files::write_file(p, "short", sync);
        EXPECT_EQ(read_file(p), "short");  // emptied first: nothing of the old content remains
    }
    EXPECT_FALSE(fs::exists(d / "order.ini_"));
    files::append_to_file(d / "lines", "a\n");
    files::append_to_file(d / "lines", "b\n");
    EXPECT_EQ(read_file(d / "lines"), "a\nb\n");
    // A writer that says what its file is has it in every message.
    const auto missing = d / "no_dir" / "j";
    EXPECT_THAT(error_text([&] { files::write_file(missing, "x", files::Sync::yes, "journal"); }),
                HasSubstr("cannot open journal '" + missing.string() + "'"));
    EXPECT_THAT(error_text([&] { files::append_to_file(missing, "x"); }),
                HasSubstr("cannot open '" + missing.string() + "'"));
}

TEST(MoveFile, ReplacesTargetInOneStep) {
    TempDir d;
    write_file(d / "a", "A");
    write_file(d / "archive" / "a", "old");
    move_file(d / "a", d / "archive" / "a");
    EXPECT_FALSE(fs::exists(d / "a"));
    EXPECT_EQ(read_file(d / "archive" / "a"), "A");
    EXPECT_THAT(error_text([&] { move_file(d / "gone", d / "b"); }),
                HasSubstr((d / "gone").string()));
    EXPECT_THROW(move_file(d / "archive" / "a", d / "no_dir" / "a"), FileError);
    EXPECT_TRUE(fs::exists(d / "archive" / "a"));
}

TEST(ReadWholeFile, ExactBytesOrFileError) {
    TempDir d;
    const std::string bytes("a\r\nb\0c\x9A", 7);
    write_file(d / "f", bytes);
    EXPECT_EQ(kyrlib::files::read_file(d / "f"), bytes);
    EXPECT_EQ(kyrlib::files::read_file(d / "f").size(), 7u);
    EXPECT_THAT(error_text([&] { kyrlib::files::read_file(d / "nope"); }),
                HasSubstr((d / "nope").string()));
    EXPECT_THROW(kyrlib::files::read_file(d.path()), FileError);  // a directory is no file
}

TEST(ListDir, DirectoryOrderWithoutDotEntries) {
    TempDir d;
    for (const char* n : {"zeta", "alpha", "mid", "b.be2_"}) write_file(d / n, n);
    fs::create_directory(d / "archive");
    std::vector<std::string> own;
    for (const auto& e : fs::directory_iterator(d.path()))
        own.push_back(e.path().filename().string());
    EXPECT_EQ(list_dir(d.path()), own);
    EXPECT_THAT(list_dir(d.path()),
                ::testing::UnorderedElementsAre("zeta", "alpha", "mid", "b.be2_", "archive"));
    EXPECT_TRUE(list_dir(d / "archive").empty());
    EXPECT_THAT(error_text([&] { list_dir(d / "missing"); }), HasSubstr("missing"));
    EXPECT_THROW(list_dir(d / "zeta"), FileError);
}

TEST(CopySafe, FailuresAreFileErrorsAndNeverDestroyTheSource) {
    TempDir d;
    EXPECT_THROW(copy_safe(d / "missing", d / "dst"), FileError);
    EXPECT_FALSE(fs::exists(d / "dst"));
    write_file(d / "s", "keep");
    EXPECT_THROW(copy_safe(d / "s", d / "no_dir" / "dst"), FileError);
    // The temporary name of "x.in" + "i" would be the source itself; copying there first would
    // truncate the only copy.
    write_file(d / "order.in_", "precious");
    EXPECT_THROW(copy_safe(d / "order.in_", d / "order.ini"), FileError);
    EXPECT_EQ(read_file(d / "order.in_"), "precious");
    EXPECT_EQ(read_file(d / "s"), "keep");
}

TEST(FindFilesWithAge, RemembersFirstSightAndDropsVanished) {
    TempDir d;
    write_file(d / "a", "");
    write_file(d / "b", "");
    fs::create_directory(d / "archive");
    Record first = find_files_with_age(d.path(), 100);
    EXPECT_THAT(first.keys(), ::testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(first.at("a"), Value(100));
    EXPECT_EQ(first.at("b"), Value(100));

    fs::remove(d / "b");
    write_file(d / "c", "");
    const Record first_copy = first;
    Record second = find_files_with_t(d.path(), "t200", first);
    EXPECT_THAT(second.keys(), ::testing::UnorderedElementsAre("a", "c"));
    EXPECT_EQ(second.at("a"), Value(100));
    EXPECT_EQ(second.at("c"), Value("t200"));
    EXPECT_EQ(first, first_copy);
    // The map follows the listing order.
    std::vector<std::string> files;
    for (const auto& n : list_dir(d.path()))
        if (n != "archive") files.push_back(n);
    EXPECT_EQ(second.keys(), files);

    EXPECT_THROW(find_files_with_age(d / "missing", 1), FileError);
}
