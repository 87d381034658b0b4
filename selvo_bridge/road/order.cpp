// selvo_bridge/road/order.cpp
#include "selvo_bridge/road/order.hpp"

#include <algorithm>
#include <map>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/records/comm.hpp"
#include "kyrlib/records/utils_ini.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/journal.hpp"
#include "selvo_bridge/road/read_fault.hpp"
#include "selvo_bridge/road/tarnel.hpp"
#include "selvo_bridge/road/xml.hpp"

namespace selvo_bridge {

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

// ---- Shared helpers ---------------------------------------------------------------------------

double parse_selvo_real(const std::string& text, std::string_view what) {
    // A text that kyrlib::parse_real cannot read is not passed on as zero or absent: it fails the
    // order with a ValueError that names `what`, usually the element's path.
    if (auto d = kyrlib::parse_real(text)) return *d;
    throw kyrlib::ValueError("could not convert " + std::string(what) +
                             " to a number: " + kyrlib::repr(Value(text)));
}

// Absent when the element is missing or its text is empty, so an empty element leaves the
// configured value in place. Any other text must parse as a number.
Value optional_real(const xmlNode* from, std::string_view path) {
    std::optional<std::string> t = xml_find_text(from, path);
    if (!t || t->empty()) return {};
    return parse_selvo_real(*t, path);
}

namespace {
// Unlike optional_real, an element that is present but empty is not absent: its empty text goes to
// parse_selvo_real and stands or falls there.
double required_real(const xmlNode* from, std::string_view path) {
    std::optional<std::string> t = xml_find_text(from, path);
    if (!t) throw kyrlib::KeyError("element " + std::string(path) + " is missing");
    return parse_selvo_real(*t, path);
}

Value optional_text(const xmlNode* from, std::string_view path) {
    return Value(xml_find_text(from, path));
}

// Splits on runs of blanks, so leading, trailing and repeated blanks make no empty words: "  a   b
// " gives ["a", "b"].
std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && kyrlib::is_blank(s[i])) ++i;
        size_t b = i;
        while (i < s.size() && !kyrlib::is_blank(s[i])) ++i;
        if (i > b) words.emplace_back(s.substr(b, i - b));
    }
    return words;
}
}  // namespace

// Hands back a reference into `v`, not a copy. A configured value of the wrong kind fails with a
// TypeError that names the key.
const Record& conf_record(const Value& v, std::string_view key) {
    if (!v.is_record())
        throw kyrlib::TypeError("configuration value '" + std::string(key) +
                                "' must be an object, not " + std::string(v.kind_name()));
    return v.as_record();
}

const List& conf_list(const Value& v, std::string_view key) {
    if (!v.is_list())
        throw kyrlib::TypeError("configuration value '" + std::string(key) +
                                "' must be a list, not " + std::string(v.kind_name()));
    return v.as_list();
}

// The export time must be exactly two words, the date first and then the time. One word, or three,
// fails the order.
std::pair<std::string, std::string> export_time_words(const xmlNode* root) {
    std::optional<std::string> t = xml_find_text(root, "cas_exportu");
    if (!t) throw kyrlib::KeyError("element cas_exportu is missing");
    auto words = split_words(*t);
    if (words.size() != 2)
        throw kyrlib::ValueError("cas_exportu must hold a date and a time, not " +
                                 kyrlib::repr(Value(*t)));
    return {words[0], words[1]};
}

// ---- List operations --------------------------------------------------------------------------

