// kyrlib/src/streams/stream_msgpack.cpp
//
// The MessagePack reader: objects one after another, parsed by msgpack-cxx and decoded by a
// visitor straight into the library's values, maps as records.
#include <msgpack.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/streams/streams.hpp"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

using detail::RecordShaper;

// Far beyond any record the recorder writes, and small enough that a corrupt length header is
// reported as corrupt data instead of making the decoder allocate or wait for gigabytes.
constexpr uint32_t kMaxElements = 1u << 22;  // of one array or map
constexpr size_t kMaxBytes = 1u << 26;       // of one text, bytes or extension (type byte included)
constexpr size_t kMaxDepth = 1000;           // containers inside one another

// a == b, for the short names a record's keys nearly always are.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8 || n > 16) return a == b;
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Receives the parser's events for one object and builds its value in place. Errors of the form
// (a never-used type byte, a count or length beyond the bounds) are thrown where the parser meets
// them; errors of the content (a key that is not text, an extension, text that is not UTF-8) are
// kept until the object turns out whole, so that a recording cut off in mid-write still ends
// quietly and a corrupt byte further on in the object is what counts. After such an error the
// rest of the object is only checked, not built.
class ValueBuilder : public msgpack::null_visitor {
public:
    explicit ValueBuilder(const std::string& where) : where_(where) {}

    // Prepares for the object at stream offset `offset`, to be built into `out`; `room` bytes of
    // data are at hand from its start, which bounds what a count in a header may reserve. A record
    // that `out` still holds (the one decoded before, left in place by the consumer) lends its
    // storage to the next record with as many keys.
    void begin(Value& out, size_t offset, size_t room) {
        out_ = &out;
        target_ = &out;
        object_offset_ = offset;
        room_ = room;
        frames_.clear();
        depth_ = 0;
        key_ = false;
        skip_ = false;
        same_layout_ = false;
        error_ = nullptr;
    }
    // Once the parser has seen the whole object: the first error of its content, if any.
    void finish() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    bool visit_nil() { return put(std::nullopt); }
    bool visit_boolean(bool v) { return put(v); }
    bool visit_positive_integer(uint64_t v) {
        // Beyond the signed range an unsigned integer is kept as the nearest real.
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return put(static_cast<double>(v));
        return put(static_cast<int64_t>(v));
    }
    bool visit_negative_integer(int64_t v) { return put(v); }
    bool visit_float32(float v) { return put(static_cast<double>(v)); }
    bool visit_float64(double v) { return put(v); }
    bool visit_str(const char* p, uint32_t n) {
        const std::string_view s(p, n);
        // Nearly every text is the next key of a record that keeps the layout of the one before,
        // in plain ASCII: it only needs to be found equal to the key in its place.
        if (key_ && same_layout_ && depth_ == 1) {
            auto& item = *(record_->begin() + static_cast<std::ptrdiff_t>(next_key_));
            if (same_text(item.first, s) && utf8::is_ascii(s)) {
                key_ = false;
                ++next_key_;
                target_ = &item.second;
                return true;
            }
        }
        if (n > kMaxBytes) corrupt("str size overflow");
        if (skip_) return true;
        if (!utf8::is_ascii(s) && utf8::invalid_at(s) != std::string_view::npos)
            return content_error(
                EncodingError(error_at(object_at(), "invalid UTF-8 in a string of the object")));
        if (key_) return key(s);
        *target_ = Value(s);
        return true;
    }
    bool visit_bin(const char* p, uint32_t n) {
        if (n > kMaxBytes) corrupt("bin size overflow");
        if (skip_) return true;
        const std::string_view b(p, n);
        if (key_) return key(b);
        *target_ = Value(Bytes{std::string(b)});
        return true;
    }
    // An extension type: its type byte and its data. The recorder never writes one.
    bool visit_ext(const char* p, uint32_t n) {
        if (n > kMaxBytes) corrupt("ext size overflow");
        if (skip_) return true;
        if (key_) return bad_key();
        return content_error(
            fail("an extension type (" + std::to_string(static_cast<int8_t>(p[0])) + ")"));
    }

