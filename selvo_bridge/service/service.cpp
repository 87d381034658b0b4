// selvo_bridge/service/service.cpp
#include "selvo_bridge/service/service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyrlib/cli/cli.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/files/locations.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/files/quitfile.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/config/hjson.hpp"
#include "selvo_bridge/config/settings.hpp"
#include "selvo_bridge/operations/check.hpp"
#include "selvo_bridge/operations/empty_table.hpp"
#include "selvo_bridge/operations/monitor.hpp"
#include "selvo_bridge/operations/platform_checks.hpp"
#include "selvo_bridge/operations/status.hpp"
#include "selvo_bridge/operations/version.hpp"
#include "selvo_bridge/road/calibration.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/journal.hpp"
#include "selvo_bridge/road/one_copy.hpp"
#include "selvo_bridge/road/outbound.hpp"
#include "selvo_bridge/service/service_mode.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

const char* const USAGE = R"(
selvo bridge.

Usage:
  selvo_bridge [--check] [options]
  selvo_bridge --check --workdir <dir> [options]
  selvo_bridge --status [--workdir <dir>]

Options:
  -c <fn>                        Path to config file.
  --from-selvo <dir>             Path to directory selvo exports to.
  --to-selvo <dir>               Path to directory selvo imports from.
  --to-manager <dir>             Path to directory to send orders to.
  --from-manager <dir>           Path to directory to receive batch evidences from.
  --tarnel-material-list <fn>    Path to tarnel's material_list.ini.
  --tarnel-recipe-list <fn>      Path to tarnel's recipe_list.ini.
  --plant-prefix <prefix>        Prefix for file communication.
  --install-service              Register as the Windows service, run with the other options.
  --account <account>            The account --install-service registers it under: localsystem
                                 (the default) or virtual (NT SERVICE\selvo_bridge).
  --uninstall-service            Stop and remove the Windows service.
  --service                      Run under the Windows service manager.
  --check                        Check the configuration and the plant, then end.
  --status                       Tell how the running service is doing, then end.
  --workdir <dir>                Working folder of the service --check or --status looks at.
)";

namespace {
// The run flag: set when the program starts, cleared only by the quit-file watcher's callback.
std::atomic<bool> g_run{true};
}  // namespace

// ---- Loop -------------------------------------------------------------------------------------

int next_sleep(int current, bool had_errors) {
    return had_errors ? std::min(current * 2, SLEEP_MAX) : 1;
}

void polling_loop(const LoopSteps& steps) {
    int sleep = 1;
    while (steps.running()) {
        // An interrupt that came during start-up stops the service before it touches a file.
        check_interrupt();
        bool inbound_errors = steps.inbound();
        check_interrupt();
        bool outbound_errors = steps.outbound();
        check_interrupt();
        sleep = next_sleep(sleep, inbound_errors || outbound_errors);
        steps.sleep(sleep);
    }
}

void quit_callback() {
    log::info("quit file callback");
    g_run.store(false);
}

// ---- Start-up ---------------------------------------------------------------------------------

