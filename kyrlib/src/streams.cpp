// kyrlib/src/streams.cpp
#include "kyrlib/streams.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <msgpack.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "kyrlib/errors.hpp"
#include "kyrlib/utils.hpp"
#include "rapidjson/error/en.h"
#include "rapidjson/reader.h"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

// ---- UTF-8 --------------------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes there do not form
// one: overlong forms, surrogates and code points beyond U+10FFFF are refused as a strict decoder
// refuses them.
size_t utf8_sequence(std::string_view s, size_t i, char32_t* cp = nullptr) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // n is the count of bytes from i to the end; the caller must keep i below s.size(), as b(i)
    // reads s[i] with no check.
    size_t n = s.size() - i;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    // A continuation byte has the bit pattern 10xxxxxx; cont also refuses an index past the end.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 could only encode code points below 0x80, so two-byte forms start at
    // C2. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        if (cp) *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char c1 = b(i + 1);
        // With lead E0, a second byte below A0 would give a value under 0x800, which fits in two
        // bytes. With lead ED, a second byte of A0 or more lands in D800 to DFFF.
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        if (cp) *cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        return 3;
    }
    // F5 to FF, stray continuation bytes (80 to BF) and C0/C1 match no branch and fall to the
    // final return 0.
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char c1 = b(i + 1);
        // With lead F0, a second byte below 0x90 would give a value under 0x10000. With lead F4,
        // one of 0x90 or more gives 0x110000 or higher.
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
        if (cp)
            *cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                  (b(i + 3) & 0x3Fu);
        return 4;
    }
    return 0;
}

