// The built service run as a plant runs it: its own working directory, a configuration file,
// real directories. These tests check start-up failures, the quit file and the console interrupt
// through the exit status and the log lines on standard error. They never depend on what /kyrsys
// holds: every file the service looks for is named explicitly or made in a temporary directory,
// and a test that would depend on /kyrsys is skipped when /kyrsys has such a file.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "test_support.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kExe = SELVO_BRIDGE_EXE;

// A plant folder: work/ is the service's working directory, the exchange directories and the
// lists beside it.
struct Plant {
    TempDir tmp;
    fs::path work = tmp / "work";
    std::string shm = "/kyrtest_none_" + std::to_string(::getpid());

    Plant() {
        for (const char* d : {"work", "from_selvo", "to_selvo", "to_manager", "from_manager"})
            fs::create_directories(tmp / d);
        write_file(tmp / "material_list.ini", "");
        write_file(tmp / "recipe_list.ini", "");
        write_file(tmp / "settings.ini",
                   "[AnalogInput_Coefficients]\nCoefficient1=0.5\n\n"
                   "[AnalogInput_Offsets]\nOffset1=200\n");
    }

    std::string dir(const char* d) const { return (tmp / d).string(); }

    // A complete configuration; `drop` leaves one key out, `extra` is appended.
    std::string conf(const std::string& drop = "", const std::string& extra = "") const {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"from_selvo", dir("from_selvo")},
            {"to_selvo", dir("to_selvo")},
            {"to_manager", dir("to_manager")},
            {"from_manager", dir("from_manager")},
            {"tarnel_material_list", dir("material_list.ini")},
            {"tarnel_recipe_list", dir("recipe_list.ini")},
            {"plant_prefix", "P1"},
            {"settings_ini_fn", dir("settings.ini")},
            {"material_delays", "{ Aggregate: 0, Cement: 2, Water: 5 }"},
            {"tarnel_recipe_defaults", "{}"},
            {"recipe_defaults", "{ Variant: 1 }"},
        };
        std::string out = "{\n";
        for (const auto& [k, v] : keys)
            if (k != drop) out += "  " + k + ": " + v + "\n";
        return out + extra + "}\n";
    }

    fs::path write_conf(const std::string& text) const {
        fs::path p = tmp / "selvo_bridge.hjson";
        write_file(p, text);
        return p;
    }

    std::map<std::string, std::string> env() const { return {{"LIBSH_SHM", shm}}; }

    ProcessResult run(std::vector<std::string> args, std::chrono::milliseconds limit = 20s) const {
        args.insert(args.begin(), kExe);
        return run_process(args, work, env(), limit);
    }
};

// The messages of the log entries on standard error, as "LEVEL: message".
std::vector<std::string> log_entries(const std::string& err) {
    static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: ([A-Z]+: .*)$)");
    std::vector<std::string> out;
    for (const auto& l : split_lines(err)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) out.push_back(m[1]);
    }
    return out;
}

bool has_entry(const std::string& err, const std::string& entry) {
    auto e = log_entries(err);
    return std::find(e.begin(), e.end(), entry) != e.end();
}

}  // namespace

TEST(ServiceProcess, ParserAnswersHelpVersionAndBadCommandLinesBeforeLogging) {
    Plant p;
    ProcessResult help = p.run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("selvo bridge."), std::string::npos);
    EXPECT_NE(help.out.find("--tarnel-recipe-list <fn>"), std::string::npos);

    ProcessResult version = p.run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "4.1\n");

    ProcessResult bad = p.run({"--no-such-option", "x"});
    EXPECT_NE(bad.exit_code, 0);
    for (const auto* r : {&help, &version, &bad})
        EXPECT_TRUE(log_entries(r->err).empty()) << r->err;
}

TEST(ServiceProcess, ConfigurationFileProblemsEndAsUnhandledErrors) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: the file named by -c does not exist
        const char* detail;
    };
    const Case cases[] = {
        {"missing", nullptr, "selvo_bridge.hjson"},
        {"not hjson", "{ from_selvo: x\n  to_selvo: [1, 2\n}\n", "selvo_bridge.hjson:"},
        {"top level is a list", "[1, 2]\n", "not an object"},
    };
    for (const auto& c : cases) {
        Plant p;
        fs::path conf = p.tmp / "selvo_bridge.hjson";
        if (c.text) write_file(conf, c.text);
        ProcessResult r = p.run({"-c", conf.string()});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_TRUE(has_entry(r.err, "CRITICAL: unhandled exception")) << c.name << r.err;
        EXPECT_NE(r.err.find(c.detail), std::string::npos) << c.name << r.err;
        EXPECT_FALSE(has_entry(r.err, "CRITICAL: unable to find conf file")) << c.name;
        // Nothing was started: no archive, no quit-file watcher message.
        EXPECT_FALSE(fs::exists(p.tmp / "from_selvo/archive")) << c.name;
    }
}

