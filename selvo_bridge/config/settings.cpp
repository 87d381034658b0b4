// selvo_bridge/config/settings.cpp
#include "selvo_bridge/config/settings.hpp"

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/locations.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

using kyrlib::Value;

std::optional<std::string> setting_from_conf(const kyrlib::Record& conf, const std::string& key) {
    const Value* v = conf.find(key);
    // A missing key and an explicit null both give nullopt, leaving the missing-setting message to
    // the caller.
    if (!v || v->is_absent()) return std::nullopt;
    if (v->is_text()) return v->as_text();
    // Numbers and booleans become setting text through kyrlib::to_text; lists and objects fall
    // through to the TypeError.
    if (v->is_number() || v->is_bool()) return kyrlib::to_text(*v);
    throw kyrlib::TypeError("configuration key '" + key + "' must be text, not " +
                            std::string(v->kind_name()));
}

// The system path is first, then a name relative to the working directory.
std::vector<std::string> conf_locations() {
    return {kyrlib::constants::kyrsys_path("/kyrsys/conf/selvo_bridge.hjson"),
            "selvo_bridge.hjson"};
}

std::string conf_places() {
    std::string places;
    for (const std::string& l : conf_locations())
        places += (places.empty() ? "" : " or ") + kyrlib::os::absolute_path(l);
    return places;
}

}  // namespace selvo_bridge
