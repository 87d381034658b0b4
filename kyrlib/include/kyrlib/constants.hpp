// kyrlib/include/kyrlib/constants.hpp
//
// The standard locations of the plant's files and directories, tried in order: relative
// candidates first (a tool run beside the plant's set, comm, lingual and signalsrecorder
// directories), then the installation under /kyrsys/.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kyrlib::constants {

inline const std::vector<std::string> BASE_INI_LOCATIONS = {
    "../set/base.ini",
    "../set/base/base.ini",
    "/kyrsys/set/base.ini",
    "/kyrsys/set/base/base.ini",
};

inline const std::vector<std::string> PARAMETERS_INI_LOCATIONS = {
    "../set/parameters.ini",
    "../set/parameters/parameters.ini",
    "/kyrsys/set/parameters.ini",
    "/kyrsys/set/parameters/parameters.ini",
};

inline const std::vector<std::string> PLACEMENT_INI_LOCATIONS = {
    "../comm/placemnt.ini",
    "../comm/placemnt/placemnt.ini",
    "../comm/cs/placemnt/placemnt.ini",
    "../comm/sk/placemnt/placemnt.ini",
    "../comm/en/placemnt/placemnt.ini",
    "/kyrsys/comm/placemnt.ini",
    "/kyrsys/comm/placemnt/placemnt.ini",
    "/kyrsys/comm/cs/placemnt/placemnt.ini",
    "/kyrsys/comm/sk/placemnt/placemnt.ini",
    "/kyrsys/comm/en/placemnt/placemnt.ini",
};

inline const std::vector<std::string> MATERIAL_INI_LOCATIONS = {
    "../comm/material.ini",
    "../comm/material/material.ini",
    "../comm/cs/material/material.ini",
    "../comm/sk/material/material.ini",
    "../comm/en/material/material.ini",
    "/kyrsys/comm/material.ini",
    "/kyrsys/comm/material/material.ini",
    "/kyrsys/comm/cs/material/material.ini",
    "/kyrsys/comm/sk/material/material.ini",
    "/kyrsys/comm/en/material/material.ini",
};

inline const std::vector<std::string> SETTINGS_INI_LOCATIONS = {
    "../set/settings.ini",
    "../set/settings/settings.ini",
    "/kyrsys/set/settings.ini",
    "/kyrsys/set/settings/settings.ini",
};

// File-name patterns of the signal recorder's streams.
inline const std::vector<std::string> SIGNALS_DAT_LOCATIONS = {
    "../signalsrecorder/signals*.dat",
    "../signalsrecorder/signals*.jsons",
    "../signalsrecorder/signals*.jsons.xz",
    "../signalsrecorder/signals*.msgpack",
    "../signalsrecorder/signals*.msgpack.xz",
    "/kyrsys/signalsrecorder/signals*.dat",
    "/kyrsys/signalsrecorder/signals*.jsons",
    "/kyrsys/signalsrecorder/signals*.jsons.xz",
    "/kyrsys/signalsrecorder/signals*.msgpack",
    "/kyrsys/signalsrecorder/signals*.msgpack.xz",
    "/kyrsys/history/signals/signals*.dat",
    "/kyrsys/history/signals/signals*.jsons",
    "/kyrsys/history/signals/signals*.jsons.xz",
    "/kyrsys/history/signals/signals*.msgpack",
    "/kyrsys/history/signals/signals*.msgpack.xz",
};

// Parameter captions by language; after the first entry the relative and the absolute
// candidate of each language stand together.
inline const std::vector<std::string> PARAM_CAPTIONS_LOCATIONS = {
    "../lingual/data/param.ini",        "../lingual/data/cs/param.cs",
    "/kyrsys/lingual/data/cs/param.cs", "../lingual/data/sk/param.sk",
    "/kyrsys/lingual/data/sk/param.sk",
};

inline const std::vector<std::string> CTR_MAN_LOCATIONS = {
    "../comm/ctr_man",      "../comm/cs/ctr_man",      "../comm/sk/ctr_man",
    "/kyrsys/comm/ctr_man", "/kyrsys/comm/cs/ctr_man", "/kyrsys/comm/sk/ctr_man",
};
inline const std::vector<std::string> DIS_MAN_LOCATIONS = {
    "../comm/dis_man",      "../comm/cs/dis_man",      "../comm/sk/dis_man",
    "/kyrsys/comm/dis_man", "/kyrsys/comm/cs/dis_man", "/kyrsys/comm/sk/dis_man",
};
inline const std::vector<std::string> MAN_CTR_LOCATIONS = {
    "../comm/man_ctr",      "../comm/cs/man_ctr",      "../comm/sk/man_ctr",
    "/kyrsys/comm/man_ctr", "/kyrsys/comm/cs/man_ctr", "/kyrsys/comm/sk/man_ctr",
};
inline const std::vector<std::string> MAN_DIS_LOCATIONS = {
    "../comm/man_dis",      "../comm/cs/man_dis",      "../comm/sk/man_dis",
    "/kyrsys/comm/man_dis", "/kyrsys/comm/cs/man_dis", "/kyrsys/comm/sk/man_dis",
};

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
