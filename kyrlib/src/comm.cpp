// kyrlib/src/comm.cpp
//
// Exchange records: a section's flat `{slot key}_{field}` keys become a typed record with a list
// of material entries, and back. The readers run once per .be2 file in the outbound pass, so the
// slot of a key is read from the key itself (kind, index, '_') instead of trying every one of
// the 500 slot keys in turn.
#include "kyrlib/comm.hpp"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>

#include "kyrlib/errors.hpp"
#include "kyrlib/prague_time.hpp"

namespace kyrlib::comm {

using FT = FieldType;

// Maps each key of a recipe section to its type for typed_text: Int texts are read as integers,
// Real texts as reals (a decimal comma is accepted), Text stays as it is. A key not listed here
// also stays text. The output keeps the section's own key order, not this one.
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

// Types the fields of a recipe material entry, that is, the part of a key after its slot key. In
// "Aggregate3_Weight" the field "Weight" is read as a real.
const Prototype recipe_prototype_mat = {
    {"ID", FT::Int},         {"Bin", FT::Int},    {"Silo_Major", FT::Int},
    {"Silo_Minor", FT::Int}, {"Name", FT::Text},  {"Long_Name", FT::Text},
    {"Weight", FT::Real},    {"Delay", FT::Real}, {"Internal_Humidity", FT::Real},
    {"Dehydrate", FT::Real},
};

// Lists "t" as Real, so a section that carries its own t text keeps it as a number, and no
// timestamp is then derived from Date and Time.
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

// Lists "Water_Correction" under its repaired name. Key repairs run before typing, so a file's
// misspelt key is typed as a real once it is renamed.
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

// Field types of a batch request's material entries, applied after the "{slot key}_" head is cut
// off.
const Prototype batch_request_prototype_mat = {
    {"ID", FT::Int},         {"Bin", FT::Int},          {"Silo_Major", FT::Int},
    {"Silo_Minor", FT::Int}, {"Weight", FT::Real},      {"Delay", FT::Real},
    {"Humidity", FT::Real},  {"Temperature", FT::Real}, {"Density", FT::Real},
};

// Pairs of old and new key names. A pair is skipped when the old key is missing or the new key is
// already there. "Water_Corection" starts with the kind name "Water", but no digit follows it, so
// it is never taken for a slot.
const std::vector<std::pair<std::string, std::string>> batch_request_fixes = {
    {"Water_Corection", "Water_Correction"},
};

// Batch evidence 1 has materials and a timestamp; its material entries carry only identity, weight
// and humidity.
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

// Batch evidence 2 has no materials, so slot-like keys in its section stay plain keys.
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

// Interruption records have no materials and no timestamp; the batches_* lists stay text.
const Prototype interruption_prototype = {
    {"ID", FT::Int},
    {"batch_count", FT::Int},
    {"batches_sent", FT::Text},
    {"batches_dosed", FT::Text},
    {"batches_completed", FT::Text},
};

// The order of the kinds fixes each slot's rank, which is kind index × 100 + slot index.
// Aggregate0–99 rank 0–99, Addition 100–199, Admixture 200–299, Cement 300–399 and Water 400–499.
// Materials are sorted by this rank, and rank / 100 gives their _type back.
const std::vector<std::string> material_kinds = {"Aggregate", "Addition", "Admixture", "Cement",
                                                 "Water"};

namespace {

// Indices run from 0 to 99, so there are 5 × 100 = 500 standard slot keys. standard_slot_of reads
// at most two digits, so it cannot yield an index above 99.
constexpr int kSlotsPerKind = 100;

// Built once, on first use, as a function-local static. The order is kind-major (Aggregate0 …
// Aggregate99, Addition0, …), so a slot's position in the table equals its rank. Each pair holds
// the slot key and its kind.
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

// `key` is a view into the caller's text and stays valid only as long as that text does.
struct Slot {
    std::string_view key;  // the slot key, a prefix of the key it was read from
    size_t rank;           // position in slot-key order
};

// The slot of a standard slot key followed by `_` (or, with `whole`, of exactly a slot key):
// a kind name, an index of one or two digits without a leading zero, then '_'.
std::optional<Slot> standard_slot_of(std::string_view key, bool whole = false) {
    // No kind name starts another, so the first kind that heads the key decides. If no digit
    // follows it, the key is not a slot, and no other kind is tried.
    for (size_t k = 0; k < material_kinds.size(); ++k) {
        const std::string& kind = material_kinds[k];
        // The key must be longer than the kind name, because at least a digit has to follow.
        if (key.size() <= kind.size() || key.compare(0, kind.size(), kind) != 0) continue;
        size_t p = kind.size();
        auto digit = [&](size_t i) { return i < key.size() && key[i] >= '0' && key[i] <= '9'; };
        if (!digit(p)) return std::nullopt;
        size_t index = static_cast<size_t>(key[p] - '0');
        ++p;
        // A leading 0 ends the index. "Water12_Weight" gives index 12, p = 7, '_' there, so
        // Slot{"Water12", 412}. "Cement05_X" stops after 0 and finds '5' instead of '_', so
        // nullopt. "Water123_X" fails on '3' in the same way.
        if (index != 0 && digit(p)) {
            index = index * 10 + static_cast<size_t>(key[p] - '0');
            ++p;
        }
        // With `whole` the key must end right after the digits; otherwise a '_' must follow them,
        // so "Water1" alone is not a field key.
        bool ends = whole ? p == key.size() : (p < key.size() && key[p] == '_');
        if (!ends) return std::nullopt;
        return Slot{key.substr(0, p), k * kSlotsPerKind + index};
    }
    return std::nullopt;
}

// Slot look-up for a list of slot keys. The standard list is read from the key itself; any other
// list is searched for every head of the key that ends before a '_', since its slot keys may
// themselves hold '_' or letters after their digits. Where several slot keys fit, the one that
// comes first in the list wins (a slot key listed twice counts at its first place).
class SlotLookup {
public:
    // The fast path is taken when the list is the shared standard object itself or equal to it.
    // Otherwise each key is mapped to its index; emplace never overwrites, so a key listed twice
    // keeps its first index.
    explicit SlotLookup(const std::vector<std::string>& prefixes)
        : standard_(&prefixes == &generate_material_prefixes() ||
                    prefixes == generate_material_prefixes()) {
        if (standard_) return;
        for (size_t i = 0; i < prefixes.size(); ++i) rank_.emplace(prefixes[i], i);
    }

