// The ground a privileged service stands on: its configuration, its working folder, the plant
// library and its program's folder, none of which an ordinary user may change. Folders whose DACL
// the test sets, judged as the start-up and --check judge them.
#include <gtest/gtest.h>

#include <algorithm>

#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/operations/platform_checks.hpp"

using namespace testsupport;

namespace {

const char* const kSafe = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// Everyone may change it: a DACL that Wine keeps too, in the mode bits.
const char* const kOpen = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)";

// How the findings name this process's account; none when it lacks the system's full rights.
std::optional<std::string> privileged_account() {
    const std::optional<kyrlib::os::ProcessAccount> me = kyrlib::os::process_account();
    if (!me || !me->privileged) return std::nullopt;
    return me->local_system ? "LocalSystem" : me->name;
}

std::string own_sid() {
    return kyrlib::os::process_account().value().sid;
}

}  // namespace

TEST(ServiceGround, EachPathAndAccountThatMayChangeItIsOneFinding) {
    TempDir d;
    const fs::path safe = d.path() / "safe", open = d.path() / "open";
    fs::create_directory(safe);
    fs::create_directory(open);
    set_dacl(safe, kSafe);
    set_dacl(open, kOpen);
    const std::vector<std::string> paths{safe.string(), open.string(),
                                         (d.path() / "missing").string()};

    const std::vector<std::string> expected{
        open.string() + " can be changed by Everyone: the service runs as LocalSystem",
    };
    EXPECT_EQ(selvo_bridge::who_may_change_the_ground(paths, own_sid(), "LocalSystem"), expected);
}

TEST(ServiceGround, TheGroundIsTheConfigurationTheWorkingFolderTheLibraryAndTheProgram) {
    Plant p;
    const fs::path conf = p.tmp / "selvo_bridge.hjson";
    p.write_conf(p.conf());
    // The installation of this test program, where its log set-up put the stand-in table.
    const fs::path library =
        fs::path(kyrlib::os::environment_variable("KYRSYS_ROOT").value()) / "libsh64.dll";
    ASSERT_TRUE(fs::exists(library));
    const std::vector<std::string> ground = selvo_bridge::service_ground(conf.string());
    const auto holds = [&](const std::string& path) {
        return std::count(ground.begin(), ground.end(), path) == 1;
    };
    ASSERT_GE(ground.size(), 3u);
    EXPECT_EQ(ground[0], kyrlib::os::absolute_path(conf.string()));
    EXPECT_EQ(ground[1], kyrlib::os::working_directory());
    EXPECT_TRUE(holds(kyrlib::os::absolute_path(library.string())))
        << testing::PrintToString(ground);
    // The test program's folder, which is also the working folder of this process.
    EXPECT_TRUE(holds(selvo_bridge::program_folder())) << testing::PrintToString(ground);
    EXPECT_EQ(fs::path(selvo_bridge::program_folder()), own_executable().parent_path());
}

// --check from a privileged process names the configuration that every user may change; a
// configuration that only the system, the administrators and the account itself may change it
// does not name.
TEST(ServiceGround, TheCheckNamesAConfigurationEveryoneMayChange) {
    const std::optional<std::string> runs_as = privileged_account();
    if (!runs_as) GTEST_SKIP() << "the test runs without the system's full rights";
    Plant p;
    const fs::path conf = p.write_conf(p.conf());
    const std::string line = "warn " + kyrlib::os::absolute_path(conf.string()) +
                             " can be changed by Everyone: the service runs as " + *runs_as;
    for (const char* dacl : {kOpen, kSafe}) {
        SCOPED_TRACE(dacl);
        set_dacl(conf, dacl);
        const ProcessResult r = p.run({"--check", "-c", conf.string()});
        EXPECT_EQ(r.out.find(line) != std::string::npos, dacl == kOpen) << r.out;
    }
}

// Start-up warns the same way, before the service goes on (here it stops soon after: the plant
// settings file holds no calibration).
TEST(ServiceGround, StartUpWarnsOfAConfigurationEveryoneMayChange) {
    const std::optional<std::string> runs_as = privileged_account();
    if (!runs_as) GTEST_SKIP() << "the test runs without the system's full rights";
    Plant p;
    const fs::path no_calibration = p.tmp / "no_calibration.ini";
    write_file(no_calibration, "");
    const fs::path conf = p.write_conf(
        p.conf("settings_ini_fn", "  settings_ini_fn: " + no_calibration.string() + "\n"));
    const std::string warning = "WARNING: " + kyrlib::os::absolute_path(conf.string()) +
                                " can be changed by Everyone: the service runs as " + *runs_as;
    for (const char* dacl : {kOpen, kSafe}) {
        SCOPED_TRACE(dacl);
        set_dacl(conf, dacl);
        const ProcessResult r = p.run({"-c", conf.string()});
        EXPECT_TRUE(has_entry(r.err, "CRITICAL: no analog coefficients/offsets parsed")) << r.err;
        EXPECT_EQ(count_entries(r.err, warning), dacl == kOpen ? 1 : 0) << r.err;
    }
}
