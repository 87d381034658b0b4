// selvo_bridge/operations/check.cpp
#include "selvo_bridge/operations/check.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/locations.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/config/hjson.hpp"
#include "selvo_bridge/operations/platform_checks.hpp"
#include "selvo_bridge/road/calibration.hpp"
#include "selvo_bridge/road/journal.hpp"
#include "selvo_bridge/road/one_copy.hpp"
#include "selvo_bridge/road/tarnel.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

// Only fail breaks out of the switch. Any value outside the three enumerators also falls through
// to "FAIL".
const char* check_level_name(CheckLevel level) {
    switch (level) {
        case CheckLevel::ok:
            return "ok";
        case CheckLevel::warn:
            return "warn";
        case CheckLevel::fail:
            break;
    }
    return "FAIL";
}

// Only fail lines count; warnings never make a check fail, and a check with no lines has not
// failed.
bool PlantCheck::failed() const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [](const CheckLine& l) { return l.level == CheckLevel::fail; });
}

namespace {

// The error being handled, as one line from the outermost context to the innermost message.
std::string current_error() {
    return kyrlib::exception_description(std::current_exception());
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// ---- The configuration's keys
// --------------------------------------------------------------------

const char* const kMaterialKinds[] = {"Aggregate", "Addition", "Admixture", "Cement", "Water"};

// An object the inbound pass needs before it converts anything.
void check_pass_object(PlantCheck& check, const Record& conf, const char* key) {
    // Always adds exactly one line: fail when the key is missing, fail when it is not an object,
    // or ok with its number of entries. The ending of each fail message says what the technician
    // must do.
    const Value* v = conf.find(key);
    const std::string what = std::string("configuration key ") + key;
    const char* const consequence = ": no order or recipe export is converted until it is";
    if (!v)
        check.fail(what + " is missing" + consequence + " added (and the service restarted)");
    else if (!v->is_record())
        check.fail(what + " must be an object { ... }, not " + std::string(v->kind_name()) +
                   consequence + " mended");
    else
        check.ok(what + ": " + std::to_string(v->as_record().size()) + " entries");
}

void check_material_delays(PlantCheck& check, const Record& conf) {
    check_pass_object(check, conf, "material_delays");
    const Value* v = conf.find("material_delays");
    // A missing or misshapen object has already been failed by check_pass_object, so there are no
    // entries to look at.
    if (!v || !v->is_record()) return;
    // Each entry yields at most one warning and never a fail. An unknown kind is reported before a
    // non-number delay, so a bad entry names only its first problem.
    for (const auto& [kind, delay] : v->as_record()) {
        if (std::find(std::begin(kMaterialKinds), std::end(kMaterialKinds), kind) ==
            std::end(kMaterialKinds))
            check.warn("configuration key material_delays: " + quoted(kind) +
                       " is no material kind (Aggregate, Addition, Admixture, Cement, Water); "
                       "its delay is never used");
        else if (!delay.is_number())
            check.warn("configuration key material_delays: the delay of " + kind +
                       " is not a number but " + kyrlib::repr(delay) +
                       "; the order manager reads it as it is");
    }
}

// A missing key is fine and a non-list fails. A list adds its ok line only when every entry fits.
// For example, [12, "A"] gives one warn suggesting "12" and no ok line.
void check_material_order(PlantCheck& check, const Record& conf) {
    const Value* v = conf.find("material_order");
    if (!v) {
        check.ok("configuration key material_order not given: materials keep the order's order");
        return;
    }
    if (!v->is_list()) {
        check.fail("configuration key material_order must be a list [ ... ], not " +
                   std::string(v->kind_name()) + ": no order or recipe export is converted");
        return;
    }
    bool all_fit = true;
    for (const Value& id : v->as_list()) {
        // Absent entries pass without a word, just as text does.
        if (id.is_text() || id.is_absent()) continue;
        all_fit = false;
        check.warn("configuration key material_order: " + kyrlib::repr(id) +
                   " is not a quoted text and matches no material; write it as \"" +
                   kyrlib::to_text(id) + "\"");
    }
    if (all_fit)
        check.ok("configuration key material_order: " + std::to_string(v->as_list().size()) +
                 " entries");
}

void check_graviton_scales(PlantCheck& check, const Record& conf) {
    const Value* v = conf.find("graviton_scales");
    // An absent value is treated like a missing key.
    if (!v || v->is_absent()) {
        check.ok("configuration key graviton_scales not given: batch reports carry no scales");
        return;
    }
    if (!v->is_record()) {
        check.fail("configuration key graviton_scales must be an object { label: signal }, not " +
                   std::string(v->kind_name()) + ": every batch report fails");
        return;
    }
    bool all_fit = true;
    for (const auto& [label, signal] : v->as_record()) {
        std::string problem;
        if (!signal.is_text()) {
            problem = "its signal name is not a text but " + kyrlib::repr(signal);
        } else {
            // scale_item_name is called here only to validate the name; its result is dropped, and
            // its exception message becomes the problem. Every bad scale adds a fail line of its
            // own.
            try {
                scale_item_name(signal.as_text());
            } catch (const std::exception& e) {
                problem = e.what();
            }
        }
        if (problem.empty()) continue;
        all_fit = false;
        check.fail("configuration key graviton_scales: scale " + label + ": " + problem +
                   "; every batch report fails");
    }
    if (all_fit)
        check.ok("configuration key graviton_scales: " + std::to_string(v->as_record().size()) +
                 " scales");
}

// ---- Directories
// ---------------------------------------------------------------------------------

// The start of every probe's name: "<prefix><pid>_<n>_".
constexpr std::string_view kProbePrefix = "selvo_bridge_check_";

// Probes that a copy killed between making and removing them left behind are removed first,
// whoever's they were: a check that then finds its own probe gone counts it removed.
void remove_left_probes(const std::string& dir) {
    std::error_code ec;
    // The listing's error code is not looked at, and a probe that cannot be removed is passed over
    // silently. Only names that start with the prefix and end in '_', the shape probe_write gives,
    // are touched.
    for (const std::string& name : os::list_directory(dir, ec)) {
        if (!name.starts_with(kProbePrefix) || !name.ends_with('_')) continue;
        std::error_code ignored;
        os::remove(dir + "/" + name, ignored);
    }
}

// A file created and removed again under a name no peer reads. The name is new each time and the
// file is made only where the name is free, never through a link: another account that may write
// to the folder cannot plant a name that redirects it.
std::optional<std::string> probe_write(const std::string& dir) {
    // The counter, combined with the process id, keeps names apart between threads and between
    // processes. With process id 4321, the first probe is "selvo_bridge_check_4321_1_".
    static std::atomic<unsigned> probes{0};
    remove_left_probes(dir);
    const std::string probe = dir + "/" + std::string(kProbePrefix) +
                              std::to_string(os::process_id()) + "_" + std::to_string(++probes) +
                              "_";
    std::error_code ec;
    // Exclusive creation fails on any existing name, a link included, which is what makes the
    // planted-name case impossible.
    int fd = os::create_for_writing(probe, ec, os::Create::exclusive);
    if (ec) return "no file can be created in it: " + os::error_message(ec);
    // A close error stays in ec and is reported only after the removal has been tried, so the
    // probe is not left behind. A removal error is reported in preference to it.
    os::close(fd, ec);
    std::error_code removed;
    os::remove(probe, removed);
    // Gone already: a check that ran at the same moment removed it.
    if (removed == std::errc::no_such_file_or_directory) removed.clear();
    if (removed) return "a file created in it cannot be removed: " + os::error_message(removed);
    if (ec) return "a file written in it cannot be closed: " + os::error_message(ec);
    return std::nullopt;
}

// Whether `dir` is a directory a file can be created and removed in; one line either way.
bool check_writable_directory(PlantCheck& check, const std::string& what, const std::string& dir) {
    // The checks run in this order: the lookup error, then missing, then not a directory, then the
    // write probe. The first one that fails decides the line. Only a directory that passes all
    // four returns true.
    std::error_code ec;
    const os::FileKind kind = os::kind_of(dir, ec);
    if (ec) {
        check.fail(what + " " + dir + " cannot be looked at: " + os::error_message(ec));
        return false;
    }
    if (kind == os::FileKind::missing) {
        check.fail(what + " " + dir + " does not exist");
        return false;
    }
    if (kind != os::FileKind::directory) {
        check.fail(what + " " + dir + " is not a directory");
        return false;
    }
    if (std::optional<std::string> problem = probe_write(dir)) {
        check.fail(what + " " + dir + ": " + *problem);
        return false;
    }
    check.ok(what + " " + dir + ": a file can be created and removed in it");
    return true;
}

// The archive beside the inputs of a pass: there and writable, or creatable in `dir` (a file can
// be created there, so a directory can be too).
void check_archive(PlantCheck& check, const std::string& dir, bool dir_fit) {
    const std::string archive = dir + "/archive";
    std::error_code ec;
    const os::FileKind kind = os::kind_of(archive, ec);
    // A missing archive is only reported as creatable when its parent passed; a parent that failed
    // has already been reported. An existing archive, or a lookup error, goes through the full
    // check, which reports the error itself.
    if (!ec && kind == os::FileKind::missing) {
        if (dir_fit) check.ok("archive " + archive + " will be created when the first input goes");
        return;
    }
    check_writable_directory(check, "archive", archive);
}

// The working folder keeps the journal and the status file; a journal there must be readable.
void check_working_folder(PlantCheck& check) {
    // JOURNAL_FN is used as a relative path, so it resolves against the current directory, which
    // is the working folder. A missing journal is fine. The content read here is discarded, since
    // only readability is checked.
    const std::string work = os::working_directory();
    if (!check_writable_directory(check, "working folder", work)) return;
    std::error_code ec;
    const os::FileKind kind = os::kind_of(JOURNAL_FN, ec);
    if (!ec && kind == os::FileKind::missing) return;
    if (ec || kind != os::FileKind::regular) {
        check.fail("journal " + work + "/" + JOURNAL_FN + " is not a file the service can use");
        return;
    }
    try {
        kyrlib::files::read_file(JOURNAL_FN);
    } catch (const std::exception&) {
        check.fail("journal " + work + "/" + JOURNAL_FN + " cannot be read: " + current_error());
    }
}

// What a journal left in the working folder would finish.
void check_journal(PlantCheck& check) {
    // fn serves only the messages; the file is read through the same relative JOURNAL_FN.
    const std::string fn = os::working_directory() + "/" + JOURNAL_FN;
    std::string text;
    try {
        text = kyrlib::files::read_file(JOURNAL_FN);
    } catch (const std::exception&) {
        return;  // missing (nothing to finish) or unreadable (said above)
    }
    // There are three outcomes: an unparsable journal is warned about, an empty one is ok, and
    // each unfinished handover gets one warning with its outputs joined by ", ".
    const std::optional<std::vector<Handover>> items = parse_journal(text);
    if (!items) {
        check.warn("journal " + fn +
                   " is incomplete (cut short by a power cut): it is ignored and its inputs, "
                   "still in place, are converted afresh");
        return;
    }
    if (items->empty()) {
        check.ok("journal " + fn + " is empty: no group is left to finish");
        return;
    }
    for (const Handover& h : *items) {
        std::string outputs;
        for (const std::string& out : h.outputs) outputs += (outputs.empty() ? "" : ", ") + out;
        check.warn("journal " + fn + " holds a group not yet finished: " + h.input +
                   (outputs.empty() ? "" : " (its outputs " + outputs + " put in place)") +
                   " goes to " + h.archive);
    }
}

// ---- Tarnel lists
// ---------------------------------------------------------------------------------

void check_material_order_ids(PlantCheck& check, const Record& conf,
                              const std::vector<Record>& materials) {
    // Only text ids are looked up; the others were warned about in check_material_order. An id
    // matches a material whose Note is the same text. A miss only warns.
    const Value* order = conf.find("material_order");
    if (!order || !order->is_list()) return;
    for (const Value& id : order->as_list()) {
        if (!id.is_text()) continue;
        const bool found = std::any_of(materials.begin(), materials.end(), [&](const Record& m) {
            const Value* note = m.find("Note");
            return note && note->is_text() && note->as_text() == id.as_text();
        });
        if (!found)
            check.warn("configuration key material_order: material " + id.as_text() +
                       " is not in the tarnel material list (no section with Note=" + id.as_text() +
                       ")");
    }
}

// ---- Start-up's own inputs
// -------------------------------------------------------------------------

void check_settings_file(PlantCheck& check, const Record& conf) {
    std::optional<std::string> fn;
    try {
        // A setting that cannot be read fails with its description, and no file is looked for.
        fn = setting_from_conf(conf, "settings_ini_fn");
    } catch (const std::exception&) {
        check.fail(current_error());
        return;
    }
    // An absent or empty setting falls back to the known locations. When that finds nothing too,
    // the fail lists every location, joined by ", ".
    if (!fn || fn->empty())
        fn = kyrlib::constants::try_file(kyrlib::constants::SETTINGS_INI_LOCATIONS);
    if (!fn) {
        std::string tried;
        for (const auto& l : kyrlib::constants::SETTINGS_INI_LOCATIONS)
            tried += (tried.empty() ? "" : ", ") + l;
        check.fail(
            "no plant settings file: the configuration names none (settings_ini_fn) and "
            "there is none at " +
            tried);
        return;
    }
    std::error_code ec;
    if (os::kind_of(*fn, ec) != os::FileKind::regular) {
        check.fail("plant settings file " + *fn + " does not exist");
        return;
    }
    try {
        const auto [coeffs, offs] = get_coeffs_and_offs(*fn);
        // Fails only when both sections are empty; a file with coefficients but no offsets, or the
        // reverse, is ok.
        if (coeffs.empty() && offs.empty())
            check.fail("plant settings file " + *fn +
                       " holds no analog calibration (sections AnalogInput_Coefficients and "
                       "AnalogInput_Offsets)");
        else
            check.ok("plant settings file " + *fn + ": " + std::to_string(coeffs.size()) +
                     " analog coefficients, " + std::to_string(offs.size()) + " offsets");
    } catch (const std::exception&) {
        check.fail("plant settings file " + *fn + " cannot be read: " + current_error());
    }
}

void check_table(PlantCheck& check, const Record& conf) {
    try {
        // Constructing the table opens it, and it is closed again at the end of the try block. The
        // scales are checked only against a table that opened.
        const kyrlib::KyrLibSh table;
        check.ok("shared-memory table opened: " + std::to_string(table.size()) + " items");
        check_scales(check, table, conf);
    } catch (const std::exception&) {
        check.fail("the shared-memory table cannot be opened: " + current_error());
    }
}

// Whether another copy serves the directories a run would lock.
void check_running_copy(PlantCheck& check, const Settings& s) {
    // A directory that is free, or missing, adds no line. The ok line comes only when no directory
    // produced a warning.
    bool none = true;
    // Empty settings are skipped; checked_settings has already failed them.
    for (const std::string& dir : {os::working_directory(), s.from_selvo, s.from_manager}) {
        if (dir.empty()) continue;
        const LockProbe probe = probe_lock(dir);
        if (probe.found == LockProbe::Found::held) {
            none = false;
            check.warn(dir + " is served by a selvo_bridge that runs" +
                       (probe.holder ? " (process id " + std::to_string(*probe.holder) + ")"
                                     : std::string()) +
                       ": stop it before another copy is started");
        } else if (probe.found == LockProbe::Found::unsupported) {
            none = false;
            check.warn("the file system of " + dir +
                       " offers no locks: whether a selvo_bridge serves it cannot be told, and "
                       "nothing keeps a second copy from serving it as well");
        }
    }
    if (none) check.ok("no selvo_bridge runs for these directories");
}

// The configuration: found as a run finds it and read; none when it cannot be (the settings may
// all come from the command line, and every other fault is still worth naming).
std::optional<Value> checked_conf(PlantCheck& check, const OptionValues& options) {
    std::optional<std::string> fn;
    // A non-empty -c wins; otherwise the known locations are searched. Every failure adds one fail
    // line and returns none.
    if (auto c = options.find("-c"); c != options.end() && !c->second.empty()) fn = c->second;
    if (!fn) fn = kyrlib::constants::try_file(conf_locations());
    if (!fn) {
        check.fail("no configuration file at " + conf_places() + " (name one with -c)");
        return std::nullopt;
    }
    try {
        Value conf = read_hjson_file(*fn);
        if (!conf.is_record()) {
            check.fail("configuration " + *fn + ": the top level is not an object { ... }");
            return std::nullopt;
        }
        check.ok("configuration " + *fn + " read");
        return conf;
    } catch (const kyrlib::ParseError& e) {
        // "{file}:{line}:{column}: {what}" in words.
        std::string msg = e.what();
        const std::string prefix = *fn + ":";
        int line = 0, column = 0;
        if (msg.starts_with(prefix)) {
            const char* p = msg.data() + prefix.size();
            const char* end = msg.data() + msg.size();
            auto l = std::from_chars(p, end, line);
            if (l.ec == std::errc() && l.ptr < end && *l.ptr == ':') {
                auto c = std::from_chars(l.ptr + 1, end, column);
                // Requires the second colon and at least one character after it. What follows that
                // colon, with its leading space, is kept.
                if (c.ec == std::errc() && c.ptr + 2 <= end && c.ptr[0] == ':')
                    msg = "line " + std::to_string(line) + ", column " + std::to_string(column) +
                          ":" + std::string(c.ptr + 1, end);
            }
        }
        check.fail("configuration " + *fn + " is not valid Hjson: " + msg);
    } catch (const std::exception&) {
        check.fail("configuration " + *fn + " cannot be read: " + current_error());
    }
    return std::nullopt;
}

// The seven settings, each from the command line or the configuration.
Settings checked_settings(PlantCheck& check, const OptionValues& options, const Record& conf) {
    // A non-empty command-line value wins over the configuration. A setting that fails keeps its
    // default empty text. check_directories, check_tarnel_lists and check_running_copy skip empty
    // values, so each gap is reported only once.
    Settings s;
    for (const auto& setting : SETTINGS) {
        auto given = options.find(setting.option);
        std::optional<std::string> v;
        const char* from = "command line";
        if (given != options.end() && !given->second.empty()) {
            v = given->second;
        } else {
            from = "configuration";
            try {
                v = setting_from_conf(conf, setting.key);
            } catch (const std::exception&) {
                check.fail(current_error());
                continue;
            }
        }
        if (!v || v->empty()) {
            check.fail(std::string("setting ") + setting.key + " is not given: neither " +
                       setting.option + " on the command line nor " + setting.key +
                       " in the configuration");
            continue;
        }
        // field is a pointer to member, so one loop fills every setting of s.
        s.*setting.field = *v;
        check.ok(std::string("setting ") + setting.key + ": " + *v + " (" + from + ")");
    }
    return s;
}

// Any top-level key not listed here is warned about as unknown by check_conf_keys, so a key the
// service starts reading must be added to this list.
const char* const kKnownKeys[] = {
    "from_selvo",
    "to_selvo",
    "to_manager",
    "from_manager",
    "tarnel_material_list",
    "tarnel_recipe_list",
    "plant_prefix",
    "settings_ini_fn",
    "material_order",
    "material_delays",
    "tarnel_recipe_defaults",
    "recipe_defaults",
    "graviton_scales",
};

}  // namespace

void check_conf_keys(PlantCheck& check, const Record& conf) {
    check_material_delays(check, conf);
    check_pass_object(check, conf, "tarnel_recipe_defaults");
    check_pass_object(check, conf, "recipe_defaults");
    check_material_order(check, conf);
    check_graviton_scales(check, conf);
    // Unknown keys come last, after the shaped keys' lines.
    for (const auto& [key, value] : conf) {
        (void)value;
        if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) == std::end(kKnownKeys))
            check.warn("configuration key " + key +
                       " is not one the service knows; it is not used");
    }
}

