// kyrlib/include/kyrlib/records/comm.hpp
//
// The exchange records that the plant's components hand to one another as INI sections (order,
// recipe, batch request, the two batch evidences, interruption): their prototypes, the material
// slot scheme, the readers that make typed records of sections and the record-family writers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace kyrlib::comm {

enum class FieldType { Int, Real, Text };
using Prototype = std::vector<std::pair<std::string, FieldType>>;

extern const Prototype recipe_prototype;
extern const Prototype recipe_prototype_mat;
extern const Prototype order_prototype;
extern const Prototype batch_request_prototype;
extern const Prototype batch_request_prototype_mat;
extern const Prototype batch_evidence1_prototype;
extern const Prototype batch_evidence1_prototype_mat;
extern const Prototype batch_evidence2_prototype;
extern const Prototype interruption_prototype;

// Key repairs of the batch request section, (old, new) in order.
extern const std::vector<std::pair<std::string, std::string>> batch_request_fixes;

// The material kinds in slot-key order.
extern const std::vector<std::string> material_kinds;

// All 500 slot keys, kind-major: Aggregate0..Aggregate99, Addition0.., Admixture.., Cement..,
// Water..
const std::vector<std::string>& generate_material_prefixes();
// The same slot keys, each with its kind.
const std::vector<std::pair<std::string, std::string>>& generate_material_prefixes_with_types();

// Moves every `{slot key}_{field}` key into a group record under its slot key (created at the
// place of its first key); other keys stay. A key that several slot keys fit goes to the first
// of them in `prefixes`. A plain slot key without a field stays a plain key, but throws
// ValueError when the same record also has fields of that slot.
Record deprefix_dict(const Record& d, const std::vector<std::string>& prefixes);
// For each (old, new): the value moves from old to new (new goes last) unless new exists.
Record fix_dict_keys(const Record& d,
                     const std::vector<std::pair<std::string, std::string>>& fixes);
// Empty texts become absent; fields the prototype lists are read as its type (a comma is a
// decimal point in real fields). A text that does not read throws ValueError naming it and
// the key.
Record retype_dict(const Record& d, const Prototype& proto);
// The group records under `keys` that `d` holds, in the order of `keys`, each with `_k_orig`.
List collect_by_keys(const Record& d, const std::vector<std::string>& keys);
// Copies of the entries, each with `_type` set to the kind of its `_k_orig` (KeyError without).
List add_material_types(const List& mats);
// Collects the slot groups in slot-key order, removes them from the record, types each entry
// with `mat_proto`, gives it `_type` and stores the list under `materials` (the last key).
Record collect_and_retype_materials(const Record& d, const Prototype& mat_proto,
                                    const std::vector<std::string>& prefixes);
// Adds `t` (seconds since 1970 UTC, a real) from `Date` and `Time` read as Europe/Prague wall
// time, unless `t` is already there; absent when either is missing. Throws ParseError naming the
// text and the pattern when they do not fit "DD.MM.YYYY H:mm" or "DD.MM.YYYY H:mm:ss".
Record add_timestamp_if_not_present(const Record& d);

// Readers: the typed record of the section, or nullopt when the section is missing. The file
// forms read the file in Windows-1250; a file that cannot be opened gives nullopt.
std::optional<Record> recipe_from_ini(const KyrConfigParser& ini,
                                      std::string_view section = "Recipe");
std::optional<Record> recipe_from_ini_f(const std::filesystem::path& fn,
                                        std::string_view section = "Recipe");
std::optional<Record> order_from_ini(const KyrConfigParser& ini,
                                     std::string_view section = "Order");
std::optional<Record> order_from_ini_f(const std::filesystem::path& fn,
                                       std::string_view section = "Order");
std::optional<Record> batch_request_from_ini(const KyrConfigParser& ini,
                                             std::string_view section = "Batch_Request");
std::optional<Record> batch_request_from_ini_f(const std::filesystem::path& fn,
                                               std::string_view section = "Batch_Request");
std::optional<Record> batch_evidence1_from_ini(const KyrConfigParser& ini,
                                               std::string_view section = "Batch_Evidence1");
std::optional<Record> batch_evidence1_from_ini_f(const std::filesystem::path& fn,
                                                 std::string_view section = "Batch_Evidence1");
std::optional<Record> batch_evidence2_from_ini(const KyrConfigParser& ini,
                                               std::string_view section = "Batch_Evidence2");
std::optional<Record> batch_evidence2_from_ini_f(const std::filesystem::path& fn,
                                                 std::string_view section = "Batch_Evidence2");
std::optional<Record> interruption_from_ini(const KyrConfigParser& ini,
                                            std::string_view section = "Interruption");
std::optional<Record> interruption_from_ini_f(const std::filesystem::path& fn,
                                              std::string_view section = "Interruption");

// The record {Order, Recipe, Batch_Request, Batch_Evidence1, Batch_Evidence2} of a .be2 file,
// holding only the sections the file has.
Record read_complete_ini(const std::filesystem::path& fn);
// The same for a parser already read.
Record read_complete_ini(const KyrConfigParser& ini);

// Record-family writers. Values become text here (True/False, number text, absent empty); record
// keys beginning with '_' are written, entry keys beginning with '_' are not. A list value is
// flattened into `{_k_orig}_{field}` keys; an entry without `_k_orig` throws KeyError.
void generic_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section);
// One entry's fields as `{_k_orig}_{field}`; the section must exist (KeyError otherwise).
void dict_to_ini(const Record& entry, KyrConfigParser& ini, std::string_view section);
// Reads `fn` (Windows-1250), writes the record into the section, writes the file back.
void generic_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section);

void order_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section = "Order");
void order_to_ini_f(const Record& d, const std::filesystem::path& fn,
                    std::string_view section = "Order");
void recipe_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section = "Recipe");
void recipe_to_ini_f(const Record& d, const std::filesystem::path& fn,
                     std::string_view section = "Recipe");
void batch_request_to_ini(const Record& d, KyrConfigParser& ini,
                          std::string_view section = "Batch_Request");
void batch_request_to_ini_f(const Record& d, const std::filesystem::path& fn,
                            std::string_view section = "Batch_Request");
void batch_evidence1_to_ini(const Record& d, KyrConfigParser& ini,
                            std::string_view section = "Batch_Evidence1");
void batch_evidence1_to_ini_f(const Record& d, const std::filesystem::path& fn,
                              std::string_view section = "Batch_Evidence1");
void batch_evidence2_to_ini(const Record& d, KyrConfigParser& ini,
                            std::string_view section = "Batch_Evidence2");
void batch_evidence2_to_ini_f(const Record& d, const std::filesystem::path& fn,
                              std::string_view section = "Batch_Evidence2");
void interruption_to_ini_f(const Record& d, const std::filesystem::path& fn,
                           std::string_view section = "Interruption");

}  // namespace kyrlib::comm
