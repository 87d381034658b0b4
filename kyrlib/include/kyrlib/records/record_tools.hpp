// kyrlib/include/kyrlib/records/record_tools.hpp
//
// Small stateless helpers over records and values (look-up, clamping, conversions with a
// fallback, a duration format, deep merging, a directory's files as a record). Files are read,
// written, moved and listed through kyrlib/files/files.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace kyrlib::utils {

// ---- Records and values ----------------------------------------------------------------------

// The first record, in list order, whose entry under `k` equals `v` (1 equals 1.0, text never
// equals a number); nullptr when none does. The pointer points into `l`. Every record examined
// before the match must hold `k`: one that does not throws KeyError. In the List form every
// element examined must be a record (TypeError otherwise).
const Record* find_by(const List& l, std::string_view k, const Value& v);
const Record* find_by(const std::vector<Record>& l, std::string_view k, const Value& v);

// A new record with the same keys in the same order, each value replaced by `f(value)`.
Record map_dict_values(const std::function<Value(const Value&)>& f, const Record& d);

// Empty text for absent, otherwise the value's text form (number text, True/False, text as is).
std::string str2(const Value& x);

// `v` as a real or integer, `fallback` when it does not convert. Never throws.
// try_float: numbers, booleans (1.0/0.0) and number texts (sign, fraction, exponent, inf,
// infinity, nan in any case; blanks around). try_int: integers, booleans, texts of an optional
// sign and digits (blanks around), and finite reals cut toward zero.
std::optional<double> try_float(const Value& v, std::optional<double> fallback = {});
std::optional<int64_t> try_int(const Value& v, std::optional<int64_t> fallback = {});

// `min_` if given and v < min_; else `max_` if given and v > max_; else `v`. Numbers (and
// booleans) compare by value, texts and bytes lexicographically, lists element by element;
// anything else (text against a number, records, absent) throws TypeError.
Value limit(const Value& v, const Value& min_ = {}, const Value& max_ = {});

std::string removeprefix(std::string_view s, std::string_view prefix);
std::string removesuffix(std::string_view s, std::string_view suffix);

// A duration in seconds as H:MM:SS.mmm, computed with floored division in the value's own
// arithmetic (integer or double): 3725.5 -> "1:02:05.500", -0.25 -> "-1:59:59.750".
// TypeError for a value that is not a number; ValueError for nan, inf and out-of-range reals.
std::string humanize_dt(const Value& s);

// The elements of `l` with every nested list replaced by its own elements, at any depth.
List flatten(const List& l);

// The leaves of a nested record as (key path, value) pairs, in record order; every path starts
// with `ks_prev`. Nested empty records produce nothing; lists are leaves.
std::vector<std::pair<std::vector<std::string>, Value>> expand_dict(
    const Record& d, std::vector<std::string> ks_prev = {});

// Merges the records leaf by leaf, later over earlier; nested records merge key by key, a plain
// value replaces a record. A record meeting a plain value of the result throws TypeError.
// The arguments are never changed.
Record merge_deep(const std::vector<Record>& ds);

// ---- Directory listings as records ---------------------------------------------------------

// Maps the name of each regular file in `path`, in listing order, to its value in
// `files_with_age` or, for a file not seen before, to `t`. FileError when the directory cannot
// be listed.
Record find_files_with_age(const std::filesystem::path& path, const Value& t,
                           const Record& files_with_age = {});
Record find_files_with_t(const std::filesystem::path& path, const Value& t,
                         const Record& files_with_age = {});

}  // namespace kyrlib::utils