namespace {

const char* const kLogFile = "/kyrsys/log/selvo_bridge.log";

// The parsed command line: every option of the usage text with its value.
using Args = kyrlib::cli::Args;

std::optional<std::string> option_text(const Args& args, const std::string& name) {
    auto it = args.find(name);
    if (it == args.end() || !it->second || !it->second.isString()) return std::nullopt;
    return it->second.asString();
}

std::string repr_args(const Args& args) {
    std::vector<std::pair<Value, Value>> pairs;
    for (const auto& [k, v] : args) {
        Value val;
        if (v.isString())
            val = v.asString();
        else if (v.isBool())
            val = v.asBool();
        else if (v.isLong())
            val = static_cast<int64_t>(v.asLong());
        pairs.emplace_back(Value(k), val);
    }
    return kyrlib::repr_map(pairs);
}

// The configuration's value under `key`; a missing key is an error naming it.
const Value& required_conf(const Record& conf, const std::string& key) {
    const Value* v = conf.find(key);
    if (!v) throw kyrlib::KeyError("configuration key '" + key + "' is missing");
    return *v;
}

// The inbound pass with its guard: a missing configuration key or an error that leaves the
// pass is logged and counts as an error of the cycle.
bool guarded_inbound(const Settings& s, const Record& conf, InboundState& state) {
    try {
        Value material_order = conf.get("material_order", Value(List{}));
        const Value& material_delays = required_conf(conf, "material_delays");
        const Value& tarnel_recipe_defaults = required_conf(conf, "tarnel_recipe_defaults");
        const Value& recipe_defaults = required_conf(conf, "recipe_defaults");
        return check_selvo_dir(s.from_selvo, s.to_manager, s.material_list, s.recipe_list,
                               s.plant_prefix, material_order, material_delays,
                               tarnel_recipe_defaults, recipe_defaults, state);
    } catch (const std::exception&) {
        report_pass_failure(*state.journal.outcomes, s.from_selvo, "check_selvo_bridge exception");
        return true;
    }
}

// The outbound pass. An error that leaves it as a whole (the from-manager directory missing for
// a while) is logged and backs the loop off instead of ending the service: an unattended plant
// must not lose its batch reports to a directory that was briefly unavailable.
bool guarded_outbound(const Settings& s, const Record& conf, kyrlib::ItemReader& mem,
                      const Coeffs& coeffs, const Offsets& offs, const JournalSetup& journal,
                      HeldInputs& held) {
    try {
        Value scales = conf.get("graviton_scales", Value(Record{}));
        return check_manager_dir(s.from_manager, s.to_selvo, s.material_list, s.plant_prefix,
                                 scales, mem, coeffs, offs, journal, &held);
    } catch (const std::exception&) {
        report_pass_failure(*journal.outcomes, s.from_manager, "check_manager_dir exception");
        return true;
    }
}

// Takes the lock of a pass's directory before the pass takes a file from it (a directory missing
// at start-up is locked once it appears). False, logged with the pass's message, when the
// directory cannot be locked; AlreadyServed passes through and ends the service.
bool lock_for_pass(CopyLocks& locks, const std::string& dir, const char* failure,
                   FileOutcomes& outcomes) {
    try {
        locks.take(dir);
        return true;
    } catch (const AlreadyServed&) {
        throw;
    } catch (const std::exception&) {
        report_pass_failure(outcomes, dir, failure);
        return false;
    }
}

// One copy per plant: the locks of the working directory (where the journal lives) and of the
// directories files are taken from. False (logged) when another copy serves one of them. A
// directory that cannot be locked yet (not there) is locked before its pass.
bool take_plant_locks(CopyLocks& locks, const Settings& s) {
    try {
        locks.take(kyrlib::os::working_directory());
        for (const std::string& dir : {s.from_selvo, s.from_manager}) {
            try {
                locks.take(dir);
            } catch (const AlreadyServed&) {
                throw;
            } catch (const std::exception&) {
                // Left for the pass, which reports what is wrong with the directory.
            }
        }
    } catch (const AlreadyServed& e) {
        log::critical(e.what());
        return false;
    }
    return true;
}

// The configuration file named by -c, else the first that exists at the standard places;
// nullopt (logged) when there is none.
std::optional<std::string> conf_file_name(const Args& args) {
    std::optional<std::string> conf_fn = option_text(args, "-c");
    if (conf_fn && !conf_fn->empty()) return conf_fn;
    conf_fn = kyrlib::constants::try_file(conf_locations());
    if (!conf_fn) {
        log::critical("unable to find conf file");
        log::critical("looked for it at " + conf_places() + "; name another with -c");
    }
    return conf_fn;
}

// The configuration, whose top level must be an object.
Value read_conf(const std::string& conf_fn) {
    Value conf = read_hjson_file(conf_fn);
    if (!conf.is_record())
        throw kyrlib::ParseError(conf_fn + ": the top level of the configuration is not an object");
    log::debug("conf: " + kyrlib::repr(conf));
    return conf;
}

// Each setting from the command line, or from the configuration where the command line gave no
// non-empty value; nullopt (logged) when one is missing, naming only the first in check order.
std::optional<Settings> take_settings(const Args& args, const Record& conf) {
    Settings s;
    for (const auto& setting : SETTINGS) {
        std::optional<std::string> v = option_text(args, setting.option);
        if (!v || v->empty()) v = setting_from_conf(conf, setting.key);
        s.*setting.field = v.value_or("");
    }
    for (const auto& setting : SETTINGS) {
        if ((s.*setting.field).empty()) {
            log::critical(setting.missing);
            return std::nullopt;
        }
    }
    return s;
}

// The plant settings file: the configuration's settings_ini_fn (not tested for existence), else
// the first of the standard locations; nullopt (logged) when neither gives one.
std::optional<std::string> settings_ini_name(const Record& conf) {
    std::optional<std::string> settings_fn = setting_from_conf(conf, "settings_ini_fn");
    if (settings_fn && !settings_fn->empty()) return settings_fn;
    settings_fn = kyrlib::constants::try_file(kyrlib::constants::SETTINGS_INI_LOCATIONS);
    if (!settings_fn) {
        List tried;
        for (const auto& l : kyrlib::constants::SETTINGS_INI_LOCATIONS) tried.emplace_back(l);
        log::critical(
            "unable to find analog settings ini: no 'settings_ini_fn' in conf and none of the "
            "default locations exist (tried: " +
            kyrlib::repr_list(tried) + ")");
    }
    return settings_fn;
}

// The calibration tables; nullopt (logged) when both are empty, one table being enough.
std::optional<std::pair<Coeffs, Offsets>> load_calibration(const std::string& settings_fn) {
    log::info("will load coeffs and offsets from " + settings_fn);
    auto calibration = get_coeffs_and_offs(settings_fn);
    if (calibration.first.empty() && calibration.second.empty()) {
        log::critical("no analog coefficients/offsets parsed");
        return std::nullopt;
    }
    log::debug("loaded coeffs: " + repr_coeffs(calibration.first) +
               ", offsets: " + repr_offsets(calibration.second));
    return calibration;
}

// Starts the quit-file watcher and runs the polling loop until the run flag is cleared or the
// console interrupts it; then stops the watcher.
int serve(const Settings& s, const Record& conf, kyrlib::ItemReader& mem, const Coeffs& coeffs,
          const Offsets& offs, CopyLocks& locks) {
    kyrlib::QuitFile quit_file("quit");
    if (quit_file.check_and_delete()) log::info("stale quit file found, removed");
    quit_file.start_checking(quit_callback);

    // What the passes tell of their files is kept in the status file for monitoring.
    ServiceStatus status;
    InboundState inbound;
    HeldInputs held_reports;
    inbound.journal.outcomes = &status;
    inbound.journal.folders =
        std::vector<PassFolders>{{s.from_selvo, s.to_manager}, {s.from_manager, s.to_selvo}};
    // A pass between its begin and end; a file it no longer tells of is no longer failing.
    const auto pass = [&status](const char* name, const std::function<bool()>& run) {
        status.pass_begins(name);
        const bool errors = run();
        status.pass_ends();
        return errors;
    };

    // A group that a kill or a power cut interrupted is finished before anything is taken up.
    // One that another version of the service left ends start-up: only that version finishes it.
    bool foreign_journal = false;
    pass("inbound", [&] {
        try {
            PassJournal(inbound.journal).recover();
        } catch (const JournalRefused& e) {
            log::critical(e.what());
            foreign_journal = true;
        } catch (const std::exception&) {
            log::exception(kyrlib::LogLevel::Error, "journal exception");
        }
        return false;
    });
    status.write();
    if (foreign_journal) {
        quit_file.stop_checking();
        return 1;
    }

    LoopSteps steps{
        [] { return g_run.load(); },
        [&] {
            return pass("inbound", [&] {
                return !lock_for_pass(locks, s.from_selvo, "check_selvo_bridge exception",
                                      status) ||
                       guarded_inbound(s, conf, inbound);
            });
        },
        [&] {
            return pass("outbound", [&] {
                return !lock_for_pass(locks, s.from_manager, "check_manager_dir exception",
                                      status) ||
                       guarded_outbound(s, conf, mem, coeffs, offs, inbound.journal, held_reports);
            });
        },
        [&status](int seconds) {
            status.cycle_ended(seconds);
            interruptible_sleep(seconds);
        },
    };
    service_started();
    try {
        polling_loop(steps);
    } catch (const KeyboardInterrupt&) {
        log::info(interrupt_cause());
    } catch (const AlreadyServed& e) {
        // A directory that appeared while this copy ran is served by another one already.
        log::critical(e.what());
        quit_file.stop_checking();
        return 1;
    }
    log::info("exiting");
    quit_file.stop_checking();
    return 0;
}

// Start-up, each step only after the previous ones succeeded, then the loop. A step that
// fails with its own message returns 1; any other error leaves as an unhandled one.
int run_service(const Args& args) {
    const kyrlib::os::ConsoleSelectionOff no_frozen_console;
    kyrlib::logging_setup("DEBUG", std::filesystem::path(kLogFile), true);
    log::info(std::string(40, '*'));
    log::info("starting selvo_bridge v" + std::string(VERSION));
    log::debug("args: " + repr_args(args));

    const std::optional<std::string> conf_fn = conf_file_name(args);
    if (!conf_fn) return 1;
    log::debug("conf_fn: " + *conf_fn);
    const Value conf_value = read_conf(*conf_fn);
    const Record& conf = conf_value.as_record();

    const std::optional<Settings> settings = take_settings(args, conf);
    if (!settings) return 1;
    CopyLocks locks;
    if (!take_plant_locks(locks, *settings)) return 1;
    warn_about_the_platform({kyrlib::os::working_directory(), settings->to_manager,
                             settings->to_selvo, settings->material_list, settings->recipe_list});
    warn_about_the_ground(*conf_fn);
    const std::optional<std::string> settings_fn = settings_ini_name(conf);
    if (!settings_fn) return 1;
    const std::optional<std::pair<Coeffs, Offsets>> calibration = load_calibration(*settings_fn);
    if (!calibration) return 1;

    kyrlib::KyrLibSh mem;
    const auto service = args.find("--service");
    warn_about_an_empty_table(
        mem, service != args.end() && service->second.isBool() && service->second.asBool());
    log_startup_checks(*settings, conf, mem);
    return serve(*settings, conf, mem, calibration->first, calibration->second, locks);
}

// The parser takes an empty word after an option for a missing value; an empty value is a valid
// way to leave a setting to the configuration, so it is handed over as "--option=" instead.
// An empty "-c" names no file, which is the same as not giving it.
std::vector<std::string> normalise_empty_values(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool next_empty = i + 1 < argc && argv[i + 1][0] == '\0';
        if (next_empty && a == "-c") {
            ++i;
            continue;
        }
        if (next_empty && a.rfind("--", 0) == 0 && a.find('=') == std::string::npos &&
            a != "--help" && a != "--version") {
            out.push_back(a + "=");
            ++i;
            continue;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// The command line's values given as text, for the check of a plant.
OptionValues option_values(const Args& args) {
    OptionValues out;
    for (const auto& [name, value] : args)
        if (std::optional<std::string> text = option_text(args, name)) out.emplace(name, *text);
    return out;
}
}  // namespace

int service_main(int argc, const char* const* argv) {
    const std::vector<std::string> words = normalise_empty_values(argc, argv);
    // Help, the version and a malformed command line are answered before anything is logged.
    kyrlib::cli::Parsed parsed = kyrlib::cli::parse({.name = "selvo_bridge",
                                                     .usage = USAGE,
                                                     .version = VERSION,
                                                     .misuse = kyrlib::cli::Misuse::parser_message,
                                                     .misuse_status = -1},
                                                    words);
    if (parsed.answered) return *parsed.answered;
    const Args& args = parsed.args;
    const auto flag = [&](const char* name) {
        auto it = args.find(name);
        return it != args.end() && it->second && it->second.isBool() && it->second.asBool();
    };
    if (flag("--install-service")) return install_service(words);
    if (flag("--uninstall-service")) return uninstall_service();
    // The two commands that only look: neither logs to the service's log file.
    if (flag("--check"))
        return kyrlib::run_with_unhandled_handler(
            [&] { return check_command(option_values(args)); });
    if (flag("--status")) return status_command(option_text(args, "--workdir"));
    install_interrupt_handler();
    const auto run = [&] {
        return kyrlib::run_with_unhandled_handler([&] { return run_service(args); });
    };
    return flag("--service") ? run_as_service(run) : run();
}

}  // namespace selvo_bridge
