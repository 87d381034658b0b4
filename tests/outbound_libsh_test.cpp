// tests/outbound_libsh_test.cpp
//
// The batch report read through the real shared-memory library: a table made with libshctl, as
// the plant's control software would keep it, read live by the outbound pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kyrlib/libsh.hpp"
#include "selvo_bridge/outbound.hpp"
#include "test_support.hpp"

#if defined(LIBSHCTL_EXE)

namespace {

namespace fs = std::filesystem;
using kyrlib::Record;
using kyrlib::Value;
using testsupport::read_file;
using testsupport::run_process;
using testsupport::TempDir;
using testsupport::write_file;

const fs::path kData = fs::path(KYR_TEST_DATA_DIR) / "outbound";

// A table of its own for this process, removed again when the test ends.
class SharedTable {
public:
    SharedTable(const TempDir& tmp, const std::string& items) : tmp_(tmp) {
        write_file(tmp / "items.txt", items);
        ctl({"create", (tmp / "items.txt").string()});
        ::setenv("LIBSH_SHM", name_.c_str(), 1);
    }
    ~SharedTable() {
        auto r = run_process({LIBSHCTL_EXE, "remove"}, tmp_.path(), {{"LIBSH_SHM", name_}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    void ctl(std::vector<std::string> args) {
        args.insert(args.begin(), LIBSHCTL_EXE);
        auto r = run_process(args, tmp_.path(), {{"LIBSH_SHM", name_}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

private:
    const TempDir& tmp_;
    const std::string name_ = "/kyrtest_" + std::to_string(::getpid());
};

TEST(OutboundSharedMemory, ReportReadsTheLiveTable) {
    TempDir tmp;
    const fs::path from = tmp / "from_manager", to = tmp / "to_selvo";
    fs::create_directories(from);
    fs::create_directories(to);
    fs::copy_file(kData / "material_list.ini", tmp / "material_list.ini");
    SharedTable shm(tmp, "IORSH_AI_00 L 7\nIORSH_AI_01 D 1200\nSCALE_WATER M -12\n");
    kyrlib::KyrLibSh mem;
    const Record scales{{"W1", Value("AI_VAL1")}, {"W2", Value("SCALE_WATER")}};
    auto pass = [&] {
        return selvo_bridge::check_manager_dir(from.string(), to.string(),
                                               (tmp / "material_list.ini").string(), "P1", scales,
                                               mem, {{1, 0.5}}, {{1, 200}});
    };

    fs::copy_file(kData / "P1ZAKB4711.be2", from / "P1ZAKB4711.be2");
    EXPECT_FALSE(pass());
    std::string expected = read_file(kData / "P1ZAKQ4711.xml");
    const std::string w1 = "<INFO2>W1=500.000</INFO2>";
    expected.replace(expected.find(w1), w1.size(), "<INFO2>W1=500.000;W2=-12.000</INFO2>");
    EXPECT_EQ(read_file(to / "P1ZAKQ4711.xml"), expected);

    // Another process changes the reading; the next report sees the value of that moment.
    shm.ctl({"set", "IORSH_AI_01", "1400"});
    fs::copy_file(kData / "P1ZAKB4711.be2", from / "P1ZAKB4712.be2");
    EXPECT_FALSE(pass());
    EXPECT_NE(read_file(to / "P1ZAKQ4712.xml").find("<INFO2>W1=600.000;W2=-12.000</INFO2>"),
              std::string::npos);
}

}  // namespace

#endif
