// The shared-memory table on Windows over our own libsh64.dll: 328-byte records whose `long` has
// 4 bytes, so that an L item is 32 bits wide; the library loaded from the installation root
// (KYRSYS_ROOT); and the per-name accessor over libsh.dll, found beside the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "libsh.h"
#include "planted_libsh.hpp"
#include "test_support.hpp"

using namespace kyrlib;
namespace fs = std::filesystem;

namespace {

libsh_item item(const std::string& name, char type, const std::vector<unsigned char>& data) {
    libsh_item it{};
    std::memcpy(it.name, name.data(), name.size());
    it.type = type;
    std::memcpy(it.data, data.data(), data.size());
    return it;
}

template <class T>
std::vector<unsigned char> le_bytes(T v) {
    std::vector<unsigned char> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// Each test on a table of its own, with the table's library installed where the table loads it.
class WindowsTable : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        name_ = "/kyrtest_" + std::to_string(testsupport::process_id()) + "_" + std::to_string(n++);
        testsupport::set_env("LIBSH_SHM", name_);
        const char* root = std::getenv("KYRSYS_ROOT");
        ASSERT_TRUE(root && *root) << "the Windows test run sets KYRSYS_ROOT";
        fs::create_directories(root);
        // Once per run: a library a process has loaded cannot be replaced. Another test program
        // of the run may be copying it at the same moment; it is the same file. (The C++
        // library's skip_existing fails on a file that exists here.)
        const fs::path installed = fs::path(root) / "libsh64.dll";
        std::error_code ec;
        if (!fs::exists(installed))
            fs::copy_file(fs::path(LIBSH_DIR) / "libsh64.dll", installed, ec);
        ASSERT_TRUE(fs::exists(installed)) << ec.message();
    }
    void TearDown() override {
        LibShRemoveTable();
        testsupport::set_env("LIBSH_SHM", std::nullopt);
    }
    void make(const std::vector<libsh_item>& items) {
        ASSERT_EQ(LibShCreateTable(items.data(), static_cast<long>(items.size())), 0);
    }
    std::string name_;
};

}  // namespace

TEST(WindowsTableLayout, RecordOf328BytesWithA4ByteLong) {
    EXPECT_EQ(sizeof(libsh_item), 328u);
    EXPECT_EQ(sizeof(LibShItem), 328u);
    EXPECT_EQ(offsetof(LibShItem, data), 264u);
    EXPECT_EQ(LibShGetItemSize(), 328);
}

TEST_F(WindowsTable, ValuesReadAndWrittenThroughTheInstalledLibrary) {
    make({item("B1", 'B', {200}), item("L1", 'L', le_bytes<int32_t>(-5)),
          item("L2", 'L', {0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x22, 0x33, 0x44}),
          item("D1", 'D', le_bytes(2.5)), item("S1", '$', {'a', 'b', 'c'})});
    KyrLibSh t;
    EXPECT_EQ(t.keys(), (std::vector<std::string>{"B1", "L1", "L2", "D1", "S1"}));
    EXPECT_EQ(t.read("B1"), Value(200));
    EXPECT_EQ(t.read("L1"), Value(-5));
    // Only the first four bytes belong to a 32-bit long; what follows is not part of the value.
    EXPECT_EQ(t.read("L2"), Value(0x7FFFFFFF));
    EXPECT_EQ(t.read("D1"), Value(2.5));

    // An L item stores its value modulo 2^32.
    t.write("L1", Value(int64_t{1} << 32 | 7));
    EXPECT_EQ(t.read("L1"), Value(7));
    t.write("L1", Value(-2));
    t.write("D1", Value(0.125));
    KyrLibSh again;
    EXPECT_EQ(again.read("L1"), Value(-2));
    EXPECT_EQ(again.read("D1"), Value(0.125));
}

