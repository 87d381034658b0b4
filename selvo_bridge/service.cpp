// selvo_bridge/service.cpp
#include "selvo_bridge/service.hpp"

#include <docopt/docopt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include "kyrlib/constants.hpp"
#include "kyrlib/errors.hpp"
#include "kyrlib/libsh.hpp"
#include "kyrlib/logging.hpp"
#include "kyrlib/quitfile.hpp"
#include "selvo_bridge/calibration.hpp"
#include "selvo_bridge/hjson.hpp"
#include "selvo_bridge/inbound.hpp"
#include "selvo_bridge/outbound.hpp"
#include "selvo_bridge/version.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

// The option names written here are the keys the parsed arguments map holds, so each `option`
// string in kSettings must match one of them exactly.
const char* const USAGE = R"(
selvo bridge.

Usage:
  selvo_bridge [options]

Options:
  -c <fn>                        Path to config file.
  --from-selvo <dir>             Path to directory selvo exports to.
  --to-selvo <dir>               Path to directory selvo imports from.
  --to-manager <dir>             Path to directory to send orders to.
  --from-manager <dir>           Path to directory to receive batch evidences from.
  --tarnel-material-list <fn>    Path to tarnel's material_list.ini.
  --tarnel-recipe-list <fn>      Path to tarnel's recipe_list.ini.
  --plant-prefix <prefix>        Prefix for file communication.
)";

// ---- Console interrupt ------------------------------------------------------------------------

namespace {
// Set only by on_sigint and never cleared, so once Ctrl-C arrives every later check_interrupt
// throws.
std::atomic<bool> g_interrupted{false};
// Cleared only by quit_callback; the loop reads it through LoopSteps::running at the top of each
// cycle.
std::atomic<bool> g_run{true};
// Read end [0] and write end [1] of the wake-up pipe, both -1 until install_interrupt_handler
// creates it.
int g_wake_pipe[2] = {-1, -1};

// Does only an atomic store and a write(), both usable inside a signal handler; the byte written
// makes the poll in interruptible_sleep return at once instead of waiting out the rest of its
// sleep.
extern "C" void on_sigint(int) {
    g_interrupted.store(true);
    if (g_wake_pipe[1] >= 0) {
        char c = 1;
        // Nothing to do when the pipe is full: the sleeper is woken already.
        [[maybe_unused]] ssize_t n = ::write(g_wake_pipe[1], &c, 1);
    }
}
}  // namespace

