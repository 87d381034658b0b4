// selvo_bridge/operations/platform_checks.hpp
//
// What the service checks of the machine once at start-up, where the plant's guarantees rest on
// it: warnings only, since the service works on regardless. The same findings of the ground the
// service stands on are lines of --check, and --install-service looks at the program's folder.
#pragma once

#include <string>
#include <vector>

#include "selvo_bridge/operations/check.hpp"

namespace selvo_bridge {

// Logs one WARNING for each of: the system-wide UTF-8 setting (it turns the configuration, the
// log and the reports into UTF-8), and each volume among `dirs` (the working folder and the
// output directories) whose file system keeps no metadata log (not NTFS or ReFS), where a power
// cut may lose a rename the service counted as done. Directories whose volume cannot be told are
// left alone.
void warn_about_the_platform(const std::vector<std::string>& dirs);

// ---- The ground a privileged service stands on
// A service with the system's full rights runs what its configuration names and loads the plant
// library and its own program: an account that may change one of them, or the folder they are
// in, may have the service run what it chose.

// For each of `paths`, each account beyond the local system account, the Administrators,
// TrustedInstaller and `own_sid` that may change it, as "<path> can be changed by <account>: the
// service runs as <runs_as>". Paths that are not there, or whose rights cannot be read, are left
// out; nothing where the platform keeps no such rights.
std::vector<std::string> who_may_change_the_ground(const std::vector<std::string>& paths,
                                                   const std::string& own_sid,
                                                   const std::string& runs_as);

// The folder of the running program.
std::string program_folder();

// What the service stands on, as absolute paths, each once: the configuration file `conf_fn`,
// the working folder, the plant library and the folder of the running program.
std::vector<std::string> service_ground(const std::string& conf_fn);

// The findings of who_may_change_the_ground() over service_ground() for this process, which runs
// as "LocalSystem" or as the account it is; none when it does not hold the system's full rights.
std::vector<std::string> ground_findings(const std::string& conf_fn);

// At start-up: a WARNING for each finding.
void warn_about_the_ground(const std::string& conf_fn);
// In --check: a warn line for each finding, for the configuration the check found as a run
// finds it (-c in `options`, else the standard places).
void check_the_ground(PlantCheck& check, const OptionValues& options);

}  // namespace selvo_bridge