// Offset of the first byte that is not valid UTF-8, or npos. Plain ASCII, which is nearly all of a
// recording, is checked eight bytes at a time.
size_t invalid_utf8_at(std::string_view s) {
    // The outer loop alternates between two paths. The word path skips eight ASCII bytes at a
    // time. The byte path handles what stopped it: the last bytes when fewer than eight remain, or
    // a word holding a byte with the high bit set.
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // Any byte with its top bit set makes the word nonzero under this mask. The byte loop
            // below then finds out which byte it was.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        // An ASCII byte inside a word that held a non-ASCII byte steps on by one. After that the
        // word path is tried again.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        // A zero length means the bytes at i start no valid sequence. The offset of that lead byte
        // is what is reported.
        size_t len = utf8_sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

// White space as a line is trimmed: the ASCII blanks and separators and the Unicode spaces.
bool is_space_cp(char32_t c) {
    // Besides the ASCII blanks, 0x1C to 0x1F, NEL (0x85) and no-break spaces count as space. The
    // default branch adds U+2000 to U+200A, but not U+200B.
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim_space(std::string_view s) {
    // The front scan stops at the first character that is not a space. It also stops at a byte
    // that starts no valid sequence, so invalid text is never cut into.
    size_t b = 0;
    while (b < s.size()) {
        char32_t cp = 0;
        size_t len = utf8_sequence(s, b, &cp);
        if (len == 0 || !is_space_cp(cp)) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        // The back scan walks back over continuation bytes to the lead byte of the last character.
        // The length check rejects a lead whose sequence would not end exactly at e, so trimming
        // stops there.
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        size_t len = utf8_sequence(s, start, &cp);
        if (len != e - start || !is_space_cp(cp)) break;
        e = start;
    }
    // Text made only of spaces leaves b == e and yields an empty view.
    return s.substr(b, e - b);
}

// ---- Comparing times ----------------------------------------------------------------------------

std::string short_repr(const Value& v) {
    // Keeps error messages short: a representation longer than 200 chars is cut to 200 and "..."
    // is added.
    std::string r = repr(v);
    if (r.size() > 200) r = r.substr(0, 200) + "...";
    return r;
}

// The record's t for the consumers that need one.
const Value& required_t(const Value& d, std::string_view who) {
    // An absent Value is how the readers mark stray text, hence its wording in the message. The
    // returned reference points into d and lasts only as long as d.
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
    // Mixed or real operands go through as_number. Two ints compare exactly, so 2^53 and 2^53 + 1
    // differ here though both map to the same double.
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
    return a.as_number() < b.as_number();
}

// ---- Files --------------------------------------------------------------------------------------

class Fd {
public:
    // Owns one descriptor and closes it on destruction. A negative value means none is held, as
    // ::open returns on failure.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that only one owner ever closes the descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A short count from fwrite counts as failure, and errno is passed on to throw_file_error for the
// message.
void write_all(std::FILE* f, std::string_view bytes, const fs::path& fn) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw_file_error("cannot write", fn.string(), errno);
}

// ---- JSON reading -------------------------------------------------------------------------------

// Builds the top-level records of a stream. A recorder writes the same keys in the same order line
// after line, so the record of the previous line with that layout is kept (values emptied) and
// copied: the copy brings its key index along, where building it key by key would hash and search
// every key again. A layout that differs is built key by key (which also settles repeated keys)
// and becomes a template itself.
class RecordShaper {
public:
    using Items = std::vector<std::pair<std::string_view, Value>>;

    // Templates are searched most recent first. A hit is swapped to the front, copied, and filled
    // with the item values in order. This only lines up because same_keys matched the keys
    // position by position.
    Record build(Items& items) {
        for (size_t n = 0; n < templates_.size(); ++n) {
            if (!same_keys(templates_[n], items)) continue;
            if (n != 0) std::swap(templates_[0], templates_[n]);  // most recent first
            Record r(templates_[0]);
            size_t i = 0;
            // The copy has exactly items.size() entries in the same order, so i never runs past
            // items.
            for (auto& item : r) item.second = std::move(items[i++].second);
            return r;
        }
        // On a miss, set settles repeated keys. A layout with a repeated key gives a template with
        // fewer keys than its items, so that layout never matches and is always built this way.
        Record r;
        for (auto& [k, v] : items) r.set(k, std::move(v));
        Record t;
        // The template keeps only the keys, with empty values. Its copies then bring the key index
        // without the previous line's data.
        for (const auto& item : r) t.set(item.first, Value());
        // The list grows to kTemplates. Rotating right moves the last slot, a fresh one or the
        // oldest, to the front, where the new template replaces it. With [A, B, C, D] full,
        // rotating gives [D, A, B, C] and D is dropped.
        if (templates_.size() < kTemplates) templates_.emplace_back();
        std::rotate(templates_.begin(), templates_.end() - 1, templates_.end());
        templates_[0] = std::move(t);
        return r;
    }

private:
    // Recordings interleave a few kinds of records at most.
    static constexpr size_t kTemplates = 4;

    // Keys are compared as strings at each position. The same keys in another order do not match.
    static bool same_keys(const Record& t, const Items& items) {
        const auto& ti = t.items();
        if (ti.size() != items.size()) return false;
        for (size_t i = 0; i < ti.size(); ++i)
            if (ti[i].first != items[i].first) return false;
        return true;
    }

    std::vector<Record> templates_;
};

// Builds a Value from the reader's events. Numbers arrive as their text, so that integers stay
// integers of any sign up to 64 bits and reals are converted with correct rounding.
class JsonBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonBuilder> {
public:
    // Far deeper than any record; a bound keeps the reader's recursion off the end of the stack.
    static constexpr size_t kMaxDepth = 1000;

    // Must run before each line is parsed. frames_ and shaper_ are kept, so frame storage and
    // record templates carry over from line to line.
    void reset() {
        depth_ = 0;
        root_ = Value();
        top_.clear();
        bad_number_.clear();
        too_deep_ = false;
    }
    Value take_root() { return std::move(root_); }
    const std::string& bad_number() const { return bad_number_; }
    bool too_deep() const { return too_deep_; }

    bool Null() { return put(Value()); }
    bool Bool(bool b) { return put(Value(b)); }
    // kParseNumbersAsStringsFlag routes every number here as text. Returning false stops the
    // reader, and bad_number_ lets the caller tell this apart from a syntax error.
    bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
        std::optional<Value> v = number(std::string_view(s, len));
        if (!v) {
            bad_number_.assign(s, len);
            return false;
        }
        return put(std::move(*v));
    }
    bool String(const char* s, rapidjson::SizeType len, bool) {
        return put(Value(std::string(s, len)));
    }
    bool StartObject() {
        // The comma expression records why parsing stopped and returns false, which makes the
        // reader give up.
        if (depth_ == kMaxDepth) return too_deep_ = true, false;
        Frame& f = push();
        f.is_record = true;
        // The frame may be reused from a deeper level of an earlier line, so its record is
        // emptied.
        f.rec = Record();
        return true;
    }
    // Keys of the outermost object stay views into the parsed line (the reader decodes in place,
    // so they last as long as the line) until the record is built.
    bool Key(const char* s, rapidjson::SizeType len, bool) {
        // Only members of a top-level object collect into top_. Keys at any deeper level, or in a
        // top-level array, are copied into the frame.
        if (depth_ == 1 && frames_[0].is_record)
            top_key_ = std::string_view(s, len);
        else
            frames_[depth_ - 1].key.assign(s, len);
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        // At depth 0 the outermost object has ended, and the shaper builds it from top_. put then
        // stores it as the root.
        --depth_;
        if (depth_ == 0) return put(Value(shaper_.build(top_)));
        return put(Value(std::move(frames_[depth_].rec)));
    }
    bool StartArray() {
        if (depth_ == kMaxDepth) return too_deep_ = true, false;
        Frame& f = push();
        f.is_record = false;
        f.list = List();
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --depth_;
        return put(Value(std::move(frames_[depth_].list)));
    }

private:
    struct Frame {
        bool is_record = true;
        Record rec;
        List list;
        std::string key;
    };

    // frames_ grows only when a line nests deeper than any before. Frames at or above depth_ hold
    // leftovers that push's callers reset.
    Frame& push() {
        if (frames_.size() <= depth_) frames_.emplace_back();
        return frames_[depth_++];
    }

    // Routes each finished value by context: a bare scalar or the closed outermost container
    // becomes the root. A top-level object's member goes to top_. Anything else goes into the
    // enclosing record or list.
    bool put(Value v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        if (depth_ == 1 && f.is_record)
            top_.emplace_back(top_key_, std::move(v));
        else if (f.is_record)
            f.rec.set(f.key, std::move(v));
        else
            f.list.push_back(std::move(v));
        return true;
    }

    // A few traced cases. "12" becomes integer 12 and "-0" becomes integer 0.
    // "18446744073709551616" overflows int64 and becomes the real 1.8446744073709552e19. "1.5"
    // goes straight to the real path.
    static std::optional<Value> number(std::string_view s) {
        if (s == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
        if (s == "Infinity") return Value(std::numeric_limits<double>::infinity());
        if (s == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
        // The reader also knows Inf and -NaN; JSON lines written by the recorder never hold
        // them, and a strict reading keeps files that would not read elsewhere from passing.
        if (s.find_first_of("IN") != std::string_view::npos) return std::nullopt;
        const char* b = s.data();
        const char* e = s.data() + s.size();
        // Without '.', 'e' or 'E' the text has integer syntax and is tried as int64 first.
        if (s.find_first_of(".eE") == std::string_view::npos) {
            int64_t i = 0;
            auto r = std::from_chars(b, e, i);
            if (r.ec == std::errc() && r.ptr == e) return Value(i);
            // Beyond 64 bits: kept as the nearest real.
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc() && r.ptr == e) return Value(d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow gives an infinity, underflow zero, as strtod rounds them.
            std::string z(s);
            return Value(std::strtod(z.c_str(), nullptr));
        }
        return std::nullopt;
    }

    // Only frames_[0] to frames_[depth_ - 1] belong to the value being built.
    std::vector<Frame> frames_;
    size_t depth_ = 0;
    Value root_;
    RecordShaper::Items top_;
    // Views into the line buffer being parsed. They stay valid only until the next line is copied
    // into it.
    std::string_view top_key_;
    RecordShaper shaper_;
    std::string bad_number_;
    bool too_deep_ = false;
};

// Insitu parsing decodes strings inside the line buffer itself, which the top-level key views rely
// on. The NaN/Inf flag lets the reader accept those tokens so that number() can decide about them.
constexpr unsigned kJsonFlags = rapidjson::kParseInsituFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseNanAndInfFlag;

// ---- MessagePack --------------------------------------------------------------------------------

struct MsgpackContext {
    // Held by reference, so a context must not outlive the string it was made from.
    const std::string& where;
    // The byte offset where the object being converted starts in the input, used only in messages.
    size_t object_offset;

    [[noreturn]] void fail(const std::string& what) const {
        throw ParseError(where + ": " + what + " in the object at byte offset " +
                         std::to_string(object_offset));
    }
    std::string_view text(const char* p, uint32_t n) const {
        std::string_view s(p, n);
        if (invalid_utf8_at(s) != std::string_view::npos)
            throw EncodingError(where +
                                ": invalid UTF-8 in a string of the object at byte offset " +
                                std::to_string(object_offset));
        return s;
    }
    std::string_view key(const msgpack::object& k) const {
        using msgpack::type::object_type;
        if (k.type == object_type::STR) return text(k.via.str.ptr, k.via.str.size);
        // Byte-string keys are taken as they are, without the UTF-8 check that text keys get.
        if (k.type == object_type::BIN) return std::string_view(k.via.bin.ptr, k.via.bin.size);
        // fail is [[noreturn]], so the function needs no return after it.
        fail("a map key that is neither text nor bytes");
    }
};

// Recurses through arrays and maps. Nesting depth is bounded by the unpacker's limits before an
// object ever reaches here.
Value from_msgpack(const msgpack::object& o, const MsgpackContext& ctx) {
    using msgpack::type::object_type;
    switch (o.type) {
        case object_type::NIL:
            return Value();
        case object_type::BOOLEAN:
            return Value(o.via.boolean);
        case object_type::POSITIVE_INTEGER:
            // Values above INT64_MAX become reals. For example, 2^63 arrives as
            // 9.223372036854776e18.
            if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return Value(static_cast<double>(o.via.u64));
            return Value(static_cast<int64_t>(o.via.u64));
        case object_type::NEGATIVE_INTEGER:
            return Value(static_cast<int64_t>(o.via.i64));
        case object_type::FLOAT32:
        case object_type::FLOAT64:
            // The MessagePack library stores both float widths in f64, so 32-bit floats arrive
            // already widened.
            return Value(o.via.f64);
        case object_type::STR:
            return Value(ctx.text(o.via.str.ptr, o.via.str.size));
        case object_type::BIN:
            return Value(Bytes{std::string(o.via.bin.ptr, o.via.bin.size)});
        case object_type::ARRAY: {
            List l;
            l.reserve(o.via.array.size);
            for (uint32_t i = 0; i < o.via.array.size; ++i)
                l.push_back(from_msgpack(o.via.array.ptr[i], ctx));
            return Value(std::move(l));
        }
        case object_type::MAP: {
            Record r;
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                // Repeated keys in a nested map are settled by set, as in the top-level path.
                r.set(ctx.key(kv.key), from_msgpack(kv.val, ctx));
            }
            return Value(std::move(r));
        }
        case object_type::EXT:
            ctx.fail("an extension type (" + std::to_string(static_cast<int>(o.via.ext.type())) +
                     ")");
    }
    // Reached only for a type value that none of the cases name.
    ctx.fail("an unknown object type");
}

// Far beyond any record the recorder writes, and small enough that a corrupt length header is
// reported as corrupt data instead of making the decoder allocate or wait for gigabytes.
const msgpack::unpack_limit kMsgpackLimits(1u << 22, 1u << 22, 1u << 26, 1u << 26, 1u << 26, 1000);

// ---- JSON writing -------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned u) {
    char buf[6] = {'\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
                   kHex[u & 15]};
    out.append(buf, 6);
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        size_t run = i;
        while (run < n) {
            unsigned char c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        // The remaining control bytes, and DEL, get a four-digit escape.
        if (c < 0x80) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = utf8_sequence(s, i, &cp);
        if (len == 0)
            throw EncodingError("text is not valid UTF-8 at byte " + std::to_string(i) + ": " +
                                short_repr(Value(s)));
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
        i += len;
    }
    out += '"';
}

}  // namespace

