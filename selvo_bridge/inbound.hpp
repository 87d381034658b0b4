// selvo_bridge/inbound.hpp
//
// The inbound pass: once per cycle, the dispatch system's orders and recipe exports in the
// from-selvo directory are converted and then archived, whether their conversion worked or not.
#pragma once

#include <string>

#include "kyrlib/value.hpp"

namespace selvo_bridge {

// Returns true when at least one file's conversion failed. Errors outside a single file (the
// archive cannot be made, the directory cannot be listed, a move fails) leave the pass.
bool check_selvo_dir(const std::string& from_selvo_dir, const std::string& to_manager_dir,
                     const std::string& material_ini_fn, const std::string& tarnel_recipes_fn,
                     const std::string& plant_prefix, const kyrlib::Value& material_order,
                     const kyrlib::Value& default_material_delays,
                     const kyrlib::Value& tarnel_recipe_defaults,
                     const kyrlib::Value& recipe_defaults);

}  // namespace selvo_bridge