void check_directories(PlantCheck& check, const Settings& s) {
    const std::pair<const char*, const std::string*> dirs[] = {
        {"from_selvo directory", &s.from_selvo},
        {"to_selvo directory", &s.to_selvo},
        {"to_manager directory", &s.to_manager},
        {"from_manager directory", &s.from_manager},
    };
    // An empty setting adds no line, since checked_settings has already failed it.
    for (const auto& [what, dir] : dirs) {
        if (dir->empty()) continue;
        const bool fit = check_writable_directory(check, what, *dir);
        // The archive check is picked by comparing addresses, not paths, so only the two inbound
        // settings get one, even when two settings name the same path. It runs even when the
        // directory failed, because fit tells it what to say.
        if (dir == &s.from_selvo || dir == &s.from_manager) check_archive(check, *dir, fit);
    }
    check_working_folder(check);
}

void check_tarnel_lists(PlantCheck& check, const Settings& s, const Record& conf) {
    // Each list is read only when its setting is given. The configured material order is compared
    // only with a list that was read.
    if (!s.material_list.empty()) {
        try {
            const std::vector<Record> materials = get_tarnel_materials(s.material_list);
            check.ok("tarnel material list " + s.material_list + ": " +
                     std::to_string(materials.size()) + " materials");
            check_material_order_ids(check, conf, materials);
        } catch (const std::exception&) {
            check.fail("tarnel material list " + s.material_list + ": " + current_error());
        }
    }
    if (!s.recipe_list.empty()) {
        try {
            const std::vector<Record> recipes = get_tarnel_recipes(s.recipe_list);
            check.ok("tarnel recipe list " + s.recipe_list + ": " + std::to_string(recipes.size()) +
                     " recipes");
        } catch (const std::exception&) {
            check.fail("tarnel recipe list " + s.recipe_list + ": " + current_error());
        }
    }
}

