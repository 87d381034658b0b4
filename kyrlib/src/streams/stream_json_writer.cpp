// kyrlib/src/streams/stream_json_writer.cpp
//
// JSON text as the streams are written, and the two JSON-lines writers.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/number_chars.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/streams/streams.hpp"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

using detail::short_repr;

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a JSON string: printable ASCII but the quotation mark and the
// backslash. DEL and everything beyond ASCII are escaped, which keeps the files pure ASCII.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// Whether the eight bytes at `s` are all written as they are; names and texts are nearly always
// plain ASCII, so they are checked a word at a time.
bool plain8(const char* s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, s, sizeof w);
    auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    if (w & kHigh) return false;                        // beyond ASCII
    if ((w - 0x20 * kOnes) & ~w & kHigh) return false;  // a control character
    return !has_zero_byte(w ^ ('"' * kOnes)) && !has_zero_byte(w ^ ('\\' * kOnes)) &&
           !has_zero_byte(w ^ (0x7F * kOnes));
}

#if defined(__SSE2__)
// Whether the sixteen bytes of `v` are all written as they are: a signed comparison with the
// blank catches the control characters and every byte beyond ASCII at once.
bool plain16(__m128i v) {
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(special) == 0;
}
#endif

// Whether every byte of `s` is written as it is, a word at a time (the last word overlapping
// the one before where the length is no multiple of the word). Keys and texts are checked here
// before anything else, so the common lengths of signal names take a single step.
[[gnu::always_inline]] inline bool all_plain(std::string_view s) {
    const size_t n = s.size();
    const char* const d = s.data();
    if (n < 8) {
        for (char c : s)
            if (!kPlain[static_cast<unsigned char>(c)]) return false;
        return true;
    }
#if defined(__SSE2__)
    if (n <= 16) {
        uint64_t lo, hi;
        std::memcpy(&lo, d, 8);
        std::memcpy(&hi, d + n - 8, 8);
        return plain16(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    }
    for (size_t i = 0; i + 16 < n; i += 16)
        if (!plain16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)))) return false;
    return plain16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + n - 16)));
#else
    for (size_t i = 0; i + 8 < n; i += 8)
        if (!plain8(d + i)) return false;
    return plain8(d + n - 8);
#endif
}

// Lays out the JSON text of one value in a buffer of its own that grows as needed and is never
// cleared byte by byte; a writer calls this for every record it writes, so the text is put down
// with plain stores and handed on in one piece. The common forms are written through a cursor
// held in a local variable, which the compiler keeps in a register across the stores; only text
// that needs escapes goes through the member cursor.
class JsonWriter {
public:
    void clear() { p_ = buf_.get(); }
    // Lets go of a buffer that one unusually large value made large.
    void trim() {
        if (end_ - buf_.get() > kKeep) {
            buf_.reset();
            p_ = end_ = nullptr;
        }
    }
    std::string_view text() const { return {buf_.get(), static_cast<size_t>(p_ - buf_.get())}; }

    void value(const Value& v) { p_ = value(v, p_); }

private:
    // The cursor `p`, moved into a larger buffer when fewer than n bytes are left after it.
    char* room(char* p, size_t n) {
        if (static_cast<size_t>(end_ - p) >= n) return p;
        p_ = p;
        ensure(n);
        return p_;
    }
    template <size_t N>
    char* literal(char* p, const char (&s)[N]) {
        p = room(p, N - 1);
        std::memcpy(p, s, N - 1);
        return p + N - 1;
    }

