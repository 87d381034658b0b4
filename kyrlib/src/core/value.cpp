// kyrlib/src/core/value.cpp
#include "kyrlib/core/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/flat_index.hpp"
#include "kyrlib/core/number_chars.hpp"

namespace kyrlib {

// ---- Value ------------------------------------------------------------------------------------

namespace {
[[noreturn]] void wrong_kind(const Value& v, std::string_view wanted) {
    throw TypeError("expected " + std::string(wanted) + ", got " + std::string(v.kind_name()) +
                    " " + repr(v));
}
}  // namespace

std::string_view Value::kind_name() const {
    switch (kind()) {
        case Kind::Absent:
            return "absent";
        case Kind::Bool:
            return "boolean";
        case Kind::Int:
            return "integer";
        case Kind::Real:
            return "real";
        case Kind::Text:
            return "text";
        case Kind::Bytes:
            return "bytes";
        case Kind::List:
            return "list";
        case Kind::Record:
            return "record";
    }
    return "unknown";
}

bool Value::as_bool() const {
    if (!is_bool()) wrong_kind(*this, "boolean");
    return std::get<bool>(v_);
}
int64_t Value::as_int() const {
    if (!is_int()) wrong_kind(*this, "integer");
    return std::get<int64_t>(v_);
}
double Value::as_real() const {
    if (!is_real()) wrong_kind(*this, "real");
    return std::get<double>(v_);
}
double Value::as_number() const {
    if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
    if (is_real()) return std::get<double>(v_);
    wrong_kind(*this, "number");
}
const std::string& Value::as_text() const {
    if (!is_text()) wrong_kind(*this, "text");
    return std::get<std::string>(v_);
}
std::string& Value::as_text() {
    if (!is_text()) wrong_kind(*this, "text");
    return std::get<std::string>(v_);
}
const Bytes& Value::as_bytes() const {
    if (!is_bytes()) wrong_kind(*this, "bytes");
    return std::get<Bytes>(v_);
}
const List& Value::as_list() const {
    if (!is_list()) wrong_kind(*this, "list");
    return std::get<detail::Box<List>>(v_).get();
}
List& Value::as_list() {
    if (!is_list()) wrong_kind(*this, "list");
    return std::get<detail::Box<List>>(v_).get();
}
const Record& Value::as_record() const {
    if (!is_record()) wrong_kind(*this, "record");
    return std::get<detail::Box<Record>>(v_).get();
}
Record& Value::as_record() {
    if (!is_record()) wrong_kind(*this, "record");
    return std::get<detail::Box<Record>>(v_).get();
}
std::optional<std::string> Value::as_opt_text() const {
    if (is_absent()) return std::nullopt;
    return as_text();
}

bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.is_number() && b.is_number()) {
        if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
        return a.as_number() == b.as_number();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Absent:
            return true;
        case K::Bool:
            return a.as_bool() == b.as_bool();
        case K::Text:
            return a.as_text() == b.as_text();
        case K::Bytes:
            return a.as_bytes() == b.as_bytes();
        case K::List:
            return a.as_list() == b.as_list();
        case K::Record:
            return a.as_record() == b.as_record();
        default:
            return false;
    }
}

// ---- Record -----------------------------------------------------------------------------------

Record::Record(std::initializer_list<Item> items) {
    for (const auto& it : items) set(it.first, it.second);
}

size_t Record::index_of(std::string_view key) const {
    // The index's "not found" is npos.
    return detail::index_find(index_, items_.size(), detail::key_hash(key),
                              [&](size_t k) { return items_[k].first == key; });
}

void Record::rebuild_index() {
    detail::index_rebuild(index_, items_.size(), kIndexFrom,
                          [this](size_t k) { return detail::key_hash(items_[k].first); });
}

const Value* Record::find(std::string_view key) const {
    size_t i = index_of(key);
    return i == npos ? nullptr : &items_[i].second;
}
Value* Record::find(std::string_view key) {
    size_t i = index_of(key);
    return i == npos ? nullptr : &items_[i].second;
}
const Value& Record::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw KeyError(repr(Value(key)));
}
Value& Record::at(std::string_view key) {
    if (Value* v = find(key)) return *v;
    throw KeyError(repr(Value(key)));
}
Value Record::get(std::string_view key, Value fallback) const {
    if (const Value* v = find(key)) return *v;
    return fallback;
}
Value& Record::operator[](std::string_view key) {
    size_t i = index_of(key);
    if (i != npos) return items_[i].second;
    items_.emplace_back(std::string(key), Value());
    detail::index_added(index_, items_.size(), kIndexFrom,
                        [this](size_t k) { return detail::key_hash(items_[k].first); });
    return items_.back().second;
}
void Record::set(std::string_view key, Value v) {
    (*this)[key] = std::move(v);
}