List reorder_by(const List& mats, std::string_view k, const List& ordered_list) {
    // Ranks each material by the position of its key in the configured list. An absent entry marks
    // where unlisted keys go, and one is appended at the end when the list has none. Example: list
    // [A, B] becomes [A, B, absent], so unlisted = 2; keys [C, B, A] get ranks 2, 1, 0 and come
    // out as A, B, C. With [A, absent, B], a key C falls between A and B.
    List wanted = ordered_list;
    if (std::none_of(wanted.begin(), wanted.end(), [](const Value& v) { return v.is_absent(); }))
        wanted.emplace_back();
    size_t unlisted = static_cast<size_t>(
        std::find_if(wanted.begin(), wanted.end(), [](const Value& v) { return v.is_absent(); }) -
        wanted.begin());
    std::vector<std::pair<size_t, size_t>> ranks;  // (rank, input position)
    for (size_t i = 0; i < mats.size(); ++i) {
        const Value& v = mats[i].as_record().at(k);
        auto it = std::find(wanted.begin(), wanted.end(), v);
        ranks.emplace_back(it == wanted.end() ? unlisted : static_cast<size_t>(it - wanted.begin()),
                           i);
    }
    // A stable sort, so materials of equal rank keep the export's order among themselves.
    std::stable_sort(ranks.begin(), ranks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    List out;
    out.reserve(mats.size());
    for (const auto& r : ranks) out.push_back(mats[r.second]);
    return out;
}

// Numbers the materials per `_type` in list order, starting at `starting_index`. Example with
// types Cement, Water, Cement and a start of 1: Cement1, Water1, Cement2.
void add_k_origs(List& mats, int64_t starting_index) {
    std::map<std::string, int64_t> counters;
    for (Value& m : mats) {
        Record& r = m.as_record();
        const std::string& kind = r.at("_type").as_text();
        auto [it, fresh] = counters.emplace(kind, starting_index);
        r.set("_k_orig", kind + std::to_string(it->second));
        ++it->second;
    }
}

// Works on copies and leaves `mats` unchanged. Each material's Delay is looked up by its `_type`.
List add_delays(const List& mats, const Record& material_delays) {
    List out;
    out.reserve(mats.size());
    for (const Value& m : mats) {
        Record r = m.as_record();
        r.set("Delay", material_delays.get(r.at("_type").as_text()));
        out.emplace_back(std::move(r));
    }
    return out;
}

// ---- Items ------------------------------------------------------------------------------------

List selvo_order_items_to_materials(const std::vector<const xmlNode*>& items,
                                    const MaterialList& tarnel_materials) {
    List out;
    for (size_t pos = 0; pos < items.size(); ++pos) {
        // Each item needs a nazov, a numeric norm_mnozstvo and an mj of exactly "kg"; a missing mj
        // fails as well. Its id must match the note of a material in the tarnel list.
        const xmlNode* item = items[pos];
        Value id = optional_text(item, "id");
        std::optional<std::string> nazov = xml_find_text(item, "nazov");
        if (!nazov) throw kyrlib::KeyError("item " + std::to_string(pos) + " has no nazov");
        std::string name(kyrlib::trim(*nazov));
        double weight = required_real(item, "norm_mnozstvo");
        if (xml_find_text(item, "mj") != std::optional<std::string>("kg"))
            throw kyrlib::ValueError("measure unit (mj) is not kg");
        const Record* m = tarnel_materials.find_by_note(id);
        if (!m)
            throw kyrlib::ValueError("material " + kyrlib::to_text(id) + " (" + name +
                                     ") not found");
        std::string type = m->at("Type").as_text();
        // Both water types become Water, so they share one delay key (see delays_record) and one
        // `_k_orig` counter.
        if (type == "CleanWater" || type == "RecycledWater") type = "Water";
        // `_selvo_seq` keeps the item's position in the export. It survives reorder_by and later
        // keys the slot map.
        out.emplace_back(Record{{"_selvo_seq", static_cast<int64_t>(pos)},
                                {"_selvo_id", id},
                                {"_type", type},
                                {"Name", m->at("Indication")},
                                {"Weight", weight}});
    }
    return out;
}

// ---- The order --------------------------------------------------------------------------------

void process_selvo_order(const std::string& fn, const std::string& to_manager_dir,
                         const std::string& material_ini_fn, const Value& material_order,
                         const Value& default_material_delays, const Value& recipe_defaults) {
    // Reads the export, stages its order file and publishes it at once. The order is handed over
    // alone, outside any group and its journal.
    publish_output(stage_selvo_order(fn, read_export_input(fn), to_manager_dir, material_ini_fn,
                                     material_order, default_material_delays, recipe_defaults));
}

namespace {

// The order's own section, from the export's header.
Record order_record(const xmlNode* root, const std::string& date, const std::string& time,
                    double volume) {
    return Record{
        {"Time", time},
        {"Number", optional_text(root, "prikaz/header/rid")},
        {"Date", date},
        {"Volume", volume},
        {"User", optional_text(root, "prikaz/header/odberatel/nazov")},
        {"Surname", optional_text(root, "prikaz/header/cest_prikaz/vodic")},
        {"VehicleIdentificationNumber", optional_text(root, "prikaz/header/cest_prikaz/spz")}};
}

// The recipe defaults with what the export's header gives of the recipe.
Record recipe_record(const xmlNode* root, const Value& recipe_defaults) {
    // A copy of the configured defaults, which the export's header then overrides field by field.
    Record recipe = conf_record(recipe_defaults, "recipe_defaults");
    recipe.set("Number", optional_text(root, "prikaz/header/receptura"));
    recipe.set("Name", optional_text(root, "prikaz/header/vyrobok/nazov"));
    recipe.set("Consistency_Class", optional_text(root, "prikaz/header/vyrobok/konzistencia"));
    // Each duration only when its element has text; `otvorenie` overrides `vysyp`, and both
    // must be numbers when given.
    const std::pair<const char*, const char*> durations[] = {
        {"Mixing_Duration", "prikaz/header/miesanie"},
        {"Mixer_Opening_Duration", "prikaz/header/vysyp"},
        {"Mixer_Opening_Duration", "prikaz/header/otvorenie"},
        {"Mixer_SemiOpening_Duration", "prikaz/header/pootvorenie"},
        {"Lift_SemiPour_Duration", "prikaz/header/vysyp_kameniva"},
        {"Lift_Pour_Duration", "prikaz/header/skip"},
        {"Batch_Volume_Limit", "prikaz/header/max_objem"},
    };
    // Entries are applied in array order, so for Mixer_Opening_Duration a given `otvorenie`
    // overwrites `vysyp`.
    for (const auto& [key, path] : durations) {
        Value v = optional_real(root, path);
        if (!v.is_absent()) recipe.set(key, v);
    }
    return recipe;
}

// The configured delay of each kind of material, overridden where the export gives one.
Record delays_record(const xmlNode* root, const Value& default_material_delays) {
    Record delays = conf_record(default_material_delays, "material_delays");
    // The one element oneskorenie_cement sets the delay of both Addition and Cement.
    const std::pair<const char*, const char*> overrides[] = {
        {"Addition", "prikaz/header/oneskorenie_cement"},
        {"Cement", "prikaz/header/oneskorenie_cement"},
        {"Admixture", "prikaz/header/oneskorenie_prisady"},
        {"Water", "prikaz/header/oneskorenie_voda"},
    };
    for (const auto& [kind, path] : overrides) {
        Value v = optional_real(root, path);
        if (!v.is_absent()) delays.set(kind, v);
    }
    return delays;
}

// The order's materials in the configured order, each with its slot key and delay.
List order_materials(const xmlNode* root, const MaterialList& tarnel_materials,
                     const Value& material_order, const Record& delays) {
    List mats =
        selvo_order_items_to_materials(xml_find_all(root, "prikaz/items/item"), tarnel_materials);
    // `_k_orig` numbers are given after the reordering, so within each type they follow the
    // configured order, not the export's.
    mats = reorder_by(mats, "_selvo_id", conf_list(material_order, "material_order"));
    add_k_origs(mats, 1);
    return add_delays(mats, delays);
}

// The order file's name: the export's, with .ord for an order to batch and .ddd for one without
// a volume.
std::string order_file_name(const std::string& fn, double volume) {
    std::string base = std::filesystem::path(fn).filename().string();
    // Drops the last four characters of the file name and adds the new extension. Example:
    // "a1.xml" with volume 3 gives "a1.ord", and with volume 0 or less gives "a1.ddd". A name
    // shorter than four characters is dropped entirely.
    return base.substr(0, base.size() >= 4 ? base.size() - 4 : 0) + (volume > 0 ? ".ord" : ".ddd");
}

}  // namespace

kyrlib::files::StagedFile stage_selvo_order(const std::string& fn, std::string_view document,
                                            const std::string& to_manager_dir,
                                            const std::string& material_ini_fn,
                                            const Value& material_order,
                                            const Value& default_material_delays,
                                            const Value& recipe_defaults) {
    // Told before anything is read: no retry would make the order file's name fit.
    check_output_name(to_manager_dir, order_file_name(fn, 1.0));
    // Held in a shared_ptr for the whole function, because the records find_by_note returns point
    // into this list.
    const std::shared_ptr<const MaterialList> tarnel_materials =
        read_tarnel_materials(material_ini_fn);
    XmlDocument doc = XmlDocument::parse_bytes(document, fn);
    const xmlNode* root = doc.root();

    auto [date, time] = export_time_words(root);
    double volume = required_real(root, "prikaz/header/mnozstvo");
    Record order = order_record(root, date, time, volume);
    Record recipe = recipe_record(root, recipe_defaults);
    Record delays = delays_record(root, default_material_delays);
    List mats = order_materials(root, *tarnel_materials, material_order, delays);

    // Built before `mats` is moved into the recipe, as the move leaves nothing to read. It maps
    // each item's export position to its slot key. Example: a water item at 0 and a cement item at
    // 1 give {0: Water1, 1: Cement1}.
    std::vector<std::pair<Value, Value>> slot_map;
    for (const Value& m : mats)
        slot_map.emplace_back(m.as_record().at("_selvo_seq"), m.as_record().at("_k_orig"));
    kyrlib::log::debug("the_map: " + kyrlib::repr_map(slot_map));
    recipe.set("materials", std::move(mats));

    // Both records are checked before any INI text is built from them.
    kyrlib::utils::refuse_line_breaks(order, "order");
    kyrlib::utils::refuse_line_breaks(recipe, "recipe");
    kyrlib::KyrConfigParser ini;
    kyrlib::comm::order_to_ini(order, ini);
    kyrlib::comm::recipe_to_ini(recipe, ini);
    ini.add_section("selvo_bridge");
    // One key per material in the selvo_bridge section, named by its export position as text and
    // holding its slot key.
    for (const auto& [pos, slot] : slot_map) ini.set("selvo_bridge", kyrlib::to_text(pos), slot);

    // Encoded in full before anything is written: a name Windows-1250 cannot hold fails the
    // order without leaving a file behind.
    std::string bytes = ini.to_bytes("cp1250");
    const std::filesystem::path target =
        std::filesystem::path(to_manager_dir) / order_file_name(fn, volume);
    // The file is written under the target name followed by '_' and left open. The caller
    // publishes it alone or syncs it in a group's commit.
    return stage_output(target, bytes);
}

}  // namespace selvo_bridge
