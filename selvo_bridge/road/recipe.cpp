// selvo_bridge/road/recipe.cpp
#include "selvo_bridge/road/recipe.hpp"

#include <chrono>
#include <filesystem>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "kyrlib/records/utils_ini.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/journal.hpp"
#include "selvo_bridge/road/order.hpp"
#include "selvo_bridge/road/read_fault.hpp"
#include "selvo_bridge/road/tarnel.hpp"
#include "selvo_bridge/road/xml.hpp"

namespace selvo_bridge {

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

std::function<void(const std::string&)>& before_replace_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// What a list file looked like when it was read, to tell whether the tarnel station changed it
// while the merge ran. Size and time are cheap to compare; the content settles a change made
// within the file system's time resolution.
struct ListSnapshot {
    std::string bytes;
    uint64_t size = 0;
    std::chrono::system_clock::time_point mtime{};
};

// A list read whole (see read_list_bytes): a list that cannot be read, or that changes under the
// read, fails the export with a ReadError, and the export waits for the next cycle.
ListSnapshot snapshot(const std::string& fn) {
    ListSnapshot s;
    kyrlib::os::FileStatus seen;
    s.bytes = read_list_bytes(fn, &seen);
    s.mtime = seen.modified;
    s.size = s.bytes.size();
    return s;
}

bool unchanged(const std::string& fn, const ListSnapshot& s) {
    std::error_code ec;
    const kyrlib::os::FileStatus now = kyrlib::os::status(fn, ec);
    if (ec || now.kind != kyrlib::os::FileKind::regular || now.size != s.size ||
        now.modified != s.mtime)
        return false;
    try {
        return kyrlib::files::read_file(fn) == s.bytes;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Record> read_list(const std::string& fn, ListSnapshot& s, const char* what) {
    try {
        s = snapshot(fn);
        return list_records(parse_tarnel_ini(s.bytes, fn));
    } catch (const std::exception&) {
        kyrlib::rethrow_with_context(std::string("reading tarnel ") + what + " " + fn);
    }
}

Record build_recipe(const xmlNode* receptura, const Record& tarnel_recipe_defaults) {
    // Every real of the header is parsed first: a malformed one fails the whole export, even
    // when the recipe's items would have been skipped.
    Value mix = optional_real(receptura, "header/miesanie");
    Value bay_open = optional_real(receptura, "header/vysyp");
    Value bay_open2 = optional_real(receptura, "header/otvorenie");
    Value bay_semi = optional_real(receptura, "header/pootvorenie");
    Value approx = optional_real(receptura, "header/vysyp_kameniva");
    Value lift = optional_real(receptura, "header/skip");
    Value max_batch = optional_real(receptura, "header/max_objem");

    Value name(xml_find_text(receptura, "header/nazov"));
    Record r = tarnel_recipe_defaults;
    r.set("Recipe", name);
    r.set("Consistency", Value(xml_find_text(receptura, "header/vyrobok/konzistencia")));
    r.set("Note", Value(xml_find_text(receptura, "header/rid")));
    r.set("Description", name);
    if (!mix.is_absent()) r.set("MixDuration", mix);
    if (!bay_open.is_absent()) r.set("BayOpen", bay_open);
    if (!bay_open2.is_absent()) r.set("BayOpen", bay_open2);
    if (!bay_semi.is_absent()) r.set("BaySemiOpen", bay_semi);
    if (!approx.is_absent()) r.set("ApproxPour", approx);
    if (!lift.is_absent()) r.set("LiftPour", lift);
    if (!max_batch.is_absent()) r.set("MaxBatch", max_batch);
    return r;
}

Record recipe_delays(const xmlNode* receptura, const Record& default_delays) {
    Value cement = optional_real(receptura, "header/oneskorenie_cement");
    Value admixture = optional_real(receptura, "header/oneskorenie_prisady");
    Value water = optional_real(receptura, "header/oneskorenie_voda");
    Record d = default_delays;
    Value configured_water = d.get("Water");
    d.set("CleanWater", configured_water);
    d.set("RecycledWater", configured_water);
    d.erase("Water");
    if (!cement.is_absent()) {
        d.set("Addition", cement);
        d.set("Cement", cement);
    }
    if (!admixture.is_absent()) d.set("Admixture", admixture);
    if (!water.is_absent()) {
        d.set("CleanWater", water);
        d.set("RecycledWater", water);
    }
    return d;
}

// Replaces the first record with the same dispatch id, or appends.
void merge_recipe(std::vector<Record>& recipes, Record fresh) {
    const Value note = fresh.get("Note");
    if (!note.is_absent()) {
        for (Record& old : recipes) {
            const Value* old_note = old.find("Note");
            if (!old_note || !old_note->is_text() || !note.is_text() ||
                old_note->as_text() != note.as_text())
                continue;
            kyrlib::log::info(kyrlib::to_text(old.at("Recipe")) + " updated in tarnel recipes");
            old = std::move(fresh);
            return;
        }
    }
    kyrlib::log::info("adding " + kyrlib::to_text(fresh.get("Recipe")) + " to tarnel recipes");
    recipes.push_back(std::move(fresh));
}

// Both lists as read, and the recipe list with the export merged in, ready to be written.
struct Merge {
    std::vector<Record> materials;
    ListSnapshot materials_read;
    std::vector<Record> recipes;
    ListSnapshot recipes_read;
};

Merge merge_from_fresh_reads(const std::string& fn, std::string_view document,
                             const std::string& materials_fn, const std::string& recipes_fn,
                             const List& material_order, const Record& default_delays,
                             const Record& tarnel_recipe_defaults) {
    Merge m;
    m.materials = read_list(materials_fn, m.materials_read, "material list");

    XmlDocument doc = XmlDocument::parse_bytes(document, fn);
    const xmlNode* root = doc.root();
    export_time_words(root);

    std::vector<Record> fresh;
    for (const xmlNode* receptura : xml_find_all(root, "receptury/receptura")) {
        Record r = build_recipe(receptura, tarnel_recipe_defaults);
        Record delays = recipe_delays(receptura, default_delays);
        List mats;
        try {
            mats = selvo_recipe_items_to_tarnel_materials(xml_find_all(receptura, "items/item"),
                                                          m.materials);
        } catch (const std::exception&) {
            kyrlib::log::exception(
                kyrlib::LogLevel::Error,
                "material problem in recipe " +
                    kyrlib::to_text(Value(xml_find_text(receptura, "header/nazov"))) +
                    ", skipping");
            continue;
        }
        mats = reorder_by(mats, "_selvo_id", material_order);
        add_k_origs(mats, 0);
        mats = add_delays(mats, delays);
        r.set("materials", std::move(mats));
        kyrlib::utils::refuse_line_breaks(r, "recipe");
        fresh.push_back(std::move(r));
    }

    m.recipes = read_list(recipes_fn, m.recipes_read, "recipe list");
    for (Record& r : fresh) merge_recipe(m.recipes, std::move(r));
    return m;
}

void call_hook(const std::string& fn) {
    if (before_replace_hook()) before_replace_hook()(fn);
}

}  // namespace

void set_before_list_replace_hook(std::function<void(const std::string&)> hook) {
    before_replace_hook() = std::move(hook);
}

List selvo_recipe_items_to_tarnel_materials(const std::vector<const xmlNode*>& items,
                                            const std::vector<Record>& tarnel_materials) {
    List out;
    for (size_t pos = 0; pos < items.size(); ++pos) {
        const xmlNode* item = items[pos];
        Value id(xml_find_text(item, "id"));
        std::optional<std::string> nazov = xml_find_text(item, "nazov");
        if (!nazov) throw kyrlib::KeyError("item " + std::to_string(pos) + " has no nazov");
        std::string name(kyrlib::trim(*nazov));
        std::optional<std::string> amount = xml_find_text(item, "mnozstvo");
        if (!amount) throw kyrlib::KeyError("item " + std::to_string(pos) + " has no mnozstvo");
        double weight = parse_selvo_real(*amount, "mnozstvo");
        const Record* m = kyrlib::utils::find_by(tarnel_materials, "Note", id);
        if (!m)
            throw kyrlib::ValueError("material " + kyrlib::to_text(id) + " (" + name +
                                     ") not found");
        out.emplace_back(Record{{"_selvo_id", id},
                                {"_type", m->at("Type")},
                                {"Name", m->at("Indication")},
                                {"Weight", weight}});
    }
    return out;
}

void process_selvo_recipe(const std::string& fn, const std::string& tarnel_material_list_fn,
                          const std::string& tarnel_recipe_list_fn, const Value& material_order,
                          const Value& default_material_delays,
                          const Value& tarnel_recipe_defaults) {
    merge_selvo_recipe(fn, read_export_input(fn), tarnel_material_list_fn, tarnel_recipe_list_fn,
                       material_order, default_material_delays, tarnel_recipe_defaults);
}

void merge_selvo_recipe(const std::string& fn, std::string_view document,
                        const std::string& tarnel_material_list_fn,
                        const std::string& tarnel_recipe_list_fn, const Value& material_order,
                        const Value& default_material_delays, const Value& tarnel_recipe_defaults) {
    const List& order = conf_list(material_order, "material_order");
    const Record& delays = conf_record(default_material_delays, "material_delays");
    const Record& defaults = conf_record(tarnel_recipe_defaults, "tarnel_recipe_defaults");

    // The station writes these lists too and takes no lock, so a change it made since our read
    // would be overwritten. Each list is checked (size, modification time, content) just before
    // it is replaced; a change starts the work again from fresh reads, a few times at most. Only
    // a change in the instant between the check and the rename can still be lost.
    int fresh_starts = 0;
    const auto start_again = [&](const std::string& changed) {
        if (fresh_starts == RECIPE_MERGE_RETRIES)
            throw kyrlib::StateError("tarnel list " + changed +
                                     " kept changing while the recipe export was merged; gave up "
                                     "after " +
                                     std::to_string(RECIPE_MERGE_RETRIES) + " fresh starts");
        ++fresh_starts;
        kyrlib::log::warning("tarnel list " + changed +
                             " changed while the recipe export was merged, starting again");
    };

    // Nothing is written until neither list has changed: the merged recipes were built from
    // both.
    std::vector<Record> materials;
    ListSnapshot materials_read;
    for (;;) {
        Merge m = merge_from_fresh_reads(fn, document, tarnel_material_list_fn,
                                         tarnel_recipe_list_fn, order, delays, defaults);
        call_hook(tarnel_recipe_list_fn);
        const std::string* changed =
            !unchanged(tarnel_recipe_list_fn, m.recipes_read)       ? &tarnel_recipe_list_fn
            : !unchanged(tarnel_material_list_fn, m.materials_read) ? &tarnel_material_list_fn
                                                                    : nullptr;
        if (!changed) {
            as_output_step("replacing tarnel recipe list " + tarnel_recipe_list_fn,
                           [&] { put_tarnel_recipes(tarnel_recipe_list_fn, m.recipes); });
            materials = std::move(m.materials);
            materials_read = std::move(m.materials_read);
            break;
        }
        start_again(*changed);
    }

    // The recipe list is in place now. Merging again would append the recipes without an id a
    // second time, so a material list changed from here on is only read afresh, which keeps the
    // station's change, and written back.
    for (;;) {
        call_hook(tarnel_material_list_fn);
        if (unchanged(tarnel_material_list_fn, materials_read)) break;
        start_again(tarnel_material_list_fn);
        materials = read_list(tarnel_material_list_fn, materials_read, "material list");
    }
    as_output_step("replacing tarnel material list " + tarnel_material_list_fn,
                   [&] { put_tarnel_materials(tarnel_material_list_fn, materials); });
}

}  // namespace selvo_bridge
