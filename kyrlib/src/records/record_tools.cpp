// kyrlib/src/records/record_tools.cpp
#include "kyrlib/records/record_tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib::utils {

namespace fs = std::filesystem;

// ---- Records and values ----------------------------------------------------------------------

namespace {
// A record that lacks the key raises KeyError instead of counting as no match, so a search stops
// at the first such record even if a later one would match.
bool entry_matches(const Record& r, std::string_view k, const Value& v) {
    const Value* x = r.find(k);
    if (!x) throw KeyError(std::string(k));
    return *x == v;
}
}  // namespace

// Elements are checked in order and the first match wins; the pointer refers into l and is valid
// only while l is unchanged. A non-record element raises TypeError only if it is reached before a
// match.
const Record* find_by(const List& l, std::string_view k, const Value& v) {
    for (const Value& e : l) {
        if (!e.is_record())
            throw TypeError("find_by: list element is " + std::string(e.kind_name()) +
                            ", not a record");
        if (entry_matches(e.as_record(), k, v)) return &e.as_record();
    }
    return nullptr;
}

// The same search over plain records: the first match is returned, nullptr when none matches, and
// KeyError when a record lacks k.
const Record* find_by(const std::vector<Record>& l, std::string_view k, const Value& v) {
    for (const Record& r : l)
        if (entry_matches(r, k, v)) return &r;
    return nullptr;
}

// The keys stay as they are and f is applied to each value in the record's iteration order.
Record map_dict_values(const std::function<Value(const Value&)>& f, const Record& d) {
    Record out;
    for (const auto& [k, v] : d) out.set(k, f(v));
    return out;
}

// Only an absent value gives the empty string; every other kind goes through to_text.
std::string str2(const Value& x) {
    return x.is_absent() ? std::string() : to_text(x);
}

namespace {
// Case folding is ASCII only: just A to Z are lowered, and every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// parse_real is tried first. Only when it fails are inf, infinity and nan accepted, in any case
// and with an optional sign, so " -Inf " gives negative infinity.
std::optional<double> real_from_text(std::string_view s) {
    s = trim(s);
    if (auto d = parse_real(s)) return d;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    double r;
    if (iequals(s, "inf") || iequals(s, "infinity"))
        r = std::numeric_limits<double>::infinity();
    else if (iequals(s, "nan"))
        r = std::numeric_limits<double>::quiet_NaN();
    else
        return std::nullopt;
    return neg ? -r : r;
}
}  // namespace

// Booleans become 1.0 and 0.0. Text that does not parse, and every kind other than bool, int, real
// and text, gives fallback.
std::optional<double> try_float(const Value& v, std::optional<double> fallback) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            return v.as_bool() ? 1.0 : 0.0;
        case Value::Kind::Int:
            return static_cast<double>(v.as_int());
        case Value::Kind::Real:
            return v.as_real();
        case Value::Kind::Text: {
            auto d = real_from_text(v.as_text());
            return d ? d : fallback;
        }
        default:
            return fallback;
    }
}

// Reals are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2; text goes to parse_int alone
// and never through the real parser.
std::optional<int64_t> try_int(const Value& v, std::optional<int64_t> fallback) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            return v.as_bool() ? 1 : 0;
        case Value::Kind::Int:
            return v.as_int();
        case Value::Kind::Real: {
            double d = std::trunc(v.as_real());
            // -2^63 is exact in a double, 2^63 is the first value past the range.
            if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
                return fallback;
            return static_cast<int64_t>(d);
        }
        case Value::Kind::Text: {
            auto i = parse_int(v.as_text());
            return i ? i : fallback;
        }
        default:
            return fallback;
    }
}

