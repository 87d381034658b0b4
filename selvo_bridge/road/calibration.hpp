// selvo_bridge/road/calibration.hpp
//
// The plant's analog calibration (loaded once at start-up from the settings file) and the two
// summary strings of every batch report: the graviton string of live scale readings and the
// moistures string of the batch's measured moistures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/libsh.hpp"

namespace selvo_bridge {

// Analog input number (0 to 99) to coefficient, and to offset.
using Coeffs = std::map<int, double>;
using Offsets = std::map<int, int64_t>;

// Reads AnalogInput_Coefficients/CoefficientN and AnalogInput_Offsets/OffsetN for N 0..99.
// An absent or empty path, or a missing file, gives two empty maps; a file that exists but is
// no readable plant INI file throws.
std::pair<Coeffs, Offsets> get_coeffs_and_offs(const std::optional<std::string>& settings_ini_fn);

// "{label}={reading}" per scale in the scale list's order, joined by ';', readings with three
// decimals. Analog inputs ("AI_VAL" in the signal name) are calibrated.
std::string generate_graviton_str(const kyrlib::Record& scales, kyrlib::ItemReader& mem,
                                  const Coeffs& coeffs, const Offsets& offs);

// The shared-memory item a scale's signal name reads: an analog input (a name holding "AI_VAL"
// and ending in its input number) reads IORSH_AI_ with the number in at least two digits
// (AI_VAL7 reads IORSH_AI_07), any other name the item of that name. ValueError for an analog
// name without an input number.
std::string scale_item_name(const std::string& signal);

// "{name}={humidity}%" per dosed material of the recipe whose batch evidence 1 humidity was
// measured, joined by ';'.
std::string generate_moistures_str(const kyrlib::Value& recipe, const kyrlib::Value& be1);

// A recipe material that was dosed: a Name neither absent nor empty and a Weight neither absent
// nor zero. Only these count for the moistures string and the slot map taken from the recipe.
bool is_dosed_material(const kyrlib::Record& entry);

// The calibration maps in map text form, for the start-up log.
std::string repr_coeffs(const Coeffs& c);
std::string repr_offsets(const Offsets& o);

}  // namespace selvo_bridge
