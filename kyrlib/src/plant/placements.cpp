// kyrlib/src/plant/placements.cpp
#include "kyrlib/plant/placements.hpp"

#include <array>
#include <string>

#include "kyrlib/core/errors.hpp"

namespace kyrlib::comm {

namespace {

// A section's material type is the first of these words it starts with. The match is
// case-sensitive.
constexpr std::array<std::string_view, 7> kMaterialTypes = {
    "Aggregate", "Admixture", "Cement", "Lift", "Miscellaneous", "Mixer", "Water"};

std::string quote(std::string_view s) {
    return repr(Value(s));
}

// An empty mapping counts as none.
bool has_mapping(const std::optional<SiloToBin>& silo_to_bin) {
    return silo_to_bin && !silo_to_bin->empty();
}

// The caller supplies the type. Blank texts and missing integers come back as none.
Record read_placement(const KyrConfigParser& ini, const std::string& section, Value type) {
    return Record{
        {"type", std::move(type)},
        {"subtype", ini_get_empty_to_none(ini, section, "Type")},
        {"name", ini_get_empty_to_none(ini, section, "Name")},
        {"name_long", ini_get_empty_to_none(ini, section, "LongName")},
        {"silo_minor", ini.getint(section, "Silo_Minor", std::nullopt)},
        {"substitution", ini.getint(section, "Substitution", std::nullopt)},
    };
}

const Value& required_field(const Record& record, std::string_view key, std::string_view field) {
    const Value* v = record.find(field);
    // The message names both the placement's key and the missing field.
    if (!v) throw KeyError("placement " + quote(key) + " has no field " + quote(field));
    return *v;
}

}  // namespace

// "CementSilo3" gives "Cement", while "Silo3" gives none.
std::optional<std::string> get_material_type(std::string_view section) {
    for (std::string_view type : kMaterialTypes)
        if (section.starts_with(type)) return std::string(type);
    return std::nullopt;
}

std::optional<int> get_index(std::optional<std::string_view> key) {
    if (!key) return std::nullopt;
    // From 20 down, so that the two-digit silos win over the digit they end in.
    for (int n = 20; n >= 1; --n)
        if (key->ends_with(std::to_string(n))) return n;
    return std::nullopt;
}

std::optional<std::string> ini_get_empty_to_none(const KyrConfigParser& ini,
                                                 std::string_view section, std::string_view key) {
    std::optional<std::string> value = ini.get(section, key, std::nullopt);
    // A value holding only blanks counts as none. A non-blank value is returned untrimmed.
    if (!value || trim(*value).empty()) return std::nullopt;
    return value;
}

bool is_legacy_silo_section(std::string_view name) {
    size_t bin = name.find("_Bin");
    // "_Silo" must come after "_Bin": "Cement_Bin2_Silo5" matches, "Cement_Silo5_Bin2" does not.
    return bin != std::string_view::npos && name.find("_Silo", bin + 4) != std::string_view::npos;
}

LegacySiloSection split_legacy_silo_section(std::string_view name) {
    auto malformed = [name](std::string_view why) {
        return ValueError("legacy silo section " + quote(name) + ": " + std::string(why));
    };
    size_t first = name.find('_');
    // Tracing "Cement_Bin2_Silo5": first is 6 and second is 11. The parts are "Bin2" and "Silo5",
    // which give bin 2, silo 5 and kind "Cement". Any third '_' throws.
    size_t second = first == std::string_view::npos ? first : name.find('_', first + 1);
    if (second == std::string_view::npos || name.find('_', second + 1) != std::string_view::npos)
        throw malformed("not three parts separated by '_'");
    std::string_view bin_part = name.substr(first + 1, second - first - 1);
    std::string_view silo_part = name.substr(second + 1);
    // With exactly three parts, "_Bin" can only begin the second and "_Silo" the third.
    std::optional<int64_t> bin = parse_int(bin_part.substr(std::min<size_t>(3, bin_part.size())));
    if (!bin) throw malformed("no bin number after 'Bin'");
    std::optional<int64_t> silo =
        parse_int(silo_part.substr(std::min<size_t>(4, silo_part.size())));
    if (!silo) throw malformed("no silo number after 'Silo'");
    // The letters before each number are not compared here; only the number after them is parsed.
    return {std::string(name.substr(0, first)), *bin, *silo};
}

Record placements_from_ini_f(const std::filesystem::path& fn,
                             const std::optional<SiloToBin>& silo_to_bin) {
    Record placements;
    try {
        const KyrConfigParser ini(fn);
        const std::vector<std::string> sections = ini.sections();
        // Legacy sections are left out here and are taken only through the mapping below.
        for (const std::string& section : sections)
            if (!is_legacy_silo_section(section))
                placements.set(section, read_placement(ini, section, get_material_type(section)));
        // Without a mapping, every legacy section is ignored.
        if (!has_mapping(silo_to_bin)) return placements;
        // After the newer sections, so that a legacy section the plant really has wins.
        for (const std::string& section : sections) {
            if (!is_legacy_silo_section(section)) continue;
            LegacySiloSection legacy = split_legacy_silo_section(section);
            // A silo number outside int's range is skipped rather than refused.
            if (legacy.silo < INT32_MIN || legacy.silo > INT32_MAX) continue;
            auto it = silo_to_bin->find({legacy.kind, static_cast<int>(legacy.silo)});
            // Only a section whose bin matches the mapping's bin for that kind and silo is taken.
            if (it == silo_to_bin->end() || it->second != legacy.bin) continue;
            // The same key as the newer section, such as "CementSilo5", which it replaces.
            placements.set(legacy.kind + "Silo" + std::to_string(legacy.silo),
                           read_placement(ini, section, legacy.kind));
        }
    } catch (...) {
        rethrow_with_context("reading placement file " + fn.string());
    }
    return placements;
}

void placements_to_ini_f(const Record& placements, const std::filesystem::path& fn,
                         const std::optional<SiloToBin>& silo_to_bin) {
    try {
        // Built whole before the file is opened: a bad placement leaves the file as it was.
        KyrConfigParser ini;
        for (const auto& [key, value] : placements) {
            // A value that is not a record throws here, before anything is written.
            const Record& record = value.as_record();
            // The key must end in 1 to 20, with the same reading as get_index, so "CementSilo21"
            // counts as silo 1.
            std::optional<int> silo = get_index(key);
            if (!silo)
                throw ValueError("placement " + quote(key) +
                                 ": key does not end in a silo number from 1 to 20");
            std::optional<std::string> type = required_field(record, key, "type").as_opt_text();
            const Value& silo_minor = required_field(record, key, "silo_minor");
            const Value& substitution = required_field(record, key, "substitution");

            // With a mapped bin, the legacy section comes first, then the newer one; both get the
            // same values.
            std::vector<std::string> targets;
            if (type) {
                if (has_mapping(silo_to_bin)) {
                    auto it = silo_to_bin->find({*type, *silo});
                    if (it != silo_to_bin->end())
                        targets.push_back(*type + "_Bin" + std::to_string(it->second) + "_Silo" +
                                          std::to_string(*silo));
                }
                targets.push_back(*type + "Silo" + std::to_string(*silo));
            } else {
                // No section name exists for a placement without a type (AdditionSilo1 reads
                // that way); its own key keeps it readable as the same placement.
                targets.push_back(key);
            }
            for (const std::string& section : targets) {
                // Two placements can target the same section; the later one's values then replace
                // the earlier's.
                if (!ini.has_section(section)) ini.add_section(section);
                ini.set(section, "Name", record.get("name"));
                ini.set(section, "LongName", record.get("name_long"));
                ini.set(section, "Type", record.get("subtype"));
                ini.set(section, "Silo_Minor", silo_minor);
                ini.set(section, "Substitution", substitution);
            }
        }
        // Written only after every placement has been built without error.
        ini.write_file(fn, "cp1250");
    } catch (...) {
        rethrow_with_context("writing placement file " + fn.string());
    }
}

}  // namespace kyrlib::comm
