// kyrlib/src/records/utils_ini.cpp
//
// The utility family of record writers. Unlike the record family in comm, values reach the
// parser as they are, so booleans are stored as 1 and 0, and private keys are never written.
#include "kyrlib/records/utils_ini.hpp"

#include "kyrlib/core/errors.hpp"

namespace kyrlib::utils {

namespace {

bool is_private(const std::string& key) {
    // A key is private when it begins with an underscore; the empty key is not private.
    return !key.empty() && key[0] == '_';
}

template <class Writer>
void to_file(Writer writer, const std::filesystem::path& fn) {
    // As in the record family, the parser is built from fn and written back to fn in cp1250.
    KyrConfigParser ini(fn, "cp1250");
    writer(ini);
    ini.write_file(fn, "cp1250");
}

}  // namespace

void dict_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section,
                 std::optional<std::string> prefix) {
    // The section is added when it is missing. With prefix "M1" the key "w" is stored as "M1_w";
    // without a prefix the key is stored as it is.
    if (!ini.has_section(section)) ini.add_section(section);
    for (const auto& [key, value] : d) {
        if (is_private(key)) continue;
        ini.set(section, prefix ? *prefix + "_" + key : key, value);
    }
}

void nested_dict_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    if (!ini.has_section(section)) ini.add_section(section);
    for (const auto& [key, value] : d) {
        if (is_private(key)) continue;
        // Private top-level keys are skipped before this test, so a list under a private key is
        // not written. Each element must be a record holding _k_orig, and it is written with that
        // slot as its prefix.
        if (value.is_list()) {
            for (const auto& entry : value.as_list()) {
                const Record& e = entry.as_record();
                // dict_to_ini skips private keys, so _k_orig itself never reaches the file.
                dict_to_ini(e, ini, section, to_text(e.at("_k_orig")));
            }
            continue;
        }
        ini.set(section, key, value);
    }
}

// Walks nested records and lists of records and throws on the first text that holds CR or LF,
// naming the key. List elements that are not records are never checked.
void refuse_line_breaks(const Record& d, std::string_view what) {
    for (const auto& [key, value] : d) {
        if (value.is_list()) {
            for (const auto& entry : value.as_list())
                if (entry.is_record()) refuse_line_breaks(entry.as_record(), what);
            continue;
        }
        if (value.is_record()) {
            refuse_line_breaks(value.as_record(), what);
            continue;
        }
        if (!value.is_text() || value.as_text().find_first_of("\r\n") == std::string::npos)
            continue;
        throw ValueError(std::string(what) + " value " + key +
                         " holds a line break, which an INI file cannot hold in one value");
    }
}

void dict_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section,
                   std::optional<std::string> prefix) {
    // The file form of dict_to_ini, through to_file.
    to_file([&](KyrConfigParser& ini) { dict_to_ini(d, ini, section, prefix); }, fn);
}

void nested_dict_to_ini_f(const Record& d, const std::filesystem::path& fn,
                          std::string_view section) {
    // The file form of nested_dict_to_ini, through to_file.
    to_file([&](KyrConfigParser& ini) { nested_dict_to_ini(d, ini, section); }, fn);
}

}  // namespace kyrlib::utils
