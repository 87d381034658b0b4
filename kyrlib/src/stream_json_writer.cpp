// kyrlib/src/stream_json_writer.cpp
//
// JSON text as the streams are written, and the two JSON-lines writers.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kyrlib/errors.hpp"
#include "kyrlib/streams.hpp"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

using detail::short_repr;

struct FileCloser {
    // The deleter closes the file only on early exits, an exception among them; the normal path
    // releases it and closes it by hand, so that fclose's result is checked.
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

void write_all(std::FILE* f, std::string_view bytes, const fs::path& fn) {
    // A short write raises a file error with errno.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw_file_error("cannot write", fn.string(), errno);
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned u) {
    char buf[6] = {'\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
                   kHex[u & 15]};
    out.append(buf, 6);
}

// Bytes written as they are inside a JSON string: printable ASCII but the quotation mark and the
// backslash. DEL and everything beyond ASCII are escaped, which keeps the files pure ASCII.
constexpr auto kPlain = [] {
    // Built at compile time: only bytes 0x20 to 0x7E are true, minus the quotation mark and the
    // backslash.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

void append_json_string(std::string& out, std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) {
        // Names and most texts need no escape: one piece with its quotation marks.
        const size_t at = out.size();
        // One resize and a memcpy write the quotation marks and the text together.
        out.resize(at + n + 2);
        char* p = out.data() + at;
        p[0] = '"';
        std::memcpy(p + 1, s.data(), n);
        p[n + 1] = '"';
        return;
    }
    // The plain prefix already scanned is copied first; after it, plain runs are copied in blocks,
    // with an escape between runs.
    out += '"';
    out.append(s.data(), i);
    while (i < n) {
        size_t run = i;
        while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Seven characters have short escapes.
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
        if (c < 0x80) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        // A non-ASCII byte must begin a valid UTF-8 sequence. A length of 0 means it does not, and
        // then EncodingError names the byte's index.
        size_t len = detail::utf8_sequence(s, i, &cp);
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

// A record's key with the separators around it: `"key": `, after `, ` unless it is the first.
void append_json_key(std::string& out, std::string_view k, bool first) {
    const size_t n = k.size();
    size_t i = 0;
    while (i < n && kPlain[static_cast<unsigned char>(k[i])]) ++i;
    // A key with any byte to escape goes through the general string writer.
    if (i != n) {
        if (!first) out += ", ";
        append_json_string(out, k);
        out += ": ";
        return;
    }
    // A recorder's signal names need no escape: the whole piece is written at once.
    const size_t at = out.size();
    const size_t sep = first ? 0 : 2;
    // There are four bytes beyond the key: two quotation marks, the colon and the space, plus two
    // for ", " when the key is not first. For a later key "T1" the piece `, "T1": ` takes 8 bytes.
    out.resize(at + sep + n + 4);
    char* p = out.data() + at;
    if (!first) {
        p[0] = ',';
        p[1] = ' ';
    }
    p[sep] = '"';
    std::memcpy(p + sep + 1, k.data(), n);
    // The closing quotation mark, the colon and the space are copied as one three-byte piece.
    std::memcpy(p + sep + 1 + n, "\": ", 3);
}

}  // namespace

void append_json_text(std::string& out, const Value& v) {
    // Absent is written as null, and lists and records recurse with ", " and ": " as separators,
    // records in their iteration order. A Bytes value anywhere raises TypeError, and out keeps
    // whatever was appended before it.
    switch (v.kind()) {
        case Value::Kind::Absent:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case Value::Kind::Int: {
            // 24 bytes hold any int64, whose longest form is 20 characters.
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
                append_json_key(out, k, first);
                first = false;
                append_json_text(out, e);
            }
            out += '}';
            return;
        }
    }
}

// Builds the text in a fresh string through append_json_text.
std::string json_text(const Value& v) {
    std::string out;
    append_json_text(out, v);
    return out;
}

Stream save_to_jsons(fs::path fn, Stream ds) {
    // Lines go to fn with "_" appended, so "data.jsons" is written as "data.jsons_"; a stale copy
    // of it is deleted first, and a missing one is fine.
    fs::path tmp = fn;
    tmp += "_";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        throw_file_error("cannot delete", tmp.string(), errno);
    FilePtr f(std::fopen(tmp.c_str(), "wb"));
    if (!f) throw_file_error("cannot create", tmp.string(), errno);
    std::string line;
    // Each record is written as one line before it is yielded on. If the consumer stops early, the
    // partial file stays under the temporary name and fn is untouched.
    for (Value& d : ds) {
        line.clear();
        append_json_text(line, d);
        line += '\n';
        write_all(f.get(), line, tmp);
        co_yield d;
    }
    // Released so that the deleter cannot close it a second time; an fclose failure, which covers
    // flushing buffered lines, is reported.
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) throw_file_error("cannot write", tmp.string(), errno);
    // fn is reached only after every line is written and the file is closed.
    if (std::rename(tmp.c_str(), fn.c_str()) != 0)
        throw_file_error("cannot rename " + repr(Value(tmp.string())) + " to", fn.string(), errno);
}

void append_to_jsons(const fs::path& fn, const Value& d) {
    // The whole line is built before the file is opened, so a value that has no JSON form leaves
    // the file unchanged.
    std::string line = json_text(d);
    line += '\n';
    // Append mode adds one line per call at the end of fn.
    FilePtr f(std::fopen(fn.c_str(), "ab"));
    if (!f) throw_file_error("cannot open", fn.string(), errno);
    write_all(f.get(), line, fn);
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) throw_file_error("cannot write", fn.string(), errno);
}

}  // namespace kyrlib::streams
