// selvo_bridge/inbound.cpp
#include "selvo_bridge/inbound.hpp"

#include "kyrlib/errors.hpp"
#include "kyrlib/logging.hpp"
#include "kyrlib/utils.hpp"
#include "selvo_bridge/archive.hpp"
#include "selvo_bridge/interrupt.hpp"
#include "selvo_bridge/journal.hpp"
#include "selvo_bridge/order.hpp"
#include "selvo_bridge/recipe.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;

bool check_selvo_dir(const std::string& from_selvo_dir, const std::string& to_manager_dir,
                     const std::string& material_ini_fn, const std::string& tarnel_recipes_fn,
                     const std::string& plant_prefix, const kyrlib::Value& material_order,
                     const kyrlib::Value& default_material_delays,
                     const kyrlib::Value& tarnel_recipe_defaults,
                     const kyrlib::Value& recipe_defaults) {
    const std::string archive = ensure_archive(from_selvo_dir);
    bool errors = false;
    for (const std::string& name : kyrlib::utils::list_dir(from_selvo_dir)) {
        check_interrupt();
        if (name.ends_with("_") || !name.ends_with(".xml")) continue;
        if (name.compare(0, plant_prefix.size(), plant_prefix) != 0) continue;
        const std::string path = from_selvo_dir + "/" + name;
        if (name.find("ZAKB") != std::string::npos) {
            log::info("processing selvo order " + path);
            try {
                process_selvo_order(path, to_manager_dir, material_ini_fn, material_order,
                                    default_material_delays, recipe_defaults);
            } catch (const std::exception&) {
                log::exception(kyrlib::LogLevel::Error, "selvo order exception");
                errors = true;
                if (is_output_fault(std::current_exception())) continue;
            }
        } else if (name.find("RECB") != std::string::npos) {
            log::info("processing selvo recipe " + path);
            try {
                process_selvo_recipe(path, material_ini_fn, tarnel_recipes_fn, material_order,
                                     default_material_delays, tarnel_recipe_defaults);
            } catch (const std::exception&) {
                log::exception(kyrlib::LogLevel::Error, "selvo recipe exception");
                errors = true;
                if (is_output_fault(std::current_exception())) continue;
            }
        } else {
            continue;
        }
        // An input whose output could not be written stays and is taken up again next cycle;
        // every other input taken up goes to the archive, converted or not: the dispatch system
        // exports a faulty one again, and nothing is ever deleted.
        log::debug("moving " + path + " to " + archive + "/" + name);
        kyrlib::utils::move_file(path, archive + "/" + name);
    }
    return errors;
}

}  // namespace selvo_bridge