    // The slot of a `{slot key}_{field}` key.
    std::optional<Slot> field_slot(std::string_view key) const {
        if (standard_) return standard_slot_of(key);
        std::optional<Slot> first;
        // Each '_' marks a candidate head. For "A_B_C" with slot keys "A" and "A_B" both heads are
        // found; the one listed earlier wins, not the longer one.
        for (size_t p = key.find('_'); p != std::string_view::npos; p = key.find('_', p + 1)) {
            auto it = rank_.find(key.substr(0, p));
            if (it != rank_.end() && (!first || it->second < first->rank))
                first = Slot{key.substr(0, p), it->second};
        }
        return first;
    }

    // The slot of a key that is exactly a slot key.
    std::optional<Slot> exact_slot(std::string_view key) const {
        if (standard_) return standard_slot_of(key, true);
        auto it = rank_.find(key);
        if (it == rank_.end()) return std::nullopt;
        return Slot{key, it->second};
    }

private:
    // A transparent hash together with std::equal_to<> lets find take a string_view without
    // building a std::string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    bool standard_;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> rank_;
};

// Linear search; the first matching field wins, and nullptr means the key is outside the
// prototype.
const Prototype::value_type* field_of(const Prototype& proto, std::string_view key) {
    for (const auto& f : proto)
        if (f.first == key) return &f;
    return nullptr;
}

// Quotes a text the way Value's repr shows it, for error messages.
std::string quote(std::string_view s) {
    return repr(Value(s));
}

// The slot groups of `d` in slot-key order, each with `_k_orig`, and the record without them.
List collect_groups(const Record& d, const SlotLookup& slots, Record* rest) {
    std::vector<std::pair<size_t, const Record::Item*>> found;
    for (const auto& item : d) {
        std::optional<Slot> s;
        if (item.second.is_record()) s = slots.exact_slot(item.first);
        if (s)
            found.emplace_back(s->rank, &item);
        else if (rest)
            rest->set(item.first, item.second);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    List out;
    out.reserve(found.size());
    for (const auto& [rank, item] : found) {
        // Copies the group so that `d` stays unchanged. "_k_orig" keeps the slot key, which
        // dict_to_ini needs to rebuild the flat keys.
        Record entry = item->second.as_record();
        entry.set("_k_orig", Value(item->first));
        out.emplace_back(std::move(entry));
    }
    return out;
}

// A wall-clock time in Prague as seconds since 1970 UTC (the repeated autumn hour and the skipped
// spring hour are read as prague::utc_from_local says).
double prague_seconds(const date::local_seconds& local) {
    // utc_from_local takes the local wall time as a count of seconds, and the result is widened to
    // double.
    return static_cast<double>(prague::utc_from_local(local.time_since_epoch().count()));
}

// Reads "DD.MM.YYYY H:mm" or "DD.MM.YYYY H:mm:ss" exactly; nullopt when the text does not fit.
std::optional<date::local_seconds> parse_wall_time(std::string_view s, bool with_seconds) {
    size_t p = 0;
    // Reads from `min` to `max` digits at `p`. Since `max` is at most 4, `v` cannot overflow. It
    // fails when fewer than `min` digits are there.
    auto digits = [&](size_t min, size_t max) -> std::optional<int> {
        size_t start = p;
        int v = 0;
        while (p < s.size() && p - start < max && s[p] >= '0' && s[p] <= '9')
            v = v * 10 + (s[p++] - '0');
        if (p - start < min) return std::nullopt;
        return v;
    };
    auto lit = [&](char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    };
    auto day = digits(2, 2);
    if (!day || !lit('.')) return std::nullopt;
    auto month = digits(2, 2);
    if (!month || !lit('.')) return std::nullopt;
    auto year = digits(4, 4);
    if (!year || !lit(' ')) return std::nullopt;
    // The hour alone may have one digit, so "7:30" and "07:30" are both read.
    auto hour = digits(1, 2);
    if (!hour || !lit(':')) return std::nullopt;
    auto minute = digits(2, 2);
    if (!minute) return std::nullopt;
    // Without seconds the time falls on the full minute.
    std::optional<int> second = 0;
    if (with_seconds) {
        if (!lit(':')) return std::nullopt;
        second = digits(2, 2);
        if (!second) return std::nullopt;
    }
    // Any text after the last field makes the whole text unreadable.
    if (p != s.size()) return std::nullopt;
    date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    // Range checks come after the syntax checks: ymd.ok() refuses day 00, month 13 or day 31 in a
    // 30-day month, and hour 24 is refused as well.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return date::local_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second};
}

// A text of the section read as the prototype's type for its key: the empty text is absent,
// a key outside the prototype stays text.
Value typed_text(std::string_view key, std::string_view text, const Prototype& proto) {
    // An empty text is absent whatever the field's type, so an empty Weight is not an error.
    if (text.empty()) return Value();
    const auto* field = field_of(proto, key);
    if (!field || field->second == FT::Text) return Value(text);
    if (field->second == FT::Int) {
        if (auto i = parse_int(text)) return Value(*i);
        throw ValueError("cannot read " + quote(text) + " of key " + quote(key) + " as an integer");
    }
    // A decimal comma is turned into a point: "2,5" becomes 2.5.
    std::string dotted(text);
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    if (auto r = parse_real(dotted)) return Value(*r);
    throw ValueError("cannot read " + quote(text) + " of key " + quote(key) + " as a real");
}

// `t` for a record without one: absent unless both Date and Time are there.
Value timestamp_of(const Record& d) {
    const Value* date_v = d.find("Date");
    const Value* time_v = d.find("Time");
    // A missing or absent Date or Time gives an absent t, not an error.
    if (!date_v || !time_v || date_v->is_absent() || time_v->is_absent()) return Value();
    std::string time_text = to_text(*time_v);
    std::string text = to_text(*date_v) + " " + time_text;
    // The form is chosen by the length of Time. Length 4 ("7:30") or 5 ("07:30") means without
    // seconds; any other length means with them. "7:30:1" has length 6, so it is parsed with
    // seconds and throws ParseError.
    bool with_seconds = !(time_text.size() == 4 || time_text.size() == 5);
    auto local = parse_wall_time(text, with_seconds);
    if (!local)
        throw ParseError("time data " + quote(text) + " does not match the pattern " +
                         quote(with_seconds ? "DD.MM.YYYY H:mm:ss" : "DD.MM.YYYY H:mm"));
    return Value(prague_seconds(*local));
}

[[noreturn]] void throw_slot_clash(std::string_view slot) {
    throw ValueError("key " + quote(slot) + " is both a plain key and a material slot");
}

// What a reader does with its section.
struct ReaderSteps {
    const Prototype& proto;
    const Prototype* mat_proto;  // null: the section has no materials
    const std::vector<std::pair<std::string, std::string>>* fixes;
    bool timestamp;
};

// The reader's steps (split material keys, repair keys, type, collect materials, add timestamp)
// in one pass over the section's texts. Building the intermediate records of each step costs more
// than parsing the file; the result is the same as applying the steps one after another.
std::optional<Record> read_section(const KyrConfigParser& ini, std::string_view section,
                                   const ReaderSteps& steps) {
    // A missing section gives nullopt, not an empty record.
    if (!ini.has_section(section)) return std::nullopt;
    // Every key and text kept below is a view taken from `items`, so the record has to be built
    // before `items` goes.
    const auto items = ini.item_views(section);

    // `top` keeps the section order. A group sits at the place of its first field with is_group
    // set; its text is unused.
    struct Top {
        std::string_view key, text;
        bool is_group;
    };
    struct Group {
        size_t rank;
        std::string_view slot;
        // Field names with the "{slot key}_" head already cut off, each paired with its raw text.
        std::vector<std::pair<std::string_view, std::string_view>> fields;
    };
    std::vector<Top> top;
    top.reserve(items.size());
    std::vector<Group> groups;
    // The clash scan over `top` is skipped until some key equal to a bare slot key has been seen.
    bool plain_slot_seen = false;
    // Searches newest first, so consecutive fields of one slot find their group at once.
    auto group_of = [&groups](size_t rank) -> Group* {
        for (auto it = groups.rbegin(); it != groups.rend(); ++it)
            if (it->rank == rank) return &*it;
        return nullptr;
    };

    for (const auto& [key, text] : items) {
        if (steps.mat_proto) {
            // "Cement3_Weight" joins the group of rank 303, which is created on the slot's first
            // field.
            if (auto s = standard_slot_of(key)) {
                Group* g = group_of(s->rank);
                if (!g) {
                    if (plain_slot_seen)
                        for (const auto& t : top)
                            if (t.key == s->key) throw_slot_clash(s->key);
                    groups.push_back(Group{s->rank, s->key, {}});
                    top.push_back(Top{s->key, {}, true});
                    g = &groups.back();
                }
                g->fields.emplace_back(key.substr(s->key.size() + 1), text);
                continue;
            }
            if (auto s = standard_slot_of(key, true)) {
                if (group_of(s->rank)) throw_slot_clash(key);
                plain_slot_seen = true;
            }
        }
        // In sections without materials every key stays plain, even "Water1_Weight".
        top.push_back(Top{key, text, false});
    }

    if (steps.fixes) {
        for (const auto& [old_key, new_key] : *steps.fixes) {
            auto has = [&](std::string_view k) {
                return std::find_if(top.begin(), top.end(),
                                    [&](const Top& t) { return t.key == k; });
            };
            auto old_it = has(old_key);
            if (old_it == top.end() || has(new_key) != top.end()) continue;
            // The renamed entry moves to the end of the order and keeps its text and group flag.
            Top moved{new_key, old_it->text, old_it->is_group};
            top.erase(old_it);
            top.push_back(moved);
        }
    }

    Record out;
    // Groups appear only inside "materials"; the plain keys are typed by the section prototype.
    for (const auto& t : top)
        if (!t.is_group) out.set(t.key, typed_text(t.key, t.text, steps.proto));
    if (steps.mat_proto) {
        // Rank order puts every Aggregate before Addition, and so on: Water0 (400) comes after
        // Cement99 (399).
        std::sort(groups.begin(), groups.end(),
                  [](const Group& a, const Group& b) { return a.rank < b.rank; });
        List materials;
        materials.reserve(groups.size());
        for (const auto& g : groups) {
            Record entry;
            for (const auto& [field, text] : g.fields)
                entry.set(field, typed_text(field, text, *steps.mat_proto));
            entry.set("_k_orig", Value(g.slot));
            entry.set("_type", Value(material_kinds[g.rank / kSlotsPerKind]));
            materials.emplace_back(std::move(entry));
        }
        // A material section always gets "materials", even an empty list.
        out.set("materials", Value(std::move(materials)));
    }
    // A t of the section itself wins. Otherwise t is derived from the already typed Date and Time
    // texts.
    if (steps.timestamp && !out.contains("t")) out.set("t", timestamp_of(out));
    return out;
}

// Each call opens and parses the whole file as Windows-1250 and then reads one section.
template <class Reader>
std::optional<Record> from_file(Reader reader, const std::filesystem::path& fn,
                                std::string_view section) {
    KyrConfigParser ini(fn, "cp1250");
    return reader(ini, section);
}

// Reads the whole file, lets the writer change one section, and writes the whole file back as
// Windows-1250.
template <class Writer>
void to_file(Writer writer, const Record& d, const std::filesystem::path& fn,
             std::string_view section) {
    KyrConfigParser ini(fn, "cp1250");
    writer(d, ini, section);
    ini.write_file(fn, "cp1250");
}

}  // namespace

// Always returns the same static object, which lets SlotLookup recognise it by its address before
// comparing contents.
const std::vector<std::string>& generate_material_prefixes() {
    static const auto keys = [] {
        std::vector<std::string> k;
        for (const auto& [slot, kind] : standard_slots()) k.push_back(slot);
        return k;
    }();
    return keys;
}

const std::vector<std::pair<std::string, std::string>>& generate_material_prefixes_with_types() {
    return standard_slots();
}

// The record form of splitting: a value under "Aggregate2_Weight" moves to
// out["Aggregate2"]["Weight"] without being retyped. A slot key met both plainly and as a group
// throws, in either order.
Record deprefix_dict(const Record& d, const std::vector<std::string>& prefixes) {
    SlotLookup slots(prefixes);
    Record out;
    for (const auto& [key, value] : d) {
        if (auto s = slots.field_slot(key)) {
            Value* group = out.find(s->key);
            if (!group) {
                out.set(s->key, Value(Record{}));
                group = out.find(s->key);
            } else if (!group->is_record()) {
                throw ValueError("key " + quote(s->key) +
                                 " is both a plain key and a material slot");
            }
            group->as_record().set(key.substr(s->key.size() + 1), value);
            continue;
        }
        const Value* existing = out.find(key);
        // A group already exists under this plain key, and the key names a slot.
        if (existing && existing->is_record() && slots.exact_slot(key))
            throw ValueError("key " + quote(key) + " is both a plain key and a material slot");
        out.set(key, value);
    }
    return out;
}

// Works on a copy; old keys that are missing, and renames whose new name is already taken, are
// skipped.
Record fix_dict_keys(const Record& d,
                     const std::vector<std::pair<std::string, std::string>>& fixes) {
    Record out = d;
    for (const auto& [old_key, new_key] : fixes) {
        if (!out.contains(old_key) || out.contains(new_key)) continue;
        Value v = out.at(old_key);
        out.erase(old_key);
        out.set(new_key, std::move(v));
    }
    return out;
}

// Text values are typed by typed_text. An integer in a Real field becomes a double, so a Weight of
// 5 turns into 5.0. Anything else is kept as it is.
Record retype_dict(const Record& d, const Prototype& proto) {
    Record out;
    for (const auto& [key, value] : d) {
        if (value.is_text()) {
            out.set(key, typed_text(key, value.as_text(), proto));
            continue;
        }
        // Not text: absent, a group record, or a number set in code (a real field still holds
        // a real).
        const auto* field = field_of(proto, key);
        if (field && field->second == FT::Real && value.is_int())
            out.set(key, Value(static_cast<double>(value.as_int())));
        else
            out.set(key, value);
    }
    return out;
}

// Only the groups, in slot order, each with "_k_orig"; the record's other keys are left out.
List collect_by_keys(const Record& d, const std::vector<std::string>& keys) {
    return collect_groups(d, SlotLookup(keys), nullptr);
}

// _type comes from the standard slot key in "_k_orig": "Admixture7" has rank 207, and 207 / 100 =
// 2 gives "Admixture". A slot key outside the standard 500 throws KeyError.
List add_material_types(const List& mats) {
    List out;
    out.reserve(mats.size());
    for (const auto& m : mats) {
        Record entry = m.as_record();
        std::string slot = to_text(entry.at("_k_orig"));
        auto s = standard_slot_of(slot, true);
        if (!s) throw KeyError("no material kind for slot key " + quote(slot));
        entry.set("_type", Value(material_kinds[s->rank / kSlotsPerKind]));
        out.emplace_back(std::move(entry));
    }
    return out;
}

// The step-by-step counterpart of read_section's material handling: groups leave `d`, each is
// retyped and given its _type, and they return as "materials".
Record collect_and_retype_materials(const Record& d, const Prototype& mat_proto,
                                    const std::vector<std::string>& prefixes) {
    Record out;
    List groups = collect_groups(d, SlotLookup(prefixes), &out);
    List typed;
    typed.reserve(groups.size());
    for (const auto& g : groups) typed.emplace_back(retype_dict(g.as_record(), mat_proto));
    out.set("materials", Value(add_material_types(typed)));
    return out;
}

// Returns `d` unchanged when it already has t, even an absent one.
Record add_timestamp_if_not_present(const Record& d) {
    if (d.contains("t")) return d;
    Record out = d;
    out.set("t", timestamp_of(d));
    return out;
}

// ---- Readers ----------------------------------------------------------------------------------

std::optional<Record> recipe_from_ini(const KyrConfigParser& ini, std::string_view section) {
    // A recipe has materials but no key repairs and no timestamp.
    return read_section(ini, section, {recipe_prototype, &recipe_prototype_mat, nullptr, false});
}

// An order has no materials, so it takes only typing and the timestamp.
std::optional<Record> order_from_ini(const KyrConfigParser& ini, std::string_view section) {
    return read_section(ini, section, {order_prototype, nullptr, nullptr, true});
}

std::optional<Record> batch_request_from_ini(const KyrConfigParser& ini, std::string_view section) {
    return read_section(
        ini, section,
        {batch_request_prototype, &batch_request_prototype_mat, &batch_request_fixes, true});
}

std::optional<Record> batch_evidence1_from_ini(const KyrConfigParser& ini,
                                               std::string_view section) {
    return read_section(ini, section,
                        {batch_evidence1_prototype, &batch_evidence1_prototype_mat, nullptr, true});
}

std::optional<Record> batch_evidence2_from_ini(const KyrConfigParser& ini,
                                               std::string_view section) {
    return read_section(ini, section, {batch_evidence2_prototype, nullptr, nullptr, true});
}

std::optional<Record> interruption_from_ini(const KyrConfigParser& ini, std::string_view section) {
    return read_section(ini, section, {interruption_prototype, nullptr, nullptr, false});
}

std::optional<Record> recipe_from_ini_f(const std::filesystem::path& fn, std::string_view section) {
    return from_file(recipe_from_ini, fn, section);
}
std::optional<Record> order_from_ini_f(const std::filesystem::path& fn, std::string_view section) {
    return from_file(order_from_ini, fn, section);
}
std::optional<Record> batch_request_from_ini_f(const std::filesystem::path& fn,
                                               std::string_view section) {
    return from_file(batch_request_from_ini, fn, section);
}
std::optional<Record> batch_evidence1_from_ini_f(const std::filesystem::path& fn,
                                                 std::string_view section) {
    return from_file(batch_evidence1_from_ini, fn, section);
}
std::optional<Record> batch_evidence2_from_ini_f(const std::filesystem::path& fn,
                                                 std::string_view section) {
    return from_file(batch_evidence2_from_ini, fn, section);
}
std::optional<Record> interruption_from_ini_f(const std::filesystem::path& fn,
                                              std::string_view section) {
    return from_file(interruption_from_ini, fn, section);
}

// Each reader uses its default section; a section the file lacks is left out. Interruption records
// are not read here.
Record read_complete_ini(const KyrConfigParser& ini) {
    Record out;
    auto put = [&out](std::string_view key, std::optional<Record> r) {
        if (r) out.set(key, Value(std::move(*r)));
    };
    put("Order", order_from_ini(ini));
    put("Recipe", recipe_from_ini(ini));
    put("Batch_Request", batch_request_from_ini(ini));
    put("Batch_Evidence1", batch_evidence1_from_ini(ini));
    put("Batch_Evidence2", batch_evidence2_from_ini(ini));
    return out;
}

Record read_complete_ini(const std::filesystem::path& fn) {
    // One read serves all five sections; reading the file once per section would only give a
    // writer more chances to change it in between.
    return read_complete_ini(KyrConfigParser(fn, "cp1250"));
}

// ---- Record-family writers --------------------------------------------------------------------

void dict_to_ini(const Record& entry, KyrConfigParser& ini, std::string_view section) {
    // Writes an entry's fields as "{slot key}_{field}". Keys starting with '_' (such as _k_orig
    // and _type) are skipped, and an absent value is written as empty text. The section must
    // already exist.
    if (!ini.has_section(section)) throw KeyError("no section " + quote(section));
    const std::string slot = to_text(entry.at("_k_orig"));
    for (const auto& [key, value] : entry) {
        if (!key.empty() && key[0] == '_') continue;
        ini.set(section, slot + "_" + key, Value(to_text_or_empty(value)));
    }
}

// A list value is taken to be a list of material records, which are written flat. The list's own
// key (such as "materials") is not written.
void generic_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    if (!ini.has_section(section)) ini.add_section(section);
    for (const auto& [key, value] : d) {
        if (value.is_list()) {
            for (const auto& entry : value.as_list()) dict_to_ini(entry.as_record(), ini, section);
            continue;
        }
        ini.set(section, key, Value(to_text_or_empty(value)));
    }
}

void generic_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section) {
    to_file(generic_to_ini, d, fn, section);
}

// Every record family uses the same generic writer; the typed readers have no inverse of their
// own.
void order_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void order_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void recipe_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void recipe_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void batch_request_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void batch_request_to_ini_f(const Record& d, const std::filesystem::path& fn,
                            std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void batch_evidence1_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void batch_evidence1_to_ini_f(const Record& d, const std::filesystem::path& fn,
                              std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void batch_evidence2_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void batch_evidence2_to_ini_f(const Record& d, const std::filesystem::path& fn,
                              std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
// Interruption records have only the file form.
void interruption_to_ini_f(const Record& d, const std::filesystem::path& fn,
                           std::string_view section) {
    generic_to_ini_f(d, fn, section);
}

}  // namespace kyrlib::comm
