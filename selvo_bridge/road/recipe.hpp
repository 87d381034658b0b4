// selvo_bridge/road/recipe.hpp
//
// Recipe-list merge: every recipe of a dispatch recipe export becomes a record of the tarnel
// recipe list, replacing the recipe of the same dispatch id or appended at the end.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace selvo_bridge {

void process_selvo_recipe(const std::string& fn, const std::string& tarnel_material_list_fn,
                          const std::string& tarnel_recipe_list_fn,
                          const kyrlib::Value& material_order,
                          const kyrlib::Value& default_material_delays,
                          const kyrlib::Value& tarnel_recipe_defaults);
// The same over `document`, the bytes read from `fn`. A list that cannot be read for the moment
// fails with a ReadError, one that cannot be replaced with an OutputError.
void merge_selvo_recipe(const std::string& fn, std::string_view document,
                        const std::string& tarnel_material_list_fn,
                        const std::string& tarnel_recipe_list_fn,
                        const kyrlib::Value& material_order,
                        const kyrlib::Value& default_material_delays,
                        const kyrlib::Value& tarnel_recipe_defaults);

// Material entries (_selvo_id, _type, Name, Weight) of one recipe's items, in document order.
kyrlib::List selvo_recipe_items_to_tarnel_materials(
    const std::vector<const xmlNode*>& items, const std::vector<kyrlib::Record>& tarnel_materials);

// How often a merge starts again from fresh reads when the tarnel station changed a list while
// we merged; after that the export fails.
inline constexpr int RECIPE_MERGE_RETRIES = 3;
// Test seam: called just before a list is checked for changes and replaced, with the list's
// path (the recipe list's call comes before either list is written). Empty to remove it.
void set_before_list_replace_hook(std::function<void(const std::string&)> hook);

}  // namespace selvo_bridge