void install_interrupt_handler() {
    if (g_wake_pipe[0] < 0) {
        // The pipe is created once, and a second call keeps it. Non-blocking, so the handler's
        // write never blocks on a full pipe and the drain loop ends when the pipe is empty.
        if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            kyrlib::throw_file_error("cannot create the wake-up pipe", "pipe", errno);
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART, so a blocking call that SIGINT interrupts returns instead of going on.
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() {
    return g_interrupted.load();
}

void check_interrupt() {
    if (interrupt_requested()) throw KeyboardInterrupt{};
}

// Sleeps in poll calls on the wake-up pipe, checking the interrupt flag before each. For
// seconds=4, poll waits up to 4000 ms. On timeout the next turn finds left <= 0 and returns. A
// wake byte, or a poll cut short by the signal, leads to another turn, where check_interrupt
// throws.
void interruptible_sleep(int seconds) {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        check_interrupt();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) return;
        // Without a pipe it sleeps in slices of at most 100 ms, so an interrupt is seen within
        // about that time.
        if (g_wake_pipe[0] < 0) {
            ::usleep(static_cast<useconds_t>(std::min<int64_t>(left.count(), 100) * 1000));
            continue;
        }
        pollfd p{g_wake_pipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) {
            char buf[16];
            // Empties the pipe until read fails with EAGAIN, so stale wake bytes cannot make later
            // polls return at once.
            while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

// ---- Loop -------------------------------------------------------------------------------------

int next_sleep(int current, bool had_errors) {
    // Doubles the wait after a cycle with errors and resets it to 1 after a clean one. From 1,
    // three failing cycles give 2, 4, 8, up to SLEEP_MAX.
    return had_errors ? std::min(current * 2, SLEEP_MAX) : 1;
}

// Each cycle runs inbound, then outbound, then sleeps. Outbound runs even when inbound reported
// errors. KeyboardInterrupt from check_interrupt leaves the loop and reaches the caller.
void polling_loop(const LoopSteps& steps) {
    int sleep = 1;
    while (steps.running()) {
        // An interrupt that came during start-up stops the service before it touches a file.
        check_interrupt();
        bool inbound_errors = steps.inbound();
        // A check between the passes, so an interrupt during inbound skips outbound.
        check_interrupt();
        bool outbound_errors = steps.outbound();
        check_interrupt();
        sleep = next_sleep(sleep, inbound_errors || outbound_errors);
        steps.sleep(sleep);
    }
}

// Runs when the quit-file watcher sees the file. It only clears the flag, and nothing wakes the
// sleep. The loop therefore ends after the current sleep, at most SLEEP_MAX seconds later.
void quit_callback() {
    log::info("quit file callback");
    g_run.store(false);
}

bool run_flag() {
    return g_run.load();
}

// ---- Start-up ---------------------------------------------------------------------------------

namespace {

const char* const kLogFile = "/kyrsys/log/selvo_bridge.log";

// The seven settings: option, configuration key, message when missing.
struct SettingSpec {
    const char* option;
    const char* key;
    const char* missing;
};
// run_service builds Settings from these values by position, so this order must stay the same as
// the member order of Settings. It is also the order in which a missing setting is reported.
constexpr SettingSpec kSettings[] = {
    {"--from-selvo", "from_selvo", "no from_selvo_dir specified!"},
    {"--to-selvo", "to_selvo", "no to_selvo_dir specified!"},
    {"--to-manager", "to_manager", "no to_manager_dir specified!"},
    {"--from-manager", "from_manager", "no from_manager_dir specified!"},
    {"--tarnel-material-list", "tarnel_material_list", "no tarnel_material_list_fn specified!"},
    {"--tarnel-recipe-list", "tarnel_recipe_list", "no tarnel_recipe_list_fn specified!"},
    {"--plant-prefix", "plant_prefix", "no plant prefix specified!"},
};

std::optional<std::string> option_text(const std::map<std::string, docopt::value>& args,
                                       const std::string& name) {
    auto it = args.find(name);
    // nullopt for an unknown name, for an option that was not given, and for a flag. An empty
    // string given on the command line comes back as "".
    if (it == args.end() || !it->second || !it->second.isString()) return std::nullopt;
    return it->second.asString();
}

std::string repr_args(const std::map<std::string, docopt::value>& args) {
    std::vector<std::pair<Value, Value>> pairs;
    for (const auto& [k, v] : args) {
        Value val;
        // A value of any other kind is logged as a default Value.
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

// A configuration value used as a setting: text as it is, numbers in their number text.
std::optional<std::string> setting_from_conf(const Record& conf, const std::string& key) {
    const Value* v = conf.find(key);
    // An absent value counts as not configured. A list or record throws TypeError, which
    // run_service does not catch.
    if (!v || v->is_absent()) return std::nullopt;
    if (v->is_text()) return v->as_text();
    if (v->is_number() || v->is_bool()) return kyrlib::to_text(*v);
    throw kyrlib::TypeError("configuration key '" + key + "' must be text, not " +
                            std::string(v->kind_name()));
}

// The configuration's value under `key`; a missing key is an error naming it.
const Value& required_conf(const Record& conf, const std::string& key) {
    const Value* v = conf.find(key);
    if (!v) throw kyrlib::KeyError("configuration key '" + key + "' is missing");
    return *v;
}

// Member order matches kSettings; see the positional initialisation in run_service.
struct Settings {
    std::string from_selvo, to_selvo, to_manager, from_manager, material_list, recipe_list,
        plant_prefix;
};

// The inbound pass with its guard: a missing configuration key or an error that leaves the
// pass is logged and counts as an error of the cycle.
bool guarded_inbound(const Settings& s, const Record& conf) {
    try {
        // The keys are looked up on every cycle. A missing required key makes each cycle an error,
        // which backs the loop off to SLEEP_MAX without ending the service. material_order alone
        // defaults to an empty list.
        Value material_order = conf.get("material_order", Value(List{}));
        const Value& material_delays = required_conf(conf, "material_delays");
        const Value& tarnel_recipe_defaults = required_conf(conf, "tarnel_recipe_defaults");
        const Value& recipe_defaults = required_conf(conf, "recipe_defaults");
        return check_selvo_dir(s.from_selvo, s.to_manager, s.material_list, s.recipe_list,
                               s.plant_prefix, material_order, material_delays,
                               tarnel_recipe_defaults, recipe_defaults);
    } catch (const std::exception&) {
        log::exception(kyrlib::LogLevel::Error, "check_selvo_bridge exception");
        return true;
    }
}

// The outbound pass. An error that leaves it as a whole (the from-manager directory missing for
// a while) is logged and backs the loop off instead of ending the service: an unattended plant
// must not lose its batch reports to a directory that was briefly unavailable.
bool guarded_outbound(const Settings& s, const Record& conf, kyrlib::ItemReader& mem,
                      const Coeffs& coeffs, const Offsets& offs) {
    try {
        // graviton_scales defaults to an empty record when it is not configured.
        Value scales = conf.get("graviton_scales", Value(Record{}));
        return check_manager_dir(s.from_manager, s.to_selvo, s.material_list, s.plant_prefix,
                                 scales, mem, coeffs, offs);
    } catch (const std::exception&) {
        log::exception(kyrlib::LogLevel::Error, "check_manager_dir exception");
        return true;
    }
}

// Start-up steps run in order: logging, configuration, the seven settings, calibration, and the
// quit-file watcher, then the loop. A step that logs its own failure returns 1. A parse or type
// error thrown here goes to run_with_unhandled_handler.
int run_service(const std::map<std::string, docopt::value>& args) {
    // Logging comes first so that every later failure, including a missing configuration, reaches
    // the log file.
    kyrlib::logging_setup("DEBUG", std::filesystem::path(kLogFile), true);
    log::info(std::string(40, '*'));
    log::info("starting selvo_bridge v" + std::string(VERSION));
    log::debug("args: " + repr_args(args));

    std::optional<std::string> conf_fn = option_text(args, "-c");
    if (!conf_fn || conf_fn->empty()) {
        conf_fn =
            kyrlib::constants::try_file({"/kyrsys/conf/selvo_bridge.hjson", "selvo_bridge.hjson"});
        if (!conf_fn) {
            log::critical("unable to find conf file");
            return 1;
        }
    }
    log::debug("conf_fn: " + *conf_fn);
    Value conf_value = read_hjson_file(*conf_fn);
    // The settings and pass parameters are all looked up as keys of this object.
    if (!conf_value.is_record())
        throw kyrlib::ParseError(*conf_fn +
                                 ": the top level of the configuration is not an object");
    const Record& conf = conf_value.as_record();
    log::debug("conf: " + kyrlib::repr(conf_value));

    std::vector<std::string> values;
    for (const auto& setting : kSettings) {
        std::optional<std::string> v = option_text(args, setting.option);
        // A non-empty command-line value wins. An empty or missing one falls back to the
        // configuration, and "" marks the setting as missing.
        if (!v || v->empty()) v = setting_from_conf(conf, setting.key);
        values.push_back(v.value_or(""));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // Only the first missing setting, in kSettings order, is logged before the start-up gives
        // up.
        if (values[i].empty()) {
            log::critical(kSettings[i].missing);
            return 1;
        }
    }
    Settings s{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};

    std::optional<std::string> settings_fn = setting_from_conf(conf, "settings_ini_fn");
    // A settings_ini_fn from the configuration is used without checking that it exists. Only the
    // fallback locations are tried in turn.
    if (!settings_fn || settings_fn->empty()) {
        settings_fn = kyrlib::constants::try_file(kyrlib::constants::SETTINGS_INI_LOCATIONS);
        if (!settings_fn) {
            List tried;
            for (const auto& l : kyrlib::constants::SETTINGS_INI_LOCATIONS) tried.emplace_back(l);
            log::critical(
                "unable to find analog settings ini: no 'settings_ini_fn' in conf and none of "
                "the default locations exist (tried: " +
                kyrlib::repr_list(tried) + ")");
            return 1;
        }
    }
    log::info("will load coeffs and offsets from " + *settings_fn);
    // Named members, not a structured binding: clang 14 cannot capture bindings in lambdas.
    const auto calibration = get_coeffs_and_offs(settings_fn);
    // References into calibration, which lives until run_service returns and so outlives the
    // loop's lambdas that use them.
    const Coeffs& coeffs = calibration.first;
    const Offsets& offs = calibration.second;
    // One non-empty table is enough to go on.
    if (coeffs.empty() && offs.empty()) {
        log::critical("no analog coefficients/offsets parsed");
        return 1;
    }
    log::debug("loaded coeffs: " + repr_coeffs(coeffs) + ", offsets: " + repr_offsets(offs));

    kyrlib::KyrLibSh mem;

    kyrlib::QuitFile quit_file("quit");
    // A quit file left from before is deleted before watching starts, so it is not taken for a new
    // request.
    if (quit_file.check_and_delete()) log::info("stale quit file found, removed");
    quit_file.start_checking(quit_callback);

    // The lambdas capture run_service's locals by reference. All of them outlive polling_loop,
    // which runs to the end within this call.
    LoopSteps steps{
        [] { return g_run.load(); },
        [&] { return guarded_inbound(s, conf); },
        [&] { return guarded_outbound(s, conf, mem, coeffs, offs); },
        [](int seconds) { interruptible_sleep(seconds); },
    };
    try {
        polling_loop(steps);
    } catch (const KeyboardInterrupt&) {
        log::info("keyboard interrupt");
    }
    log::info("exiting");
    quit_file.stop_checking();
    return 0;
}

}  // namespace

namespace {
// The parser takes an empty word after an option for a missing value; an empty value is a valid
// way to leave a setting to the configuration, so it is handed over as "--option=" instead.
// An empty "-c" names no file, which is the same as not giving it.
std::vector<std::string> normalise_empty_values(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An empty word after an option is folded into it. For example, "--from-selvo", "", "-c",
        // "", "x" become "--from-selvo=", "x". argv[0] is skipped, and "--opt=value" passes
        // unchanged.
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
}  // namespace

int service_main(int argc, const char* const* argv) {
    // The parser answers help, version and malformed command lines itself, before logging.
    std::map<std::string, docopt::value> args =
        docopt::docopt(USAGE, normalise_empty_values(argc, argv), true, std::string(VERSION));
    // Installed after parsing, so help and version never touch the handler. It is installed before
    // run_service, so a Ctrl-C during start-up is caught by the loop's first check_interrupt,
    // before any pass runs.
    install_interrupt_handler();
    return kyrlib::run_with_unhandled_handler([&] { return run_service(args); });
}

}  // namespace selvo_bridge
