// selvo_bridge/road/archive.hpp
//
// The `archive` subdirectory beside the inputs of each pass, where processed inputs go; nothing
// the service takes up is ever deleted.
#pragma once

#include <string>

namespace selvo_bridge {

// The path of `dir` + "/archive", created (and logged at INFO) when it is not there yet.
// FileError when it cannot be created.
std::string ensure_archive(const std::string& dir);

}  // namespace selvo_bridge
