// kyrlib/src/streams/streams.cpp
//
// The byte and line sources of the streams, the reader chosen by a file's name, the filters and
// the merge. The formats live beside it: stream_jsons.cpp, stream_msgpack.cpp, stream_xz.cpp and
// stream_json_writer.cpp.
#include "kyrlib/streams/streams.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace detail {

// A repr longer than 200 characters keeps its first 200 and gains "...", so one value adds at most
// 203 characters to a message.
std::string short_repr(const Value& v) {
    std::string r = repr(v);
    if (r.size() > 200) r = r.substr(0, 200) + "...";
    return r;
}

// Looks for a template whose keys match the items one for one and in order. A hit is swapped to
// the front, so the next line, usually of the same layout, matches on the first comparison.
Record RecordShaper::build(Items& items) {
    for (size_t n = 0; n < templates_.size(); ++n) {
        if (!same_keys(templates_[n], items)) continue;
        if (n != 0) std::swap(templates_[0], templates_[n]);  // most recent first
        Record r(templates_[0]);
        size_t i = 0;
        // same_keys has checked that the template holds exactly items.size() keys in the items'
        // order, so the i-th key of the copy takes the i-th value.
        for (auto& item : r) item.second = std::move(items[i++].second);
        return r;
    }
    // No template matched, so the record is built key by key and set settles any repeated key. The
    // template is then taken from the built record rather than from the items.
    Record r;
    for (auto& [k, v] : items) r.set(k, std::move(v));
    Record t;
    for (const auto& item : r) t.set(item.first, Value());
    // While fewer than kTemplates are held, an empty slot is added at the back. The rotate then
    // brings the back slot to the front, so with four held the back one is dropped: [A,B,C,D]
    // becomes [D,A,B,C] and the new template overwrites D.
    if (templates_.size() < kTemplates) templates_.emplace_back();
    std::rotate(templates_.begin(), templates_.end() - 1, templates_.end());
    templates_[0] = std::move(t);
    return r;
}

}  // namespace detail

namespace {

using detail::short_repr;

// ---- Comparing times ----------------------------------------------------------------------------

// The record's t for the consumers that need one.
const Value& required_t(const Value& d, std::string_view who) {
    // An absent value is a garbage marker and is named so in the message instead of by kind.
    if (!d.is_record())
        throw TypeError(std::string(who) + ": expected a record, got " +
                        (d.is_absent() ? std::string("a garbage marker")
                                       : std::string(d.kind_name()) + " " + short_repr(d)));
    const Value* t = d.as_record().find("t");
    if (!t) throw KeyError(std::string(who) + ": record without 't': " + short_repr(d));
    if (!t->is_number())
        throw TypeError(std::string(who) + ": 't' is not a number: " + short_repr(*t));
    return *t;
}

void require_number(const Value& v, std::string_view what) {
    if (!v.is_number()) throw TypeError(std::string(what) + " is not a number: " + short_repr(v));
}

// a < b for numbers; integers compare exactly.
bool less(const Value& a, const Value& b) {
    // Two ints compare as int64_t, so values such as 2^53 and 2^53+1, which are equal as doubles,
    // stay apart.
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
    return a.as_number() < b.as_number();
}

}  // namespace

// ---- Byte and line sources ----------------------------------------------------------------------

Chunks read_file_chunks(fs::path fn, std::size_t chunk_size) {
    // Each yielded view points into buf, which the next read overwrites, so a consumer must use or
    // copy a chunk before asking for the next. A read of 0 bytes ends the loop, and ec then tells
    // end of file from failure.
    files::Fd fd = files::open_for_reading(fn);
    std::unique_ptr<char[]> buf(new char[chunk_size]);
    std::error_code ec;
    while (size_t n = os::read(fd.get(), buf.get(), chunk_size, ec))
        co_yield std::string_view(buf.get(), n);
    if (ec) throw_file_error("cannot read", fn.string(), ec);
}