// ---- Byte and line sources ----------------------------------------------------------------------

Chunks read_file_chunks(fs::path fn, std::size_t chunk_size) {
    // Each yielded view points into the single buffer. It holds only until the next chunk is asked
    // for. The descriptor closes when the generator is destroyed.
    Fd fd(::open(fn.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_file_error("cannot open", fn.string(), errno);
    std::unique_ptr<char[]> buf(new char[chunk_size]);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.get(), chunk_size);
        if (n < 0) {
            // A read interrupted by a signal is simply repeated.
            if (errno == EINTR) continue;
            throw_file_error("cannot read", fn.string(), errno);
        }
        // A zero-byte read is end of file.
        if (n == 0) co_return;
        co_yield std::string_view(buf.get(), static_cast<size_t>(n));
    }
}

namespace {

// Decompression runs on a worker thread of its own, a few blocks ahead of the consumer, so that
// reading a compressed recording takes about as long as decompressing it alone. The consumer and
// the worker meet only here.
struct XzPipe {
    // kBlock is the size of each decompressed block. kAhead caps how many full blocks may queue
    // before the worker waits. At most kAhead + 2 blocks are in use: the queued ones, the one
    // being filled and the one the consumer holds.
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kAhead = 4;

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> full;    // decompressed blocks, in order
    std::vector<std::string> spare;  // blocks the consumer is done with
    bool done = false;               // the worker has finished (see error)
    bool stop = false;               // the consumer has gone
    std::exception_ptr error;

