// selvo_bridge/road/tarnel.hpp
//
// The tarnel station's material list and recipe list, which the bridge shares with it: UTF-8
// plant INI files, one list entry per section. The reader tolerates the one malformed first line
// the station is known to write; the writers put the lists back in canonical form, replacing the
// file in one step.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kyrlib/core/value.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/text/config_parser.hpp"

namespace selvo_bridge {

// A list's bytes, read whole. The station replaces its lists while the bridge runs, so a read
// counts only when the file's size and modification time are the same before and after it and
// the bytes are as many as its size; otherwise, and when it cannot be read, a ReadError (see
// read_fault.hpp): the file that needed the list waits for the next cycle. `seen`, when given,
// takes the file's status.
std::string read_list_bytes(const std::filesystem::path& fn,
                            kyrlib::os::FileStatus* seen = nullptr);

// Reads the file (read_list_bytes); a first line beginning with '=' is dropped with a WARNING.
// Unlike the parser's constructor, a file that cannot be opened is an error.
kyrlib::KyrConfigParser read_fucked_ini(const std::filesystem::path& fn,
                                        const std::string& encoding = "utf-8");
// The same over bytes already read from `fn`.
kyrlib::KyrConfigParser parse_tarnel_ini(std::string_view bytes, const std::filesystem::path& fn,
                                         const std::string& encoding = "utf-8");

// One record per section, keys as text in the section view's order, then `_k_orig` holding the
// section's name.
std::vector<kyrlib::Record> list_records(const kyrlib::KyrConfigParser& ini);

std::vector<kyrlib::Record> get_tarnel_materials(const std::filesystem::path& fn);
// The material list with its records found by their Note (the dispatch system's material id).
class MaterialList {
public:
    explicit MaterialList(std::vector<kyrlib::Record> records);
    const std::vector<kyrlib::Record>& records() const { return records_; }
    // The record kyrlib::utils::find_by(records(), "Note", note) finds, without walking the list:
    // the first whose Note equals `note`, nullptr when none does, KeyError when a record before
    // it (or any record, when none does) has no Note.
    const kyrlib::Record* find_by_note(const kyrlib::Value& note) const;

private:
    std::vector<kyrlib::Record> records_;
    std::unordered_map<std::string, size_t> first_with_note_;
    size_t first_without_note_;  // npos when every record has one
};

// The material list as an order's conversion sees it, read from the file anew on every call.
// Bytes equal to those of the previous call for the same file give back the list parsed then
// (with the same WARNING for an excess first line): the same bytes always make the same list,
// and a pass over a long backlog does not parse one unchanged file a thousand times.
std::shared_ptr<const MaterialList> read_tarnel_materials(const std::filesystem::path& fn);
std::vector<kyrlib::Record> get_tarnel_recipes(const std::filesystem::path& fn);

// The recipe list, sections Item0, Item1, ... in list order.
std::string tarnel_recipes_text(const std::vector<kyrlib::Record>& recipes);
// The material list, each section named by the record's `_k_orig`.
std::string tarnel_materials_text(const std::vector<kyrlib::Record>& materials);

// Replace the list file in one step (written under the name followed by '_', then moved). The
// new file takes the owner and the access rules of the one it replaces, so that the station,
// which may run under another account, can still write its list.
void put_tarnel_recipes(const std::filesystem::path& fn,
                        const std::vector<kyrlib::Record>& recipes);
void put_tarnel_materials(const std::filesystem::path& fn,
                          const std::vector<kyrlib::Record>& materials);

}  // namespace selvo_bridge
