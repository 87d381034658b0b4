// kyrlib/include/kyrlib/files/locations.hpp
//
// The standard locations of the plant's files and directories, tried in order: relative
// candidates first (a tool run beside the plant's set, comm, lingual and signalsrecorder
// directories), then the installation under /kyrsys/. The environment variable KYRSYS_ROOT,
// when set and not empty, moves the installation (a developer's machine, a test, the demo
// plant): every /kyrsys/ location of the system is then taken under that root instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrlib::constants {

// The installation's root: KYRSYS_ROOT when set and not empty (without a trailing separator),
// "/kyrsys" otherwise. Read from the environment at every call.
std::string kyrsys_root();

// `path` with its leading "/kyrsys" replaced by kyrsys_root(): "/kyrsys/log/selvo_bridge.log"
// gives "$KYRSYS_ROOT/log/selvo_bridge.log". Any other path, relative ones included, is returned
// as it is. The one place where the installation is moved.
std::string kyrsys_path(std::string_view path);

// The location lists, with their installation entries taken through kyrsys_path when the
// program starts.
extern const std::vector<std::string> BASE_INI_LOCATIONS;
extern const std::vector<std::string> PARAMETERS_INI_LOCATIONS;
extern const std::vector<std::string> PLACEMENT_INI_LOCATIONS;
extern const std::vector<std::string> MATERIAL_INI_LOCATIONS;
extern const std::vector<std::string> SETTINGS_INI_LOCATIONS;
// File-name patterns of the signal recorder's streams.
extern const std::vector<std::string> SIGNALS_DAT_LOCATIONS;
// Parameter captions by language; after the first entry the relative and the absolute
// candidate of each language stand together.
extern const std::vector<std::string> PARAM_CAPTIONS_LOCATIONS;
// The exchange directories of the plant's comm directory.
extern const std::vector<std::string> CTR_MAN_LOCATIONS;
extern const std::vector<std::string> DIS_MAN_LOCATIONS;
extern const std::vector<std::string> MAN_CTR_LOCATIONS;
extern const std::vector<std::string> MAN_DIS_LOCATIONS;

// The first candidate, exactly as written, that names an existing regular file (try_file) or
// directory (try_dir); absent when none does. Never throws for missing paths.
std::optional<std::string> try_file(const std::vector<std::string>& fns);
std::optional<std::string> try_dir(const std::vector<std::string>& fns);

// The paths matching the first pattern that matches anything, in the pattern's form (directory
// part as written, then the name) and in the directory's listing order; absent when no pattern
// matches. In a pattern '*' stands for any run of characters within one name; it does not match
// a leading '.' unless the pattern starts with one.
std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns);

}  // namespace kyrlib::constants
