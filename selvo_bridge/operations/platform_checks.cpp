// selvo_bridge/operations/platform_checks.cpp
#include "selvo_bridge/operations/platform_checks.hpp"

#include <set>

#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;
namespace os = kyrlib::os;

void warn_about_the_platform(const std::vector<std::string>& dirs) {
    if (os::system_code_page_is_utf8_by_choice())
        log::warning(
            "the system's code page is UTF-8 (65001, the system-wide UTF-8 setting): the "
            "configuration, the log and the reports are read and written as UTF-8, which the "
            "plant's other programs may not expect");
    std::set<std::string> told;
    for (const std::string& dir : dirs) {
        const std::optional<os::Volume> v = os::volume_of(dir);
        if (!v || !told.insert(v->root).second) continue;
        if (v->file_system == "NTFS" || v->file_system == "ReFS") continue;
        log::warning("the volume " + v->root + " of " + dir + " has the file system " +
                     (v->file_system.empty() ? std::string("(unnamed)") : v->file_system) +
                     ", which keeps no metadata log: a file handed over there may be lost or "
                     "left twice by a power cut");
    }
}

}  // namespace selvo_bridge
