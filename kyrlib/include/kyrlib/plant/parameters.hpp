// kyrlib/include/kyrlib/plant/parameters.hpp
//
// The parameters file parameters.ini: numeric parameters of the plant's nodes (bins, scales,
// silos, lift, mixer, miscellaneous), read from either section scheme, written in both, with a
// change counter in [General] Changes that every write raises by one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/placements.hpp"
#include "kyrlib/plant/signals.hpp"

namespace kyrlib::comm {

// Node records by node key (AggregateBin1, CementSilo2, Lift1, Miscellaneous, ...); a node
// record maps each parameter name to an integer, a real or absent. Sections are taken in file
// order; a later section of the same node key replaces the record in its earlier place. A value
// that is neither empty nor a number, or a malformed legacy silo section name, fails with a
// ValueError naming the section, wrapped (like every failure here) in an Error that names the
// file. A missing file gives no parameters.
Record parameters_from_ini_f(const std::filesystem::path& fn,
                             const std::optional<SiloToBin>& silo_to_bin = std::nullopt);

// Replaces the file: [General] with Changes one above the old file's count, then every node
// under its legacy section (where it has one) and its own. Reals are written so that they read
// back as reals: 1e-05 as 1.0e-05. A Bin or Scale node whose key does not end in a number from
// 1 to 20, or a real that is nan or infinite, throws before the file is opened.
void parameters_to_ini_f(const Record& parameters, const std::filesystem::path& fn,
                         const std::optional<SiloToBin>& silo_to_bin);

// The legacy section of a node: {material}_Bin{n}, {material}_Scale{n}, {material}_Bin{b}_Silo{n}
// (only where the mapping knows the silo), Lift, Miscellaneous, Mixer; nothing otherwise, also
// for a Bin or Scale key that begins with no material word. Throws ValueError for a Bin or Scale
// key without a number from 1 to 20 at its end.
std::optional<std::string> calc_legacy_section(std::string_view node_key,
                                               const std::optional<SiloToBin>& silo_to_bin);

// The first of Bin, Scale, Silo, Lift, Miscellaneous, Mixer found anywhere in the key.
std::optional<std::string> get_node_type(std::string_view node_key);

// The first of Aggregate, Admixture, Cement, Lift, Miscellaneous, Mixer, Water that begins the
// key.
std::optional<std::string> get_material(std::string_view node_key);

}  // namespace kyrlib::comm
