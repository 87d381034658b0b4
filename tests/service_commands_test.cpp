// The two commands that look at a plant without touching it, run as a technician and a monitoring
// system run them: `selvo_bridge --check` on plants with one fault each, several at once, none and
// one that runs; `selvo_bridge --status` on a service that runs well, one with a batch evidence
// file that keeps failing, one whose last cycle is long past, and none.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/operations/status.hpp"
#include "selvo_bridge/road/journal.hpp"
#include "selvo_bridge/road/one_copy.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

PlantOptions with_table() {
    PlantOptions o;
    o.table_items = kWorkedTable;
    return o;
}

// The lines of --check that are not "ok".
std::vector<std::string> findings(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("ok ")) lines.push_back(line);
    return lines;
}

bool has_line(const std::string& out, const std::string& start, const std::string& part) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(start) && line.find(part) != std::string::npos) return true;
    return false;
}

ProcessResult check(const Plant& p) {
    fs::path c = p.tmp / "selvo_bridge.hjson";
    if (!fs::exists(c)) p.write_conf(p.conf());
    return p.run({"--check", "-c", c.string()});
}

// Every file below `dir`, with its bytes: what a check must leave as it found it.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).generic_string();
        out[rel] = e.is_regular_file() ? read_file(e.path()) : std::string("<dir>");
    }
    return out;
}

ProcessResult status_of(const Plant& p, const fs::path& folder) {
    return p.run({"--status", "--workdir", folder.string()});
}

}  // namespace

// ---- --check ------------------------------------------------------------------------------------

TEST(CheckCommand, AReadyPlantPassesAndNothingIsMovedOrWritten) {
    Plant p(with_table());
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    p.write_conf(p.conf());
    const auto before = tree(p.tmp.path());

    ProcessResult r = check(p);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(findings(r.out).empty()) << r.out;
    EXPECT_TRUE(ends_lines_once(r.raw_out));
    // The lines name what they checked.
    for (const std::string& part : std::vector<std::string>{
             "configuration " + (p.tmp / "selvo_bridge.hjson").string(),
             "from_selvo directory " + p.from_selvo.string(),
             "scale W1 reads IORSH_AI_01 (AI_VAL1)",
             "tarnel material list " + p.material_list.string() + ": 5 materials",
             "plant settings file " + p.settings.string(), "no selvo_bridge runs"})
        EXPECT_TRUE(has_line(r.out, "ok ", part)) << part << "\n" << r.out;
    // Nothing taken up, moved or written: no archive, no output, no probe left, no log file.
    EXPECT_EQ(tree(p.tmp.path()), before);
    EXPECT_FALSE(fs::exists(p.kyrsys / "log"));
}