    char* value(const Value& v, char* p) {
        switch (v.kind()) {
            case Value::Kind::Absent:
                return literal(p, "null");
            case Value::Kind::Bool:
                return v.as_bool() ? literal(p, "true") : literal(p, "false");
            case Value::Kind::Int:
                p = room(p, 24);
                return std::to_chars(p, p + 24, v.as_int()).ptr;
            case Value::Kind::Real: {
                const double d = v.as_real();
                if (std::isnan(d)) return literal(p, "NaN");
                if (std::isinf(d)) return d > 0 ? literal(p, "Infinity") : literal(p, "-Infinity");
                p = room(p, kNumberChars);
                return number_chars(d, p);
            }
            case Value::Kind::Text:
                return string(v.as_text(), p);
            case Value::Kind::Bytes:
                throw TypeError("bytes have no JSON form: " + short_repr(v));
            case Value::Kind::List: {
                p = literal(p, "[");
                bool first = true;
                for (const Value& e : v.as_list()) {
                    if (!first) p = literal(p, ", ");
                    first = false;
                    p = value(e, p);
                }
                return literal(p, "]");
            }
            case Value::Kind::Record: {
                p = literal(p, "{");
                bool first = true;
                for (const auto& [k, e] : v.as_record()) {
                    p = member_name(k, p, first);
                    first = false;
                    p = value(e, p);
                }
                return literal(p, "}");
            }
        }
        return p;
    }

    // The separator before a member (none before the first), its name and ": ", in one piece
    // for a plain name.
    char* member_name(std::string_view k, char* p, bool first) {
        const size_t n = k.size();
        if (!all_plain(k)) {
            if (!first) p = literal(p, ", ");
            p = string(k, p);
            return literal(p, ": ");
        }
        p = room(p, n + 6);
        if (!first) {
            std::memcpy(p, ", ", 2);
            p += 2;
        }
        *p = '"';
        copy_plain(k, p + 1);
        std::memcpy(p + 1 + n, "\": ", 3);
        return p + n + 4;
    }
    // The n bytes of `s` at `out`, which has room for them; the names of signals are 8 to 16
    // bytes long, which two overlapping words copy.
    static void copy_plain(std::string_view s, char* out) {
        const size_t n = s.size();
        if (n >= 8 && n <= 16) {
            std::memcpy(out, s.data(), 8);
            std::memcpy(out + n - 8, s.data() + n - 8, 8);
        } else {
            std::memcpy(out, s.data(), n);
        }
    }

    char* string(std::string_view s, char* p) {
        const size_t n = s.size();
        if (!all_plain(s)) {
            p_ = p;
            escaped(s);
            return p_;
        }
        // Names and most texts need no escape and go down in one piece.
        p = room(p, n + 2);
        *p = '"';
        copy_plain(s, p + 1);
        p[n + 1] = '"';
        return p + n + 2;
    }

    void ensure(size_t n) {
        if (static_cast<size_t>(end_ - p_) >= n) return;
        const size_t used = static_cast<size_t>(p_ - buf_.get());
        const size_t size = std::max(2 * static_cast<size_t>(end_ - buf_.get()), used + n + 4096);
        std::unique_ptr<char[]> grown(new char[size]);
        if (used) std::memcpy(grown.get(), buf_.get(), used);
        buf_ = std::move(grown);
        p_ = buf_.get() + used;
        end_ = buf_.get() + size;
    }
    void put(char c) {
        ensure(1);
        *p_++ = c;
    }
    void put(const char* s, size_t n) {
        ensure(n);
        std::memcpy(p_, s, n);
        p_ += n;
    }
    void u_escape(unsigned u) {
        const char e[6] = {
            '\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
            kHex[u & 15]};
        put(e, 6);
    }