TEST(ServiceProcess, NoConfigurationFileAnywhere) {
    if (fs::exists("/kyrsys/conf/selvo_bridge.hjson"))
        GTEST_SKIP() << "/kyrsys/conf/selvo_bridge.hjson exists on this machine";
    Plant p;
    ProcessResult r = p.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(r.err, "CRITICAL: unable to find conf file")) << r.err;
    auto e = log_entries(r.err);
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0], "INFO: " + std::string(40, '*'));
    EXPECT_EQ(e[1], "INFO: starting selvo_bridge v4.1");
    EXPECT_EQ(e[2].rfind("DEBUG: args: {", 0), 0u) << e[2];
}

TEST(ServiceProcess, ConfigurationInTheWorkingDirectoryIsFound) {
    if (fs::exists("/kyrsys/conf/selvo_bridge.hjson"))
        GTEST_SKIP() << "/kyrsys/conf/selvo_bridge.hjson exists on this machine";
    Plant p;
    write_file(p.work / "selvo_bridge.hjson", p.conf("plant_prefix"));
    ProcessResult r = p.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(r.err, "DEBUG: conf_fn: selvo_bridge.hjson")) << r.err;
    EXPECT_TRUE(has_entry(r.err, "CRITICAL: no plant prefix specified!")) << r.err;
}

TEST(ServiceProcess, MissingSettingsAreReportedFirstInOrder) {
    struct Case {
        std::string drop;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"from_selvo", {}, "no from_selvo_dir specified!"},
        {"to_selvo", {}, "no to_selvo_dir specified!"},
        {"to_manager", {}, "no to_manager_dir specified!"},
        {"from_manager", {}, "no from_manager_dir specified!"},
        {"tarnel_material_list", {}, "no tarnel_material_list_fn specified!"},
        {"tarnel_recipe_list", {}, "no tarnel_recipe_list_fn specified!"},
        {"plant_prefix", {}, "no plant prefix specified!"},
        // An empty command-line value counts as not given.
        {"plant_prefix", {"--plant-prefix", ""}, "no plant prefix specified!"},
    };
    for (const auto& c : cases) {
        Plant p;
        fs::path conf = p.write_conf(p.conf(c.drop));
        std::vector<std::string> args = {"-c", conf.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = p.run(args);
        EXPECT_EQ(r.exit_code, 1) << c.drop;
        auto e = log_entries(r.err);
        ASSERT_FALSE(e.empty()) << c.drop;
        EXPECT_EQ(e.back(), "CRITICAL: " + c.message) << c.drop << r.err;
        EXPECT_EQ(std::count_if(e.begin(), e.end(),
                                [](const std::string& s) { return s.rfind("CRITICAL", 0) == 0; }),
                  1)
            << c.drop;
    }
    // With several settings missing only the first is reported; the command line fills a gap.
    Plant p;
    std::string conf = "{ to_manager: x\n plant_prefix: P1\n}\n";
    ProcessResult r =
        p.run({"-c", p.write_conf(conf).string(), "--from-selvo", p.dir("from_selvo")});
    EXPECT_EQ(log_entries(r.err).back(), "CRITICAL: no to_selvo_dir specified!") << r.err;
}