TEST(CheckCommand, EachFaultIsNamedOnALineOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(Plant&)> fault;
        int exit_code;
        const char* line;  // the start of the line that names it: "FAIL " or "warn "
        std::function<std::string(const Plant&)> part;
        bool alone = true;  // no other finding
    };
    const Case cases[] = {
        {"configuration not Hjson",
         [](Plant& p) { p.write_conf("{\n  from_selvo: x\n  to_selvo: [1, 2\n}\n"); }, 1, "FAIL ",
         [](const Plant&) { return std::string("is not valid Hjson: line "); }, false},
        {"a setting missing", [](Plant& p) { p.write_conf(p.conf("to_manager")); }, 1, "FAIL ",
         [](const Plant&) {
             return std::string("setting to_manager is not given: neither --to-manager");
         }},
        {"an object of the wrong shape",
         [](Plant& p) { p.write_conf(p.conf("material_delays", "  material_delays: [1, 2]\n")); },
         1, "FAIL ",
         [](const Plant&) {
             return std::string("configuration key material_delays must be an object");
         }},
        {"a directory missing", [](Plant& p) { fs::remove_all(p.to_selvo); }, 1, "FAIL ",
         [](const Plant& p) {
             return "to_selvo directory " + p.to_selvo.string() + " does not exist";
         }},
        {"a file in a directory's place",
         [](Plant& p) {
             fs::remove_all(p.from_manager);
             write_file(p.from_manager, "x");
         },
         1, "FAIL ",
         [](const Plant& p) {
             return "from_manager directory " + p.from_manager.string() + " is not a directory";
         }},
        {"an archive that is a file", [](Plant& p) { write_file(p.from_selvo / "archive", "x"); },
         1, "FAIL ",
         [](const Plant& p) {
             return "archive " + p.from_selvo.string() + "/archive is not a directory";
         }},
        {"the material list missing", [](Plant& p) { fs::remove(p.material_list); }, 1, "FAIL ",
         [](const Plant& p) { return "tarnel material list " + p.material_list.string(); }},
        {"a recipe list that does not parse",
         [](Plant& p) { write_file(p.recipe_list, "[Item0]\nA=1\n\n[Item0]\nA=2\n"); }, 1, "FAIL ",
         [](const Plant&) { return std::string("'Item0' already exists"); }},
        {"a material the list lacks",
         [](Plant& p) {
             p.write_conf(p.conf("material_order", "  material_order: [ \"1003\", \"9999\" ]\n"));
         },
         0, "warn ",
         [](const Plant&) {
             return std::string("material_order: material 9999 is not in the tarnel material list");
         }},
        {"the settings file missing", [](Plant& p) { fs::remove(p.settings); }, 1, "FAIL ",
         [](const Plant& p) {
             return "plant settings file " + p.settings.string() + " does not exist";
         }},
        {"a scale the table lacks",
         [](Plant& p) {
             p.write_conf(
                 p.conf("graviton_scales", "  graviton_scales: {\n    W7: AI_VAL7\n  }\n"));
         },
         1, "FAIL ",
         [](const Plant&) {
             return std::string(
                 "scale W7 reads IORSH_AI_07 (AI_VAL7), which the shared-memory table does not "
                 "hold");
         }},
        {"a key the service does not know",
         [](Plant& p) { p.write_conf(p.conf("", "  material_delay: { Cement: 1 }\n")); }, 0,
         "warn ",
         [](const Plant&) {
             return std::string("configuration key material_delay is not one the service knows");
         }},
        {"a group left in the journal",
         [](Plant& p) {
             std::vector<selvo_bridge::Handover> group;
             group.push_back({(p.from_selvo / "P1ZAKB1.xml").string(),
                              (p.from_selvo / "archive/P1ZAKB1.xml").string(),
                              {(p.to_manager / "P1ZAKB1.ord").string()},
                              "selvo order exception"});
             write_file(p.journal, selvo_bridge::journal_text(group));
         },
         0, "warn ",
         [](const Plant& p) {
             return "holds a group not yet finished: " + (p.from_selvo / "P1ZAKB1.xml").string() +
                    " (its outputs " + (p.to_manager / "P1ZAKB1.ord").string() + " put in place)";
         }},
    };
    for (const Case& c : cases) {
        Plant p(with_table());
        p.write_conf(p.conf());
        c.fault(p);
        ProcessResult r = check(p);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, c.line, c.part(p))) << c.name << "\n" << r.out;
        if (c.alone) {
            EXPECT_EQ(findings(r.out).size(), 1u) << c.name << "\n" << r.out;
        }
    }
}

TEST(CheckCommand, ThreeFaultsAtOnceAreAllNamed) {
    // No shared-memory table at all: the table the library presents is empty.
    Plant p;
    p.write_conf(p.conf());
    fs::remove_all(p.to_manager);
    write_file(p.material_list, "[Material1]\nNote=1001\n\n[Material1]\nNote=1002\n");
    ProcessResult r = check(p);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has_line(r.out, "FAIL ", "to_manager directory " + p.to_manager.string())) << r.out;
    EXPECT_TRUE(has_line(r.out, "FAIL ", "tarnel material list " + p.material_list.string()))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "FAIL ", "scale W1 reads IORSH_AI_01 (AI_VAL1)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "FAIL ", "the table is empty")) << r.out;
    EXPECT_EQ(findings(r.out).size(), 3u) << r.out;
}

// A check typed in a prompt runs where the prompt stands; --workdir makes it look from the
// service's working folder, where the service finds a configuration of that folder.
TEST(CheckCommand, WorkdirLooksFromTheServicesWorkingFolder) {
    Plant p(with_table());
    write_file(p.work / "selvo_bridge.hjson", p.conf());
    const fs::path prompt = p.tmp / "prompt";
    fs::create_directories(prompt);
    const auto check_in = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{SELVO_BRIDGE_EXE, "--check"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, prompt, p.env(), 30s);
    };

    const ProcessResult here = check_in({});
    EXPECT_EQ(here.exit_code, 1) << here.out;
    EXPECT_TRUE(has_line(here.out, "FAIL ", "no configuration file at ")) << here.out;

    const ProcessResult there = check_in({"--workdir", p.work.string()});
    EXPECT_EQ(there.exit_code, 0) << there.out << there.err;
    EXPECT_TRUE(has_line(there.out, "ok ", "configuration selvo_bridge.hjson read")) << there.out;
    EXPECT_TRUE(findings(there.out).empty()) << there.out;

    const fs::path missing = p.tmp / "no_such_folder";
    const ProcessResult nowhere = check_in({"--workdir", missing.string()});
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_TRUE(
        nowhere.out.starts_with("FAIL working folder " + missing.string() + " cannot be entered: "))
        << nowhere.out;
    EXPECT_EQ(split_lines(nowhere.out).size(), 1u) << nowhere.out;
}

