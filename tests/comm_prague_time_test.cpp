// Tests of Prague's wall-clock time from the compiled-in clock changes: every change and every
// hour from 1970 to 2100, both ways. On Linux the results are checked against the date library
// reading the system's own tzdata; everywhere they must give the digest below, so that a build
// without zone files (Windows) is held to the very same results.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kyrlib/core/prague_time.hpp"
#include "kyrlib/platform/os.hpp"

using namespace kyrlib;

namespace {

constexpr int64_t HOUR = 3600;

int64_t seconds_of(date::sys_days d) {
    return static_cast<int64_t>(d.time_since_epoch().count()) * 24 * HOUR;
}

date::year year_of(int64_t seconds) {
    return date::year_month_day{
        date::floor<date::days>(date::sys_seconds{std::chrono::seconds{seconds}})}
        .year();
}

// The instants of the table: every hour from 1970 to 2100, and around every clock change (the
// listed ones, and the EU rule's up to 2100) the second before, the change and the second after,
// as instants and as the wall-clock readings on either side of it.
std::vector<int64_t> instants() {
    std::vector<int64_t> out;
    const int64_t from = seconds_of(date::sys_days{date::year{1970} / 1 / 1});
    const int64_t to = seconds_of(date::sys_days{date::year{2101} / 1 / 1});
    for (int64_t t = from; t < to; t += HOUR) out.push_back(t);
    auto around = [&](int64_t change, int64_t before, int64_t after) {
        for (int64_t d : {-1, 0, 1}) {
            out.push_back(change + d);
            out.push_back(change + before + d);
            out.push_back(change + after + d);
        }
    };
    const auto listed = prague::listed_changes();
    for (size_t i = 1; i < listed.size(); ++i)
        around(listed[i].utc, listed[i - 1].offset, listed[i].offset);
    for (int y = 2037; y <= 2100; ++y) {
        for (auto m : {date::March, date::October}) {
            const date::sys_days sunday{
                date::year_month_weekday_last{date::year{y}, m, date::Sunday[date::last]}};
            const int64_t change = seconds_of(sunday) + HOUR;  // 01:00 UTC
            around(change, m == date::March ? HOUR : 2 * HOUR, m == date::March ? 2 * HOUR : HOUR);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct Converted {
    int64_t instant;
    int64_t local;  // local_from_utc(instant)
    int64_t utc;    // utc_from_local(instant), the instant read as a wall-clock time
};

// The seconds by which to move a time of `y` so that it lands on the same day relative to the
// last Sundays of March and October in a year up to 2036, which tzdata lists in full. Those
// Sundays depend only on the weekday of 1 March.
int64_t shift_into_listed_years(date::year y) {
    const date::weekday w{date::sys_days{y / date::March / 1}};
    for (int c = 2036;; --c) {
        const date::sys_days march1{date::year{c} / date::March / 1};
        if (date::weekday{march1} == w)
            return seconds_of(date::sys_days{y / date::March / 1}) - seconds_of(march1);
    }
}

// What the date library makes of the instant and of the wall-clock reading, from the system's
// tzdata; beyond the changes it lists, the same day of an earlier year in the same position
// relative to the clock changes (the date library knows nothing of the rule at a file's end).
Converted by_date_library(const date::time_zone& zone, int64_t last_listed, int64_t t) {
    Converted c{t, 0, 0};
    const int64_t shift_utc = t >= last_listed ? shift_into_listed_years(year_of(t)) : 0;
    const date::sys_seconds sys{std::chrono::seconds{t - shift_utc}};
    c.local = t + zone.get_info(sys).offset.count();

    const int64_t shift_local =
        t >= last_listed + 24 * HOUR ? shift_into_listed_years(year_of(t)) : 0;
    const date::local_seconds local{std::chrono::seconds{t - shift_local}};
    const date::local_info info = zone.get_info(local);
    // A reading in the skipped hour takes the offset before the change, a repeated one the
    // earlier instant: both are the first of the two offsets around the change.
    c.utc = t - info.first.offset.count();
    return c;
}

uint64_t digest(const std::vector<Converted>& all) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    auto add = [&](int64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (static_cast<uint64_t>(v) >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    for (const auto& c : all) {
        add(c.instant);
        add(c.local);
        add(c.utc);
    }
    return h;
}

// Of every instant and wall-clock reading in the table, computed once on Linux against tzdata
// 2025b and the date library; any platform must reproduce it.
constexpr uint64_t kDigest = 0x9a95cfe5590f2930;

}  // namespace

TEST(PragueTime, EveryChangeAndEveryHourFrom1970To2100BothWays) {
    const std::vector<int64_t> table = instants();
    std::vector<Converted> ours;
    ours.reserve(table.size());
    for (int64_t t : table)
        ours.push_back({t, prague::local_from_utc(t), prague::utc_from_local(t)});

    // Read back, a wall-clock time gives the instant again, except the second pass through the
    // repeated autumn hour, which gives the first.
    for (const auto& c : ours) {
        const int64_t back = prague::utc_from_local(c.local);
        if (back != c.instant) {
            ASSERT_EQ(back, c.instant - HOUR) << c.instant;
            ASSERT_EQ(prague::local_from_utc(back), c.local) << c.instant;
        }
    }

    if (os::is_linux()) {
        const date::time_zone& zone = *date::locate_zone("Europe/Prague");
        const int64_t last_listed = zone.get_info(date::sys_days{date::year{2200} / 1 / 1})
                                        .begin.time_since_epoch()
                                        .count();
        ASSERT_EQ(prague::listed_changes().back().utc, last_listed);
        size_t wrong = 0;
        for (const auto& c : ours) {
            const Converted want = by_date_library(zone, last_listed, c.instant);
            if (want.local == c.local && want.utc == c.utc) continue;
            if (++wrong > 10) break;
            ADD_FAILURE() << "at " << c.instant << ": local " << c.local << " (date library "
                          << want.local << "), utc " << c.utc << " (date library " << want.utc
                          << ")";
        }
    }
    EXPECT_EQ(digest(ours), kDigest)
        << std::hex << "0x" << digest(ours) << " over " << std::dec << ours.size() << " instants";
}

// The rows the build compiled in: in time order, weeks apart, and on Prague's own offsets.
TEST(PragueTime, TheCompiledInChangesAreOrderedAndPlausible) {
    const auto listed = prague::listed_changes();
    ASSERT_GE(listed.size(), 100u);
    EXPECT_EQ(listed.front().utc, INT64_MIN);
    EXPECT_EQ(listed.front().offset, 3464) << "Prague mean time, 0:57:44";
    for (size_t i = 1; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].utc);
        if (i > 1) {
            EXPECT_GT(listed[i].utc - listed[i - 1].utc, 7 * 24 * HOUR);
        }
        EXPECT_NE(listed[i].offset, listed[i - 1].offset);
        // Winter time, summer time, and the winter of 1946/47 when the clocks were put back to UTC.
        EXPECT_TRUE(listed[i].offset == HOUR || listed[i].offset == 2 * HOUR ||
                    listed[i].offset == 0)
            << listed[i].offset;
    }
    EXPECT_GE(year_of(listed.back().utc), date::year{1996}) << "the EU rule's years are listed";
}
