// kyrlib/src/records/comm_internal.hpp
//
// What the exchange-record sources share and nothing outside them sees: the standard slot keys
// read from the key itself, the typing of a section's texts by a prototype, and the timestamp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kyrlib/records/comm.hpp"

namespace kyrlib::comm::detail {

using FT = FieldType;

constexpr int kSlotsPerKind = 100;

struct Slot {
    std::string_view key;  // the slot key, a prefix of the key it was read from
    size_t rank;           // position in slot-key order
};

// The slot of a standard slot key followed by `_` (or, with `whole`, of exactly a slot key):
// a kind name, an index of one or two digits without a leading zero, then '_'.
std::optional<Slot> standard_slot_of(std::string_view key, bool whole = false);

// The field of the prototype named `key`, or nullptr.
const Prototype::value_type* field_of(const Prototype& proto, std::string_view key);

// A text as the record readers quote it in messages.
std::string quote(std::string_view s);

[[noreturn]] void throw_slot_clash(std::string_view slot);

// A text of the section read as the prototype's type for its key: the empty text is absent,
// a key outside the prototype stays text.
Value typed_text(std::string_view key, std::string_view text, const Prototype& proto);

// `t` for a record without one: absent unless both Date and Time are there.
Value timestamp_of(const Record& d);

}  // namespace kyrlib::comm::detail
