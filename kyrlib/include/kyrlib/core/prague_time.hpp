// kyrlib/include/kyrlib/core/prague_time.hpp
//
// Wall-clock time in Prague, in which the plant's components stamp their exchange records. No
// time-zone files are needed at run time (the plant computer runs Windows): Prague's clock changes
// are compiled in from tzdata when the library is built, and past the last change listed there
// the EU rule is followed.
#pragma once

#include <cstdint>
#include <span>

namespace kyrlib::prague {

// From `utc` (seconds since 1970-01-01 00:00 UTC) on, Prague's clocks show UTC plus `offset`
// seconds. The first change has `utc` INT64_MIN and gives the local mean time before 1891.
struct ClockChange {
    int64_t utc;
    int32_t offset;
};

// The changes as tzdata lists them, in time order (up to 2037 in Debian's files).
std::span<const ClockChange> listed_changes();

// Both functions count a wall-clock time as seconds from 1970-01-01 00:00 on Prague's clock, the
// way an instant is counted from 1970-01-01 00:00 UTC.

// The wall-clock time in Prague at an instant.
int64_t local_from_utc(int64_t utc);

// The instant of a wall-clock time in Prague. In the autumn hour that occurs twice the earlier
// instant (still summer time) is taken; a time in the spring hour that is skipped is read with
// the offset in force before the change, so 02:30 on that day is 01:30 UTC, as a clock that was
// not yet put forward would have shown it.
int64_t utc_from_local(int64_t local);

}  // namespace kyrlib::prague
