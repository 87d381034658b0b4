// kyrlib/src/core/prague_time.cpp
//
// Prague's clock changes come from a table that the build writes from tzdata
// (cmake/prague_zone.cmake); the calendar arithmetic of the EU rule is the date library's.
#include "kyrlib/core/prague_time.hpp"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

namespace kyrlib::prague {

namespace {

constexpr ClockChange kListed[] = {
#include "prague_zone_table.inc"
};

static_assert(kListed[0].utc == INT64_MIN, "the table starts with the time before any change");

constexpr int64_t HOUR = 3600;
constexpr int64_t DAY = 24 * HOUR;

// Past the last clock change that the zone file lists (Debian's files list them up to 2037), the
// years are covered only by the rule at the file's end. Prague's clocks follow the EU rule there:
// summer time (UTC+2) from the last Sunday of March to the last Sunday of October, 01:00 UTC
// both, which is 02:00 winter time in spring and 03:00 summer time in autumn.
constexpr int64_t kLastListed = kListed[std::size(kListed) - 1].utc;

// Midnight (00:00) of the last Sunday of the month, counted like the argument it came from.
int64_t last_sunday(date::year y, date::month m) {
    const date::sys_days d{date::year_month_weekday_last{y, m, date::Sunday[date::last]}};
    return static_cast<int64_t>(d.time_since_epoch().count()) * DAY;
}

date::year year_of(int64_t seconds) {
    const auto days = date::floor<date::days>(date::sys_seconds{std::chrono::seconds{seconds}});
    return date::year_month_day{days}.year();
}

int64_t utc_by_rule(int64_t local) {
    const date::year y = year_of(local);
    // Summer from 03:00 of the spring day (02:00 to 03:00 does not exist and is read with the
    // winter offset) to 03:00 of the autumn day (02:00 to 03:00 occurs twice: the earlier one).
    const bool summer = local >= last_sunday(y, date::March) + 3 * HOUR &&
                        local < last_sunday(y, date::October) + 3 * HOUR;
    return local - (summer ? 2 : 1) * HOUR;
}

int64_t local_by_rule(int64_t utc) {
    const date::year y = year_of(utc);
    const bool summer =
        utc >= last_sunday(y, date::March) + HOUR && utc < last_sunday(y, date::October) + HOUR;
    return utc + (summer ? 2 : 1) * HOUR;
}

}  // namespace

std::span<const ClockChange> listed_changes() {
    return kListed;
}

int64_t local_from_utc(int64_t utc) {
    if (utc >= kLastListed) return local_by_rule(utc);
    // The last change at or before the instant; the first entry stands before every instant.
    const auto* after = std::upper_bound(std::begin(kListed), std::end(kListed), utc,
                                         [](int64_t t, const ClockChange& c) { return t < c.utc; });
    return utc + (after - 1)->offset;
}

int64_t utc_from_local(int64_t local) {
    // Until the next spring after the last listed change, its offset is right.
    if (local >= kLastListed + DAY) return utc_by_rule(local);
    // The last change whose first wall-clock reading (its instant on its own offset) is at or
    // before `local`. Changes lie months apart, far more than any offset, so these readings rise
    // with the changes.
    const auto* after =
        std::upper_bound(std::begin(kListed) + 1, std::end(kListed), local,
                         [](int64_t l, const ClockChange& c) { return l < c.utc + c.offset; });
    const ClockChange& in_force = *(after - 1);
    if (after - 1 != std::begin(kListed)) {
        // The clock was put back at this change and still shows a time it showed before: the
        // earlier instant, on the offset before the change.
        const ClockChange& before = *(after - 2);
        if (local < in_force.utc + before.offset) return local - before.offset;
    }
    // Otherwise the offset of the change in force, or, when `local` lies in the hour the next
    // change skipped, still the offset before that change.
    return local - in_force.offset;
}

}  // namespace kyrlib::prague