void check_scales(PlantCheck& check, const kyrlib::KyrLibSh& table, const Record& conf) {
    const Value* scales = conf.find("graviton_scales");
    if (!scales || !scales->is_record()) return;
    for (const auto& [label, signal] : scales->as_record()) {
        // Non-text signals and invalid names were already failed by check_graviton_scales, so they
        // are skipped here.
        if (!signal.is_text()) continue;
        std::string item;
        try {
            item = scale_item_name(signal.as_text());
        } catch (const std::exception&) {
            continue;  // named with the configuration's keys
        }
        // The configured signal is shown in parentheses only when it differs from the item it
        // resolves to.
        const std::string reads = "scale " + label + " reads " + item +
                                  (item == signal.as_text() ? "" : " (" + signal.as_text() + ")");
        if (table.contains(item))
            check.ok(reads);
        else
            check.fail(
                reads + ", which the shared-memory table does not hold" +
                (table.size() == 0 ? " (the table is empty: is the plant software running?)" : "") +
                ": every batch report fails");
    }
}

namespace {
// The check looks from the service's working folder when --workdir names it, where the service
// resolves its configuration and every relative path; false (said) when it cannot go there.
bool enter_working_folder(PlantCheck& check, const OptionValues& options) {
    // Changing the process's current directory makes every later relative path resolve from there,
    // the configuration search and the journal included.
    const auto dir = options.find("--workdir");
    if (dir == options.end() || dir->second.empty()) return true;
    std::error_code ec;
    os::change_directory(dir->second, ec);
    if (!ec) return true;
    check.fail("working folder " + dir->second + " cannot be entered: " + os::error_message(ec));
    return false;
}

int print_check(const PlantCheck& check) {
    std::string out;
    for (const CheckLine& l : check.lines()) {
        char level[8];
        // Pads the level name to four characters plus a space, so "ok" lines and "FAIL" lines line
        // up; the buffer holds up to seven characters.
        std::snprintf(level, sizeof level, "%-4s ", check_level_name(l.level));
        out += level + l.text + "\n";
    }
    os::write_lines(stdout, out);
    std::fflush(stdout);
    // This is the exit status check_command returns: 1 when any line failed, 0 otherwise.
    return check.failed() ? 1 : 0;
}
}  // namespace

