// The built service run as a plant runs it: its own working directory, a configuration file,
// real directories. These tests check start-up failures, the quit file and the console interrupt
// through the exit status and the log lines on standard error and in the log file. They never
// depend on what the machine's /kyrsys holds: every plant has an installation root of its own
// (KYRSYS_ROOT), where the service writes its log and looks for what it finds by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "plant_fixture.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kExe = SELVO_BRIDGE_EXE;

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
        EXPECT_TRUE(log_messages(r->err).empty()) << r->err;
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

// An operator's path may hold letters of any language; the service takes its arguments as
// typed, however the platform hands them over (on Windows, the ANSI code page cannot hold them).
TEST(ServiceProcess, PathsOnTheCommandLineKeepTheirLettersOfAnyLanguage) {
    Plant p;
    // The folder is made from UTF-8 text (char8_t), so that every platform names it alike.
    const fs::path dir = p.tmp.path() / fs::path(u8"plán_š_日");
    fs::create_directories(dir);
    write_file(dir / "selvo_bridge.hjson", p.conf("plant_prefix"));
    // The argument as the system's strings carry paths: UTF-8.
    const std::string conf = p.tmp.path().string() + "/plán_š_日/selvo_bridge.hjson";
    ProcessResult r = p.run({"-c", conf});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has_entry(r.err, "DEBUG: conf_fn: " + conf)) << r.err;
    // The file was found and read: start-up stops at the setting it lacks.
    EXPECT_EQ(log_messages(r.err).back(), "CRITICAL: no plant prefix specified!") << r.err;
}

TEST(ServiceProcess, NoConfigurationFileAnywhere) {
    Plant p;
    ProcessResult r = p.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(r.err, "CRITICAL: unable to find conf file")) << r.err;
    auto e = log_messages(r.err);
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0], "INFO: " + std::string(40, '*'));
    EXPECT_EQ(e[1], "INFO: starting selvo_bridge v4.1");
    EXPECT_EQ(e[2].rfind("DEBUG: args: {", 0), 0u) << e[2];
}