    // A buffer for the next block; empty optional once the consumer has gone.
    std::optional<std::string> take_spare() {
        std::unique_lock lk(m);
        // The worker waits here while kAhead blocks are queued. Setting stop releases it.
        cv.wait(lk, [&] { return stop || full.size() < kAhead; });
        if (stop) return std::nullopt;
        std::string b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        }
        // A reused spare keeps its capacity, so resizing it back to kBlock normally allocates
        // nothing.
        b.resize(kBlock);
        return b;
    }
    void put(std::string block) {
        {
            std::lock_guard lk(m);
            full.push_back(std::move(block));
        }
        cv.notify_all();
    }
    // A null e means the data ended cleanly.
    void finish(std::exception_ptr e) {
        {
            std::lock_guard lk(m);
            done = true;
            error = e;
        }
        cv.notify_all();
    }
};

void xz_worker(XzPipe& pipe, Chunks& compressed, const std::string& where) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // The auto decoder takes both .xz and legacy .lzma data, with no memory limit.
    // LZMA_CONCATENATED decodes streams placed back to back and reports the end only after
    // LZMA_FINISH.
    lzma_ret ret = lzma_auto_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED);
    if (ret != LZMA_OK)
        throw StateError(where + ": cannot start the xz decoder (" +
                         std::to_string(static_cast<int>(ret)) + ")");
    // Frees the decoder on every way out, thrown errors included.
    struct End {
        lzma_stream* s;
        ~End() { lzma_end(s); }
    } end{&strm};

    // A nullopt from take_spare means the consumer has gone; the worker then just returns.
    std::optional<std::string> block = pipe.take_spare();
    if (!block) return;
    strm.next_out = reinterpret_cast<uint8_t*>(block->data());
    strm.avail_out = block->size();
    lzma_action action = LZMA_RUN;
    for (;;) {
        // New input is fetched only once the previous chunk is fully consumed. After LZMA_FINISH
        // no more chunks are read.
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            std::string_view* c = compressed.next();
            if (!c) {
                // An empty file holds no streams and so no data.
                if (strm.total_in == 0) return;
                action = LZMA_FINISH;
            } else {
                strm.next_in = reinterpret_cast<const uint8_t*>(c->data());
                strm.avail_in = c->size();
            }
        }
        ret = lzma_code(&strm, action);
        // A block is handed on when full. At stream end it is handed on only if it holds
        // something, so no empty block reaches the consumer.
        if (strm.avail_out == 0 || (ret == LZMA_STREAM_END && strm.avail_out < block->size())) {
            block->resize(block->size() - strm.avail_out);
            pipe.put(std::move(*block));
            if (ret == LZMA_STREAM_END) return;
            block = pipe.take_spare();
            if (!block) return;
            strm.next_out = reinterpret_cast<uint8_t*>(block->data());
            strm.avail_out = block->size();
        }
        // Stream end with an empty block in hand: everything was already handed on.
        if (ret == LZMA_STREAM_END) return;
        if (ret == LZMA_OK) continue;
        std::string why;
        switch (ret) {
            case LZMA_FORMAT_ERROR:
                why = "not xz or lzma data";
                break;
            case LZMA_DATA_ERROR:
                why = "corrupt compressed data";
                break;
            case LZMA_BUF_ERROR:
                why = "compressed data cut off";
                break;
            case LZMA_MEM_ERROR:
                why = "out of memory";
                break;
            case LZMA_MEMLIMIT_ERROR:
                why = "memory limit reached";
                break;
            case LZMA_OPTIONS_ERROR:
                why = "unsupported compression options";
                break;
            case LZMA_UNSUPPORTED_CHECK:
                why = "unsupported integrity check";
                break;
            default:
                why = "decoder error " + std::to_string(static_cast<int>(ret));
                break;
        }
        // Data cut off is what a recorder stopped in mid-write leaves: what was decoded up to the
        // cut is handed on before the error. Corrupt data is not, as the bytes decoded just
        // before a failed check may be wrong.
        if (ret == LZMA_BUF_ERROR && strm.avail_out < block->size()) {
            block->resize(block->size() - strm.avail_out);
            pipe.put(std::move(*block));
        }
        // total_in counts the compressed bytes the decoder took in before failing. The worker's
        // caller passes the error on through finish.
        throw ParseError(where + ": " + why + " at compressed byte offset " +
                         std::to_string(strm.total_in));
    }
}

}  // namespace

