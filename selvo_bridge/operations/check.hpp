// selvo_bridge/operations/check.hpp
//
// A plant checked before the service is started on it, or restarted: everything start-up reads
// and what the passes will need, each as one line that a plant technician can act on. Nothing is
// taken up, written or moved; the only trace is a probe file (its name ends in '_', which every
// peer ignores) created and removed again in each directory that must take files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "selvo_bridge/config/settings.hpp"

namespace selvo_bridge {

enum class CheckLevel { ok, warn, fail };
// "ok", "warn", "FAIL".
const char* check_level_name(CheckLevel level);

struct CheckLine {
    CheckLevel level;
    std::string text;
};

// The lines of one check of a plant, in the order they were found.
class PlantCheck {
public:
    void ok(std::string text) { add(CheckLevel::ok, std::move(text)); }
    void warn(std::string text) { add(CheckLevel::warn, std::move(text)); }
    void fail(std::string text) { add(CheckLevel::fail, std::move(text)); }
    void add(CheckLevel level, std::string text) { lines_.push_back({level, std::move(text)}); }

    const std::vector<CheckLine>& lines() const { return lines_; }
    bool failed() const;

private:
    std::vector<CheckLine> lines_;
};

// The configuration's keys that have a shape of their own: the objects, the lists, the scales.
void check_conf_keys(PlantCheck& check, const kyrlib::Record& conf);
// The four exchange directories, the archives beside the inputs, the working folder.
void check_directories(PlantCheck& check, const Settings& s);
// The tarnel material and recipe lists, and the configured material order against the former.
void check_tarnel_lists(PlantCheck& check, const Settings& s, const kyrlib::Record& conf);
// Every shared-memory item the configured scales read.
void check_scales(PlantCheck& check, const kyrlib::KyrLibSh& table, const kyrlib::Record& conf);

// The command line's values: option ("-c", "--from-selvo", ...) to its text, for those given.
using OptionValues = std::map<std::string, std::string>;

// `selvo_bridge --check`: the whole check with the configuration found as a run finds it, one
// line per check on standard output; from the working folder "--workdir" names, when it names
// one. Returns 0 when nothing failed, 1 otherwise.
int check_command(const OptionValues& options);

// At start-up, once start-up's own steps have passed: the checks that go beyond them, each warn
// and FAIL logged as a WARNING. The service starts whatever they find.
void log_startup_checks(const Settings& s, const kyrlib::Record& conf,
                        const kyrlib::KyrLibSh& table);

}  // namespace selvo_bridge
