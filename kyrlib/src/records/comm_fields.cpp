// kyrlib/src/records/comm_fields.cpp
//
// The texts of a section as typed values, and the timestamp of a record from its Date and Time
// as a Prague wall clock reads them.
#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "comm_internal.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/prague_time.hpp"

namespace kyrlib::comm::detail {

namespace {

// A wall-clock time in Prague as seconds since 1970 UTC (the repeated autumn hour and the skipped
// spring hour are read as prague::utc_from_local says).
double prague_seconds(const date::local_seconds& local) {
    // The local clock's second count goes to prague::utc_from_local, and the result becomes a
    // double, the type the prototypes give to `t`.
    return static_cast<double>(prague::utc_from_local(local.time_since_epoch().count()));
}

// Reads "DD.MM.YYYY H:mm" or "DD.MM.YYYY H:mm:ss" exactly; nullopt when the text does not fit.
std::optional<date::local_seconds> parse_wall_time(std::string_view s, bool with_seconds) {
    size_t p = 0;
    // digits reads from p at least min and at most max decimal digits and moves p past them, so
    // with (2,2) the text "123" yields 12 and leaves "3" for the next literal test, which then
    // fails.
    auto digits = [&](size_t min, size_t max) -> std::optional<int> {
        size_t start = p;
        int v = 0;
        while (p < s.size() && p - start < max && s[p] >= '0' && s[p] <= '9')
            v = v * 10 + (s[p++] - '0');
        if (p - start < min) return std::nullopt;
        return v;
    };
    auto lit = [&](char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    };
    // Example: "05.03.2024 7:30" reads day 5, month 3, year 2024, hour 7 (one digit is allowed)
    // and minute 30; "5.03.2024 7:30" fails because the day needs two digits.
    auto day = digits(2, 2);
    if (!day || !lit('.')) return std::nullopt;
    auto month = digits(2, 2);
    if (!month || !lit('.')) return std::nullopt;
    auto year = digits(4, 4);
    if (!year || !lit(' ')) return std::nullopt;
    auto hour = digits(1, 2);
    if (!hour || !lit(':')) return std::nullopt;
    auto minute = digits(2, 2);
    if (!minute) return std::nullopt;
    // Without seconds, the second stays 0, so the range check and the sum below need no separate
    // case.
    std::optional<int> second = 0;
    if (with_seconds) {
        if (!lit(':')) return std::nullopt;
        second = digits(2, 2);
        if (!second) return std::nullopt;
    }
    // Text left over, such as ":00" after "7:30" when no seconds were expected, rejects the whole
    // text.
    if (p != s.size()) return std::nullopt;
    date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    // ymd.ok() rejects dates such as 31.02.2024 or month 13, and a second of 60 is refused like
    // any other value out of range.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return date::local_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second};
}

}  // namespace

const Prototype::value_type* field_of(const Prototype& proto, std::string_view key) {
    // The scan runs in prototype order, so if a key were listed twice, its first field would win.
    for (const auto& f : proto)
        if (f.first == key) return &f;
    return nullptr;
}

std::string quote(std::string_view s) {
    return repr(Value(s));
}

void throw_slot_clash(std::string_view slot) {
    throw ValueError("key " + quote(slot) + " is both a plain key and a material slot");
}

Value typed_text(std::string_view key, std::string_view text, const Prototype& proto) {
    // Empty text becomes absent before any lookup, so an empty Int or Real field never fails to
    // parse.
    if (text.empty()) return Value();
    const auto* field = field_of(proto, key);
    if (!field || field->second == FT::Text) return Value(text);
    // Any field type other than Text or Int is read as a real below.
    if (field->second == FT::Int) {
        if (auto i = parse_int(text)) return Value(*i);
        throw ValueError("cannot read " + quote(text) + " of key " + quote(key) + " as an integer");
    }
    // A decimal comma becomes a point first, so "12,5" reads as 12.5; the error message still
    // quotes the text as it was given.
    std::string dotted(text);
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    if (auto r = parse_real(dotted)) return Value(*r);
    throw ValueError("cannot read " + quote(text) + " of key " + quote(key) + " as a real");
}

Value timestamp_of(const Record& d) {
    const Value* date_v = d.find("Date");
    const Value* time_v = d.find("Time");
    // In a record already typed by a prototype, an empty Date or Time is absent, so it gives an
    // absent `t` instead of a parse error.
    if (!date_v || !time_v || date_v->is_absent() || time_v->is_absent()) return Value();
    std::string time_text = to_text(*time_v);
    std::string text = to_text(*date_v) + " " + time_text;
    // The time text's length chooses the pattern: 4 or 5 characters ("7:30", "17:30") mean no
    // seconds, and any other length, such as "7:30:15", must carry seconds.
    bool with_seconds = !(time_text.size() == 4 || time_text.size() == 5);
    auto local = parse_wall_time(text, with_seconds);
    if (!local)
        throw ParseError("time data " + quote(text) + " does not match the pattern " +
                         quote(with_seconds ? "DD.MM.YYYY H:mm:ss" : "DD.MM.YYYY H:mm"));
    return Value(prague_seconds(*local));
}

}  // namespace kyrlib::comm::detail
