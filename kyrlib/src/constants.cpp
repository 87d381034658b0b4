// kyrlib/src/constants.cpp
#include "kyrlib/constants.hpp"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace kyrlib::constants {

namespace fs = std::filesystem;

std::optional<std::string> try_file(const std::vector<std::string>& fns) {
    for (const std::string& fn : fns) {
        std::error_code ec;
        if (fs::is_regular_file(fn, ec)) return fn;
    }
    return std::nullopt;
}

std::optional<std::string> try_dir(const std::vector<std::string>& fns) {
    for (const std::string& fn : fns) {
        std::error_code ec;
        if (fs::is_directory(fn, ec)) return fn;
    }
    return std::nullopt;
}

namespace {
// '*' matches any run of characters; everything else matches itself.
bool wildcard_match(std::string_view pat, std::string_view name) {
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
    size_t slash = pattern.rfind('/');
    std::string dir_part = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    std::string_view name_pat = std::string_view(pattern).substr(dir_part.size());
    std::vector<std::string> out;
    if (name_pat.empty()) return out;
    DIR* d = ::opendir(dir_part.empty() ? "." : dir_part.c_str());
    if (!d) return out;
    // Hidden names are not matched by a '*' that they would have to begin with.
    const bool hidden_ok = name_pat.front() == '.';
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name.front() == '.' && !hidden_ok) continue;
        if (wildcard_match(name_pat, name)) out.push_back(dir_part + std::string(name));
    }
    ::closedir(d);
    return out;
}
}  // namespace

std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns) {
    for (const std::string& pattern : fns) {
        auto found = glob_one(pattern);
        if (!found.empty()) return found;
    }
    return std::nullopt;
}

}  // namespace kyrlib::constants