namespace {
// Gives -1, 0 or 1; when either value is a nan both tests fail, so the result is 0.
template <class T>
int three_way(const T& x, const T& y) {
    return x < y ? -1 : x > y ? 1 : 0;
}

// Booleans compare as the numbers 0 and 1; integers and booleans among themselves exactly.
bool is_numeric(const Value& x) {
    return x.is_number() || x.is_bool();
}
bool is_integral(const Value& x) {
    return x.is_int() || x.is_bool();
}
// Two integral values compare as int64, which keeps them exact beyond 2^53: 2^53+1 against 2^53
// gives 1. A pair with any real compares as doubles, so true against 1.5 gives -1.
int compare_numbers(const Value& a, const Value& b) {
    if (is_integral(a) && is_integral(b))
        return three_way<int64_t>(a.is_bool() ? a.as_bool() : a.as_int(),
                                  b.is_bool() ? b.as_bool() : b.as_int());
    return three_way<double>(a.is_bool() ? a.as_bool() : a.as_number(),
                             b.is_bool() ? b.as_bool() : b.as_number());
}

// Declared ahead because compare and compare_lists call each other.
int compare(const Value& a, const Value& b);

// By the first element that differs, then by length.
int compare_lists(const List& x, const List& y) {
    // Elements that are == are passed over, and the first unequal pair decides through compare,
    // which throws for kinds that do not compare. When one list is a prefix of the other, length
    // decides: [1, 2] against [1, 2, 3] gives -1.
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (!(x[i] == y[i])) return compare(x[i], y[i]);
    return three_way(x.size(), y.size());
}

// <0, 0 or >0 as a is below, equal to or above b; TypeError for values that do not compare.
// A nan compares as neither below nor above, as a plain comparison would.
int compare(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
    // Texts and bytes compare bytewise through std::string::compare, whose result can be any
    // negative or positive number, not just -1 or 1.
    if (a.is_text() && b.is_text()) return a.as_text().compare(b.as_text());
    if (a.is_bytes() && b.is_bytes()) return a.as_bytes().data.compare(b.as_bytes().data);
    if (a.is_list() && b.is_list()) return compare_lists(a.as_list(), b.as_list());
    throw TypeError("cannot compare " + std::string(a.kind_name()) + " with " +
                    std::string(b.kind_name()));
}
}  // namespace

// Absent bounds are skipped, and min_ is tested first. The bound itself is returned, kind and all,
// so limit(5, absent, 3.0) gives the real 3.0. A nan v compares as 0 and comes back unchanged.
Value limit(const Value& v, const Value& min_, const Value& max_) {
    if (!min_.is_absent() && compare(v, min_) < 0) return min_;
    if (!max_.is_absent() && compare(v, max_) > 0) return max_;
    return v;
}

// At most one copy is removed: "aab" without the prefix "a" gives "ab".
std::string removeprefix(std::string_view s, std::string_view prefix) {
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return std::string(s);
}

// As with removeprefix, only one copy is removed, and a string without the suffix comes back
// whole.
std::string removesuffix(std::string_view s, std::string_view suffix) {
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return std::string(s);
}

namespace {
// Floored division and a remainder with the divisor's sign, the way the plant's tools compute
// durations; the double forms follow the same steps so that results agree to the last bit.
int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates, so the quotient is lowered by one when a remainder exists and the
    // signs differ: -7 / 2 gives -3, then -4.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
int64_t floor_mod(int64_t a, int64_t b) {
    // The remainder is moved into the divisor's sign: -7 % 2 is -1, then 1; 7 % -2 is 1, then -1.
    int64_t m = a % b;
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}
double floor_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0.0) {
        if ((b < 0) != (m < 0)) m += b;
    } else {
        // A zero remainder carries the divisor's sign: floor_mod(6.0, -3.0) gives -0.0.
        m = std::copysign(0.0, b);
    }
    return m;
}
double floor_div(double a, double b) {
    // Subtracting the remainder first makes the division that of a near-exact multiple, for
    // example -7.5 / 2: m is -1.5, div is -6 / 2 = -3, and the signs differ, so -4.
    double m = std::fmod(a, b);
    double div = (a - m) / b;
    if (m != 0.0 && ((b < 0) != (m < 0))) div -= 1.0;
    // A zero quotient takes the sign of a / b, so it can be -0.0.
    if (div == 0.0) return std::copysign(0.0, a / b);
    double fl = std::floor(div);
    // A fraction above one half left by rounding is taken as the next whole number instead of
    // being floored away.
    if (div - fl > 0.5) fl += 1.0;
    return fl;
}
int64_t cut(double d) {
    // Truncates and checks the range like try_int, but a value out of range raises ValueError
    // instead of giving a fallback.
    d = std::trunc(d);
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        throw ValueError("duration out of range: " + number_text(d));
    return static_cast<int64_t>(d);
}
std::string hms(int64_t h, int64_t m, int64_t s, int64_t ms) {
    // Hours are neither padded nor limited; minutes and seconds take two digits and milliseconds
    // three, so hms(1, 2, 3, 4) gives "1:02:03.004".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s), static_cast<long long>(ms));
    return buf;
}
}  // namespace