TEST(ServiceProcess, SettingsFileProblems) {
    Plant p;
    // settings_ini_fn naming a missing file gives empty calibration maps.
    std::string conf = p.conf("settings_ini_fn", "  settings_ini_fn: " + p.dir("nope.ini") + "\n");
    ProcessResult r = p.run({"-c", p.write_conf(conf).string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(r.err, "INFO: will load coeffs and offsets from " + p.dir("nope.ini")));
    EXPECT_EQ(log_entries(r.err).back(), "CRITICAL: no analog coefficients/offsets parsed")
        << r.err;

    // A settings file that is no plant INI file ends as an unhandled error.
    write_file(p.tmp / "bad.ini", "[AnalogInput_Offsets]\nOffset1=1\nOffset1=2\n");
    conf = p.conf("settings_ini_fn", "  settings_ini_fn: " + p.dir("bad.ini") + "\n");
    r = p.run({"-c", p.write_conf(conf).string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(r.err, "CRITICAL: unhandled exception")) << r.err;
}

TEST(ServiceProcess, NoSettingsFileAtAnyStandardLocation) {
    for (const char* abs : {"/kyrsys/set/settings.ini", "/kyrsys/set/settings/settings.ini"})
        if (fs::exists(abs)) GTEST_SKIP() << abs << " exists on this machine";
    Plant p;
    ProcessResult r = p.run({"-c", p.write_conf(p.conf("settings_ini_fn")).string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(log_entries(r.err).back(),
              "CRITICAL: unable to find analog settings ini: no 'settings_ini_fn' in conf and none "
              "of the default locations exist (tried: ['../set/settings.ini', "
              "'../set/settings/settings.ini', '/kyrsys/set/settings.ini', "
              "'/kyrsys/set/settings/settings.ini'])")
        << r.err;

    // The first relative location is found against the working directory.
    write_file(p.tmp / "set/settings.ini", "[AnalogInput_Offsets]\nOffset0=0\n");
    write_file(p.work / "quit", "");
    Process svc({kExe, "-c", p.write_conf(p.conf("settings_ini_fn")).string()}, p.work, p.env());
    ASSERT_TRUE(svc.wait_for_err(
        [](const std::string& e) {
            return e.find("will load coeffs and offsets from ../set/settings.ini") !=
                   std::string::npos;
        },
        10s))
        << svc.err_so_far();
    svc.signal(SIGINT);
    EXPECT_EQ(svc.wait(10s).exit_code, 0);
}

TEST(ServiceProcess, StaleQuitFileIsRemovedAndANewOneStopsTheService) {
    Plant p;
    write_file(p.work / "quit", "");
    Process svc({kExe, "-c", p.write_conf(p.conf()).string()}, p.work, p.env());
    ASSERT_TRUE(svc.wait_for_err(
        [](const std::string& e) { return has_entry(e, "INFO: stale quit file found, removed"); },
        10s))
        << svc.err_so_far();
    // The service keeps running: its first clean cycle creates the archive directories.
    ASSERT_TRUE(svc.wait_for_err(
        [&](const std::string&) { return fs::exists(p.tmp / "from_selvo/archive"); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(svc.exited());
    EXPECT_FALSE(fs::exists(p.work / "quit"));

    write_file(p.work / "quit", "");
    ProcessResult r = svc.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto e = log_entries(r.err);
    ASSERT_GE(e.size(), 2u);
    EXPECT_TRUE(has_entry(r.err, "INFO: quit file callback")) << r.err;
    EXPECT_EQ(e.back(), "INFO: exiting");
    EXPECT_FALSE(fs::exists(p.work / "quit"));
}

TEST(ServiceProcess, ConsoleInterruptDuringALongSleepEndsAtOnce) {
    Plant p;
    // Without recipe_defaults every cycle fails its inbound pass, so the sleeps grow.
    Process svc({kExe, "-c", p.write_conf(p.conf("recipe_defaults")).string()}, p.work, p.env());
    ASSERT_TRUE(svc.wait_for_err(
        [](const std::string& e) {
            auto entries = log_entries(e);
            return std::count(entries.begin(), entries.end(),
                              "ERROR: check_selvo_bridge exception") >= 3;
        },
        20s))
        << svc.err_so_far();
    // The third failing cycle is followed by an eight-second sleep; interrupt it.
    auto start = std::chrono::steady_clock::now();
    svc.signal(SIGINT);
    ProcessResult r = svc.wait(10s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LT(took, 2s);
    auto e = log_entries(r.err);
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[e.size() - 2], "INFO: keyboard interrupt");
    EXPECT_EQ(e.back(), "INFO: exiting");
    // The missing key is named in the error, and the inbound pass never ran.
    EXPECT_NE(r.err.find("recipe_defaults"), std::string::npos);
    EXPECT_FALSE(fs::exists(p.tmp / "from_selvo/archive"));
}

TEST(ServiceProcess, BackOffDoublesBetweenFailingCycles) {
    Plant p;
    Process svc({kExe, "-c", p.write_conf(p.conf("material_delays")).string()}, p.work, p.env());
    // Cycles at t, t+2, t+6, t+14: wait for the fourth failure.
    ASSERT_TRUE(svc.wait_for_err(
        [](const std::string& e) {
            auto entries = log_entries(e);
            return std::count(entries.begin(), entries.end(),
                              "ERROR: check_selvo_bridge exception") >= 4;
        },
        25s))
        << svc.err_so_far();
    svc.signal(SIGINT);
    ProcessResult r = svc.wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<double> at;
    static const std::regex line(
        R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d{6}): ERROR: check_selvo_bridge exception$)");
    for (const auto& l : split_lines(r.err)) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            at.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]));
    }
    ASSERT_GE(at.size(), 4u);
    const double expected[] = {2, 4, 8};
    for (size_t i = 0; i < 3; ++i) {
        double gap = at[i + 1] - at[i];
        if (gap < 0) gap += 86400;  // across midnight
        EXPECT_NEAR(gap, expected[i], 0.5) << "gap " << i;
    }
}