namespace {

// The end of the line that starts at `pos` of a chunk: the line's length and where the line after
// it starts. A CR as the chunk's last byte ends the line, and an LF at the start of the next chunk
// belongs to it (`cr_last`). Without a line end in the rest of the chunk the length is npos.
struct LineEnd {
    size_t len = std::string_view::npos;
    size_t next = 0;
    bool cr_last = false;
};

// A CR is looked for only before the first LF. For "ab\r\ncd" at pos 0 the LF is at 3 and the CR
// at 2, so len is 2 and next is 4. For "ab\r" the CR is the last byte, so len is 2, next is 3 and
// cr_last is set.
LineEnd find_line_end(std::string_view chunk, size_t pos) {
    const char* start = chunk.data() + pos;
    const size_t left = chunk.size() - pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    const size_t seg = lf ? static_cast<size_t>(lf - start) : left;
    if (const char* cr = static_cast<const char*>(std::memchr(start, '\r', seg))) {
        const size_t len = static_cast<size_t>(cr - start);
        const size_t next = pos + len + 1;
        if (next >= chunk.size()) return {len, next, true};
        return {len, chunk[next] == '\n' ? next + 1 : next, false};
    }
    if (lf) return {seg, pos + seg + 1, false};
    return {};
}

}  // namespace

Lines split_lines(Chunks chunks) {
    std::string carry;     // a line that runs across chunks
    bool skip_lf = false;  // the previous chunk ended in CR: an LF at the start belongs to it
    bool have_carry = false;
    for (std::string_view chunk : chunks) {
        if (chunk.empty()) continue;
        // An empty chunk is skipped before skip_lf is cleared, so a CR and its LF may have empty
        // chunks between them.
        size_t pos = skip_lf && chunk[0] == '\n' ? 1 : 0;
        skip_lf = false;
        while (pos < chunk.size()) {
            const LineEnd end = find_line_end(chunk, pos);
            if (end.len == std::string_view::npos) {
                carry.append(chunk.substr(pos));
                have_carry = true;
                break;
            }
            skip_lf = end.cr_last;
            const std::string_view line = chunk.substr(pos, end.len);
            if (have_carry) {
                carry.append(line);
                // The view points into carry and is valid only until the consumer resumes this
                // coroutine, which then clears carry.
                co_yield std::string_view(carry);
                carry.clear();
                have_carry = false;
            } else {
                co_yield line;
            }
            pos = end.next;
        }
    }
    // Only a last line without a line end is yielded here. A text ending in a line end yields no
    // empty last line: "a\n" gives just "a".
    if (have_carry) co_yield std::string_view(carry);
}

namespace {
// The text lives in the coroutine frame, so the yielded view stays valid for as long as
// split_lines reads it.
Chunks one_chunk(std::string text) {
    co_yield std::string_view(text);
}
}  // namespace

Lines split_lines(std::string text) {
    return split_lines(one_chunk(std::move(text)));
}

// The name alone decides, compared case for case, so "a.JSONS" is refused.
Stream read_stream(const fs::path& fn) {
    std::string s = fn.filename().string();
    if (s.ends_with(".jsons")) return read_jsons(fn);
    if (s.ends_with(".msgpack")) return read_msgpacks(fn);
    if (s.ends_with(".jsons.xz")) return read_jsons_xz(fn);
    if (s.ends_with(".msgpack.xz")) return read_msgpacks_xz(fn);
    throw ValueError("unsupported stream file " + repr(Value(fn.string())) +
                     ": the name must end in .jsons, .msgpack, .jsons.xz or .msgpack.xz");
}

// ---- Filters ------------------------------------------------------------------------------------

Stream filter_since_till(Stream ds, Value since, Value till) {
    if (!since.is_absent()) require_number(since, "filter_since_till: since");
    if (!till.is_absent()) require_number(till, "filter_since_till: till");
    // Without since and till, every value passes unchecked, including non-records and garbage
    // markers.
    const bool bounded = !since.is_absent() || !till.is_absent();
    for (Value& d : ds) {
        if (bounded) {
            const Value& t = required_t(d, "filter_since_till");
            // Both bounds are inclusive. The first record after till ends the stream, so records
            // further on are never read.
            if (!since.is_absent() && less(t, since)) continue;
            if (!till.is_absent() && less(till, t)) co_return;
        }
        co_yield d;
    }
}

