// selvo_bridge/config/hjson.cpp
//
// Our own Hjson reader: no packaged C++ reader exists, and the configuration file needs only the
// plain language (comments, quoteless keys and strings, optional commas, multi-line strings).
// A recursive descent over the bytes; every error names its line and column.
#include "selvo_bridge/config/hjson.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/files/files.hpp"

namespace selvo_bridge {

using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters that end a quoteless key; none of them can be part of one.
bool ends_key(char c) {
    return is_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

class Parser {
public:
    Parser(std::string_view text, std::string_view source) : s_(text), source_(source) {
        // Editors on the plant computer like to save with a byte order mark; it is no part of
        // the first key.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = body_ = 3;
    }

    Value parse_document() {
        skip_blanks();
        if (at_end()) return Record{};
        if (peek() == '{' || peek() == '[') {
            Value v = parse_value();
            expect_end();
            return v;
        }
        // Without braces the root is an object when the document begins with a key and its
        // colon; otherwise it may hold a single value (a string, a number). Should that not
        // fit either, the object's error is the one that helps whoever edits the file.
        const size_t start = pos_;
        if (begins_with_member()) return parse_members(std::nullopt);
        try {
            Value v = parse_value();
            expect_end();
            return v;
        } catch (const kyrlib::ParseError&) {
            pos_ = start;
            return parse_members(std::nullopt);
        }
    }

private:
    bool begins_with_member() {
        const size_t start = pos_;
        bool member = false;
        try {
            parse_key();
            skip_blanks();
            member = peek() == ':';
        } catch (const kyrlib::ParseError&) {
        }
        pos_ = start;
        return member;
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool starts_with(std::string_view what) const { return s_.substr(pos_, what.size()) == what; }

    [[noreturn]] void fail(std::string_view what, size_t at) const {
        throw kyrlib::ParseError(kyrlib::error_at(position(at), what));
    }
    [[noreturn]] void fail(std::string_view what) const { fail(what, pos_); }

    // The line and column of byte `at`.
    kyrlib::SourcePosition position(size_t at) const {
        at = std::min(at, s_.size());
        size_t line = 1, line_start = 0;
        for (size_t i = 0; i < at; ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return {.source = source_, .line = line, .column = column_of(line_start, at)};
    }

    // The 1-based column of byte `at`, counting characters (UTF-8 lead bytes), not bytes.
    size_t column_of(size_t line_start, size_t at) const {
        size_t col = 1;
        for (size_t i = std::max(line_start, body_); i < at; ++i) {
            if (!kyrlib::utf8::is_continuation(static_cast<unsigned char>(s_[i]))) ++col;
        }
        return col;
    }

    std::string describe_here() const {
        if (at_end()) return "end of document";
        char c = peek();
        if (c == '\n' || c == '\r') return "end of line";
        // The whole character, not just its first byte.
        size_t n = 1;
        while (pos_ + n < s_.size() &&
               kyrlib::utf8::is_continuation(static_cast<unsigned char>(s_[pos_ + n])))
            ++n;
        std::string quoted = "'";
        quoted.append(s_.substr(pos_, n));
        quoted += '\'';
        return quoted;
    }

    // Blanks, line breaks and comments of all three kinds.
    void skip_blanks() {
        while (!at_end()) {
            char c = peek();
            if (is_space(c)) {
                ++pos_;
            } else if (c == '#' || (c == '/' && peek(1) == '/')) {
                while (!at_end() && peek() != '\n') ++pos_;
            } else if (c == '/' && peek(1) == '*') {
                size_t open = pos_;
                size_t close = s_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) fail("unterminated comment", open);
                pos_ = close + 2;
            } else {
                return;
            }
        }
    }

    void expect_end() {
        skip_blanks();
        if (!at_end()) fail("unexpected " + describe_here() + " after the end of the document");
    }

    // Far deeper than any configuration; a bound keeps the recursion off the end of the stack.
    static constexpr size_t kMaxDepth = 1000;

    // One more level of objects or arrays for the life of this guard.
    struct Nested {
        explicit Nested(Parser& p) : p_(p) {
            if (++p_.depth_ > kMaxDepth)
                p_.fail("objects and arrays nested deeper than " + std::to_string(kMaxDepth) +
                        " levels");
        }
        ~Nested() { --p_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;
        Parser& p_;
    };

    Value parse_value() {
        switch (peek()) {
            case '{': {
                Nested level(*this);
                size_t open = pos_++;
                return parse_members(open);
            }
            case '[': {
                Nested level(*this);
                return parse_array();
            }
            case '"':
                return parse_quoted('"');
            case '\'':
                if (starts_with("'''")) return parse_multiline();
                return parse_quoted('\'');
            case '\0':
                if (at_end()) fail("expected a value, found end of document");
                break;
            case ',':
            case ':':
            case ']':
            case '}':
                fail("expected a value, found " + describe_here());
            default:
                break;
        }
        return parse_quoteless();
    }

    // The members of an object up to its '}', or to the end of the document for the root
    // object without braces (`open` empty).
    Value parse_members(std::optional<size_t> open) {
        Record rec;
        while (true) {
            skip_blanks();
            if (at_end()) {
                if (open)
                    fail("missing '}' for the object opened at " +
                         kyrlib::place_of(position(*open)));
                return rec;
            }
            if (peek() == '}') {
                if (!open) fail("unexpected '}'");
                ++pos_;
                return rec;
            }
            std::string key = parse_key();
            skip_blanks();
            if (peek() != ':')
                fail("expected ':' after key '" + key + "', found " + describe_here());
            ++pos_;
            skip_blanks();
            // A repeated key keeps its first place and takes the later value.
            rec.set(key, parse_value());
            skip_blanks();
            if (peek() == ',') ++pos_;
        }
    }

    std::string parse_key() {
        char c = peek();
        if (c == '"' || c == '\'') {
            if (starts_with("'''")) fail("a multi-line string cannot be a key");
            return parse_quoted(c).as_text();
        }
        size_t start = pos_;
        while (!at_end() && !ends_key(peek())) ++pos_;
        if (pos_ == start) fail("expected a key, found " + describe_here());
        return std::string(s_.substr(start, pos_ - start));
    }

    Value parse_array() {
        size_t open = pos_++;
        List items;
        while (true) {
            skip_blanks();
            if (at_end())
                fail("missing ']' for the array opened at " + kyrlib::place_of(position(open)));
            if (peek() == ']') {
                ++pos_;
                return items;
            }
            items.push_back(parse_value());
            skip_blanks();
            if (peek() == ',') ++pos_;
        }
    }

    // A string in double or single quotes with the escapes of JSON (and \' ).
    Value parse_quoted(char quote) {
        size_t open = pos_++;
        std::string out;
        while (true) {
            if (at_end() || peek() == '\n' || peek() == '\r') fail("unterminated string", open);
            char c = s_[pos_];
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            size_t esc = pos_;
            ++pos_;
            char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    kyrlib::utf8::append(out, parse_unicode_escape(esc));
                    break;
                default:
                    fail("invalid escape in string", esc);
            }
        }
    }

    // The code point of a \uXXXX escape whose backslash is at `esc` (the 'u' already read);
    // a high surrogate must be followed by the escape of a low one.
    uint32_t parse_unicode_escape(size_t esc) {
        uint32_t cp = read_hex4(esc);
        if (kyrlib::utf8::is_low_surrogate(cp)) fail("unpaired surrogate in \\u escape", esc);
        if (kyrlib::utf8::is_high_surrogate(cp)) {
            if (!starts_with("\\u")) fail("unpaired surrogate in \\u escape", esc);
            size_t low_esc = pos_;
            pos_ += 2;
            uint32_t low = read_hex4(low_esc);
            if (!kyrlib::utf8::is_low_surrogate(low)) fail("unpaired surrogate in \\u escape", esc);
            cp = kyrlib::utf8::combine_surrogates(cp, low);
        }
        return cp;
    }

    uint32_t read_hex4(size_t esc) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char h = peek();
            uint32_t d;
            if (h >= '0' && h <= '9')
                d = h - '0';
            else if (h >= 'a' && h <= 'f')
                d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
                d = h - 'A' + 10;
            else
                fail("invalid \\u escape: four hex digits expected", esc);
            v = v * 16 + d;
            ++pos_;
        }
        return v;
    }

    // '''...''': the column of the opening quotes is stripped from the lines that follow it (as
    // far as they are blank there); a line break right after the opening quotes and the last
    // one before the closing quotes are not part of the text. CR of CR LF line ends is dropped.
    Value parse_multiline() {
        const size_t open = pos_;
        const size_t indent = column_of(line_start_of(open), open) - 1;
        pos_ += 3;
        while (!at_end() && peek() != '\n' && is_space(peek())) ++pos_;
        if (peek() == '\n') {
            ++pos_;
            skip_indent(indent);
        }
        std::string out;
        while (!starts_with("'''")) {
            if (at_end()) fail("unterminated multi-line string", open);
            char c = s_[pos_++];
            if (c == '\r' && peek() == '\n') continue;
            out += c;
            if (c == '\n') skip_indent(indent);
        }
        pos_ += 3;
        // Blanks before closing quotes on a line of their own are layout, not text.
        size_t last = out.find_last_not_of(" \t");
        if (last != std::string::npos && out[last] == '\n') out.erase(last);
        return out;
    }

    size_t line_start_of(size_t at) const {
        size_t nl = at == 0 ? std::string_view::npos : s_.rfind('\n', at - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
    }

    // Up to `indent` blanks at the start of a line of a multi-line string.
    void skip_indent(size_t indent) {
        for (size_t n = 0; n < indent && !at_end(); ++n) {
            char c = peek();
            if (c == '\n' || c == '\r' || !is_space(c)) break;
            ++pos_;
        }
    }

    // A quoteless value: a number, true, false or null when that is all there is before the
    // end of the line, a ',', '}', ']' or a comment; otherwise a string to the end of the line,
    // trailing blanks trimmed (comment characters inside it are text).
    Value parse_quoteless() {
        size_t start = pos_;
        size_t eol = s_.find('\n', start);
        if (eol == std::string_view::npos) eol = s_.size();

        size_t token_end = start;
        while (token_end < eol && !is_space(s_[token_end]) && s_[token_end] != ',' &&
               s_[token_end] != '}' && s_[token_end] != ']' && s_[token_end] != '#' &&
               !(s_[token_end] == '/' &&
                 (token_end + 1 < eol && (s_[token_end + 1] == '/' || s_[token_end + 1] == '*'))))
            ++token_end;
        if (token_end > start && ends_token(token_end, eol)) {
            if (auto v = keyword_or_number(s_.substr(start, token_end - start))) {
                pos_ = token_end;
                return *v;
            }
        }

        size_t end = eol;
        while (end > start && is_space(s_[end - 1])) --end;
        pos_ = eol;
        return std::string(s_.substr(start, end - start));
    }

    // Whether only blanks stand between `at` and a character that may end a number or keyword.
    bool ends_token(size_t at, size_t eol) const {
        while (at < eol && is_space(s_[at])) ++at;
        if (at >= eol) return true;
        char c = s_[at];
        if (c == ',' || c == '}' || c == ']' || c == '#') return true;
        return c == '/' && at + 1 < eol && (s_[at + 1] == '/' || s_[at + 1] == '*');
    }

    static std::optional<Value> keyword_or_number(std::string_view t) {
        if (t == "true") return Value(true);
        if (t == "false") return Value(false);
        if (t == "null") return Value();
        const std::optional<bool> real = json_number(t);
        if (!real) return std::nullopt;
        if (!*real) {
            int64_t iv = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), iv);
            if (ec == std::errc() && p == t.data() + t.size()) return Value(iv);
            // Too large for an integer: kept as the nearest real rather than refused.
        }
        std::string buf(t);
        return Value(std::strtod(buf.c_str(), nullptr));
    }

