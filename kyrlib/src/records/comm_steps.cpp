// kyrlib/src/records/comm_steps.cpp
//
// The steps that make a typed record of a section's flat keys one after another (split material
// keys, repair keys, type, collect materials, add the timestamp), each on its own for the callers
// that need one of them; the readers apply them all in one pass. Slot keys of a list other than
// the standard one are looked up by every head of the key.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "comm_internal.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/comm.hpp"

namespace kyrlib::comm {

// The helpers the record sources share.
using namespace detail;

namespace {

// Slot look-up for a list of slot keys. The standard list is read from the key itself; any other
// list is searched for every head of the key that ends before a '_', since its slot keys may
// themselves hold '_' or letters after their digits. Where several slot keys fit, the one that
// comes first in the list wins (a slot key listed twice counts at its first place).
class SlotLookup {
public:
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
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    bool standard_;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> rank_;
};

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
        Record entry = item->second.as_record();
        entry.set("_k_orig", Value(item->first));
        out.emplace_back(std::move(entry));
    }
    return out;
}

}  // namespace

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
                throw_slot_clash(s->key);
            }
            group->as_record().set(key.substr(s->key.size() + 1), value);
            continue;
        }
        const Value* existing = out.find(key);
        if (existing && existing->is_record() && slots.exact_slot(key)) throw_slot_clash(key);
        out.set(key, value);
    }
    return out;
}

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

List collect_by_keys(const Record& d, const std::vector<std::string>& keys) {
    return collect_groups(d, SlotLookup(keys), nullptr);
}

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

Record add_timestamp_if_not_present(const Record& d) {
    if (d.contains("t")) return d;
    Record out = d;
    out.set("t", timestamp_of(d));
    return out;
}

}  // namespace kyrlib::comm
