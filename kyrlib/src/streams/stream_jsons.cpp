// kyrlib/src/streams/stream_jsons.cpp
//
// The JSON-lines reader: one JSON object a line, stray characters around it marked, UTF-8 checked.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/streams/streams.hpp"
#include "rapidjson/error/en.h"
#include "rapidjson/reader.h"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

using detail::RecordShaper;

// White space as a line is trimmed: the ASCII blanks and separators and the Unicode spaces.
bool is_space_cp(char32_t c) {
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
    size_t b = 0;
    while (b < s.size()) {
        char32_t cp = 0;
        size_t len = utf8::sequence(s, b, &cp);
        if (len == 0 || !is_space_cp(cp)) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = e - 1;
        while (start > b && utf8::is_continuation(static_cast<unsigned char>(s[start]))) --start;
        char32_t cp = 0;
        size_t len = utf8::sequence(s, start, &cp);
        if (len != e - start || !is_space_cp(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

// A number's value from its JSON text as the general reader hands it on (NaN, Infinity and
// -Infinity included); nullopt for a text that is no such number.
std::optional<Value> json_number(std::string_view s) {
    if (s == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (s == "Infinity") return Value(std::numeric_limits<double>::infinity());
    if (s == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
    // The reader also knows Inf and -NaN; JSON lines written by the recorder never hold
    // them, and a strict reading keeps files that would not read elsewhere from passing.
    // One look at each character: this runs for every number of a recording.
    bool word = false;
    bool integral = true;
    for (char c : s) {
        word |= c == 'I' || c == 'N';
        integral &= c != '.' && c != 'e' && c != 'E';
    }
    if (word) return std::nullopt;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (integral) {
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

// The reading of flat records without the general reader (see JsonBuilder::read_flat): a cursor
// over one line's object that gives up (false) at anything it does not read itself.
class FlatReader {
public:
    explicit FlatReader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

    // The whole of the text as one object of flat members.
    bool object(RecordShaper::Items& items) {
        if (!at('{')) return false;
        ++p_;
        blank();
        if (at('}')) return ++p_ == end_;
        for (;;) {
            if (!member(items)) return false;
            blank();
            if (at('}')) return ++p_ == end_;
            if (!at(',')) return false;
            ++p_;
            blank();
        }
    }

private:
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }
    void blank() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    // One digit or more.
    bool digits() {
        if (!digit()) return false;
        while (digit()) ++p_;
        return true;
    }
    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    // A text without escapes or control characters, from its opening quotation mark.
    bool plain_text(std::string_view& out) {
        const char* b = ++p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string_view(b, static_cast<size_t>(p_ - b));
        ++p_;
        return true;
    }

    bool member(RecordShaper::Items& items) {
        std::string_view key;
        if (!at('"') || !plain_text(key)) return false;
        blank();
        if (!at(':')) return false;
        ++p_;
        blank();
        return value(items
                         .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple())
                         .second);
    }

    bool value(Value& v) {
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '"') {
            std::string_view t;
            if (!plain_text(t)) return false;
            v = Value(std::string(t));
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        if (word("true")) {
            v = Value(true);
        } else if (word("false")) {
            v = Value(false);
        } else if (!word("null")) {
            return false;
        }
        return true;
    }

    // The number's form as JSON has it; its value as the general reader gives it.
    bool number(Value& v) {
        const char* n = p_;
        const bool neg = at('-');
        if (neg) ++p_;
        if (at('0'))
            ++p_;
        else if (!digits())
            return false;
        bool integral = true;
        if (at('.')) {
            integral = false;
            ++p_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            integral = false;
            if (!exponent()) return false;
        }
        const std::string_view text(n, static_cast<size_t>(p_ - n));
        if (integral && text.size() <= 18) {
            // Eighteen characters hold no integer beyond 64 bits.
            int64_t i = 0;
            for (char d : text.substr(neg ? 1 : 0)) i = i * 10 + (d - '0');
            v = Value(neg ? -i : i);
            return true;
        }
        // A long string of digits the general reader may refuse as too big.
        if (text.size() > 40) return false;
        std::optional<Value> num = json_number(text);
        if (!num) return false;
        v = std::move(*num);
        return true;
    }

    // From the 'e': a sign perhaps and digits.
    bool exponent() {
        ++p_;
        if (at('+') || at('-')) ++p_;
        const char* e = p_;
        // The general reader refuses some exponents of three digits and more.
        return digits() && p_ - e <= 2;
    }

    const char* p_;
    const char* const end_;
};

// Builds a Value from the reader's events. Numbers arrive as their text, so that integers stay
// integers of any sign up to 64 bits and reals are converted with correct rounding.
class JsonBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonBuilder> {
public:
    // Far deeper than any record; a bound keeps the reader's recursion off the end of the stack.
    static constexpr size_t kMaxDepth = 1000;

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

    // The common line of a recording, one object of plain names with numbers, plain texts,
    // booleans or nulls, is read here without the general reader: true with the record as the
    // root. Anything else (nesting, escapes, the words for non-finite numbers, anything that is
    // not JSON) gives false and is left to the general reader, which reads such a line the same
    // way and says where it fails.
    bool read_flat(std::string_view body) {
        top_.clear();
        if (!FlatReader(body).object(top_)) return false;
        root_ = Value(shaper_.build(top_));
        return true;
    }

    bool Null() { return put(Value()); }
    bool Bool(bool b) { return put(Value(b)); }
    bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
        std::optional<Value> v = json_number(std::string_view(s, len));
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
        if (depth_ == kMaxDepth) return too_deep_ = true, false;
        Frame& f = push();
        f.is_record = true;
        f.rec = Record();
        return true;
    }
    // Keys of the outermost object stay views into the parsed line (the reader decodes in place,
    // so they last as long as the line) until the record is built.
    bool Key(const char* s, rapidjson::SizeType len, bool) {
        if (depth_ == 1 && frames_[0].is_record)
            top_key_ = std::string_view(s, len);
        else
            frames_[depth_ - 1].key.assign(s, len);
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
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

    Frame& push() {
        if (frames_.size() <= depth_) frames_.emplace_back();
        return frames_[depth_++];
    }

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

    std::vector<Frame> frames_;
    size_t depth_ = 0;
    Value root_;
    RecordShaper::Items top_;
    std::string_view top_key_;
    RecordShaper shaper_;
    std::string bad_number_;
    bool too_deep_ = false;
};

constexpr unsigned kJsonFlags = rapidjson::kParseInsituFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseNanAndInfFlag;

// What the general reader refuses in a line's object, and where in the object.
struct JsonRefusal {
    std::string what;
    size_t offset;
};

// A line's object read by the general reader into the builder's root, decoded in place in a copy
// of it in `buf`; what the reader refuses otherwise.
std::optional<JsonRefusal> read_general(rapidjson::Reader& reader, JsonBuilder& builder,
                                        std::string& buf, std::string_view body) {
    // The reader takes a NUL for the end of its input and would drop what follows it.
    if (size_t nul = body.find('\0'); nul != std::string_view::npos)
        return JsonRefusal{"invalid JSON: a NUL character", nul};
    buf.assign(body);
    builder.reset();
    rapidjson::InsituStringStream in(buf.data());
    rapidjson::ParseResult ok = reader.Parse<kJsonFlags>(in, builder);
    if (ok) return std::nullopt;
    if (!builder.bad_number().empty())
        return JsonRefusal{"invalid number " + builder.bad_number(), ok.Offset()};
    if (builder.too_deep())
        return JsonRefusal{"invalid JSON: nested deeper than " +
                               std::to_string(JsonBuilder::kMaxDepth) + " levels",
                           ok.Offset()};
    return JsonRefusal{std::string("invalid JSON: ") + rapidjson::GetParseError_En(ok.Code()),
                       ok.Offset()};
}

// A trimmed line cut around its object, from the first '{' to the last '}' (empty without
// them), and whether stray characters stand before or after it.
struct LineObject {
    std::string_view body;
    size_t open;  // where the body starts in the line
    bool stray_before;
    bool stray_after;
};

LineObject cut_object(std::string_view line) {
    size_t open = line.find('{');
    const bool stray_before = open != 0;
    if (open == std::string_view::npos) open = line.size();
    std::string_view body = line.substr(open);
    const size_t close = body.rfind('}');
    const bool stray_after = close == std::string_view::npos || close + 1 != body.size();
    body = close == std::string_view::npos ? std::string_view() : body.substr(0, close + 1);
    return {body, open, stray_before, stray_after};
}

// Where on a line of the stream an error is.
SourcePosition at_column(std::string_view where, size_t line_no, size_t column) {
    return {
        .source = where, .form = SourcePosition::Form::words, .line = line_no, .column = column};
}

}  // namespace

namespace detail {

std::optional<Value> read_json_flat(std::string_view body) {
    JsonBuilder builder;
    builder.reset();
    if (!builder.read_flat(body)) return std::nullopt;
    return builder.take_root();
}

std::optional<Value> read_json_general(std::string_view body, std::string& refusal) {
    rapidjson::Reader reader;
    JsonBuilder builder;
    std::string buf;
    if (auto r = read_general(reader, builder, buf, body)) {
        refusal = r->what + " at offset " + std::to_string(r->offset);
        return std::nullopt;
    }
    return builder.take_root();
}

}  // namespace detail

Stream read_jsons_raw(Lines lines, std::string where) {
    rapidjson::Reader reader;
    JsonBuilder builder;
    std::string buf;
    size_t line_no = 0;
    for (std::string_view raw : lines) {
        ++line_no;
        size_t bad = utf8::invalid_at(raw);
        if (bad != std::string_view::npos)
            throw EncodingError(error_at(at_column(where, line_no, bad + 1), "invalid UTF-8"));
        std::string_view line = trim_space(raw);
        if (line.empty()) continue;
        size_t lead = static_cast<size_t>(line.data() - raw.data());
        const LineObject obj = cut_object(line);
        if (obj.stray_before) co_yield Value();
        auto fail = [&](const std::string& what, size_t offset) {
            return ParseError(
                error_at(at_column(where, line_no, lead + obj.open + offset + 1), what));
        };
        if (obj.body.empty()) throw fail("no JSON object", 0);

        builder.reset();
        if (!builder.read_flat(obj.body)) {
            if (auto refusal = read_general(reader, builder, buf, obj.body))
                throw fail(refusal->what, refusal->offset);
        }
        co_yield builder.take_root();
        if (obj.stray_after) co_yield Value();
    }
}

Stream read_jsons(fs::path fn) {
    std::string where = fn.string();
    return read_jsons_raw(split_lines(read_file_chunks(std::move(fn))), std::move(where));
}

Stream read_jsons_xz(fs::path fn) {
    std::string where = fn.string();
    return read_jsons_raw(split_lines(xz_decompress(read_file_chunks(std::move(fn)), where)),
                          where);
}

}  // namespace kyrlib::streams
