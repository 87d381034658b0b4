// kyrlib/src/plant/parameters.cpp
#include "kyrlib/plant/parameters.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace kyrlib::comm {

namespace {

constexpr std::array<std::string_view, 6> kNodeTypes = {"Bin",  "Scale",         "Silo",
                                                        "Lift", "Miscellaneous", "Mixer"};

std::string quote(std::string_view s) {
    return repr(Value(s));
}

Value parameter_value(std::string_view section, std::string_view key, const std::string& text) {
    if (text.empty()) return {};
    if (text.find('.') != std::string::npos) {
        if (auto d = parse_real(text)) return *d;
    } else if (auto i = parse_int(text)) {
        return *i;
    }
    throw ValueError("section " + quote(section) + ", parameter " + quote(key) +
                     ": not a number: " + quote(text));
}

std::optional<std::string> node_key_of(std::string_view section,
                                       const std::optional<SiloToBin>& silo_to_bin) {
    if (is_legacy_silo_section(section)) {
        LegacySiloSection legacy = split_legacy_silo_section(section);
        if (silo_to_bin && !silo_to_bin->empty()) {
            if (legacy.silo < INT_MIN || legacy.silo > INT_MAX) return std::nullopt;
            auto it = silo_to_bin->find({legacy.kind, static_cast<int>(legacy.silo)});
            if (it == silo_to_bin->end() || it->second != legacy.bin) return std::nullopt;
        }
        return legacy.kind + "Silo" + std::to_string(legacy.silo);
    }
    if (section == "Lift" || section == "Mixer") return std::string(section) + "1";
    std::string key;
    for (char c : section)
        if (c != '_') key += c;
    return key;
}

// The text under which a parameter is written. The reader takes a value for a real only when it
// holds a '.', so a real whose number text has none (1e-05, 1e+16) gets ".0" in its mantissa to
// read back as the same real; nan and the infinities are no numbers to the reader at all, and
// writing them would leave a file that no longer reads.
Value written_value(std::string_view node_key, std::string_view key, const Value& v) {
    if (!v.is_real()) return v;
    const double d = v.as_real();
    if (!std::isfinite(d))
        throw ValueError("node " + quote(node_key) + ", parameter " + quote(key) + ": " +
                         number_text(d) + " cannot be written as a parameter");
    std::string text = number_text(d);
    size_t exponent = text.find('e');
    if (exponent != std::string::npos && text.find('.') == std::string::npos)
        text.insert(exponent, ".0");
    return text;
}

}  // namespace

std::optional<std::string> get_node_type(std::string_view node_key) {
    for (std::string_view type : kNodeTypes)
        if (node_key.find(type) != std::string_view::npos) return std::string(type);
    return std::nullopt;
}

std::optional<std::string> get_material(std::string_view node_key) {
    // The material words are the placement file's section types.
    return get_material_type(node_key);
}

std::optional<std::string> calc_legacy_section(std::string_view node_key,
                                               const std::optional<SiloToBin>& silo_to_bin) {
    std::optional<std::string> type = get_node_type(node_key);
    if (!type) return std::nullopt;
    std::optional<std::string> material = get_material(node_key);
    std::optional<int> n = get_index(node_key);
    if (*type == "Bin" || *type == "Scale") {
        if (!n)
            throw ValueError("node " + quote(node_key) + ": " + *type +
                             " key does not end in a number from 1 to 20");
        if (!material) return std::nullopt;
        return *material + "_" + *type + std::to_string(*n);
    }
    if (*type == "Silo") {
        if (!material || !n || !silo_to_bin) return std::nullopt;
        auto it = silo_to_bin->find({*material, *n});
        if (it == silo_to_bin->end()) return std::nullopt;
        return *material + "_Bin" + std::to_string(it->second) + "_Silo" + std::to_string(*n);
    }
    return type;  // Lift, Miscellaneous and Mixer are their own legacy sections
}

Record parameters_from_ini_f(const std::filesystem::path& fn,
                             const std::optional<SiloToBin>& silo_to_bin) {
    Record parameters;
    try {
        const KyrConfigParser ini(fn);
        for (const std::string& section : ini.sections()) {
            if (section == "General") continue;
            std::optional<std::string> node_key = node_key_of(section, silo_to_bin);
            if (!node_key) continue;
            Record node;
            for (const auto& [key, text] : ini.section(section).items())
                node.set(key, parameter_value(section, key, text));
            parameters.set(*node_key, std::move(node));
        }
    } catch (...) {
        rethrow_with_context("reading parameters file " + fn.string());
    }
    return parameters;
}

void parameters_to_ini_f(const Record& parameters, const std::filesystem::path& fn,
                         const std::optional<SiloToBin>& silo_to_bin) {
    try {
        int64_t changes = KyrConfigParser(fn).getint("General", "Changes", 0).value_or(0);
        // Built whole before the file is opened: a bad node leaves the file as it was.
        KyrConfigParser ini;
        ini.add_section("General");
        // The count one above the largest integer is still written as its number.
        if (changes == std::numeric_limits<int64_t>::max())
            ini.set("General", "Changes", std::string("9223372036854775808"));
        else
            ini.set("General", "Changes", changes + 1);
        for (const auto& [node_key, value] : parameters) {
            const Record& node = value.as_record();
            std::vector<std::string> sections;
            if (auto legacy = calc_legacy_section(node_key, silo_to_bin))
                sections.push_back(std::move(*legacy));
            sections.push_back(node_key);
            // Miscellaneous is its own legacy section: written once, its values set twice.
            for (const std::string& section : sections) {
                if (!ini.has_section(section)) ini.add_section(section);
                for (const auto& [key, v] : node)
                    ini.set(section, key, written_value(node_key, key, v));
            }
        }
        ini.write_file(fn, "cp1250");
    } catch (...) {
        rethrow_with_context("writing parameters file " + fn.string());
    }
}

}  // namespace kyrlib::comm