// A configuration left where neither is looked (the folder a copy used to be started in) is
// seen to be elsewhere: start-up and the check name the places they looked in, as this system
// resolves them (absolute, on Windows with the drive).
TEST(ServiceProcess, WithoutAConfigurationFileStartUpAndTheCheckNameWhereTheyLooked) {
    Plant p;
    fs::path in_conf = fs::absolute(p.kyrsys / "conf" / "selvo_bridge.hjson");
    fs::path in_work = fs::absolute(p.work / "selvo_bridge.hjson");
    const std::string places =
        in_conf.make_preferred().string() + " or " + in_work.make_preferred().string();

    const ProcessResult start = p.run({});
    EXPECT_EQ(start.exit_code, 1);
    const auto e = log_messages(start.err);
    ASSERT_GE(e.size(), 2u) << start.err;
    EXPECT_EQ(e[e.size() - 2], "CRITICAL: unable to find conf file");
    EXPECT_EQ(e.back(), "CRITICAL: looked for it at " + places + "; name another with -c");

    const ProcessResult check = p.run({"--check"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.out.find("FAIL no configuration file at " + places + " (name one with -c)\n"),
              std::string::npos)
        << check.out;
}

TEST(ServiceProcess, ConfigurationInTheWorkingDirectoryIsFound) {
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
        auto e = log_messages(r.err);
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
        p.run({"-c", p.write_conf(conf).string(), "--from-selvo", p.from_selvo.string()});
    EXPECT_EQ(log_messages(r.err).back(), "CRITICAL: no to_selvo_dir specified!") << r.err;
}

TEST(ServiceProcess, SettingsFileProblems) {
    Plant p;
    // settings_ini_fn naming a missing file gives empty calibration maps.
    std::string conf =
        p.conf("settings_ini_fn", "  settings_ini_fn: " + (p.tmp / "nope.ini").string() + "\n");
    ProcessResult r = p.run({"-c", p.write_conf(conf).string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(
        r.err, "INFO: will load coeffs and offsets from " + (p.tmp / "nope.ini").string()));
    EXPECT_EQ(log_messages(r.err).back(), "CRITICAL: no analog coefficients/offsets parsed")
        << r.err;

    // A settings file that is no plant INI file ends as an unhandled error.
    write_file(p.tmp / "bad.ini", "[AnalogInput_Offsets]\nOffset1=1\nOffset1=2\n");
    conf = p.conf("settings_ini_fn", "  settings_ini_fn: " + (p.tmp / "bad.ini").string() + "\n");
    r = p.run({"-c", p.write_conf(conf).string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_entry(r.err, "CRITICAL: unhandled exception")) << r.err;
}

TEST(ServiceProcess, NoSettingsFileAtAnyStandardLocation) {
    Plant p;
    ProcessResult r = p.run({"-c", p.write_conf(p.conf("settings_ini_fn")).string()});
    EXPECT_EQ(r.exit_code, 1);
    // The installation's locations are those of the plant's own root; the list text form writes
    // a backslash (in a Windows root) doubled.
    std::string root;
    for (char ch : p.kyrsys.string()) root += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(log_messages(r.err).back(),
              "CRITICAL: unable to find analog settings ini: no 'settings_ini_fn' in conf and none "
              "of the default locations exist (tried: ['../set/settings.ini', "
              "'../set/settings/settings.ini', '" +
                  root + "/set/settings.ini', '" + root + "/set/settings/settings.ini'])")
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
    svc.interrupt();
    EXPECT_EQ(svc.wait(10s).exit_code, 0);
}

// ---- The installation root ---------------------------------------------------------------------

TEST(ServiceProcess, LogFileLiesUnderTheInstallationRootAndIsAppendedTo) {
    Plant p;
    const fs::path log = p.kyrsys / "log" / "selvo_bridge.log";
    ProcessResult first = p.run({});
    EXPECT_EQ(first.exit_code, 1);
    ASSERT_TRUE(fs::exists(log)) << first.err;
    // The file holds what the console showed, entry for entry, in lines of this platform.
    EXPECT_TRUE(has_entry(lf_lines(read_file(log)), "CRITICAL: unable to find conf file"));
    EXPECT_EQ(log_messages(lf_lines(read_file(log))), log_messages(first.err));

    ProcessResult second = p.run({"-c", p.write_conf(p.conf("plant_prefix")).string()});
    EXPECT_EQ(second.exit_code, 1);
    auto both = log_messages(first.err);
    for (auto& e : log_messages(second.err)) both.push_back(e);
    EXPECT_EQ(log_messages(lf_lines(read_file(log))), both);
    // The log is all the service put into the installation (beside the shared-memory library
    // that a Windows plant keeps there).
    auto names = Plant::names(p.kyrsys);
    std::erase(names, "libsh64.dll");
    EXPECT_EQ(names, std::vector<std::string>{"log"});
    EXPECT_EQ(Plant::names(p.kyrsys / "log"), std::vector<std::string>{"selvo_bridge.log"});
}

TEST(ServiceProcess, ConfigurationAtTheInstallationRootComesBeforeTheWorkingDirectory) {
    Plant p;
    write_file(p.kyrsys / "conf/selvo_bridge.hjson", p.conf("plant_prefix"));
    write_file(p.work / "selvo_bridge.hjson", p.conf("to_selvo"));
    ProcessResult r = p.run({});
    EXPECT_EQ(r.exit_code, 1);
    // Joined with '/' on every platform.
    EXPECT_TRUE(
        has_entry(r.err, "DEBUG: conf_fn: " + p.kyrsys.string() + "/conf/selvo_bridge.hjson"))
        << r.err;
    EXPECT_EQ(log_messages(r.err).back(), "CRITICAL: no plant prefix specified!") << r.err;
}

TEST(ServiceProcess, SettingsFileAtTheInstallationRootIsFound) {
    for (const char* at : {"set/settings.ini", "set/settings/settings.ini"}) {
        Plant p;
        write_file(p.kyrsys / at, "[AnalogInput_Offsets]\nOffset0=0\n");
        const std::string loading =
            "INFO: will load coeffs and offsets from " + p.kyrsys.string() + "/" + at;
        Process svc({kExe, "-c", p.write_conf(p.conf("settings_ini_fn")).string()}, p.work,
                    p.env());
        EXPECT_TRUE(
            svc.wait_for_err([&](const std::string& e) { return has_entry(e, loading); }, 10s))
            << at << "\n"
            << svc.err_so_far();
        svc.interrupt();
        EXPECT_EQ(svc.wait(10s).exit_code, 0) << at;
    }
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
    auto e = log_messages(r.err);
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
            auto entries = log_messages(e);
            return std::count(entries.begin(), entries.end(),
                              "ERROR: check_selvo_bridge exception") >= 3;
        },
        20s))
        << svc.err_so_far();
    // The third failing cycle is followed by an eight-second sleep; interrupt it.
    auto start = std::chrono::steady_clock::now();
    svc.interrupt();
    ProcessResult r = svc.wait(10s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LT(took, 2s);
    auto e = log_messages(r.err);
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
            auto entries = log_messages(e);
            return std::count(entries.begin(), entries.end(),
                              "ERROR: check_selvo_bridge exception") >= 4;
        },
        25s))
        << svc.err_so_far();
    svc.interrupt();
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

