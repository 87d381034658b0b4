// selvo_bridge/operations/empty_table.cpp
#include "selvo_bridge/operations/empty_table.hpp"

#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

// Any non-zero count returns none. Zero gives the bare text, and the session explanation is
// appended only for a Windows service.
std::optional<std::string> empty_table_warning(size_t items, bool windows_service) {
    if (items != 0) return std::nullopt;
    std::string text = "the shared-memory table has no items";
    if (windows_service)
        text +=
            ": a service does not see a table made in a desktop session; see README, "
            "\"The shared-memory table\"";
    return text;
}

void warn_about_an_empty_table(const kyrlib::KyrLibSh& table, bool as_service) {
    // windows_service is true only when the program runs as a service on Windows, so elsewhere the
    // warning carries no session explanation.
    if (auto text = empty_table_warning(table.size(), as_service && kyrlib::os::is_windows()))
        kyrlib::log::warning(*text);
}

}  // namespace selvo_bridge
