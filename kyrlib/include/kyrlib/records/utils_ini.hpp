// kyrlib/include/kyrlib/records/utils_ini.hpp
//
// The utility family of record writers, offered to the plant's other tools: values go through
// `KyrConfigParser::set` as they are (booleans 1 and 0), and keys beginning with '_' are never
// written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyrlib/core/value.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace kyrlib::utils {

// Writes the record's public keys (as `{prefix}_{key}` when a prefix is given) into the section,
// adding it when missing. Lists are not flattened here.
void dict_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section,
                 std::optional<std::string> prefix = {});
// Writes the record's public keys, flattening each list of entries under its `_k_orig` (KeyError
// for an entry without one).
void nested_dict_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section);
// ValueError naming the key when a text value of the record (or of a record in one of its lists)
// holds a carriage return or a line feed. The dialect writes such a value over several lines,
// and a reader that trims its lines would take a further line for a key of its own: a value
// that came from another program is refused before it is written. `what` names the record.
void refuse_line_breaks(const Record& d, std::string_view what);
// File forms: read `fn` (Windows-1250), apply, write the file back (Windows-1250).
void dict_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section,
                   std::optional<std::string> prefix = {});
void nested_dict_to_ini_f(const Record& d, const std::filesystem::path& fn,
                          std::string_view section);

}  // namespace kyrlib::utils
