// selvo_bridge/operations/monitor.hpp
//
// `selvo_bridge --status`: how the service of a plant is doing, told the way monitoring systems
// read a check (one summary line first, details below, and an exit status of 0 OK, 1 WARNING,
// 2 CRITICAL or 3 UNKNOWN). Whether a copy runs is told by its one-copy lock, never by a process
// id: a status file left by a copy that ended counts for nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "selvo_bridge/operations/status.hpp"

namespace selvo_bridge {

enum class Health { ok = 0, warning = 1, critical = 2, unknown = 3 };
// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* health_name(Health h);

// A copy whose last cycle ended longer ago than this has stopped cycling (its longest sleep is
// 30 s and the status file is replaced at least every 30 s).
inline constexpr std::chrono::seconds CYCLE_OVERDUE{90};
// A last cycle further ahead of this computer's clock than this tells that the system clock was
// set back (or the status comes from another clock): how long ago the cycle ended cannot be told.
inline constexpr std::chrono::minutes CLOCK_AHEAD{1};
// A file failing for longer than this waits for a person.
inline constexpr std::chrono::hours FAILING_TOO_LONG{1};
// A file waiting for its writer for longer than this is worth a look.
inline constexpr std::chrono::minutes WAITING_TOO_LONG{10};

struct Verdict {
    Health health = Health::unknown;
    std::string summary;               // the first line: "selvo_bridge OK: ..."
    std::vector<std::string> details;  // the lines below it
};

// The verdict on the status of a copy that runs, at `now`. The ages of files are the ones the
// service measured on its steady clock, aged by the time since it wrote them; only a status
// without them is judged by the times it gives.
Verdict judge_status(const Status& s, Clock::time_point now);

// "45 s" (up to two minutes), "12 min", "2 h 05 min", "3 d 04 h".
std::string duration_text(std::chrono::seconds d);

// The folder whose service --status asks about: `workdir` when given; else the working folder
// when it holds a status file or a running copy's lock; else the installed service's working
// folder (the common application data folder's selvo_bridge: /var/lib/selvo_bridge on Linux).
std::string status_folder(const std::optional<std::string>& workdir);

// The whole command: the verdict on `status_folder(workdir)`, printed on standard output. Returns
// the exit status.
int status_command(const std::optional<std::string>& workdir);

}  // namespace selvo_bridge