bool Record::erase(std::string_view key) {
    size_t i = index_of(key);
    if (i == npos) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    rebuild_index();
    return true;
}

std::vector<std::string> Record::keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& it : items_) out.push_back(it.first);
    return out;
}

bool operator==(const Record& a, const Record& b) {
    return a.items_ == b.items_;
}

// ---- Number text ------------------------------------------------------------------------------

std::string number_text(int64_t i) {
    return std::to_string(i);
}

namespace {

// The shortest text of `a` (not negative, finite) when it has at most three decimals, as most
// readings of scales and sensors have, written at `out`; nullptr for any other value.
// Below 2^50 / 1000 the numbers of three decimals lie at least four units in the last place
// apart, so a number x of up to three decimals that reads back as `a` has x * 1000 equal to the
// integer nearest to a * 1000 as computed here. Its trailing zeros give the fewest decimals, and
// dividing by the exact power of ten rounds as reading the text back does. Such a number lies
// below 1e16 and is 0 or at least 0.001, so it is always written in fixed form.
char* short_decimal(double a, char* out) {
    constexpr double kPow10[] = {1, 10, 100, 1000};
    constexpr double kLimit = 1125899906842624.0;  // 2^50
    const double scaled = a * 1000;
    if (!(scaled < kLimit)) return nullptr;
    uint64_t m = static_cast<uint64_t>(scaled + 0.5);  // exact: below 2^52 a half is exact
    int k = 3;
    while (k > 0 && m % 10 == 0) {
        m /= 10;
        --k;
    }
    if (static_cast<double>(m) / kPow10[k] != a) return nullptr;
    // The pieces are moved in words of a fixed size, which the compiler turns into a few plain
    // stores: the buffers have room for them, and what lands beyond the end is never read.
    char digits[24] = {};
    const size_t n = static_cast<size_t>(std::to_chars(digits, digits + 20, m).ptr - digits);
    const size_t decimals = static_cast<size_t>(k);
    if (decimals == 0) {
        std::memcpy(out, digits, 16);  // m < 2^50 has at most 16 digits
        std::memcpy(out + n, ".0", 2);
        return out + n + 2;
    }
    if (n <= decimals) {  // below 1: "0." and the decimals with their leading zeros
        std::memcpy(out, "0.00", 4);
        std::memcpy(out + 2 + decimals - n, digits, 4);
        return out + 2 + decimals;
    }
    std::memcpy(out, digits, 16);
    out[n - decimals] = '.';
    std::memcpy(out + n - decimals + 1, digits + n - decimals, 4);
    return out + n + 1;
}

}  // namespace

char* number_chars(double d, char* out) {
    if (std::isnan(d)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(d)) {
        if (d < 0) *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    // Writers call this for every real they write, so the text goes straight into the caller's
    // buffer. A value of a few decimals is laid out from its integer digits; any other takes its
    // shortest round-trip digits from to_chars in exponent form ("d.ddde-XX", at least two
    // exponent digits), which is the number text itself where the decimal exponent is below -4
    // or at least 16 and is laid out in fixed form in between.
    if (std::signbit(d)) *out++ = '-';
    const double a = std::fabs(d);
    if (char* end = short_decimal(a, out)) return end;
    // to_chars writes at most 23 characters here ("2.2250738585072014e-308"); the buffers are
    // larger, so that the pieces move in words of a fixed size, which the compiler turns into a
    // few plain stores. What lands beyond the end is never read.
    char sci[kNumberChars] = {};
    const char* const sci_end =
        std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
    const size_t len = static_cast<size_t>(sci_end - sci);
    // The exponent has two digits, or three from 1e100 on.
    const size_t e = sci_end[-4] == 'e' ? len - 4 : len - 5;
    int exp = 0;
    for (size_t q = e + 2; q < len; ++q) exp = exp * 10 + (sci[q] - '0');
    if (sci[e + 1] == '-') exp = -exp;
    if (exp < -4 || exp >= 16) {
        std::memcpy(out, sci, 24);
        return out + len;
    }
    // The 1 to 17 digits without their point: the first, then those after the point.
    char digits[kNumberChars] = {};
    digits[0] = sci[0];
    std::memcpy(digits + 1, sci + 2, 16);
    const size_t n = e == 1 ? 1 : e - 1;
    if (exp < 0) {
        const size_t zeros = static_cast<size_t>(-exp - 1);
        std::memcpy(out, "0.000", 6);
        std::memcpy(out + 2 + zeros, digits, 24);
        return out + 2 + zeros + n;
    }
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (n <= int_len) {
        std::memcpy(out, digits, 16);
        std::memset(out + n, '0', 16);
        std::memcpy(out + int_len, ".0", 2);
        return out + int_len + 2;
    }
    std::memcpy(out, digits, 16);
    out[int_len] = '.';
    std::memcpy(out + int_len + 1, digits + int_len, 16);
    return out + n + 1;
}

std::string number_text(double d) {
    char buf[kNumberChars];
    return std::string(buf, number_chars(d, buf));
}

std::string fixed3_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.3f", d);
    return buf;
}

