// kyrlib/src/records/comm_readers.cpp
//
// The readers of the exchange records: a section's flat `{slot key}_{field}` keys become a typed
// record with a list of material entries. They run once per .be2 file in the outbound pass, so
// the slot of a key is read from the key itself (kind, index, '_') instead of trying every one of
// the 500 slot keys in turn.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "comm_internal.hpp"
#include "kyrlib/records/comm.hpp"

namespace kyrlib::comm {

// The helpers the record sources share.
using namespace detail;

namespace {

// What a reader does with its section.
struct ReaderSteps {
    const Prototype& proto;
    const Prototype* mat_proto;  // null: the section has no materials
    const std::vector<std::pair<std::string, std::string>>* fixes;
    bool timestamp;
};

// A section's keys as the reader meets them: the plain keys in order, a material group at the
// place of its first field, and the groups with their fields.
class SectionKeys {
public:
    explicit SectionKeys(size_t size) { top_.reserve(size); }

    // A `{slot key}_{field}` key of a standard slot.
    void add_field(const Slot& s, std::string_view key, std::string_view text) {
        Group* g = group_of(s.rank);
        if (!g) g = &new_group(s);
        g->fields.emplace_back(key.substr(s.key.size() + 1), text);
    }

    // Any other key; with `materials`, one that is exactly a slot key must not name a group.
    void add_plain(std::string_view key, std::string_view text, bool materials) {
        if (materials) {
            if (auto s = standard_slot_of(key, true)) {
                if (group_of(s->rank)) throw_slot_clash(key);
                plain_slot_seen_ = true;
            }
        }
        top_.push_back(Top{key, text, false});
    }

    // Renames `old_key` to `new_key`, which moves to the end, unless `new_key` is there already.
    void fix_key(std::string_view old_key, std::string_view new_key) {
        auto old_it = find_top(old_key);
        if (old_it == top_.end() || find_top(new_key) != top_.end()) return;
        Top moved{new_key, old_it->text, old_it->is_group};
        top_.erase(old_it);
        top_.push_back(moved);
    }

    Record typed_plain(const Prototype& proto) const {
        Record out;
        for (const auto& t : top_)
            if (!t.is_group) out.set(t.key, typed_text(t.key, t.text, proto));
        return out;
    }

    // The material entries in slot-key order, each with its slot key and kind.
    List typed_materials(const Prototype& mat_proto) {
        std::sort(groups_.begin(), groups_.end(),
                  [](const Group& a, const Group& b) { return a.rank < b.rank; });
        List materials;
        materials.reserve(groups_.size());
        for (const auto& g : groups_) {
            Record entry;
            for (const auto& [field, text] : g.fields)
                entry.set(field, typed_text(field, text, mat_proto));
            entry.set("_k_orig", Value(g.slot));
            entry.set("_type", Value(material_kinds[g.rank / kSlotsPerKind]));
            materials.emplace_back(std::move(entry));
        }
        return materials;
    }

private:
    struct Top {
        std::string_view key, text;
        bool is_group;
    };
    struct Group {
        size_t rank;
        std::string_view slot;
        std::vector<std::pair<std::string_view, std::string_view>> fields;
    };

    Group* group_of(size_t rank) {
        for (auto it = groups_.rbegin(); it != groups_.rend(); ++it)
            if (it->rank == rank) return &*it;
        return nullptr;
    }

    Group& new_group(const Slot& s) {
        if (plain_slot_seen_ && find_top(s.key) != top_.end()) throw_slot_clash(s.key);
        groups_.push_back(Group{s.rank, s.key, {}});
        top_.push_back(Top{s.key, {}, true});
        return groups_.back();
    }

    std::vector<Top>::iterator find_top(std::string_view key) {
        return std::find_if(top_.begin(), top_.end(), [&](const Top& t) { return t.key == key; });
    }

    std::vector<Top> top_;
    std::vector<Group> groups_;
    bool plain_slot_seen_ = false;
};

// The reader's steps (split material keys, repair keys, type, collect materials, add timestamp)
// in one pass over the section's texts. Building the intermediate records of each step costs more
// than parsing the file; the result is the same as applying the steps one after another.
std::optional<Record> read_section(const KyrConfigParser& ini, std::string_view section,
                                   const ReaderSteps& steps) {
    if (!ini.has_section(section)) return std::nullopt;
    const auto items = ini.item_views(section);
    const bool materials = steps.mat_proto != nullptr;
    SectionKeys keys(items.size());
    for (const auto& [key, text] : items) {
        std::optional<Slot> s;
        if (materials) s = standard_slot_of(key);
        if (s)
            keys.add_field(*s, key, text);
        else
            keys.add_plain(key, text, materials);
    }
    if (steps.fixes)
        for (const auto& [old_key, new_key] : *steps.fixes) keys.fix_key(old_key, new_key);

    Record out = keys.typed_plain(steps.proto);
    if (materials) out.set("materials", Value(keys.typed_materials(*steps.mat_proto)));
    if (steps.timestamp && !out.contains("t")) out.set("t", timestamp_of(out));
    return out;
}

template <class Reader>
std::optional<Record> from_file(Reader reader, const std::filesystem::path& fn,
                                std::string_view section) {
    KyrConfigParser ini(fn, "cp1250");
    return reader(ini, section);
}

}  // namespace

// ---- Readers ----------------------------------------------------------------------------------

std::optional<Record> recipe_from_ini(const KyrConfigParser& ini, std::string_view section) {
    return read_section(ini, section, {recipe_prototype, &recipe_prototype_mat, nullptr, false});
}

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

}  // namespace kyrlib::comm