// A second copy on the same plant, started by hand while the service runs, would take up the same
// orders and hand them over twice. Started in the service's working folder, it stops before it
// takes a file, however it spells the directories, and says why.
TEST(ServiceProcess, ASecondCopyOnOnePlantStopsAndEveryOrderIsHandedOverOnce) {
    Plant p;
    const std::string order = data_file("P1ZAKB4711.xml");
    const int orders = 200;
    auto drop_orders = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            std::string text = order;
            const std::string rid = "<rid>4711</rid>";
            text.replace(text.find(rid), rid.size(), "<rid>" + std::to_string(n) + "</rid>");
            Plant::drop(p.from_selvo, "P1ZAKB" + std::to_string(n) + ".xml", text);
        }
    };
    drop_orders(1000, 1000 + orders / 2);
    auto first = p.start_service();
    ASSERT_TRUE(first->wait_for_err(
        [](const std::string& e) { return e.find("processing selvo order") != std::string::npos; },
        20s))
        << first->err_so_far();

    const fs::path elsewhere = p.tmp / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string conf = (p.tmp / "selvo_bridge.hjson").string();
    struct Case {
        const char* name;
        fs::path cwd;
        std::vector<std::string> args;
        std::string dir;  // the directory the second copy names
    };
    // The locks are kept in the working folder, which only the service's account may write: a
    // copy is refused by the copy of its own working folder, at its first lock, whatever
    // spelling of the directories it is given.
    std::vector<Case> cases = {
        // The working folder as the system spells it (on Windows with its drive).
        {"in the same working folder", p.work, {"-c", conf}, ""},
        {"with the directory spelt otherwise",
         p.work,
         {"-c", conf, "--from-selvo", (p.tmp / "elsewhere" / ".." / "from_selvo").string()},
         ""},
    };
    if (!kyrlib::os::is_windows()) {
        fs::create_directory_symlink(p.from_manager, p.tmp / "manager_link");
        const std::string link = (p.tmp / "manager_link").string();
        cases.push_back({"through a symbolic link",
                         p.work,
                         {"-c", conf, "--from-selvo", elsewhere.string(), "--from-manager", link},
                         ""});
    }
    for (const Case& c : cases) {
        std::vector<std::string> argv{SELVO_BRIDGE_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = run_process(argv, c.cwd, p.env(), 20s);
        EXPECT_EQ(r.exit_code, 1) << c.name << r.err;
        const auto e = log_messages(r.err);
        ASSERT_FALSE(e.empty()) << c.name;
        if (c.dir.empty()) {
            const std::regex expected(
                "CRITICAL: .+[/\\\\]work is already served by another "
                "selvo_bridge.*");
            EXPECT_TRUE(std::regex_match(e.back(), expected)) << c.name << ": " << e.back();
        } else {
            const std::string expected =
                "CRITICAL: " + c.dir + " is already served by another selvo_bridge";
            EXPECT_EQ(e.back().substr(0, expected.size()), expected) << c.name;
        }
        EXPECT_EQ(r.err.find("processing"), std::string::npos) << c.name << r.err;
        EXPECT_FALSE(fs::exists(p.work / "quit")) << c.name;
    }

    // The first copy goes on and hands every order over once.
    drop_orders(1000 + orders / 2, 1000 + orders);
    ASSERT_TRUE(first->wait_for_err(
        [&](const std::string&) {
            return Plant::count(p.from_selvo / "archive") == static_cast<size_t>(orders);
        },
        60s))
        << first->err_so_far();
    EXPECT_EQ(Plant::count(p.to_manager), static_cast<size_t>(orders));
    for (const std::string& name : Plant::files(p.from_selvo / "archive"))
        EXPECT_EQ(name.find('~'), std::string::npos) << name;
    write_file(p.work / "quit", "");
    ProcessResult r = first->wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(has_entry(r.err, "ERROR: selvo order exception")) << r.err;
}

// The system releases a copy's locks however it ends: a restart after a crash is not held up.
TEST(ServiceProcess, ACopyThatWasKilledHoldsNoLock) {
    Plant p;
    auto first = p.start_service();
    ASSERT_TRUE(first->wait_for_err(
        [&](const std::string&) { return fs::exists(p.tmp / "from_selvo/archive"); }, 20s))
        << first->err_so_far();
    first->kill();
    first->wait(10s);
    auto second = p.start_service();
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
    EXPECT_TRUE(second->wait_for_err(
        [&](const std::string&) { return Plant::count(p.to_manager) == 1; }, 20s))
        << second->err_so_far();
    write_file(p.work / "quit", "");
    EXPECT_EQ(second->wait(20s).exit_code, 0);
}