// The service runs the same checks when it starts, and starts whatever they find.
TEST(CheckCommand, TheServiceLogsWhatTheCheckFindsAsWarningsAndStarts) {
    Plant p(with_table());
    p.write_conf(p.conf("graviton_scales", "  graviton_scales: {\n    W7: AI_VAL7\n  }\n"));
    fs::remove_all(p.to_selvo);
    auto service = p.start_service();
    ASSERT_TRUE(eventually([&] { return fs::exists(p.work / selvo_bridge::STATUS_FN); }, 20s,
                           service.get()))
        << service->err_so_far();
    write_file(p.work / "quit", "");
    ProcessResult r = service->wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_entry(
        r.err, "WARNING: check: to_selvo directory " + p.to_selvo.string() + " does not exist"))
        << r.err;
    EXPECT_TRUE(has_entry(r.err,
                          "WARNING: check: scale W7 reads IORSH_AI_07 (AI_VAL7), which "
                          "the shared-memory table does not hold: every batch report "
                          "fails"))
        << r.err;
}

// ---- --status, and --check of a plant that runs
// ---------------------------------------------------

TEST(StatusCommand, AHealthyServiceIsOkAndACheckWhileItRunsNamesIt) {
    Plant p(with_table());
    auto service = p.start_service();
    const fs::path status_fn = p.work / selvo_bridge::STATUS_FN;
    ASSERT_TRUE(eventually([&] { return fs::exists(status_fn); }, 20s, service.get()))
        << service->err_so_far();
    const long pid = selvo_bridge::parse_status(read_file(status_fn), status_fn.string()).pid;

    ProcessResult st = status_of(p, p.work);
    EXPECT_EQ(st.exit_code, 0) << st.out << st.err;
    EXPECT_TRUE(st.out.starts_with("selvo_bridge OK: runs, last cycle ended")) << st.out;
    EXPECT_NE(st.out.find("process id " + std::to_string(pid)), std::string::npos) << st.out;
    EXPECT_TRUE(ends_lines_once(st.raw_out));

    // Without --workdir, in the service's working folder: that folder.
    ProcessResult here = p.run({"--status"});
    EXPECT_EQ(here.exit_code, 0) << here.out;
    EXPECT_NE(here.out.find("process id " + std::to_string(pid)), std::string::npos) << here.out;

    // A plant is checked while it runs: a warning, not a failure, and the copy goes on.
    ProcessResult c = check(p);
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    EXPECT_TRUE(has_line(c.out, "warn ", " is served by a selvo_bridge that runs")) << c.out;
    if (kyrlib::os::is_linux()) {
        EXPECT_TRUE(has_line(c.out, "warn ", "(process id " + std::to_string(pid) + ")")) << c.out;
    }
    EXPECT_FALSE(service->exited());

    write_file(p.work / "quit", "");
    EXPECT_EQ(service->wait(60s).exit_code, 0);
    // It ended: its status file counts for nothing.
    ProcessResult after = status_of(p, p.work);
    EXPECT_EQ(after.exit_code, 2) << after.out;
    EXPECT_TRUE(
        after.out.starts_with("selvo_bridge CRITICAL: no selvo_bridge runs for " + p.work.string()))
        << after.out;
}

