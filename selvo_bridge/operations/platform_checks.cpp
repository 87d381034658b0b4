// selvo_bridge/operations/platform_checks.cpp
#include "selvo_bridge/operations/platform_checks.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "kyrlib/files/locations.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/config/settings.hpp"

namespace selvo_bridge {

namespace log = kyrlib::log;
namespace os = kyrlib::os;

// The UTF-8 warning is given at most once. Then each volume is told at most once, keyed on its
// root. Directories whose volume cannot be told are skipped. The file system's name is compared
// exactly, so only "NTFS" and "ReFS" pass.
void warn_about_the_platform(const std::vector<std::string>& dirs) {
    if (os::system_code_page_is_utf8_by_choice())
        log::warning(
            "the system's code page is UTF-8 (65001, the system-wide UTF-8 setting): the "
            "configuration, the log and the reports are read and written as UTF-8, which the "
            "plant's other programs may not expect");
    std::set<std::string> told;
    for (const std::string& dir : dirs) {
        const std::optional<os::Volume> v = os::volume_of(dir);
        // When `insert` returns `second` false, the root was seen before: two directories on one
        // volume give one warning.
        if (!v || !told.insert(v->root).second) continue;
        if (v->file_system == "NTFS" || v->file_system == "ReFS") continue;
        log::warning("the volume " + v->root + " of " + dir + " has the file system " +
                     (v->file_system.empty() ? std::string("(unnamed)") : v->file_system) +
                     ", which keeps no metadata log: a file handed over there may be lost or "
                     "left twice by a power cut");
    }
}

std::vector<std::string> who_may_change_the_ground(const std::vector<std::string>& paths,
                                                   const std::string& own_sid,
                                                   const std::string& runs_as) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        // A fresh `ec` for each path. It is not looked at; a path whose rights cannot be read
        // simply yields no accounts.
        std::error_code ec;
        // One line for each account that may change the path, so one path may give several lines.
        for (const std::string& account : os::who_may_change(p, own_sid, ec))
            out.push_back(p + " can be changed by " + account + ": the service runs as " + runs_as);
    }
    return out;
}

std::string program_folder() {
    const std::string program = os::executable_path();
    const size_t cut = program.find_last_of("/\\");
    // The path is cut at its last '/' or '\\'. A cut at 0 keeps the root: "/selvo" gives "/". A
    // path with no separator at all is returned whole.
    return cut == std::string::npos ? program : program.substr(0, cut == 0 ? 1 : cut);
}

std::vector<std::string> service_ground(const std::string& conf_fn) {
    std::vector<std::string> paths{os::absolute_path(conf_fn), os::working_directory()};
    const os::SharedMemoryLibraries libraries = os::shared_memory_libraries();
    // The plant library is added only when shared-memory libraries exist and the path names a
    // regular file.
    if (libraries.exist) {
        const std::string library =
            os::absolute_path(kyrlib::constants::kyrsys_path(libraries.table));
        std::error_code ec;
        if (os::kind_of(library, ec) == os::FileKind::regular) paths.push_back(library);
    }
    paths.push_back(program_folder());
    // Duplicates are dropped and the first order is kept: a program running from its own working
    // folder gives one entry for both.
    std::vector<std::string> once;
    for (std::string& p : paths)
        if (std::find(once.begin(), once.end(), p) == once.end()) once.push_back(std::move(p));
    return once;
}

std::vector<std::string> ground_findings(const std::string& conf_fn) {
    const std::optional<os::ProcessAccount> account = os::process_account();
    // An account that cannot be told, or one without the system's full rights, yields no findings.
    if (!account || !account->privileged) return {};
    return who_may_change_the_ground(service_ground(conf_fn), account->sid,
                                     account->local_system ? "LocalSystem" : account->name);
}

void warn_about_the_ground(const std::string& conf_fn) {
    for (const std::string& finding : ground_findings(conf_fn)) log::warning(finding);
}

void check_the_ground(PlantCheck& check, const OptionValues& options) {
    std::optional<std::string> conf_fn;
    // A `-c` with an empty value counts as not given, and the standard locations are searched
    // instead.
    if (auto c = options.find("-c"); c != options.end() && !c->second.empty()) conf_fn = c->second;
    if (!conf_fn) conf_fn = kyrlib::constants::try_file(conf_locations());
    if (!conf_fn) return;  // said by the check of the configuration
    for (std::string& finding : ground_findings(*conf_fn)) check.warn(std::move(finding));
}

}  // namespace selvo_bridge
