// The ground a privileged service stands on: its configuration, its working folder, the plant
// library and its program's folder, none of which an ordinary user may change. Folders whose DACL
// the test sets, judged as the start-up and --check judge them.
#include <gtest/gtest.h>

#include "kyrlib/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/platform_checks.hpp"

using namespace testsupport;

namespace {

const char* const kSafe = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const char* const kUsersWrite = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";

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
    set_dacl(open, "D:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)(A;OICI;GA;;;WD)");
    const std::vector<std::string> paths{safe.string(), open.string(),
                                         (d.path() / "missing").string()};

    const std::vector<std::string> expected{
        open.string() + " can be changed by BUILTIN\\Users: the service runs as LocalSystem",
        open.string() + " can be changed by Everyone: the service runs as LocalSystem",
    };
    EXPECT_EQ(selvo_bridge::who_may_change_the_ground(paths, own_sid(), "LocalSystem"), expected);
    // The service's own account is trusted with what it is given.
    EXPECT_TRUE(
        selvo_bridge::who_may_change_the_ground({safe.string()}, "S-1-5-32-545", "x").empty());
}

TEST(ServiceGround, TheGroundIsTheConfigurationTheWorkingFolderTheLibraryAndTheProgram) {
    Plant p;
    const fs::path conf = p.tmp / "selvo_bridge.hjson";
    p.write_conf(p.conf());
    const std::vector<std::string> ground = selvo_bridge::service_ground(conf.string());
    ASSERT_GE(ground.size(), 3u);
    EXPECT_EQ(ground[0], kyrlib::os::absolute_path(conf.string()));
    EXPECT_EQ(ground[1], kyrlib::os::working_directory());
    EXPECT_EQ(ground.back(), selvo_bridge::program_folder());
    EXPECT_EQ(fs::path(selvo_bridge::program_folder()), own_executable().parent_path());
}

// --check from a privileged process names the configuration that an ordinary user may change;
// with the configuration's folder made safe, there is nothing to say of it.
TEST(ServiceGround, TheCheckNamesAConfigurationUsersMayChange) {
    const std::optional<kyrlib::os::ProcessAccount> me = kyrlib::os::process_account();
    ASSERT_TRUE(me.has_value());
    if (!me->privileged) GTEST_SKIP() << "the test runs without the system's full rights";
    const std::string runs_as = me->local_system ? "LocalSystem" : me->name;
    Plant p;
    const fs::path folder = p.tmp / "conf";
    fs::create_directory(folder);
    const fs::path conf = folder / "selvo_bridge.hjson";
    for (const char* dacl : {kUsersWrite, kSafe}) {
        SCOPED_TRACE(dacl);
        set_dacl(folder, dacl);
        // Made anew, the file takes the folder's rights.
        fs::remove(conf);
        write_file(conf, p.conf());
        const ProcessResult r = p.run({"--check", "-c", conf.string()});
        const std::string line = "warn " + kyrlib::os::absolute_path(conf.string()) +
                                 " can be changed by BUILTIN\\Users: the service runs as " +
                                 runs_as;
        EXPECT_EQ(r.out.find(line) != std::string::npos, dacl == kUsersWrite) << r.out;
    }
}
