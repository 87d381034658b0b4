// selvo_bridge/road/calibration.cpp
#include "selvo_bridge/road/calibration.hpp"

#include <cstdio>
#include <limits>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace selvo_bridge {

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

std::pair<Coeffs, Offsets> get_coeffs_and_offs(const std::optional<std::string>& settings_ini_fn) {
    Coeffs coeffs;
    Offsets offs;
    if (!settings_ini_fn || settings_ini_fn->empty()) return {coeffs, offs};
    kyrlib::KyrConfigParser ini{std::filesystem::path(*settings_ini_fn)};
    for (int n = 0; n < 100; ++n) {
        std::string num = std::to_string(n);
        if (auto t = ini.get("AnalogInput_Coefficients", "Coefficient" + num, std::nullopt))
            if (auto c = kyrlib::parse_real(*t)) coeffs[n] = *c;
        if (auto t = ini.get("AnalogInput_Offsets", "Offset" + num, std::nullopt))
            if (auto o = kyrlib::parse_int(*t)) offs[n] = *o;
    }
    return {coeffs, offs};
}

namespace {

// The value of a shared-memory item, which must be a number.
Value number_item(kyrlib::ItemReader& mem, const std::string& name) {
    Value v = mem.read(name);
    if (!v.is_number())
        throw kyrlib::TypeError("shared-memory item " + name +
                                " holds no number: " + kyrlib::repr(v));
    return v;
}

// The analog input number: the run of digits that ends the signal name (AI_VAL7 is input 7).
int64_t analog_input_number(const std::string& signal) {
    size_t digits = signal.size();
    while (digits > 0 && signal[digits - 1] >= '0' && signal[digits - 1] <= '9') --digits;
    auto n = kyrlib::parse_int(std::string_view(signal).substr(digits));
    if (digits == signal.size() || !n)
        throw kyrlib::ValueError("analog signal name " + signal +
                                 " does not end in an input number");
    return *n;
}

// The shared-memory item of an analog input: IORSH_AI_ and the number in at least two digits.
std::string analog_item_name(int64_t n) {
    char item[48];
    std::snprintf(item, sizeof item, "IORSH_AI_%02lld", static_cast<long long>(n));
    return item;
}

// (raw − offset) × coefficient for input n; offset 0 and coefficient 1 where the tables have no
// entry (always so above input 99).
double calibrated(const Value& raw, int64_t n, const Coeffs& coeffs, const Offsets& offs) {
    auto off_it = n <= INT32_MAX ? offs.find(static_cast<int>(n)) : offs.end();
    auto coeff_it = n <= INT32_MAX ? coeffs.find(static_cast<int>(n)) : coeffs.end();
    int64_t off = off_it == offs.end() ? 0 : off_it->second;
    double coeff = coeff_it == coeffs.end() ? 1.0 : coeff_it->second;
    // The subtraction comes first, exactly in integers when the item is an integer (a 64-bit
    // item near its limits falls back to the nearest double).
    double diff = raw.as_number() - static_cast<double>(off);
    if (raw.is_int()) {
        const int64_t r = raw.as_int();
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
        constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
        if ((off >= 0 && r >= kMin + off) || (off < 0 && r <= kMax + off))
            diff = static_cast<double>(r - off);
    }
    return diff * coeff;
}

// The reading of one scale: a calibrated analog input where the signal name holds "AI_VAL",
// else the live value of the item of that name.
double scale_reading(const std::string& signal, kyrlib::ItemReader& mem, const Coeffs& coeffs,
                     const Offsets& offs) {
    const std::string item = scale_item_name(signal);
    if (item == signal) return number_item(mem, signal).as_number();
    const int64_t n = analog_input_number(signal);
    return calibrated(number_item(mem, item), n, coeffs, offs);
}

}  // namespace

std::string scale_item_name(const std::string& signal) {
    if (signal.find("AI_VAL") == std::string::npos) return signal;
    return analog_item_name(analog_input_number(signal));
}

std::string generate_graviton_str(const Record& scales, kyrlib::ItemReader& mem,
                                  const Coeffs& coeffs, const Offsets& offs) {
    std::string out;
    for (const auto& [label, signal_value] : scales) {
        if (!signal_value.is_text())
            throw kyrlib::TypeError("signal name of scale " + label + " must be text");
        const double reading = scale_reading(signal_value.as_text(), mem, coeffs, offs);
        if (!out.empty()) out += ';';
        out += label + "=" + kyrlib::fixed3_text(reading);
    }
    return out;
}

std::string generate_moistures_str(const Value& recipe, const Value& be1) {
    if (!recipe.is_record()) throw kyrlib::KeyError("the batch evidence file has no recipe");
    static const List kNone;
    const Value* be_mats = be1.is_record() ? be1.as_record().find("materials") : nullptr;
    const List& dosed = be_mats && be_mats->is_list() ? be_mats->as_list() : kNone;
    const Value* mats = recipe.as_record().find("materials");
    std::string out;
    for (const Value& m : mats && mats->is_list() ? mats->as_list() : kNone) {
        const Record& entry = m.as_record();
        if (!is_dosed_material(entry)) continue;
        const std::string& slot = entry.at("_k_orig").as_text();
        const Record* be = kyrlib::utils::find_by(dosed, "_k_orig", Value(slot));
        if (!be)
            throw kyrlib::KeyError("no batch evidence 1 entry for " + slot + " (" +
                                   kyrlib::to_text(entry.at("Name")) + ")");
        const Value* humidity = be->find("Humidity");
        if (!humidity || humidity->is_absent()) continue;
        if (!out.empty()) out += ';';
        out += kyrlib::to_text(entry.at("Name")) + "=" +
               kyrlib::fixed3_text(humidity->as_number()) + "%";
    }
    return out;
}

bool is_dosed_material(const Record& entry) {
    const Value* name = entry.find("Name");
    const Value* weight = entry.find("Weight");
    if (!name || name->is_absent() || (name->is_text() && name->as_text().empty())) return false;
    return weight && !weight->is_absent() && !(*weight == Value(0));
}

namespace {
template <class Map>
std::string repr_number_map(const Map& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(k) + ": " + kyrlib::number_text(v);
    }
    return out + "}";
}
}  // namespace

std::string repr_coeffs(const Coeffs& c) {
    return repr_number_map(c);
}

std::string repr_offsets(const Offsets& o) {
    return repr_number_map(o);
}

}  // namespace selvo_bridge
