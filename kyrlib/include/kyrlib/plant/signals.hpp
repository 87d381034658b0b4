// kyrlib/include/kyrlib/plant/signals.hpp
//
// Readers of the plant's base configuration: the maps between its signal names and the items of
// the shared-memory table, and which bin each silo feeds.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "kyrlib/core/value.hpp"

namespace kyrlib::utils {

// Bin number by (material kind, silo number), e.g. ("Aggregate", 2) -> 3. The placement and
// parameters files use it to translate between their two section schemes.
using SiloToBin = std::map<std::pair<std::string, int>, int>;

struct SignalMaps {
    Record base_to_ior;  // signal name -> item name (Start -> IORSH_DI_005)
    Record ior_to_base;  // item name -> signal name
};

// Both maps from the four signal sections of `base_ini_fn`, in section order and, within a
// section, in file order. A missing file gives two empty maps; a channel that is neither "x",
// "255" nor an integer throws ValueError naming the section, the signal and the value.
SignalMaps build_signal_maps(const std::filesystem::path& base_ini_fn);

// The bins fed by the connected outputs O_{AGG|CEM|WTR|ADM}{silo}intoBin{bin}; a silo with
// several maps to the highest bin. Throws KeyError when the file has no BinaryOutput_Signals.
SiloToBin load_silo_to_bin_mapping(const std::filesystem::path& base_ini_fn);

}  // namespace kyrlib::utils