std::string json_number_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return number_text(d);
}

std::string to_text(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Absent:
            return "None";
        case Value::Kind::Bool:
            return v.as_bool() ? "True" : "False";
        case Value::Kind::Int:
            return number_text(v.as_int());
        case Value::Kind::Real:
            return number_text(v.as_real());
        case Value::Kind::Text:
            return v.as_text();
        default:
            return repr(v);
    }
}

std::string to_text_or_empty(const Value& v) {
    return v.is_absent() ? std::string() : to_text(v);
}

std::string ini_text(const Value& v) {
    if (v.is_bool()) return v.as_bool() ? "1" : "0";
    return to_text_or_empty(v);
}

// ---- Numbers from text ------------------------------------------------------------------------

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::optional<int64_t> parse_int(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return std::nullopt;
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value reads too.
    uint64_t mag = 0;
    auto res = std::from_chars(s.data() + i, s.data() + s.size(), mag);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    if (neg) {
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(mag);
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where the mantissa that starts at `i` ends: digits with at most one point among them, at least
// one digit. npos when there is no such mantissa.
size_t mantissa_end(std::string_view s, size_t i) {
    size_t digits = 0, points = 0;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i]))
            ++digits;
        else if (s[i] == '.')
            ++points;
        else
            break;
    }
    return digits == 0 || points > 1 ? std::string_view::npos : i;
}

// 'e' or 'E', a sign perhaps, and at least one digit, to the end.
bool is_exponent(std::string_view s) {
    if (s.empty() || (s[0] != 'e' && s[0] != 'E')) return false;
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

}  // namespace

std::optional<double> parse_real(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    const size_t end = mantissa_end(s, s[0] == '+' || s[0] == '-' ? 1 : 0);
    if (end == std::string_view::npos) return std::nullopt;
    if (end < s.size() && !is_exponent(s.substr(end))) return std::nullopt;
    double d = 0;
    // from_chars takes no leading '+'; it reads overflow as an error, where the plant's tools
    // read inf, so huge exponents go through strtod instead.
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    auto res = std::from_chars(body.data(), body.data() + body.size(), d);
    if (res.ec == std::errc() && res.ptr == body.data() + body.size()) return d;
    std::string tmp(body);
    return std::strtod(tmp.c_str(), nullptr);
}

// ---- List and map text form -------------------------------------------------------------------

namespace {
std::string quote_text(const std::string& s) {
    // Single quotes unless the text holds a single quote and no double quote.
    char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == static_cast<unsigned char>(q))
            out += std::string("\\") + q;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    out += q;
    return out;
}
}  // namespace

std::string repr(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Text:
            return quote_text(v.as_text());
        case Value::Kind::Bytes: {
            std::string out = "b";
            out += quote_text(v.as_bytes().data);
            return out;
        }
        case Value::Kind::List:
            return repr_list(v.as_list());
        case Value::Kind::Record: {
            std::vector<std::pair<Value, Value>> pairs;
            for (const auto& [k, val] : v.as_record()) pairs.emplace_back(Value(k), val);
            return repr_map(pairs);
        }
        default:
            return to_text(v);
    }
}

std::string repr_map(const std::vector<std::pair<Value, Value>>& pairs) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : pairs) {
        if (!first) out += ", ";
        first = false;
        out += repr(k);
        out += ": ";
        out += repr(v);
    }
    return out + "}";
}

std::string repr_list(const List& l) {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        out += repr(l[i]);
    }
    return out + "]";
}

}  // namespace kyrlib