Chunks xz_decompress(Chunks compressed, std::string where) {
    // Both the worker thread and the coroutine frame hold the pipe, so it lives until the later of
    // the two lets go.
    auto pipe = std::make_shared<XzPipe>();
    // Only the worker touches the compressed source after this move.
    std::thread worker([pipe, src = std::move(compressed), where]() mutable {
        std::exception_ptr error;
        try {
            xz_worker(*pipe, src, where);
        } catch (...) {
            error = std::current_exception();
        }
        src.reset();  // closes the file before the consumer learns of the end
        pipe->finish(error);
    });
    // Abandoning the stream stops the worker and waits for it, so the file is closed on return.
    struct Join {
        XzPipe& pipe;
        std::thread& t;
        // The worker looks at stop only when it asks for a new block. join therefore also waits
        // for the block in hand, or for a read of the file in progress.
        ~Join() {
            {
                std::lock_guard lk(pipe.m);
                pipe.stop = true;
            }
            pipe.cv.notify_all();
            t.join();
        }
    } join{*pipe, worker};

    std::string current;
    for (;;) {
        {
            std::unique_lock lk(pipe->m);
            // Asking for the next block means the view yielded before is done with. Its buffer
            // goes back to the worker for reuse.
            if (current.capacity() != 0) pipe->spare.push_back(std::move(current));
            pipe->cv.notify_all();
            pipe->cv.wait(lk, [&] { return !pipe->full.empty() || pipe->done; });
            // The queue is checked before the error. Blocks the worker put before failing, such as
            // a cut-off file's last data, are all yielded first.
            if (pipe->full.empty()) {
                // Whatever the worker handed on before its failure has been passed on by now.
                if (pipe->error) std::rethrow_exception(pipe->error);
                co_return;
            }
            current = std::move(pipe->full.front());
            pipe->full.pop_front();
        }
        // Popping a block may take the queue below kAhead; this wakes a worker waiting in
        // take_spare.
        pipe->cv.notify_all();
        co_yield std::string_view(current);
    }
}

