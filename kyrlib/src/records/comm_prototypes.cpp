// kyrlib/src/records/comm_prototypes.cpp
//
// What the exchange records are made of: the prototypes of their sections and the material slot
// keys.
#include <string>
#include <utility>
#include <vector>

#include "comm_internal.hpp"
#include "kyrlib/records/comm.hpp"

namespace kyrlib::comm {

using FT = FieldType;

// A prototype lists section keys with the type their text is read as: Int by parse_int, Real after
// a decimal comma becomes a point, and Text kept as it is. Keys that are not listed stay text as
// well.
const Prototype recipe_prototype = {
    {"ID", FT::Int},
    {"Number", FT::Text},
    {"Name", FT::Text},
    {"Class", FT::Text},
    {"Consistency_Class", FT::Text},
    {"Variant", FT::Text},
    {"Comment", FT::Text},
    {"ACCAWR", FT::Real},
    {"K_ratio", FT::Real},
    {"Batch_Moisture", FT::Real},
    {"Batch_Volume_Limit", FT::Real},
    {"Mixing_Duration", FT::Real},
    {"Mixer_Opening_Duration", FT::Real},
    {"Mixer_SemiOpening_Duration", FT::Real},
    {"Mixer_SemiOpening2_Duration", FT::Real},
    {"Lift_Pour_Duration", FT::Real},
    {"Lift_SemiPour_Duration", FT::Real},
    {"Water_Temperature", FT::Real},
    {"Warm_Water", FT::Int},
};

// The _mat prototypes type the fields of one material entry, which is the part of a `{slot
// key}_{field}` key after the slot key and its '_', such as "Weight" in "Cement2_Weight".
const Prototype recipe_prototype_mat = {
    {"ID", FT::Int},         {"Bin", FT::Int},    {"Silo_Major", FT::Int},
    {"Silo_Minor", FT::Int}, {"Name", FT::Text},  {"Long_Name", FT::Text},
    {"Weight", FT::Real},    {"Delay", FT::Real}, {"Internal_Humidity", FT::Real},
    {"Dehydrate", FT::Real},
};

// `t` is typed Real, so a `t` present in the section is read as a number; the readers compute it
// from Date and Time only when the key is missing.
const Prototype order_prototype = {
    {"ID", FT::Int},
    {"t", FT::Real},
    {"Date", FT::Text},
    {"Time", FT::Text},
    {"Price", FT::Real},
    {"Number", FT::Text},
    {"Volume", FT::Real},
    {"User", FT::Text},
    {"Comment", FT::Text},
    {"Surname", FT::Text},
    {"WaterCorrection_Mode", FT::Text},
    {"VehicleIdentificationNumber", FT::Text},
    {"ConstructionSite", FT::Text},
    {"State", FT::Text},
    {"Print", FT::Text},
    {"Cancel", FT::Text},
    {"Place", FT::Text},
};

const Prototype batch_request_prototype = {
    {"ID", FT::Int},
    {"t", FT::Real},
    {"Date", FT::Text},
    {"Time", FT::Text},
    {"Batch_Moisture", FT::Real},
    {"ContinuousMode", FT::Int},
    {"Batch_Volume_Limit", FT::Real},
    {"Sequence", FT::Int},
    {"Total", FT::Int},
    {"Volume", FT::Real},
    {"Water_Correction", FT::Real},
    {"Water_Temperature", FT::Real},
    {"Water_Temperature_Calculated", FT::Real},
};

const Prototype batch_request_prototype_mat = {
    {"ID", FT::Int},         {"Bin", FT::Int},          {"Silo_Major", FT::Int},
    {"Silo_Minor", FT::Int}, {"Weight", FT::Real},      {"Delay", FT::Real},
    {"Humidity", FT::Real},  {"Temperature", FT::Real}, {"Density", FT::Real},
};

// Each pair is an old key and the key it becomes. The rename is skipped when the new key is
// already present, so a section that holds both keeps the value under the new key.
const std::vector<std::pair<std::string, std::string>> batch_request_fixes = {
    {"Water_Corection", "Water_Correction"},
};

const Prototype batch_evidence1_prototype = {
    {"ID", FT::Int},
    {"t", FT::Real},
    {"Date", FT::Text},
    {"Time", FT::Text},
    {"Water_Correction", FT::Real},
    {"ProductionMode", FT::Text},
};

const Prototype batch_evidence1_prototype_mat = {
    {"ID", FT::Int},         {"Bin", FT::Int},     {"Silo_Major", FT::Int},
    {"Silo_Minor", FT::Int}, {"Weight", FT::Real}, {"Humidity", FT::Real},
};

const Prototype batch_evidence2_prototype = {
    {"ID", FT::Int},
    {"t", FT::Real},
    {"Date", FT::Text},
    {"Time", FT::Text},
    {"Total", FT::Int},
    {"Volume", FT::Real},
    {"Water_Correction", FT::Real},
    {"Mixing_Duration", FT::Real},
    {"Consistency", FT::Real},
    {"Water_AdditionalKg", FT::Real},
    {"Water_AdditionalSec", FT::Real},
    {"ProductionMode", FT::Text},
};

// The interruption section has no materials and no Date or Time, and its reader adds no timestamp.
const Prototype interruption_prototype = {
    {"ID", FT::Int},
    {"batch_count", FT::Int},
    {"batches_sent", FT::Text},
    {"batches_dosed", FT::Text},
    {"batches_completed", FT::Text},
};

// The order of the kinds fixes the slot ranks. Kind k owns ranks k*100 to k*100+99, so Aggregate
// slots sort first and Water slots last, and dividing a rank by kSlotsPerKind gives back the kind.
const std::vector<std::string> material_kinds = {"Aggregate", "Addition", "Admixture", "Cement",
                                                 "Water"};

using detail::kSlotsPerKind;
using detail::Slot;

namespace {

// Built once on first use: 500 pairs of slot key and kind, from ("Aggregate0", "Aggregate") to
// ("Water99", "Water"), in rank order, so a slot key's position in the table equals its rank.
const std::vector<std::pair<std::string, std::string>>& standard_slots() {
    static const auto table = [] {
        std::vector<std::pair<std::string, std::string>> t;
        t.reserve(material_kinds.size() * kSlotsPerKind);
        for (const auto& kind : material_kinds)
            for (int i = 0; i < kSlotsPerKind; ++i) t.emplace_back(kind + std::to_string(i), kind);
        return t;
    }();
    return table;
}

}  // namespace

namespace detail {

// No kind name in the list is a prefix of another, so at most one kind can match a key.
std::optional<Slot> standard_slot_of(std::string_view key, bool whole) {
    for (size_t k = 0; k < material_kinds.size(); ++k) {
        const std::string& kind = material_kinds[k];
        // The key must be longer than the kind name, because at least one digit has to follow it.
        if (key.size() <= kind.size() || key.compare(0, kind.size(), kind) != 0) continue;
        size_t p = kind.size();
        auto digit = [&](size_t i) { return i < key.size() && key[i] >= '0' && key[i] <= '9'; };
        // Once a kind name matches, a missing digit ends the search instead of moving on to the
        // other kinds.
        if (!digit(p)) return std::nullopt;
        size_t index = static_cast<size_t>(key[p] - '0');
        ++p;
        // A leading 0 takes no second digit, so "Cement05_Weight" reads index 0 and then fails on
        // '5'. "Cement12_Weight" gives index 12, rank 3*100+12 = 312, and slot key "Cement12".
        if (index != 0 && digit(p)) {
            index = index * 10 + static_cast<size_t>(key[p] - '0');
            ++p;
        }
        // Without `whole`, a '_' must follow the digits but is left out of the slot key; with
        // `whole`, the key must end right after the digits.
        bool ends = whole ? p == key.size() : (p < key.size() && key[p] == '_');
        if (!ends) return std::nullopt;
        return Slot{key.substr(0, p), k * kSlotsPerKind + index};
    }
    return std::nullopt;
}

}  // namespace detail

// These are the slot keys of standard_slots in rank order. SlotLookup compares its argument with
// this vector, by address or by contents, to decide whether to read slots straight from the key.
const std::vector<std::string>& generate_material_prefixes() {
    static const auto keys = [] {
        std::vector<std::string> k;
        for (const auto& [slot, kind] : standard_slots()) k.push_back(slot);
        return k;
    }();
    return keys;
}

// The static table itself is returned, so the reference stays valid for as long as the program
// runs.
const std::vector<std::pair<std::string, std::string>>& generate_material_prefixes_with_types() {
    return standard_slots();
}

}  // namespace kyrlib::comm