    // Whether `t` follows JSON's number grammar, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
    // and if so whether it has a fraction or an exponent; nullopt when it is no number.
    static std::optional<bool> json_number(std::string_view t) {
        size_t i = 0;
        auto digits = [&] {
            size_t from = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            return i - from;
        };
        auto next_in = [&](std::string_view chars) {
            return i < t.size() && chars.find(t[i]) != std::string_view::npos;
        };
        if (next_in("-")) ++i;
        const size_t int_start = i;
        const size_t n = digits();
        if (n == 0 || (n > 1 && t[int_start] == '0')) return std::nullopt;
        bool real = false;
        if (next_in(".")) {
            ++i;
            if (digits() == 0) return std::nullopt;
            real = true;
        }
        if (next_in("eE")) {
            ++i;
            if (next_in("+-")) ++i;
            if (digits() == 0) return std::nullopt;
            real = true;
        }
        if (i != t.size()) return std::nullopt;
        return real;
    }

    std::string_view s_;
    std::string_view source_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    size_t body_ = 0;  // where the text begins after a byte order mark
};

}  // namespace

Value parse_hjson(std::string_view text, std::string_view source) {
    return Parser(text, source).parse_document();
}

Value read_hjson_file(const std::filesystem::path& fn) {
    return parse_hjson(kyrlib::files::read_file(fn), fn.string());
}

}  // namespace selvo_bridge
