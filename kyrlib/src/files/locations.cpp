// kyrlib/src/files/locations.cpp
#include "kyrlib/files/locations.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "kyrlib/platform/os.hpp"

namespace kyrlib::constants {

namespace fs = std::filesystem;

namespace {
// The prefix that marks a path as belonging to the installation; kyrsys_path swaps it for the root
// of this run, and any path without it is left alone.
constexpr std::string_view kInstallation = "/kyrsys";

// The list with its installation entries under the installation's root of this run.
std::vector<std::string> installed(std::vector<std::string> paths) {
    // The lists below are built during static initialization, so they take KYRSYS_ROOT as it is at
    // that time; a later change of the variable does not reach them.
    for (std::string& p : paths) p = kyrsys_path(p);
    return paths;
}
}  // namespace

std::string kyrsys_root() {
    const std::optional<std::string> env = os::environment_variable("KYRSYS_ROOT");
    // An unset variable and an empty one both fall back to "/kyrsys", so the installation paths
    // then stay exactly as written.
    if (!env || env->empty()) return std::string(kInstallation);
    std::string root = *env;
    // "/srv/plant/" and "/srv/plant" are the same root; the root of the drive stays itself.
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root;
}

// With root "/srv/plant", "/kyrsys/set/base.ini" becomes "/srv/plant/set/base.ini" and a bare
// "/kyrsys" becomes "/srv/plant"; "../set/base.ini" is returned unchanged.
std::string kyrsys_path(std::string_view path) {
    if (!path.starts_with(kInstallation)) return std::string(path);
    std::string_view rest = path.substr(kInstallation.size());
    if (!rest.empty() && rest.front() != '/') return std::string(path);  // "/kyrsys2/..."
    std::string root = kyrsys_root();
    // With root "/", plain joining would give "//set/base.ini"; dropping the root gives
    // "/set/base.ini", while a bare "/kyrsys" still maps to "/".
    if (root == "/" && !rest.empty()) root.clear();
    return root + std::string(rest);
}

// The order of each list is its order of preference: the lookups take the first entry that fits,
// so paths relative to the working directory win over the installed ones.
const std::vector<std::string> BASE_INI_LOCATIONS = installed({
    "../set/base.ini",
    "../set/base/base.ini",
    "/kyrsys/set/base.ini",
    "/kyrsys/set/base/base.ini",
});

const std::vector<std::string> PARAMETERS_INI_LOCATIONS = installed({
    "../set/parameters.ini",
    "../set/parameters/parameters.ini",
    "/kyrsys/set/parameters.ini",
    "/kyrsys/set/parameters/parameters.ini",
});

const std::vector<std::string> PLACEMENT_INI_LOCATIONS = installed({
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
});

const std::vector<std::string> MATERIAL_INI_LOCATIONS = installed({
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
});

const std::vector<std::string> SETTINGS_INI_LOCATIONS = installed({
    "../set/settings.ini",
    "../set/settings/settings.ini",
    "/kyrsys/set/settings.ini",
    "/kyrsys/set/settings/settings.ini",
});

// These entries are patterns for try_file_glob: the first pattern with any match supplies every
// name it matches, and the later patterns are not looked at.
const std::vector<std::string> SIGNALS_DAT_LOCATIONS = installed({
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
});

const std::vector<std::string> PARAM_CAPTIONS_LOCATIONS = installed({
    "../lingual/data/param.ini",
    "../lingual/data/cs/param.cs",
    "/kyrsys/lingual/data/cs/param.cs",
    "../lingual/data/sk/param.sk",
    "/kyrsys/lingual/data/sk/param.sk",
});

const std::vector<std::string> CTR_MAN_LOCATIONS = installed({
    "../comm/ctr_man",
    "../comm/cs/ctr_man",
    "../comm/sk/ctr_man",
    "/kyrsys/comm/ctr_man",
    "/kyrsys/comm/cs/ctr_man",
    "/kyrsys/comm/sk/ctr_man",
});
const std::vector<std::string> DIS_MAN_LOCATIONS = installed({
    "../comm/dis_man",
    "../comm/cs/dis_man",
    "../comm/sk/dis_man",
    "/kyrsys/comm/dis_man",
    "/kyrsys/comm/cs/dis_man",
    "/kyrsys/comm/sk/dis_man",
});
const std::vector<std::string> MAN_CTR_LOCATIONS = installed({
    "../comm/man_ctr",
    "../comm/cs/man_ctr",
    "../comm/sk/man_ctr",
    "/kyrsys/comm/man_ctr",
    "/kyrsys/comm/cs/man_ctr",
    "/kyrsys/comm/sk/man_ctr",
});
const std::vector<std::string> MAN_DIS_LOCATIONS = installed({
    "../comm/man_dis",
    "../comm/cs/man_dis",
    "../comm/sk/man_dis",
    "/kyrsys/comm/man_dis",
    "/kyrsys/comm/cs/man_dis",
    "/kyrsys/comm/sk/man_dis",
});

// An entry whose kind cannot be determined counts as absent, and the search goes on; an empty list
// gives nullopt.
std::optional<std::string> try_file(const std::vector<std::string>& fns) {
    for (const std::string& fn : fns) {
        std::error_code ec;
        if (os::kind_of(fn, ec) == os::FileKind::regular) return fn;
    }
    return std::nullopt;
}

// Works like try_file, but accepts only directories, so a regular file at a candidate path is
// skipped.
std::optional<std::string> try_dir(const std::vector<std::string>& fns) {
    for (const std::string& fn : fns) {
        std::error_code ec;
        if (os::kind_of(fn, ec) == os::FileKind::directory) return fn;
    }
    return std::nullopt;
}

namespace {
// '*' matches any run of characters; everything else matches itself.
bool wildcard_match(std::string_view pat, std::string_view name) {
    // Greedy matching that backtracks to the last '*': star holds its position in the pattern and
    // resume the point in the name where it began. On a mismatch the star takes one more
    // character. For "a*b" against "aab", 'b' first meets the second 'a', the star takes that 'a',
    // and 'b' then matches.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pat.size() && pat[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// The names in `dir` (listing order) that match `pat`; nothing when the directory cannot be
// listed, since a missing candidate directory is the normal case.
std::vector<std::string> glob_one(const std::string& pattern) {
    // Only the last '/' splits the pattern, and the directory part is listed as written, with no
    // wildcards in it; it keeps its slash so that each result is dir_part plus the name.
    size_t slash = pattern.rfind('/');
    std::string dir_part = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    std::string_view name_pat = std::string_view(pattern).substr(dir_part.size());
    std::vector<std::string> out;
    // A pattern that ends in '/' has no name part and matches nothing.
    if (name_pat.empty()) return out;
    std::error_code ec;
    const std::vector<std::string> names =
        os::list_directory(dir_part.empty() ? "." : dir_part, ec);
    // Hidden names are not matched by a '*' that they would have to begin with.
    const bool hidden_ok = name_pat.front() == '.';
    for (const std::string& name : names) {
        if (name.front() == '.' && !hidden_ok) continue;
        if (wildcard_match(name_pat, name)) out.push_back(dir_part + name);
    }
    return out;
}
}  // namespace

// The matches of the first pattern that has any, in listing order; unlike try_file, the kind of
// each match is not checked. Gives nullopt when no pattern matches.
std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns) {
    for (const std::string& pattern : fns) {
        auto found = glob_one(pattern);
        if (!found.empty()) return found;
    }
    return std::nullopt;
}

}  // namespace kyrlib::constants