TEST(StatusCommand, ABatchEvidenceFileThatKeepsFailingIsAWarningNamingItAndItsError) {
    Plant p(with_table());
    p.write_conf(p.conf("graviton_scales", "  graviton_scales: {\n    W9: AI_VAL9\n  }\n"));
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    auto service = p.start_service();
    ProcessResult st;
    EXPECT_TRUE(eventually(
        [&] {
            st = status_of(p, p.work);
            return st.exit_code == 1;
        },
        30s, service.get()))
        << st.out << service->err_so_far();
    const std::string first = st.out.substr(0, st.out.find('\n'));
    EXPECT_TRUE(first.starts_with("selvo_bridge WARNING: P1ZAKB4711.be2 is failing")) << first;
    EXPECT_NE(first.find("IORSH_AI_09"), std::string::npos) << first;
    EXPECT_NE(st.out.find("\n  vennor be2 exception\n"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find(p.from_manager.string() + "/P1ZAKB4711.be2"), std::string::npos)
        << st.out;
    write_file(p.work / "quit", "");
    service->kill();
}

// A copy that holds the lock but whose status says it stopped cycling, or cannot be read. The test
// holds the lock itself, as a copy would.
TEST(StatusCommand, ACopyThatRunsIsJudgedByItsStatusFile) {
    const auto now = selvo_bridge::Clock::now();
    auto status = [&](std::function<void(selvo_bridge::Status&)> change) {
        selvo_bridge::Status s;
        s.pid = process_id();
        s.version = "4.1";
        s.started = now - 2h;
        s.last_cycle_end = now - 3s;
        change(s);
        return selvo_bridge::status_text(s);
    };
    struct Case {
        const char* name;
        std::string text;  // of the status file; empty: there is none
        int exit_code;
        const char* summary;
    };
    const Case cases[] = {
        {"healthy", status([](auto&) {}), 0, "selvo_bridge OK: runs"},
        {"last cycle long past", status([&](auto& s) { s.last_cycle_end = now - 10min; }), 2,
         "selvo_bridge CRITICAL: its last cycle ended 10 min ago"},
        {"failing for hours", status([&](auto& s) {
             s.files.push_back({"/m/P1ZAKB1.be2", false, now - 3h, 360, "vennor be2 exception",
                                "kyrlib::KeyError: 'IORSH_AI_09'"});
         }),
         2,
         "selvo_bridge CRITICAL: P1ZAKB1.be2 has been failing for 3 h 00 min: kyrlib::KeyError: "
         "'IORSH_AI_09'"},
        {"no status file", "", 3, "selvo_bridge UNKNOWN: a selvo_bridge runs for "},
        {"a status cut short", status([](auto&) {}).substr(0, 40), 3,
         "but its status cannot be read"},
    };
    for (const Case& c : cases) {
        Plant p;
        std::error_code ec;
        const kyrlib::os::DirectoryLock lock = kyrlib::os::lock_directory(
            p.work, ec, selvo_bridge::lock_request(p.work.string(), p.work.string()));
        ASSERT_EQ(lock.outcome(), kyrlib::os::DirectoryLock::Outcome::taken) << ec.message();
        if (!c.text.empty()) write_file(p.work / selvo_bridge::STATUS_FN, c.text);
        ProcessResult r = status_of(p, p.work);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << c.name << "\n" << r.out;
    }
}

TEST(StatusCommand, NoCopyRunningIsCritical) {
    Plant p;
    // A fresh status file left behind, as by a copy that was killed a moment ago.
    selvo_bridge::Status s;
    s.pid = process_id();
    s.started = s.last_cycle_end.emplace(selvo_bridge::Clock::now());
    write_file(p.work / selvo_bridge::STATUS_FN, selvo_bridge::status_text(s));
    ProcessResult r = status_of(p, p.work);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(r.out, "selvo_bridge CRITICAL: no selvo_bridge runs for " + p.work.string() + "\n");

    ProcessResult missing = status_of(p, p.tmp / "nowhere");
    EXPECT_EQ(missing.exit_code, 2) << missing.out;
    EXPECT_NE(missing.out.find("(the folder does not exist)"), std::string::npos) << missing.out;

    // Neither a status file nor a copy in the working folder: the installed service's folder.
    fs::remove(p.work / selvo_bridge::STATUS_FN);
    ProcessResult installed = p.run({"--status"});
    EXPECT_NE(installed.out.find(kyrlib::os::common_app_data_directory() + "/selvo_bridge"),
              std::string::npos)
        << installed.out;
}

// A monitoring system or a check may look at the lock just as a copy starts: the look holds it
// for a moment, and the starting copy tries again instead of taking it for a copy that runs.
TEST(StatusCommand, ALookAtTheLockNeverKeepsACopyFromStarting) {
    Plant p(with_table());
    std::error_code ec;
    std::optional<kyrlib::os::DirectoryLock> look = kyrlib::os::lock_directory(
        p.work, ec, selvo_bridge::lock_request(p.work.string(), p.work.string()));
    ASSERT_EQ(look->outcome(), kyrlib::os::DirectoryLock::Outcome::taken) << ec.message();
    auto service = p.start_service();
    // The copy has read its configuration: it reaches for its locks now and finds this one held.
    ASSERT_TRUE(service->wait_for_err(
        [](const std::string& err) { return err.find("conf_fn: ") != std::string::npos; }, 30s))
        << service->err_so_far();
    std::this_thread::sleep_for(300ms);
    look.reset();
    EXPECT_TRUE(eventually([&] { return fs::exists(p.work / selvo_bridge::STATUS_FN); }, 30s,
                           service.get()))
        << service->err_so_far();
    EXPECT_EQ(service->err_so_far().find("already served"), std::string::npos)
        << service->err_so_far();
    write_file(p.work / "quit", "");
    EXPECT_EQ(service->wait(60s).exit_code, 0);
}