Stream progress(Stream ds, Value since, Value till, std::function<void(double)> progress_callback,
                double granularity) {
    require_number(since, "progress: since");
    require_number(till, "progress: till");
    std::optional<double> last;
    for (Value& d : ds) {
        const Value& t = required_t(d, "progress");
        double p;
        // When all three are ints, the difference is taken in int64_t before the division, so
        // large integer times lose no precision in the subtraction.
        if (t.is_int() && since.is_int() && till.is_int()) {
            int64_t den = till.as_int() - since.as_int();
            if (den == 0) throw ValueError("progress: division by zero (till equals since)");
            p = static_cast<double>(t.as_int() - since.as_int()) / static_cast<double>(den);
        } else {
            double den = till.as_number() - since.as_number();
            if (den == 0) throw ValueError("progress: division by zero (till equals since)");
            p = (t.as_number() - since.as_number()) / den;
        }
        // The position is clamped to [0, 1], so records before since report 0 and records after
        // till report 1.
        p = utils::limit(Value(p), Value(0), Value(1)).as_number();
        if (granularity == 0) throw ValueError("progress: division by zero (granularity 0)");
        // With granularity 0.25 and a position of 0.6, steps is 2.4 and the reported value is 0.5.
        double steps = p / granularity;
        if (!std::isfinite(steps))
            throw ValueError("progress: position " + number_text(p) + " of t " + to_text(t) +
                             " is not a finite number of steps");
        // The step count is cut toward zero and multiplied back in double arithmetic, so a
        // position of exactly 0.29 reports 0.28: the plant's progress displays show the same.
        p = std::trunc(steps) * granularity;
        // The callback fires only when the rounded position changes, not once per record.
        if (!last || *last != p) {
            last = p;
            if (progress_callback) progress_callback(p);
        }
        co_yield d;
    }
    // This fires after the input runs out even if 1.0 was just reported, so a callback may see 1.0
    // twice.
    if (progress_callback) progress_callback(1.0);
}

Stream merge_iterables_by_t(std::vector<Stream> iterables) {
    struct Input {
        Stream* s;
        Value* head;
    };
    std::vector<Input> inputs;
    inputs.reserve(iterables.size());
    const Value zero(0);
    auto key = [&](const Value& d) -> const Value& {
        if (!d.is_record())
            throw TypeError(std::string("merge_iterables_by_t: expected a record, got ") +
                            (d.is_absent() ? std::string("a garbage marker")
                                           : std::string(d.kind_name()) + " " + short_repr(d)));
        const Value* t = d.as_record().find("t");
        // A record without t sorts as time 0.
        if (!t) return zero;
        if (!t->is_number())
            throw TypeError("merge_iterables_by_t: 't' is not a number: " + short_repr(*t));
        return *t;
    };
    for (Stream& s : iterables)
        if (Value* h = s.next()) inputs.push_back({&s, h});
    while (!inputs.empty()) {
        size_t best = 0;
        const Value* best_t = &key(*inputs[0].head);
        for (size_t i = 1; i < inputs.size(); ++i) {
            const Value& t = key(*inputs[i].head);
            // Strict less means that among equal times the input earliest in the vector wins.
            if (less(t, *best_t)) {
                best = i;
                best_t = &t;
            }
        }
        co_yield *inputs[best].head;
        if (Value* h = inputs[best].s->next()) {
            inputs[best].head = h;
        } else {
            inputs[best].s->reset();  // an exhausted input lets go of its file at once
            // erase keeps the other inputs in order, so ties keep favouring the streams given
            // first.
            inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(best));
        }
    }
}

// count is a running total, so the callback gets 1, 2, 3, and so on across the whole stream.
Stream drop_garbage_markers(Stream ds, std::function<void(std::size_t)> on_marker) {
    size_t count = 0;
    for (Value& d : ds) {
        if (d.is_absent()) {
            ++count;
            if (on_marker) on_marker(count);
            continue;
        }
        co_yield d;
    }
}

}  // namespace kyrlib::streams
