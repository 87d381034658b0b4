// selvo_bridge/road/order.hpp
//
// Order conversion: one order document of the dispatch system becomes one order file (.ord, or
// .ddd for a volume of 0 or less) for the order manager, with its materials looked up in the
// tarnel material list, ordered, numbered per kind and given their delays, and with the slot map
// section `selvo_bridge` that the batch report reads back.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "kyrlib/core/value.hpp"
#include "kyrlib/files/files.hpp"
#include "selvo_bridge/road/tarnel.hpp"

namespace selvo_bridge {

// Converts the order document `fn` and puts its order file in place at once.
void process_selvo_order(const std::string& fn, const std::string& to_manager_dir,
                         const std::string& material_ini_fn, const kyrlib::Value& material_order,
                         const kyrlib::Value& default_material_delays,
                         const kyrlib::Value& recipe_defaults);

// The conversion alone, over `document`, the bytes read from `fn`: the order file is written
// under its temporary name (OutputError when it cannot be) and returned open and not yet synced,
// for the caller to sync and put in place. ReadError when the tarnel material list cannot be read
// for the moment (see read_fault.hpp).
kyrlib::files::StagedFile stage_selvo_order(const std::string& fn, std::string_view document,
                                            const std::string& to_manager_dir,
                                            const std::string& material_ini_fn,
                                            const kyrlib::Value& material_order,
                                            const kyrlib::Value& default_material_delays,
                                            const kyrlib::Value& recipe_defaults);

// Material entries (_selvo_seq, _selvo_id, _type, Name, Weight) in document order.
kyrlib::List selvo_order_items_to_materials(const std::vector<const xmlNode*>& items,
                                            const MaterialList& tarnel_materials);

// The records sorted stably by the position of their value under `k` in `ordered_list`; values
// not listed sit where the list has its first absent element (appended at the end when none).
kyrlib::List reorder_by(const kyrlib::List& mats, std::string_view k,
                        const kyrlib::List& ordered_list);
// Sets `_k_orig` of each entry to its kind and a per-kind counter starting at `starting_index`.
void add_k_origs(kyrlib::List& mats, int64_t starting_index);
// Copies of the entries with `Delay` set to the delay of their kind (absent when none).
kyrlib::List add_delays(const kyrlib::List& mats, const kyrlib::Record& material_delays);

// Helpers shared with the recipe merge.
// The text of a real-valued element: a decimal number with a point (blanks around allowed).
double parse_selvo_real(const std::string& text, std::string_view what);
// The element's real when its text is present and non-empty, else absent.
kyrlib::Value optional_real(const xmlNode* from, std::string_view path);
// A configuration value that must be an object / a list, with a clear error otherwise.
const kyrlib::Record& conf_record(const kyrlib::Value& v, std::string_view key);
const kyrlib::List& conf_list(const kyrlib::Value& v, std::string_view key);
// The required text of `cas_exportu` split into its two words.
std::pair<std::string, std::string> export_time_words(const xmlNode* root);

}  // namespace selvo_bridge