TEST_F(WindowsTable, AnotherProcessSeesTheSameTable) {
    make({item("B1", 'B', {1})});
    testsupport::TempDir dir;
    auto r = testsupport::run_process({LIBSHCTL_EXE, "set", "B1", "42"}, dir.path(),
                                      {{"LIBSH_SHM", name_}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    KyrLibSh t;
    EXPECT_EQ(t.read("B1"), Value(42));
}

TEST_F(WindowsTable, PerNameAccessorLoadsLibshDllByTheLoadersSearch) {
    make({item("B1", 'B', {10}), item("L1", 'L', le_bytes<int32_t>(-3)),
          item("S1", '$', {'x', 'y'})});
    KyrLibSh_old old;
    EXPECT_EQ(old.read("B1"), Value(10));
    EXPECT_EQ(old.read("L1"), Value(-3));
    old.write("L1", Value(123456));
    KyrLibSh t;
    EXPECT_EQ(t.read("L1"), Value(123456));
}

// Where a program's libraries come from: the table's library only from its file under the
// installation root (a relative root taken from the working folder), the per-name libsh.dll only
// from beside the program or the system folder. Copies that someone put in the working folder, in
// a folder on PATH or beside the program are never taken for the table's, nor a planted libsh.dll
// in the working folder or on PATH for the per-name one.
TEST_F(WindowsTable, LibrariesAreLoadedOnlyFromWhereTheyBelong) {
    make({item("L1", 'L', le_bytes<int32_t>(-3))});
    enum class Root { absolute, relative };
    struct Case {
        const char* name;
        bool libsh_beside_program;
        Root root;
        bool table_installed;
        bool reads;
        bool search_as_is = false;
    };
    const Case cases[] = {
        {"libsh.dll beside the program", true, Root::absolute, true, true},
        {"libsh.dll only in the working folder and on PATH", false, Root::absolute, true, false},
        // The accessor names where to look also in a program that left the search as it was.
        {"the same in a program that left the search as it was", false, Root::absolute, true, false,
         true},
        {"no table library under the root", true, Root::absolute, false, false},
        {"a root relative to the working folder", true, Root::relative, true, true},
    };
    const fs::path table_dll = fs::path(LIBSH_DIR) / "libsh64.dll";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        const fs::path app = dir.path() / "app", work = dir.path() / "work",
                       bin = dir.path() / "bin";
        for (const fs::path& d : {app, work, bin}) fs::create_directories(d);
        const fs::path probe = app / "libsh_probe.exe";
        fs::copy_file(LIBSH_PROBE_EXE, probe);
        fs::copy_file(table_dll, app / "libsh64.dll");
        if (c.libsh_beside_program)
            fs::copy_file(fs::path(LIBSH_DIR) / "libsh.dll", app / "libsh.dll");
        for (const fs::path& d : {work, bin}) {
            fs::copy_file(PLANTED_LIBSH_DLL, d / "libsh.dll");
            fs::copy_file(table_dll, d / "libsh64.dll");
        }
        const fs::path installed =
            c.root == Root::absolute ? dir.path() / "kyrsys" : work / "kyrsys";
        fs::create_directories(installed);
        if (c.table_installed) fs::copy_file(table_dll, installed / "libsh64.dll");

        std::vector<std::string> args{probe.string(), "L1"};
        if (c.search_as_is) args.push_back("--search-as-is");
        auto r = testsupport::run_process(
            args, work,
            {{"LIBSH_SHM", name_},
             {"KYRSYS_ROOT", c.root == Root::absolute ? installed.string() : "kyrsys"},
             {"PATH", bin.string() + ";" + path}});
        EXPECT_EQ((r.out + r.err).find(std::to_string(kPlantedValue)), std::string::npos)
            << c.name << ": the planted libsh.dll was loaded";
        if (c.reads) {
            EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
            EXPECT_EQ(r.out, repr(Value(-3)) + "\n") << c.name;
        } else {
            EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
        }
    }
}