    bool start_array(uint32_t n) {
        opened(n, "array size overflow");
        if (skip_) return true;
        if (key_) return bad_key();
        *target_ = Value(List());
        List& l = target_->as_list();
        // Every element takes a byte at least: a corrupt count cannot make this allocate beyond
        // the data at hand.
        l.reserve(std::min<size_t>(n, room_));
        frames_.push_back({&l, nullptr});
        return true;
    }
    bool start_array_item() {
        if (!skip_) target_ = &frames_.back().list->emplace_back();
        return true;
    }
    bool end_array() {
        closed();
        return true;
    }

    bool start_map(uint32_t n) {
        opened(n, "map size overflow");
        if (skip_) return true;
        if (key_) return bad_key();
        if (depth_ == 1) {
            // The outermost map becomes a record through the shaper, which knows the recorder's
            // layout from the records before. A recorder writes the same keys in the same order
            // record after record: the values go straight into the record decoded before, whose
            // keys (and key index) stay as they are, or else into a copy of the last layout, as
            // long as the keys match it one by one.
            record_ = out_->reusable_record();
            if (!record_ || record_->size() != n) {
                const Record* layout = shaper_.latest();
                if (layout && layout->size() == n) {
                    *out_ = Value(Record(*layout));
                    record_ = &out_->as_record();
                } else {
                    record_ = nullptr;
                }
            }
            same_layout_ = record_ != nullptr;
            if (same_layout_)
                next_key_ = 0;
            else
                items_.clear();
            frames_.push_back({nullptr, nullptr});
            return true;
        }
        *target_ = Value(Record());
        Record& r = target_->as_record();
        r.reserve(std::min<size_t>(n, room_ / 2));
        frames_.push_back({nullptr, &r});
        return true;
    }
    bool start_map_key() {
        key_ = !skip_;
        return true;
    }
    bool end_map() {
        const bool outermost =
            !skip_ && frames_.back().list == nullptr && frames_.back().record == nullptr;
        closed();
        // A record that kept its layout is in place already.
        if (outermost && !same_layout_) *out_ = Value(shaper_.build(items_));
        return true;
    }

    void parse_error(size_t /*parsed_offset*/, size_t /*error_offset*/) {
        corrupt("parse error");  // 0xC1, which the format never uses
    }

private:
    // Where the values of an open array or nested map go; neither for the outermost map.
    struct Frame {
        List* list;
        Record* record;
    };

    [[noreturn]] void corrupt(const char* why) const {
        throw ParseError(error_at(
            object_at(), std::string("corrupt MessagePack data (") + why + ") in the object"));
    }
    ParseError fail(const std::string& what) const {
        return ParseError(error_at(object_at(), what + " in the object"));
    }
    // Errors name the object they are in by the offset of its first byte.
    SourcePosition object_at() const {
        return {.source = where_, .form = SourcePosition::Form::offset, .offset = object_offset_};
    }
    template <class E>
    bool content_error(E e) {
        error_ = std::make_exception_ptr(std::move(e));
        skip_ = true;
        key_ = false;
        return true;
    }
    bool bad_key() { return content_error(fail("a map key that is neither text nor bytes")); }

    void opened(uint32_t n, const char* overflow) {
        if (n > kMaxElements) corrupt(overflow);
        if (depth_ >= kMaxDepth) corrupt("depth size overflow");
        ++depth_;
    }
    void closed() {
        --depth_;
        if (!skip_) frames_.pop_back();
    }

    template <class T>
    bool put(T v) {
        if (skip_) return true;
        if (key_) return bad_key();
        *target_ = Value(v);
        return true;
    }

    // A map key, text or bytes; the value that follows goes under it.
    bool key(std::string_view k) {
        key_ = false;
        const Frame& f = frames_.back();
        if (f.record) {
            target_ = &(*f.record)[k];  // a repeated key: the last value, at the first place
            return true;
        }
        if (same_layout_) {
            auto it = record_->begin() + static_cast<std::ptrdiff_t>(next_key_);
            if (same_text(it->first, k)) {
                ++next_key_;
                target_ = &it->second;
                return true;
            }
            // Another layout: the values so far move over to be built through the shaper. Their
            // keys stay views into the record left behind, which `out_` keeps until the shaper
            // has built the new one.
            same_layout_ = false;
            items_.clear();
            for (auto i = record_->begin();
                 i != record_->begin() + static_cast<std::ptrdiff_t>(next_key_); ++i)
                items_.emplace_back(i->first, std::move(i->second));
        }
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                            std::forward_as_tuple());
        target_ = &items_.back().second;
        return true;
    }

    const std::string& where_;
    size_t object_offset_ = 0;
    size_t room_ = 0;
    Value* out_ = nullptr;
    Value* target_ = nullptr;  // where the next value goes
    std::vector<Frame> frames_;
    size_t depth_ = 0;  // containers open, counted on while only checking
    bool key_ = false;  // the next value is a map key
    bool skip_ = false;
    std::exception_ptr error_;

    RecordShaper shaper_;
    bool same_layout_ = false;  // the outermost map follows the keys of record_ so far
    Record* record_ = nullptr;  // the outermost record, inside *out_
    size_t next_key_ = 0;
    RecordShaper::Items items_;
};