int check_command(const OptionValues& options) {
    // Messages of the readers (a tarnel list's excess first line) go to standard error; nothing
    // goes to the service's log file.
    kyrlib::logging_setup("WARNING", std::nullopt, true);
    PlantCheck check;
    // When the working folder cannot be entered, only that single fail line is printed.
    if (!enter_working_folder(check, options)) return print_check(check);
    const std::optional<Value> conf_read = checked_conf(check, options);
    // A configuration that could not be read becomes an empty record, so the settings can still
    // come from the command line alone.
    const Value conf_value = conf_read.value_or(Value(Record{}));
    const Record& conf = conf_value.as_record();
    const Settings s = checked_settings(check, options, conf);
    // A configuration that could not be read lacks every key; that was said once already.
    if (conf_read) check_conf_keys(check, conf);
    check_directories(check, s);
    check_tarnel_lists(check, s, conf);
    check_settings_file(check, conf);
    check_table(check, conf);
    check_journal(check);
    check_running_copy(check, s);
    check_the_ground(check, options);
    return print_check(check);
}

// Runs the checks of check_command that start-up does not do itself. The ok lines are dropped, and
// nothing found stops the service.
void log_startup_checks(const Settings& s, const Record& conf, const kyrlib::KyrLibSh& table) {
    PlantCheck check;
    check_conf_keys(check, conf);
    check_directories(check, s);
    check_tarnel_lists(check, s, conf);
    check_scales(check, table, conf);
    for (const CheckLine& l : check.lines())
        if (l.level != CheckLevel::ok) kyrlib::log::warning("check: " + l.text);
}

}  // namespace selvo_bridge