// Ends a line at \n, at \r\n or at a lone \r, and leaves the ending out. Empty lines come out as
// empty views. A last line without an ending is still yielded, while a final ending adds no empty
// line. A view lasts until the next resume.
Lines split_lines(Chunks chunks) {
    std::string carry;     // a line that runs across chunks
    bool skip_lf = false;  // the previous chunk ended in CR: an LF at the start belongs to it
    bool have_carry = false;
    for (std::string_view chunk : chunks) {
        size_t pos = 0;
        // An empty chunk leaves skip_lf set, so the check waits for the first chunk with bytes.
        if (skip_lf && !chunk.empty()) {
            if (chunk[0] == '\n') pos = 1;
            skip_lf = false;
        }
        while (pos < chunk.size()) {
            const char* start = chunk.data() + pos;
            size_t left = chunk.size() - pos;
            const char* lf = static_cast<const char*>(std::memchr(start, '\n', left));
            size_t seg = lf ? static_cast<size_t>(lf - start) : left;
            // CR is looked for only before the LF, so whichever ending comes first ends the line.
            const char* cr = static_cast<const char*>(std::memchr(start, '\r', seg));
            size_t line_len;
            size_t next;
            if (cr) {
                line_len = static_cast<size_t>(cr - start);
                next = pos + line_len + 1;
                // A CR as the chunk's last byte cannot see the next byte. Take "a\r" then "\nb":
                // the first chunk yields "a" and sets skip_lf. The second skips its \n, carries
                // "b" and yields it at the end.
                if (next < chunk.size()) {
                    if (chunk[next] == '\n') ++next;
                } else {
                    skip_lf = true;
                }
            } else if (lf) {
                line_len = seg;
                next = pos + seg + 1;
            } else {
                // No ending in what is left of the chunk: it is kept for the next chunk to
                // complete.
                carry.append(start, left);
                have_carry = true;
                break;
            }
            // A carried start is joined with this chunk's part so the line comes out in one piece.
            if (have_carry) {
                carry.append(start, line_len);
                co_yield std::string_view(carry);
                carry.clear();
                have_carry = false;
            } else {
                co_yield std::string_view(start, line_len);
            }
            pos = next;
        }
    }
    if (have_carry) co_yield std::string_view(carry);
}

namespace {
// The coroutine frame owns text, so the yielded view stays valid while the frame lives.
Chunks one_chunk(std::string text) {
    co_yield std::string_view(text);
}
}  // namespace

Lines split_lines(std::string text) {
    return split_lines(one_chunk(std::move(text)));
}

// ---- Readers ------------------------------------------------------------------------------------

Stream read_jsons_raw(Lines lines, std::string where) {
    // One object per line. Text before the first '{' or after the last '}' yields an absent Value
    // before or after the record. So xx{"t": 1}yy gives a marker, the record, then a marker. Blank
    // lines are skipped.
    rapidjson::Reader reader;
    JsonBuilder builder;
    std::string buf;
    size_t line_no = 0;
    for (std::string_view raw : lines) {
        ++line_no;
        // The check runs on the untrimmed line, as trim_space steps by UTF-8 sequences. Column
        // numbers count bytes from 1.
        size_t bad = invalid_utf8_at(raw);
        if (bad != std::string_view::npos)
            throw EncodingError(where + ": line " + std::to_string(line_no) +
                                ": invalid UTF-8 at column " + std::to_string(bad + 1));
        std::string_view line = trim_space(raw);
        if (line.empty()) continue;
        // lead counts the bytes trimmed from the front, so error columns refer to the raw line:
        // two leading spaces before '{' make its column 3.
        size_t lead = static_cast<size_t>(line.data() - raw.data());
        size_t open = line.find('{');
        bool stray_before = open != 0;
        if (open == std::string_view::npos) open = line.size();
        std::string_view body = line.substr(open);
        size_t close = body.rfind('}');
        bool stray_after = close == std::string_view::npos || close + 1 != body.size();
        // The body runs from the first '{' to the last '}'. It is empty when either brace is
        // missing.
        body = close == std::string_view::npos ? std::string_view() : body.substr(0, close + 1);
        if (stray_before) co_yield Value();
        auto fail = [&](const std::string& what, size_t offset) {
            return ParseError(where + ": line " + std::to_string(line_no) + ": " + what +
                              " at column " + std::to_string(lead + open + offset + 1));
        };
        if (body.empty()) throw fail("no JSON object", 0);
        // The reader takes a NUL for the end of its input and would drop what follows it.
        if (size_t nul = body.find('\0'); nul != std::string_view::npos)
            throw fail("invalid JSON: a NUL character", nul);

        // The reader writes decoded strings into buf and stops at the NUL that std::string keeps
        // after its data. buf is reused, so its capacity carries over from line to line.
        buf.assign(body);
        builder.reset();
        rapidjson::InsituStringStream in(buf.data());
        // The reader checks that nothing but space follows the root, so two objects on one line,
        // as in {"a": 1}{"b": 2}, are reported as invalid JSON.
        rapidjson::ParseResult ok = reader.Parse<kJsonFlags>(in, builder);
        if (!ok) {
            // The handler's own causes are checked first. When the handler stops the reader, its
            // code says only that parsing was stopped.
            if (!builder.bad_number().empty())
                throw fail("invalid number " + builder.bad_number(), ok.Offset());
            if (builder.too_deep())
                throw fail("invalid JSON: nested deeper than " +
                               std::to_string(JsonBuilder::kMaxDepth) + " levels",
                           ok.Offset());
            throw fail(std::string("invalid JSON: ") + rapidjson::GetParseError_En(ok.Code()),
                       ok.Offset());
        }
        co_yield builder.take_root();
        if (stray_after) co_yield Value();
    }
}

Stream read_jsons(fs::path fn) {
    std::string where = fn.string();
    // where is taken from fn before fn is moved into the file reader.
    return read_jsons_raw(split_lines(read_file_chunks(std::move(fn))), std::move(where));
}

Stream read_jsons_xz(fs::path fn) {
    std::string where = fn.string();
    return read_jsons_raw(split_lines(xz_decompress(read_file_chunks(std::move(fn)), where)),
                          where);
}