    // Text with characters to escape, through the member cursor.
    void escaped(std::string_view s) {
        const size_t n = s.size();
        size_t i = 0;
        while (i + 8 <= n && plain8(s.data() + i)) i += 8;
        while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
        // The plain start goes down in one piece.
        ensure(i + 2);
        *p_++ = '"';
        std::memcpy(p_, s.data(), i);
        p_ += i;
        while (i < n) {
            size_t run = i;
            while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
            put(s.data() + i, run - i);
            i = run;
            if (i >= n) break;
            const unsigned char c = static_cast<unsigned char>(s[i]);
            const char* short_escape = nullptr;
            switch (c) {
                case '"':
                    short_escape = "\\\"";
                    break;
                case '\\':
                    short_escape = "\\\\";
                    break;
                case '\n':
                    short_escape = "\\n";
                    break;
                case '\r':
                    short_escape = "\\r";
                    break;
                case '\t':
                    short_escape = "\\t";
                    break;
                case '\b':
                    short_escape = "\\b";
                    break;
                case '\f':
                    short_escape = "\\f";
                    break;
                default:
                    break;
            }
            if (short_escape) {
                put(short_escape, 2);
                ++i;
                continue;
            }
            if (c < 0x80) {
                u_escape(c);
                ++i;
                continue;
            }
            char32_t cp = 0;
            const size_t len = utf8::sequence(s, i, &cp);
            if (len == 0)
                throw EncodingError("text is not valid UTF-8 at byte " + std::to_string(i) + ": " +
                                    short_repr(Value(s)));
            char16_t units[2];
            const size_t count = utf8::encode_utf16(cp, units);
            for (size_t k = 0; k < count; ++k) u_escape(units[k]);
            i += len;
        }
        put('"');
    }

    static constexpr std::ptrdiff_t kKeep = 1 << 20;

    std::unique_ptr<char[]> buf_;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace

void append_json_text(std::string& out, const Value& v) {
    // One writer per thread keeps its buffer from record to record.
    thread_local JsonWriter writer;
    writer.trim();
    writer.clear();
    writer.value(v);
    out.append(writer.text());
}

std::string json_text(const Value& v) {
    std::string out;
    append_json_text(out, v);
    return out;
}

namespace {

// A JSON-lines file being written: lines are gathered and written through the platform layer in
// large pieces. What is gathered still reaches the file when the writer is abandoned (a consumer
// that stops early, an error in a record), as far as it has come.
class LinesFile {
public:
    LinesFile(fs::path fn, files::Fd fd) : fn_(std::move(fn)), fd_(std::move(fd)) {}
    ~LinesFile() {
        if (!fd_.is_open()) return;
        std::error_code ignored;
        os::write_all(fd_.get(), buf_, ignored);
    }
    LinesFile(const LinesFile&) = delete;
    LinesFile& operator=(const LinesFile&) = delete;

    std::string& buffer() { return buf_; }
    void write_if_full() {
        if (buf_.size() >= kPiece) write_out();
    }
    // Writes what is gathered and closes the file, reporting a delayed write error.
    void close() {
        write_out();
        files::close_written(fd_, fn_);
    }

private:
    // What is gathered is dropped on failure as well: the destructor must not write it again.
    void write_out() {
        try {
            files::write_all(fd_, buf_, fn_);
        } catch (const FileError&) {
            buf_.clear();
            throw;
        }
        buf_.clear();
    }

    static constexpr size_t kPiece = 1 << 16;
    fs::path fn_;
    files::Fd fd_;
    std::string buf_;
};

}  // namespace

Stream save_to_jsons(fs::path fn, Stream ds) {
    fs::path tmp = fn;
    tmp += "_";
    std::error_code ec;
    os::remove(tmp, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw_file_error("cannot delete", tmp.string(), ec);
    LinesFile f(tmp, files::create_for_writing(tmp));
    for (Value& d : ds) {
        append_json_text(f.buffer(), d);
        f.buffer() += os::line_end;
        f.write_if_full();
        co_yield d;
    }
    f.close();
    os::rename(tmp, fn, ec);
    if (ec) throw_file_error("cannot rename " + repr(Value(tmp.string())) + " to", fn.string(), ec);
}

void append_to_jsons(const fs::path& fn, const Value& d) {
    std::string line = json_text(d);
    line += os::line_end;
    files::append_to_file(fn, line);
}

}  // namespace kyrlib::streams