std::string humanize_dt(const Value& s) {
    if (s.is_int() || s.is_bool()) {
        // Booleans count as 0 and 1 seconds. Floored arithmetic keeps minutes and seconds
        // non-negative, so 3725 gives "1:02:05.000" and -1 gives "-1:59:59.000".
        int64_t x = s.is_bool() ? s.as_bool() : s.as_int();
        // Whole seconds have no milliseconds; computing x * 1000 could only overflow.
        return hms(floor_div(x, 3600), floor_div(floor_mod(x, int64_t{3600}), int64_t{60}),
                   floor_mod(x, int64_t{60}), 0);
    }
    if (s.is_real()) {
        // For 3725.25: hours 1, minutes floor_div(125.25, 60) = 2, seconds 5.25 cut to 5, and
        // milliseconds floor_mod(3725250, 1000) = 250, which gives "1:02:05.250".
        double x = s.as_real();
        // Infinities and nan are refused before any arithmetic; cut still refuses finite values
        // whose parts overflow int64, such as 1e300.
        if (!std::isfinite(x)) throw ValueError("duration is not finite: " + number_text(x));
        return hms(cut(floor_div(x, 3600.0)), cut(floor_div(floor_mod(x, 3600.0), 60.0)),
                   cut(floor_mod(x, 60.0)), cut(floor_mod(x * 1000.0, 1000.0)));
    }
    // Text is refused too and is never parsed as a number.
    throw TypeError("duration must be a number, not " + std::string(s.kind_name()));
}

namespace {
void flatten_into(const List& l, List& out) {
    // Depth first and in order: [1, [2, [3]], 4] gives [1, 2, 3, 4]. Records inside the lists are
    // kept whole.
    for (const Value& e : l) {
        if (e.is_list())
            flatten_into(e.as_list(), out);
        else
            out.push_back(e);
    }
}

void expand_into(const Record& d, std::vector<std::string>& path,
                 std::vector<std::pair<std::vector<std::string>, Value>>& out) {
    for (const auto& [k, v] : d) {
        // The path works as a stack, pushed and popped around each key, and each leaf stores a
        // copy of it. {a: {b: 1}, d: 3} gives ([a, b], 1) and ([d], 3). An empty nested record
        // yields nothing.
        path.push_back(k);
        if (v.is_record())
            expand_into(v.as_record(), path, out);
        else
            out.emplace_back(path, v);
        path.pop_back();
    }
}

// Joins the first n parts with dots, for use in error messages.
std::string join_path(const std::vector<std::string>& path, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += '.';
        out += path[i];
    }
    return out;
}
}  // namespace

List flatten(const List& l) {
    List out;
    flatten_into(l, out);
    return out;
}

std::vector<std::pair<std::vector<std::string>, Value>> expand_dict(
    const Record& d, std::vector<std::string> ks_prev) {
    std::vector<std::pair<std::vector<std::string>, Value>> out;
    // ks_prev is a by-value copy used as the working stack, so each path begins with it.
    expand_into(d, ks_prev, out);
    return out;
}

// Leaves from later records overwrite earlier ones, while nested records merge key by key: [{a:
// {x: 1}}, {a: {y: 2}}] gives {a: {x: 1, y: 2}}. Empty nested records are dropped, since
// expand_dict yields nothing for them.
Record merge_deep(const std::vector<Record>& ds) {
    Record result;
    for (const Record& d : ds) {
        for (auto& [path, value] : expand_dict(d)) {
            Record* at = &result;
            for (size_t i = 0; i + 1 < path.size(); ++i) {
                Value* next = at->find(path[i]);
                if (!next) {
                    // The missing level is set, then looked up again to get a pointer to the
                    // stored record.
                    at->set(path[i], Record());
                    next = at->find(path[i]);
                } else if (!next->is_record()) {
                    // A leaf that stands where a deeper path needs a record raises TypeError: {a:
                    // 5} followed by {a: {y: 1}} fails at 'a'. The reverse order replaces the
                    // record with 5.
                    throw TypeError("cannot merge a record into '" + join_path(path, i + 1) +
                                    "', which holds " + std::string(next->kind_name()));
                }
                at = &next->as_record();
            }
            at->set(path.back(), std::move(value));
        }
    }
    return result;
}

// ---- Directory listings as records ---------------------------------------------------------

Record find_files_with_age(const fs::path& path, const Value& t, const Record& files_with_age) {
    Record out;
    for (const std::string& name : files::list_dir(path)) {
        std::error_code ec;
        // Only regular files are kept; any other kind of entry is skipped, and ec is not looked
        // at.
        if (os::kind_of(path / name, ec) != os::FileKind::regular) continue;
        const Value* seen = files_with_age.find(name);
        // Names already in files_with_age keep their value and new names get t. Names no longer in
        // the directory are left out of the result.
        out.set(name, seen ? *seen : t);
    }
    return out;
}

Record find_files_with_t(const fs::path& path, const Value& t, const Record& files_with_age) {
    // The same listing under another name.
    return find_files_with_age(path, t, files_with_age);
}

}  // namespace kyrlib::utils