// Decodes one object at a time from bytes held in memory.
class MsgpackDecoder {
public:
    explicit MsgpackDecoder(const std::string& where) : builder_(where) {}

    // The object that starts at data[pos]: true with it in `out` and `pos` past it; false, with
    // `pos` unchanged, when the data ends inside it. `offset` is the stream offset of data[0].
    bool next(std::string_view data, size_t& pos, size_t offset, Value& out) {
        builder_.begin(out, offset + pos, data.size() - pos);
        size_t end = pos;
        // False only when the data ends inside the object: the builder throws on corrupt data.
        if (!msgpack::parse(data.data(), data.size(), end, builder_)) return false;
        builder_.finish();
        pos = end;
        return true;
    }

private:
    ValueBuilder builder_;
};

// Bytes of a new chunk are added to an object begun in the chunk before in pieces of at least
// this size, so that only the object that runs across chunks is copied, not the chunk.
constexpr size_t kMinPiece = 4096;

}  // namespace

Stream read_msgpacks_raw(Chunks bytes, std::string where) {
    MsgpackDecoder decoder(where);
    std::string carry;        // an object begun in an earlier chunk, and what came after it
    size_t carry_offset = 0;  // stream offset of carry[0]
    size_t tried = 0;         // carry size at the last attempt that fell short
    size_t chunk_offset = 0;  // stream offset of the chunk's first byte
    // Every object is decoded into this one value: a record the consumer leaves in it is reused
    // by the next, so a long recording costs no allocation per record.
    Value v;
    for (std::string_view chunk : bytes) {
        size_t pos = 0;
        while (!carry.empty() && pos < chunk.size()) {
            const size_t piece = std::min(chunk.size() - pos, std::max(carry.size(), kMinPiece));
            carry.append(chunk.data() + pos, piece);
            pos += piece;
            // An attempt that fell short is repeated only once the carry has doubled, so an
            // object far larger than a chunk is not decoded over and over.
            if (carry.size() < 2 * tried) continue;
            size_t at = 0;
            while (decoder.next(carry, at, carry_offset, v)) co_yield v;
            const size_t rest = carry.size() - at;
            if (rest <= pos) {
                // What is left came from this chunk alone: reading goes on there.
                pos -= rest;
                carry.clear();
                tried = 0;
            } else {
                carry.erase(0, at);
                carry_offset += at;
                tried = carry.size();
            }
        }
        if (carry.empty()) {
            size_t at = pos;
            while (decoder.next(chunk, at, chunk_offset, v)) co_yield v;
            if (at < chunk.size()) {
                carry.assign(chunk.substr(at));
                carry_offset = chunk_offset + at;
                tried = carry.size();
            }
        }
        chunk_offset += chunk.size();
    }
    // A carry that grew since its last attempt gets one more.
    if (carry.size() > tried) {
        size_t at = 0;
        while (decoder.next(carry, at, carry_offset, v)) co_yield v;
    }
    // A last object cut off by the end of the data is what a recorder leaves when it is stopped
    // in mid-write; the stream simply ends before it.
}

Stream read_msgpacks(fs::path fn) {
    std::string where = fn.string();
    return read_msgpacks_raw(read_file_chunks(std::move(fn)), std::move(where));
}

Stream read_msgpacks_xz(fs::path fn) {
    std::string where = fn.string();
    return read_msgpacks_raw(xz_decompress(read_file_chunks(std::move(fn)), where), where);
}

}  // namespace kyrlib::streams
