// kyrlib/src/plant/signals.cpp
#include "kyrlib/plant/signals.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace kyrlib::utils {

namespace {

// One section of the base configuration: each entry maps a signal name to a channel number, prefix
// and digits shape the item name built from it, and analog_input adds a second pair of names for
// the signal's value.
struct SignalSection {
    std::string_view name;
    std::string_view prefix;
    int digits;
    bool analog_input;
};

// Scanned in this order by build_signal_maps; a section that the file lacks is skipped rather than
// treated as an error.
constexpr std::array<SignalSection, 4> kSignalSections{{
    {"BinaryInput_Signals", "DI", 3, false},
    {"BinaryOutput_Signals", "DO", 3, false},
    {"AnalogInput_Signals", "AI", 2, true},
    {"AnalogOutput_Signals", "AO", 2, false},
}};

// Pairs each silo kind's name, which is used as the mapping key, with the abbreviation that
// appears in the output keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSiloKinds{{
    {"Aggregate", "AGG"},
    {"Cement", "CEM"},
    {"Water", "WTR"},
    {"Admixture", "ADM"},
}};

// The base configuration's own marks of a signal that is wired to nothing.
bool not_connected(std::string_view value) {
    return value == "x" || value == "255";
}

// Pads the channel with leading zeros up to digits but never cuts it. For example, "DI", 7, 3
// gives "IORSH_DI_007", while "DI", 1234, 3 gives "IORSH_DI_1234".
std::string item_name(std::string_view prefix, uint64_t channel, int digits) {
    std::string number = std::to_string(channel);
    if (number.size() < static_cast<size_t>(digits))
        number.insert(0, static_cast<size_t>(digits) - number.size(), '0');
    std::string out = "IORSH_";
    out += prefix;
    out += '_';
    out += number;
    return out;
}

}  // namespace

// Fills both directions at once, so each item name leads back to the signal it came from. A
// channel of -5 yields the same item as 5. Any failure, whether from the parser or from a channel
// that is not an integer, leaves through the catch below.
SignalMaps build_signal_maps(const std::filesystem::path& base_ini_fn) {
    SignalMaps maps;
    try {
        const KyrConfigParser ini(base_ini_fn);
        for (const SignalSection& sec : kSignalSections) {
            if (!ini.has_section(sec.name)) continue;
            for (const auto& [signal, value] : ini.items(sec.name)) {
                if (not_connected(value)) continue;
                std::optional<int64_t> channel = parse_int(value);
                if (!channel)
                    throw ValueError("signal " + repr(Value(signal)) + " in section " +
                                     repr(Value(sec.name)) +
                                     ": channel is not an integer: " + repr(Value(value)));
                // Item names hold the channel's magnitude; taken unsigned so that even the most
                // negative integer has one.
                uint64_t n = *channel < 0 ? 0 - static_cast<uint64_t>(*channel)
                                          : static_cast<uint64_t>(*channel);
                std::string item = item_name(sec.prefix, n, sec.digits);
                // An analog input also maps its value: signal "Temp" on channel 4 gives "Temp_val"
                // to "IORSH_AI_04_VAL" and back, besides "Temp" to "IORSH_AI_04".
                if (sec.analog_input) {
                    maps.base_to_ior.set(signal + "_val", item + "_VAL");
                    maps.ior_to_base.set(item + "_VAL", signal + "_val");
                }
                maps.base_to_ior.set(signal, item);
                maps.ior_to_base.set(item, signal);
            }
        }
    } catch (...) {
        // Catches everything, so the rethrown error's context names the file being read.
        rethrow_with_context("building signal maps from " + base_ini_fn.string());
    }
    return maps;
}

// Probes every key of the form O_<abbreviation><silo>intoBin<bin> with silo and bin from 1 to 9 in
// BinaryOutput_Signals. "O_CEM2intoBin3" set to a connected channel gives mapping[{"Cement", 2}] =
// 3. When several bins are connected for one silo, the highest bin wins because it is assigned
// last.
SiloToBin load_silo_to_bin_mapping(const std::filesystem::path& base_ini_fn) {
    SiloToBin mapping;
    try {
        const KyrConfigParser ini(base_ini_fn);
        const ConstSectionView outputs = ini.section("BinaryOutput_Signals");
        for (const auto& [kind, abbreviation] : kSiloKinds) {
            for (int silo = 1; silo <= 9; ++silo) {
                for (int bin = 1; bin <= 9; ++bin) {
                    std::string key = "O_" + std::string(abbreviation) + std::to_string(silo) +
                                      "intoBin" + std::to_string(bin);
                    std::optional<std::string> value = outputs.get(key);
                    if (!value || not_connected(*value)) continue;
                    mapping[{std::string(kind), silo}] = bin;
                }
            }
        }
    } catch (...) {
        rethrow_with_context("loading the silo-to-bin mapping from " + base_ini_fn.string());
    }
    return mapping;
}

}  // namespace kyrlib::utils