Stream read_msgpacks_raw(Chunks bytes, std::string where) {
    // The unpack limits apply to every object decoded from this stream.
    msgpack::unpacker unp(nullptr, nullptr, MSGPACK_UNPACKER_INIT_BUFFER_SIZE, kMsgpackLimits);
    // The unpacker's own next() hands every object a fresh memory zone; the objects here are
    // converted at once, so one zone is cleared and reused instead.
    using Parser = msgpack::v2::parser<msgpack::v2::unpacker, msgpack::v2::zone_push_finalizer>;
    // next() on the parser leaves the decoded object in unp.data(), inside the unpacker's current
    // zone.
    Parser& parser = unp;
    size_t fed = 0;       // bytes handed to the decoder so far
    size_t last_end = 0;  // offset just past the last whole object
    RecordShaper shaper;
    RecordShaper::Items items;
    for (std::string_view chunk : bytes) {
        // Each chunk is copied into the unpacker's buffer, which may grow or move its unparsed
        // tail first.
        unp.reserve_buffer(chunk.size());
        std::memcpy(unp.buffer(), chunk.data(), chunk.size());
        unp.buffer_consumed(chunk.size());
        fed += chunk.size();
        for (;;) {
            try {
                // false means the buffered bytes end inside an object. The partial object waits
                // for the next chunk.
                if (!parser.next()) break;
            } catch (const msgpack::unpack_error& e) {
                throw ParseError(where + ": corrupt MessagePack data (" + e.what() +
                                 ") in the object at byte offset " + std::to_string(last_end));
            }
            // The context is made before last_end moves, so messages name where this object
            // starts. For objects of 10 and 20 bytes, the second is reported at offset 10, and
            // last_end then becomes 30.
            MsgpackContext ctx{where, last_end};
            // Bytes fed minus bytes not yet parsed gives the offset just past this object.
            last_end = fed - unp.nonparsed_size();
            const msgpack::object& o = unp.data();
            Value v;
            // Top-level maps go through the record shaper like JSON lines, so alternating layouts
            // reuse their templates.
            if (o.type == msgpack::type::MAP) {
                items.clear();
                for (uint32_t i = 0; i < o.via.map.size; ++i) {
                    const msgpack::object_kv& kv = o.via.map.ptr[i];
                    items.emplace_back(ctx.key(kv.key), from_msgpack(kv.val, ctx));
                }
                v = Value(shaper.build(items));
            } else {
                v = from_msgpack(o, ctx);
            }
            // The Value owns its data by now, so the parser state and the zone are cleared before
            // yielding. The next object then starts in an empty zone.
            parser.reset();
            unp.reset_zone();
            co_yield std::move(v);
        }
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
    // where is passed to both the decompressor and the reader, so both name the file in their
    // errors.
    return read_msgpacks_raw(xz_decompress(read_file_chunks(std::move(fn)), where), where);
}

namespace {}  // namespace

bool is_stream_file_name(const fs::path& fn) {
    // Only the final name counts, and the directory part is ignored. "a.jsons.xz" does not end in
    // ".jsons", so the plain and compressed forms never both match.
    std::string s = fn.filename().string();
    return s.ends_with(".jsons") || s.ends_with(".msgpack") || s.ends_with(".jsons.xz") ||
           s.ends_with(".msgpack.xz");
}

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
    // An absent bound means no bound. With both absent, records pass through without their t being
    // read, so non-records pass as well.
    if (!since.is_absent()) require_number(since, "filter_since_till: since");
    if (!till.is_absent()) require_number(till, "filter_since_till: till");
    const bool bounded = !since.is_absent() || !till.is_absent();
    for (Value& d : ds) {
        if (bounded) {
            const Value& t = required_t(d, "filter_since_till");
            // Both bounds are inclusive. With since 10 and till 20, t = 9 is skipped and 10 and 20
            // pass. At 21 the stream ends without reading further, which assumes input ordered by
            // t.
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
        // With all three integers, the differences are taken exactly in int64 before the division.
        // For since 100, till 200 and t 150, p is 0.5.
        if (t.is_int() && since.is_int() && till.is_int()) {
            int64_t den = till.as_int() - since.as_int();
            if (den == 0) throw ValueError("progress: division by zero (till equals since)");
            p = static_cast<double>(t.as_int() - since.as_int()) / static_cast<double>(den);
        } else {
            double den = till.as_number() - since.as_number();
            if (den == 0) throw ValueError("progress: division by zero (till equals since)");
            p = (t.as_number() - since.as_number()) / den;
        }
        // Clamped to 0 to 1, so records before since report 0 and records past till report 1.
        p = utils::limit(Value(p), Value(0), Value(1)).as_number();
        // The check sits in the loop, so a stream with no records never looks at granularity.
        if (granularity == 0) throw ValueError("progress: division by zero (granularity 0)");
        double steps = p / granularity;
        // p is at most 1, so only a NaN position or a tiny granularity gets here. With p 1 and
        // granularity 1e-320, the quotient overflows to infinity.
        if (!std::isfinite(steps))
            throw ValueError("progress: position " + number_text(p) + " of t " + to_text(t) +
                             " is not a finite number of steps");
        // The step count is cut toward zero and multiplied back in double arithmetic, so a
        // position of exactly 0.29 reports 0.28: the plant's progress displays show the same.
        p = std::trunc(steps) * granularity;
        // The callback fires only when the rounded position changes, and always for the first
        // record.
        if (!last || *last != p) {
            last = p;
            if (progress_callback) progress_callback(p);
        }
        co_yield d;
    }
    // 1.0 is reported once the input is used up, even if 1.0 was reported already. It is not
    // reported when the consumer stops early.
    if (progress_callback) progress_callback(1.0);
}

// Each input should be ordered by t. Each step takes the head with the least t by a linear scan,
// so n records from k inputs cost about n·k comparisons.
Stream merge_iterables_by_t(std::vector<Stream> iterables) {
    struct Input {
        // Points into iterables, which is never resized after this, so the pointers stay valid.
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
        // A record without t sorts as t = 0.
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
            // The comparison is strict, so on equal t the input earlier in the list goes first.
            if (less(t, *best_t)) {
                best = i;
                best_t = &t;
            }
        }
        // The yielded value belongs to its input stream. That input advances only once the
        // consumer resumes this coroutine.
        co_yield *inputs[best].head;
        if (Value* h = inputs[best].s->next()) {
            inputs[best].head = h;
        } else {
            inputs[best].s->reset();  // an exhausted input lets go of its file at once
            // erase keeps the remaining inputs in order, which keeps the tie rule stable.
            inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(best));
        }
    }
}

