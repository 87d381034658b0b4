// kyrlib/src/records/comm_writers.cpp
//
// The record-family writers: a typed record back to a section's flat keys, its material entries
// under their slot keys.
#include <string>
#include <string_view>

#include "comm_internal.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/comm.hpp"

namespace kyrlib::comm {

using detail::quote;

namespace {

// The parser is built from fn and written back to fn, both in cp1250, so the writer only changes
// the given section in what the parser holds.
template <class Writer>
void to_file(Writer writer, const Record& d, const std::filesystem::path& fn,
             std::string_view section) {
    KyrConfigParser ini(fn, "cp1250");
    writer(d, ini, section);
    ini.write_file(fn, "cp1250");
}

}  // namespace

// ---- Record-family writers --------------------------------------------------------------------

void dict_to_ini(const Record& entry, KyrConfigParser& ini, std::string_view section) {
    // Unlike generic_to_ini, this writer does not add a missing section and throws KeyError
    // instead; entries reached through generic_to_ini always find it, because that writer adds the
    // section first.
    if (!ini.has_section(section)) throw KeyError("no section " + quote(section));
    // Every key is written under the entry's slot: with _k_orig "M1", the key "weight" becomes
    // "M1_weight".
    const std::string slot = to_text(entry.at("_k_orig"));
    for (const auto& [key, value] : entry) {
        // Keys that start with an underscore are skipped, and _k_orig is one of them; an empty key
        // is not skipped and is written as "M1_".
        if (!key.empty() && key[0] == '_') continue;
        // The value is stored as text, with to_text_or_empty producing it.
        ini.set(section, slot + "_" + key, Value(to_text_or_empty(value)));
    }
}

// Top-level keys are written whatever their first character; only the keys inside list entries
// drop private keys. A list key itself is never written: each element must be a record, and it
// goes out under its own slot keys.
void generic_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    if (!ini.has_section(section)) ini.add_section(section);
    for (const auto& [key, value] : d) {
        if (value.is_list()) {
            for (const auto& entry : value.as_list()) dict_to_ini(entry.as_record(), ini, section);
            continue;
        }
        ini.set(section, key, Value(to_text_or_empty(value)));
    }
}

// The file form of generic_to_ini.
void generic_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section) {
    to_file(generic_to_ini, d, fn, section);
}

// This writer and every family writer below pass their arguments to the generic writer unchanged,
// so all of them write the same keys; interruption has only a file form.
void order_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void order_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void recipe_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void recipe_to_ini_f(const Record& d, const std::filesystem::path& fn, std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void batch_request_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void batch_request_to_ini_f(const Record& d, const std::filesystem::path& fn,
                            std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void batch_evidence1_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void batch_evidence1_to_ini_f(const Record& d, const std::filesystem::path& fn,
                              std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void batch_evidence2_to_ini(const Record& d, KyrConfigParser& ini, std::string_view section) {
    generic_to_ini(d, ini, section);
}
void batch_evidence2_to_ini_f(const Record& d, const std::filesystem::path& fn,
                              std::string_view section) {
    generic_to_ini_f(d, fn, section);
}
void interruption_to_ini_f(const Record& d, const std::filesystem::path& fn,
                           std::string_view section) {
    generic_to_ini_f(d, fn, section);
}

}  // namespace kyrlib::comm
