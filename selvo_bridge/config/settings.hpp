// selvo_bridge/config/settings.hpp
//
// The seven settings every run needs (the exchange directories, the tarnel lists, the plant
// prefix), each taken from the command line or else from the configuration, and where the
// configuration file is looked for. Shared by start-up and by the check of a plant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace selvo_bridge {

struct Settings {
    std::string from_selvo, to_selvo, to_manager, from_manager, material_list, recipe_list,
        plant_prefix;
};

// The seven settings in the order they are checked: option, configuration key, message when
// missing, and the field that holds the value.
struct SettingSpec {
    const char* option;
    const char* key;
    const char* missing;
    std::string Settings::*field;
};
inline constexpr SettingSpec SETTINGS[] = {
    {"--from-selvo", "from_selvo", "no from_selvo_dir specified!", &Settings::from_selvo},
    {"--to-selvo", "to_selvo", "no to_selvo_dir specified!", &Settings::to_selvo},
    {"--to-manager", "to_manager", "no to_manager_dir specified!", &Settings::to_manager},
    {"--from-manager", "from_manager", "no from_manager_dir specified!", &Settings::from_manager},
    {"--tarnel-material-list", "tarnel_material_list", "no tarnel_material_list_fn specified!",
     &Settings::material_list},
    {"--tarnel-recipe-list", "tarnel_recipe_list", "no tarnel_recipe_list_fn specified!",
     &Settings::recipe_list},
    {"--plant-prefix", "plant_prefix", "no plant prefix specified!", &Settings::plant_prefix},
};

// A configuration value used as a setting: text as it is, numbers in their number text. TypeError
// naming the key for a list or an object.
std::optional<std::string> setting_from_conf(const kyrlib::Record& conf, const std::string& key);

// Where the configuration is looked for when -c names none, in this order.
std::vector<std::string> conf_locations();
// The same places as the system resolves them in this working folder and on this drive, for
// a person to look at: "A or B".
std::string conf_places();

}  // namespace selvo_bridge
