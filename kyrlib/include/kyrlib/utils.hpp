// kyrlib/include/kyrlib/utils.hpp
//
// Small stateless helpers over records and values (look-up, clamping, conversions with a
// fallback, a duration format, deep merging) and the file primitives through which the plant's
// tools read, list, copy, move and write files without ever exposing a half-written one.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyrlib/files.hpp"
#include "kyrlib/value.hpp"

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

// ---- Files -----------------------------------------------------------------------------------

// Copies `src` (content and permission bits) to `dst` with its last character replaced by '_',
// then moves that over `dst` in one step. A destination ending in '_' is written directly.
// FileError when `src` is missing, the destination cannot be written, or the temporary name
// is `src` itself.
void copy_safe(const std::filesystem::path& src, const std::filesystem::path& dst);

// Maps the name of each regular file in `path`, in listing order, to its value in
// `files_with_age` or, for a file not seen before, to `t`. FileError when the directory cannot
// be listed.
Record find_files_with_age(const std::filesystem::path& path, const Value& t,
                           const Record& files_with_age = {});
Record find_files_with_t(const std::filesystem::path& path, const Value& t,
                         const Record& files_with_age = {});

// The one helper through which the service writes every file: writes `bytes` to `path` + "_",
// flushes and fsyncs it, renames it over `path` in one step and fsyncs the directory. Throws
// FileError naming the path and the system's reason; a failure before the rename leaves `path`
// untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The two steps of write_file_atomic, for a writer that hands over many files at once and syncs
// each directory only once. stage_file writes `bytes` to `path` + "_", flushes and fsyncs it and
// returns that name (a half-written temporary file is removed again); publish_file renames
// `path` + "_" over `path` in one step, and the caller then syncs the directory. FileError
// naming the path and the system's reason.
std::filesystem::path stage_file(const std::filesystem::path& path, std::string_view bytes);
void publish_file(const std::filesystem::path& path);

// A file written under its temporary name (`path` + "_") and still open, its data not yet synced.
struct StagedFile {
    std::filesystem::path path;  // the final name
    files::Fd fd;
};

// stage_file for a writer that syncs many files at once: writes `bytes` to `path` + "_" and
// leaves it open, for sync_staged. FileError as stage_file (a half-written file is removed).
StagedFile stage_file_unsynced(const std::filesystem::path& path, std::string_view bytes);

// Syncs and closes staged files, several at once on a few threads: the file system commits
// syncs that wait together in one journal transaction, where one sync after another costs a
// transaction each. Returns, for each file in order, the FileError that kept it from being synced
// and closed (nullptr when it was). Every file is closed afterwards, in order, on this thread.
std::vector<std::exception_ptr> sync_staged(std::vector<StagedFile>& files);

// Makes the creations, renames and removals in `dir` durable. FileError naming the directory when
// it cannot be synced; where its file system refuses a directory sync (some network shares), one
// WARNING per directory says that the guarantees across a power cut do not hold there.
void sync_directory(const std::filesystem::path& dir);

// Moves a file over another in one step (rename; across file systems copy to `to` + "_",
// fsync, rename, then remove `from`). Without `replace`, a taken `to` is never replaced: FileError
// naming both. FileError on failure.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to,
               bool replace = true);

// The names of a directory's entries in the order the listing gives them (not sorted, without
// "." and ".."); FileError when the directory cannot be listed.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace kyrlib::utils
