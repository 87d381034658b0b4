// kyrlib/include/kyrlib/streams/streams.hpp
//
// The signal recorder's streams: JSON lines and MessagePack, plain or xz-compressed. Readers,
// filters and writers are lazy sequences that compose: a record is decoded only when the
// consumer asks for it, and a file stays open until its stream ends or is abandoned, so
// recordings far larger than memory pass through.
//
// Elements are Values: a record, or an absent value as the garbage marker that the JSON-lines
// reader puts beside a record whose line held stray characters.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyrlib/core/generator.hpp"
#include "kyrlib/core/value.hpp"

namespace kyrlib::streams {

using Stream = Generator<Value>;
// Chunks of bytes or single lines; each view is valid until the next pull.
using Chunks = Generator<std::string_view>;
using Lines = Generator<std::string_view>;

// ---- Byte and line sources -----------------------------------------------------------------

// The file's bytes in chunks, read as the consumer pulls. The file is opened at the first pull
// (FileError naming the path when it cannot be) and closed when the sequence ends or is
// destroyed.
Chunks read_file_chunks(std::filesystem::path fn, std::size_t chunk_size = 256 * 1024);

// Decompresses xz data (also the older LZMA format, and several streams one after another) on a
// worker thread that keeps at most a few blocks of 256 KiB ahead of the consumer; the thread
// starts at the first pull and is stopped and joined when the sequence ends or is destroyed.
// Corrupt or cut-off data ends the sequence with ParseError naming `where` and the offset in the
// compressed data: after the blocks decoded before it and, for data cut off, after everything
// decoded up to the cut.
Chunks xz_decompress(Chunks compressed, std::string where);

// Splits text into lines; LF, CR LF and a lone CR end a line, and the line ends are not part of
// the lines. A last line without a line end is produced too.
Lines split_lines(Chunks chunks);
// The lines of a text held in memory.
Lines split_lines(std::string text);

// ---- Readers ---------------------------------------------------------------------------------

// One JSON object per line. Each line is trimmed of white space; characters before the first
// '{' and after the last '}' are dropped, each side producing a garbage marker (before and after
// the record respectively); blank lines produce nothing. JSON is read with NaN, Infinity and
// -Infinity as numbers, a number with fraction or exponent as a real, others as integers (an
// integer beyond the 64-bit range as a real), and a repeated key keeping its last value at its
// first place. Invalid UTF-8 ends the stream with EncodingError, a line that does not decode with
// ParseError; both name `where` and the line number.
Stream read_jsons_raw(Lines lines, std::string where = "JSON lines");
Stream read_jsons(std::filesystem::path fn);
Stream read_jsons_xz(std::filesystem::path fn);

// MessagePack objects one after another: maps become records (keys must be text or bytes),
// arrays lists, str text (checked to be UTF-8), bin bytes, nil absent; an unsigned integer beyond
// the 64-bit signed range becomes a real. An object cut off at the end of the data ends the
// stream quietly; corrupt data (and extension types, which the recorder never writes) ends it with
// ParseError or EncodingError naming `where` and the byte offset.
Stream read_msgpacks_raw(Chunks bytes, std::string where = "MessagePack data");
Stream read_msgpacks(std::filesystem::path fn);
Stream read_msgpacks_xz(std::filesystem::path fn);

// The reader that fits the file's ending: .jsons, .msgpack, .jsons.xz, .msgpack.xz. Any other
// ending throws ValueError at once, before the file is touched.
Stream read_stream(const std::filesystem::path& fn);

// ---- Filters ---------------------------------------------------------------------------------

// The records with since <= t <= till (a bound that is absent is not checked). The input is taken
// to be ordered by t: the first record beyond `till` ends the stream without reading further.
// Without bounds everything passes, garbage markers too; with a bound a garbage marker throws
// TypeError and a record without t KeyError.
Stream filter_since_till(Stream ds, Value since = {}, Value till = {});

// The records unchanged, calling `progress_callback` with the position of each record in the
// window, clamped to 0..1 and cut down to a multiple of `granularity`, whenever that value
// changes; and with 1 once the input is exhausted. A garbage marker throws TypeError, a record
// without t KeyError, `till` equal to `since` ValueError (division by zero) at the first record.
Stream progress(Stream ds, Value since, Value till, std::function<void(double)> progress_callback,
                double granularity = 0.01);

// All records of the inputs, merged by t (a record without t counts as 0; on equal t the input
// given earlier wins). Holds one record per input; each input must be ordered by t for the
// output to be. A garbage marker throws TypeError.
Stream merge_iterables_by_t(std::vector<Stream> iterables);
template <class... S>
requires(std::is_same_v<S, Stream>&&...) Stream merge_iterables_by_t(S&&... iterables) {
    std::vector<Stream> v;
    v.reserve(sizeof...(S));
    (v.push_back(std::move(iterables)), ...);
    return merge_iterables_by_t(std::move(v));
}

// Drops garbage markers, calling `on_marker` (if given) with the count so far for each.
Stream drop_garbage_markers(Stream ds, std::function<void(std::size_t)> on_marker = {});

// ---- Writers ---------------------------------------------------------------------------------

// The JSON text of a value as the streams are written: ", " and ": " as separators, pure ASCII
// (\u escapes, surrogate pairs beyond the basic plane), NaN/Infinity/-Infinity, numbers by the
// number text, true/false/null. TypeError for bytes, EncodingError for text that is not UTF-8.
std::string json_text(const Value& v);
void append_json_text(std::string& out, const Value& v);

// The records unchanged, while writing them as JSON lines to `fn` + "_" (a stale file of that
// name is deleted first); renamed to `fn` once the input is exhausted. A consumer that stops
// early leaves the temporary file and `fn` untouched.
Stream save_to_jsons(std::filesystem::path fn, Stream ds);

// Appends the record's JSON line to `fn`, creating the file when missing.
void append_to_jsons(const std::filesystem::path& fn, const Value& d);

}  // namespace kyrlib::streams
