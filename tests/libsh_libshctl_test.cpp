// libshctl run as an operator runs it: a table file in a temporary directory, each test on a
// shared-memory object of its own that is removed afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libsh_region.hpp"
#include "test_support.hpp"

#ifdef LIBSHCTL_EXE

namespace {

using testsupport::ProcessResult;

class Libshctl : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is static, so tests in one process get different objects, and the process id
        // keeps parallel test processes apart; for example, the third test of process 4242 uses
        // "/kyrtest_ctl_4242_2".
        static int n = 0;
        shm_ =
            "/kyrtest_ctl_" + std::to_string(testsupport::process_id()) + "_" + std::to_string(n++);
    }
    // Runs after every test, including one that already removed its object; the result is ignored,
    // so a failing second `remove` (exit 1, as RemoveLeavesAnEmptyTable shows) does no harm.
    void TearDown() override { ctl({"remove"}); }

    // Puts the executable path in front of the arguments and runs the tool in dir_, with LIBSH_SHM
    // naming this test's object; the result carries exit code, stdout and stderr.
    ProcessResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), LIBSHCTL_EXE);
        return testsupport::run_process(args, dir_.path(), {{"LIBSH_SHM", shm_}});
    }
    // Creates the table from the given file text; the result of `create`.
    ProcessResult create(const std::string& text) {
        testsupport::write_file(dir_ / "table.txt", text);
        return ctl({"create", "table.txt"});
    }
    // A non-zero exit is recorded as a test failure, but the output is still returned so the
    // caller's comparison also runs.
    std::string list() {
        auto r = ctl({"list"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    testsupport::TempDir dir_;
    std::string shm_;
};

// Exercises a comment line, a blank line, an indented comment, a CRLF ending, every type, text
// with leading, inner and trailing spaces, empty text and an item with no value.
const std::string kTable =
    "# plant signals\n"
    "\n"
    "IORSH_AI_03 W 1234\n"
    "   # indented comment\n"
    "A B 300\r\n"
    "M1 M -2\n"
    "L1 L 1099511627776\n"
    "D1 D 2.5\n"
    "D2 D 7\n"
    "S1 $   two  words \n"
    "E $\n"
    "Z O\n";

// The expected listing drops comments and blank lines, stores B 300 as 44 (300 − 256), prints D 7
// as 7.0, keeps the inner and trailing spaces of S1 but not the leading ones, and gives a missing
// value as 0 or empty text.
TEST_F(Libshctl, CreateListGetSet) {
    auto r = create(kTable);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An L item is a C long: 2^40 fits in 64 bits; in the 32 bits of Windows it is 0.
    const std::string l1 = sizeof(long) == 8 ? "1099511627776" : "0";
    EXPECT_EQ(list(),
              "IORSH_AI_03 W 1234\n"
              "A B 44\n"
              "M1 M -2\n"
              "L1 L " +
                  l1 +
                  "\n"
                  "D1 D 2.5\n"
                  "D2 D 7.0\n"
                  "S1 $ two  words \n"
                  "E $ \n"
                  "Z O 0\n");

    struct Case {
        std::string name, value, read_back;
    };
    // Writes wrap to the item width: −1 into B reads 255, 70000 into W reads 4464 (70000 − 65536),
    // and 32768 into M reads −32768; 64 bytes fill a `$` item exactly.
    const std::vector<Case> cases = {
        {"A", "-1", "255"},        {"IORSH_AI_03", "70000", "4464"},
        {"M1", "32768", "-32768"}, {"L1", "-5", "-5"},
        {"D1", "3", "3.0"},        {"D2", "1e-05", "1e-05"},
        {"S1", "a b", "a b"},      {"E", std::string(64, 'x'), std::string(64, 'x')},
    };
    // Each `set` and `get` is its own process, so the value read back must have persisted in the
    // shared-memory object between runs.
    for (const auto& c : cases) {
        auto s = ctl({"set", c.name, c.value});
        EXPECT_EQ(s.exit_code, 0) << c.name << ": " << s.err;
        auto g = ctl({"get", c.name});
        EXPECT_EQ(g.exit_code, 0) << c.name << ": " << g.err;
        EXPECT_EQ(g.out, c.read_back + "\n") << c.name;
    }
}

// The later `X W 500` replaces the earlier `X B 1`, yet X is still listed at the place of its
// first line.
TEST_F(Libshctl, RepeatedNameListsOnceWithTheLaterItem) {
    ASSERT_EQ(create("X B 1\nA B 2\nX W 500\n").exit_code, 0);
    EXPECT_EQ(list(), "X W 500\nA B 2\n");
}

// Each bad file must exit 1 with a "file:line:" message, and the listing must still be the table
// created first.
TEST_F(Libshctl, BadFilesAreRefusedAndLeaveTheTableAsItWas) {
    ASSERT_EQ(create("A B 1\n").exit_code, 0);
    struct Case {
        std::string text, err;
    };
    const std::vector<Case> cases = {
        {"A B 1\nX Q 1\n", "table.txt:2: unknown type Q"},
        {"X\n", "table.txt:1: expected NAME TYPE [VALUE]"},
        {"X BB 1\n", "table.txt:1: unknown type BB"},
        {"X B abc\n", "table.txt:1: not an integer: 'abc'"},
        {"X B 2.5\n", "table.txt:1: not an integer"},
        {"X D 1,5\n", "table.txt:1: not a number"},
        {"X B 1 2\n", "table.txt:1: unexpected text after the value"},
        {"X $ " + std::string(65, 'x') + "\n", "table.txt:1: item X takes at most 64 bytes"},
        {std::string(257, 'N') + " B 1\n", "table.txt:1: name longer than 256 bytes"},
        {"X\xFF B 1\n", "table.txt:1: name is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = create(c.text);
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << "want " << c.err << ", got " << r.err;
        EXPECT_EQ(list(), "A B 1\n") << c.err;
    }
    // An unreadable file gives the same exit code as a malformed one.
    auto r = ctl({"create", "missing.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot open 'missing.txt'"), std::string::npos) << r.err;
}

TEST_F(Libshctl, UnknownNamesAndBadValuesExitWithOne) {
    ASSERT_EQ(create("B1 B 7\nD1 D 1.5\nS1 $ keep\n").exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 99999999999999999999 is beyond the 64-bit range, so it is rejected as "not an integer" even
    // though it has only digits.
    const std::vector<Case> cases = {
        {{"get", "NOPE"}, "no item NOPE"},
        {{"set", "NOPE", "1"}, "no item NOPE"},
        {{"set", "B1", "2.5"}, "not an integer: '2.5'"},
        {{"set", "B1", "x"}, "not an integer: 'x'"},
        {{"set", "B1", "99999999999999999999"}, "not an integer"},
        {{"set", "D1", "abc"}, "not a number: 'abc'"},
        {{"set", "S1", std::string(65, 'y')}, "item S1 takes at most 64 bytes"},
    };
    for (const auto& c : cases) {
        auto r = ctl(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << "want " << c.err << ", got " << r.err;
    }
    // None of the refused `set` calls changed any stored value.
    EXPECT_EQ(list(), "B1 B 7\nD1 D 1.5\nS1 $ keep\n");
    // An unknown subcommand exits 2, which keeps usage errors apart from the failures above that
    // exit 1.
    EXPECT_EQ(ctl({"frobnicate"}).exit_code, 2);
}

// After removal, `list` still succeeds with empty output, `get` fails, and a second `remove` fails
// with a message that names the object.
TEST_F(Libshctl, RemoveLeavesAnEmptyTable) {
    ASSERT_EQ(create("A B 1\n").exit_code, 0);
    EXPECT_EQ(ctl({"remove"}).exit_code, 0);
    EXPECT_EQ(list(), "");
    EXPECT_EQ(ctl({"get", "A"}).exit_code, 1);
    auto again = ctl({"remove"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("cannot remove the table " + shm_), std::string::npos) << again.err;
}

TEST_F(Libshctl, ObjectThatIsNoTableIsReported) {
    // An object of the table's name that holds 100 zero bytes, made by the library's own
    // platform part.
    libsh::Region not_a_table;
    // create_region returns 0 on success; closing the region leaves the object in place, so
    // libshctl finds an object that has no table header.
    ASSERT_EQ(libsh::create_region(shm_.c_str(), 100, not_a_table), 0);
    libsh::close_region(not_a_table);
    auto r = ctl({"list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is not a table"), std::string::npos) << r.err;
}

}  // namespace

#endif
