// selvo_bridge/operations/platform_checks.hpp
//
// What the service checks of the machine once at start-up, where the plant's guarantees rest on
// it: warnings only, since the service works on regardless.
#pragma once

#include <string>
#include <vector>

namespace selvo_bridge {

// Logs one WARNING for each of: the system-wide UTF-8 setting (it turns the configuration, the
// log and the reports into UTF-8), and each volume among `dirs` (the working folder and the
// output directories) whose file system keeps no metadata log (not NTFS or ReFS), where a power
// cut may lose a rename the service counted as done. Directories whose volume cannot be told are
// left alone.
void warn_about_the_platform(const std::vector<std::string>& dirs);

}  // namespace selvo_bridge