Stream drop_garbage_markers(Stream ds, std::function<void(std::size_t)> on_marker) {
    size_t count = 0;
    for (Value& d : ds) {
        if (d.is_absent()) {
            ++count;
            // on_marker gets the running total of markers so far: 1, 2, 3 and so on.
            if (on_marker) on_marker(count);
            continue;
        }
        co_yield d;
    }
}

// ---- Writers ------------------------------------------------------------------------------------

void append_json_text(std::string& out, const Value& v) {
    // Separators are ", " and ": ", records keep their key order, and absent becomes null. Bytes
    // have no JSON form, so a record holding them throws partway through, with out already holding
    // a partial text.
    switch (v.kind()) {
        case Value::Kind::Absent:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case Value::Kind::Int: {
            // 24 chars hold any int64, the longest being INT64_MIN at 20.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            out.append(buf, r.ptr);
            return;
        }
        case Value::Kind::Real:
            out += json_number_text(v.as_real());
            return;
        case Value::Kind::Text:
            append_json_string(out, v.as_text());
            return;
        case Value::Kind::Bytes:
            throw TypeError("bytes have no JSON form: " + short_repr(v));
        case Value::Kind::List: {
            out += '[';
            bool first = true;
            for (const Value& e : v.as_list()) {
                if (!first) out += ", ";
                first = false;
                append_json_text(out, e);
            }
            out += ']';
            return;
        }
        case Value::Kind::Record: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_record()) {
                if (!first) out += ", ";
                first = false;
                append_json_string(out, k);
                out += ": ";
                append_json_text(out, e);
            }
            out += '}';
            return;
        }
    }
}

std::string json_text(const Value& v) {
    std::string out;
    append_json_text(out, v);
    return out;
}

// Writes to the name with "_" added and renames over fn only after the input ends. A consumer that
// stops early, or an error, leaves fn as it was. Each record is written before it is passed on.
Stream save_to_jsons(fs::path fn, Stream ds) {
    fs::path tmp = fn;
    tmp += "_";
    // A leftover temporary from an earlier run is deleted first. Its absence (ENOENT) is fine.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        throw_file_error("cannot delete", tmp.string(), errno);
    FilePtr f(std::fopen(tmp.c_str(), "wb"));
    if (!f) throw_file_error("cannot create", tmp.string(), errno);
    std::string line;
    for (Value& d : ds) {
        line.clear();
        append_json_text(line, d);
        line += '\n';
        write_all(f.get(), line, tmp);
        co_yield d;
    }
    // The file is released and closed by hand so that errors from the final flush are seen and
    // reported.
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) throw_file_error("cannot write", tmp.string(), errno);
    // rename replaces an existing fn in a single step.
    if (std::rename(tmp.c_str(), fn.c_str()) != 0)
        throw_file_error("cannot rename " + repr(Value(tmp.string())) + " to", fn.string(), errno);
}

void append_to_jsons(const fs::path& fn, const Value& d) {
    // The text is built before the file is opened, so a value that has no JSON form leaves the
    // file untouched.
    std::string line = json_text(d);
    line += '\n';
    FilePtr f(std::fopen(fn.c_str(), "ab"));
    if (!f) throw_file_error("cannot open", fn.string(), errno);
    write_all(f.get(), line, fn);
    std::FILE* raw = f.release();
    // Each call opens, appends and closes, so the line is flushed to the file on return, and close
    // errors are reported.
    if (std::fclose(raw) != 0) throw_file_error("cannot write", fn.string(), errno);
}

}  // namespace kyrlib::streams
