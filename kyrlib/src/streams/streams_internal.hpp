// kyrlib/src/streams/streams_internal.hpp
//
// What the stream sources share and nothing outside them sees: the short form of a value in
// messages, the shaping of a stream's records, and the two readings of a JSON line's object
// apart, so that tests can hold the fast one to the general one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace kyrlib::streams::detail {

// A value's list-and-map text form, cut to 200 characters, for messages.
std::string short_repr(const Value& v);

// Builds the top-level records of a stream. A recorder writes the same keys in the same order line
// after line, so the record of the previous line with that layout is kept (values emptied) and
// copied: the copy brings its key index along, where building it key by key would hash and search
// every key again. A layout that differs is built key by key (which also settles repeated keys)
// and becomes a template itself.
class RecordShaper {
public:
    using Items = std::vector<std::pair<std::string_view, Value>>;

    Record build(Items& items);

    // The layout of the record built last (keys, values absent), or nullptr before the first. A
    // reader that finds its keys in this order one by one may fill a copy of it directly.
    const Record* latest() const { return templates_.empty() ? nullptr : &templates_[0]; }

private:
    // Recordings interleave a few kinds of records at most.
    static constexpr size_t kTemplates = 4;

    static bool same_keys(const Record& t, const Items& items) {
        const auto& ti = t.items();
        if (ti.size() != items.size()) return false;
        for (size_t i = 0; i < ti.size(); ++i)
            if (ti[i].first != items[i].first) return false;
        return true;
    }

    std::vector<Record> templates_;
};

// One line's JSON object, from its '{' to its last '}', as the JSON-lines reader reads it. The
// flat reading takes the common record of a recording (plain names with numbers, plain texts,
// booleans and nulls) and gives nullopt for anything else, which it leaves to the general
// reading; where both read an object they must give the same record. The general reading gives
// nullopt for an object it refuses, with what it refuses and where in `refusal`.
std::optional<Value> read_json_flat(std::string_view body);
std::optional<Value> read_json_general(std::string_view body, std::string& refusal);

}  // namespace kyrlib::streams::detail
