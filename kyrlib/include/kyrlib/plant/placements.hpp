// kyrlib/include/kyrlib/plant/placements.hpp
//
// The placement file placemnt.ini: which material lies in which silo. Read from either section
// scheme (legacy {type}_Bin{bin}_Silo{silo} or newer {type}Silo{silo}) and written in both.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/signals.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace kyrlib::comm {

using utils::SiloToBin;

// Material type by material subtype (the value of a placement's Type key).
inline const std::map<std::string_view, std::string_view> subtype_to_type = {
    {"Addition", "Cement"}, {"Admixture", "Admixture"}, {"Aggregate", "Aggregate"},
    {"Cement", "Cement"},   {"CleanWater", "Water"},    {"RecycledWater", "Water"},
    {"Water", "Water"},
};

// The first of Aggregate, Admixture, Cement, Lift, Miscellaneous, Mixer, Water that begins the
// section name ("AdditionSilo1" has none).
std::optional<std::string> get_material_type(std::string_view section);

// The number from 20 down to 1 whose decimal text ends the key: "AggregateSilo12" gives 12,
// "AggregateSilo25" 5, "AggregateSilo30" and an absent key nothing.
std::optional<int> get_index(std::optional<std::string_view> key);

// The value, or nothing when the section or key is missing or the value is only blanks.
std::optional<std::string> ini_get_empty_to_none(const KyrConfigParser& ini,
                                                 std::string_view section, std::string_view key);

// A legacy silo section name, {kind}_Bin{bin}_Silo{silo}; shared with the parameters file.
struct LegacySiloSection {
    std::string kind;
    int64_t bin = 0;
    int64_t silo = 0;
};
// True when the name holds "_Bin" and, somewhere after it, "_Silo".
bool is_legacy_silo_section(std::string_view name);
// Throws ValueError naming the section when the name does not split at '_' into exactly three
// parts or its bin or silo part does not end in an integer after "Bin" or "Silo".
LegacySiloSection split_legacy_silo_section(std::string_view name);

// Placements by placement key ({type}Silo{silo}); each a record of type, subtype, name,
// name_long (text or absent) and silo_minor, substitution (integer or absent). Newer sections
// come in file order; legacy sections are read only with a non-empty mapping, only where the
// mapping names their bin, and then replace a newer placement of the same key. A missing file
// gives no placements.
Record placements_from_ini_f(const std::filesystem::path& fn,
                             const std::optional<SiloToBin>& silo_to_bin = std::nullopt);

// Replaces the file with the placements: a legacy section where the mapping knows the silo's
// bin, then the newer section, each with Name, LongName, Type, Silo_Minor, Substitution. Every
// record needs type, silo_minor and substitution and a key ending in a silo number from 1 to 20;
// otherwise this throws before the file is opened. A placement whose type is absent is written
// under its own key alone.
void placements_to_ini_f(const Record& placements, const std::filesystem::path& fn,
                         const std::optional<SiloToBin>& silo_to_bin);

}  // namespace kyrlib::comm
