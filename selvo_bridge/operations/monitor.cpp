// selvo_bridge/operations/monitor.cpp
#include "selvo_bridge/operations/monitor.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/road/one_copy.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;
namespace chrono = std::chrono;

// Each enumerator has its own text; `unknown` and any value outside the four enumerators both fall
// through to "UNKNOWN".
const char* health_name(Health h) {
    switch (h) {
        case Health::ok:
            return "OK";
        case Health::warning:
            return "WARNING";
        case Health::critical:
            return "CRITICAL";
        case Health::unknown:
            break;
    }
    return "UNKNOWN";
}

// Negative durations are clamped to 0 first. Each form drops the smaller units rather than
// rounding them: 179 s gives "2 min"; 7500 s gives 7500 / 3600 = 2 h and 7500 % 3600 / 60 = 5, so
// "2 h 05 min"; 100000 s gives "1 d 03 h".
std::string duration_text(chrono::seconds d) {
    const long long s = std::max<long long>(d.count(), 0);
    char buf[48];
    // Seconds up to two minutes: 91 s is not "1 min" when 90 s is a limit.
    if (s < 120)
        std::snprintf(buf, sizeof buf, "%lld s", s);
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld min", s / 60);
    else if (s < 86400)
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", s / 3600, s % 3600 / 60);
    else
        std::snprintf(buf, sizeof buf, "%lld d %02lld h", s / 86400, s % 86400 / 3600);
    return buf;
}

namespace {

// The difference is floored to whole seconds, so 89.9 s counts as 89 s and stays within a 90 s
// limit.
chrono::seconds age(Clock::time_point t, Clock::time_point now) {
    // A time ahead of this clock (set back since) counts as now.
    return std::max(chrono::floor<chrono::seconds>(now - t), chrono::seconds(0));
}

// The order is orders, recipe exports, then batch reports. The `other` count is left out; a caller
// that wants it appends it itself, as judge_status does for the failed counts.
std::string counts_text(const std::array<int64_t, INPUT_KINDS>& c) {
    return std::to_string(c[size_t(InputKind::order)]) + " orders, " +
           std::to_string(c[size_t(InputKind::recipe_export)]) + " recipe exports, " +
           std::to_string(c[size_t(InputKind::batch_report)]) + " batch reports";
}

// Shows only the last component of the path. If that component is empty, as for a path ending in a
// separator, the whole path is shown instead.
std::string name_of(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

// One finding, with its severity and the one line of text the summary would lead with.
struct Problem {
    Health health;
    std::string text;
};

// Builds a summary such as "selvo_bridge WARNING: <summary>". The details start empty and are
// filled in by the callers.
Verdict verdict_of(Health h, std::string summary) {
    return {h, "selvo_bridge " + std::string(health_name(h)) + ": " + summary, {}};
}

// What a status says about time, judged at `now` by this computer's clock.
struct Times {
    Clock::time_point now;
    // The last cycle's end, else the start: when the service last wrote what it measured.
    Clock::time_point written;
    bool ahead;                   // `written` lies beyond CLOCK_AHEAD in the future
    chrono::seconds since_cycle;  // 0 when ahead
    // Time since the service measured the ages: at most CYCLE_OVERDUE, beyond which the overdue
    // cycle speaks for itself, so that a clock set forward does not age every file at once.
    chrono::seconds since_written;
};

// Traces: written 30 s ahead is not more than CLOCK_AHEAD, so it is not ahead, but age clamps
// since_cycle to 0. Written 2 min ahead is ahead, and since_cycle is also 0. Written 200 s ago
// gives since_cycle 200 and since_written min(200, 90) = 90.
Times times_of(const Status& s, Clock::time_point now) {
    Times t{now, s.last_cycle_end.value_or(s.started), false, {}, {}};
    t.ahead = t.written - now > CLOCK_AHEAD;
    t.since_cycle = age(t.written, now);
    t.since_written = std::min(t.since_cycle, chrono::seconds(CYCLE_OVERDUE));
    return t;
}

// A measured age is extended by the capped time since it was written: 50 s measured with
// since_cycle 200 gives 50 + 90 = 140 s. A status without a measured age falls back on this
// computer's clock against `since`.
chrono::seconds age_of(const FileState& f, const Times& t) {
    return f.age ? *f.age + t.since_written : age(f.since, t.now);
}

// Prefers the last line, the innermost error, and falls back on the first line when the last one
// is empty.
std::string error_of(const FileState& f) {
    return f.last_line.empty() ? f.first_line : f.last_line;
}

// Adds at most one problem. When the status lies ahead, the overdue test is skipped, since
// since_cycle is 0 then anyway. The limit is strict: 90 s since the last cycle adds nothing, while
// 91 s is critical.
void cycle_problems(const Status& s, const Times& t, std::vector<Problem>& problems) {
    const std::string what = s.last_cycle_end ? "its last cycle ended" : "it started";
    if (t.ahead)
        problems.push_back({Health::unknown, what + " " + duration_text(age(t.now, t.written)) +
                                                 " ahead of this computer's clock: the system "
                                                 "clock changed (or the status is from the "
                                                 "future), so its age cannot be told"});
    else if (t.since_cycle > CYCLE_OVERDUE)
        problems.push_back(
            {Health::critical,
             s.last_cycle_end
                 ? "its last cycle ended " + duration_text(t.since_cycle) + " ago"
                 : "no cycle has ended since it started " + duration_text(t.since_cycle) + " ago"});
}

// Failing files are critical past FAILING_TOO_LONG and a warning before it. Waiting files add a
// warning only past WAITING_TOO_LONG and otherwise add nothing. A file's age counts from when it
// entered its present state.
void file_problems(const Status& s, const Times& t, std::vector<Problem>& problems) {
    for (const FileState& f : s.files) {
        const chrono::seconds d = age_of(f, t);
        if (!f.waiting && d > FAILING_TOO_LONG)
            problems.push_back({Health::critical, name_of(f.path) + " has been failing for " +
                                                      duration_text(d) + ": " + error_of(f)});
        else if (!f.waiting)
            problems.push_back({Health::warning, name_of(f.path) + " is failing (" +
                                                     std::to_string(f.attempts) +
                                                     " attempts): " + error_of(f)});
        else if (d > WAITING_TOO_LONG)
            problems.push_back(
                {Health::warning,
                 name_of(f.path) + " has waited for its writer for " + duration_text(d)});
    }
    // However many files are unlisted, they add one warning, not one each.
    if (s.failing_unlisted > 0)
        problems.push_back({Health::warning, std::to_string(s.failing_unlisted) +
                                                 " more files are failing, not listed"});
    // Latest first: the one a person is most likely still to be able to have exported again.
    for (auto f = s.archived.rbegin(); f != s.archived.rend(); ++f)
        problems.push_back(
            {Health::warning, name_of(f->path) + " was archived unconverted " +
                                  duration_text(age_of(*f, t)) + " ago: " + f->first_line +
                                  (f->last_line.empty() ? "" : ": " + f->last_line)});
    // As with the failing files, all unlisted archived inputs together make one warning.
    if (s.archived_unlisted > 0)
        problems.push_back({Health::warning, std::to_string(s.archived_unlisted) +
                                                 " more inputs were archived unconverted"});
}

// What is wrong, each with how bad it is, in the order the details list it.
std::vector<Problem> problems_of(const Status& s, const Times& t) {
    // The order is the cycle first, then the listed and unlisted files, then the archived inputs,
    // then the back-off, matching the order in which the details list them.
    std::vector<Problem> problems;
    cycle_problems(s, t, problems);
    file_problems(s, t, problems);
    // A sleep of 0 or 1 s between cycles adds no problem.
    if (s.sleep > 1)
        problems.push_back(
            {Health::warning, "backing off: " + std::to_string(s.sleep) + " s between cycles"});
    return problems;
}

// Severity follows the enum values, so unknown (3) outranks critical (2). The strict `>` keeps the
// first of equals: [warning A, critical B, critical C] gives "B (and 2 more)".
Verdict verdict_of(const std::vector<Problem>& problems, chrono::seconds since_cycle) {
    if (problems.empty())
        return verdict_of(Health::ok, "runs, last cycle ended " + duration_text(since_cycle) +
                                          " ago, nothing failing");
    // The first of the worst leads; the count of the others follows it.
    const Problem* worst = &problems.front();
    for (const Problem& p : problems)
        if (p.health > worst->health) worst = &p;
    std::string summary = worst->text;
    if (problems.size() > 1) summary += " (and " + std::to_string(problems.size() - 1) + " more)";
    return verdict_of(worst->health, summary);
}

// While no cycle has ended, the line reads "no cycle has ended yet" even if the start time lies
// ahead. When the last cycle lies ahead, the line tells how far ahead instead of an age.
std::string last_cycle_detail(const Status& s, const Times& t) {
    std::string when = "no cycle has ended yet";
    if (s.last_cycle_end && t.ahead)
        when = "last cycle ended " + utc_text(*s.last_cycle_end) + " (" +
               duration_text(age(t.now, t.written)) +
               " in the future: the system clock changed, or the status is from the future; its "
               "age cannot be told)";
    else if (s.last_cycle_end)
        when = "last cycle ended " + utc_text(*s.last_cycle_end) + " (" +
               duration_text(t.since_cycle) + " ago)";
    return when + ", sleeping " + std::to_string(s.sleep) + " s between cycles";
}

// One or more lines for each file: its state, its age and path, then its error's two lines.
void file_details(const Status& s, const Times& t, std::vector<std::string>& details) {
    // Appends the error's lines, indented by two spaces; the last line is added only when it is
    // not empty.
    const auto error_lines = [&](const FileState& f) {
        details.push_back("  " + f.first_line);
        if (!f.last_line.empty()) details.push_back("  " + f.last_line);
    };
    // A waiting file gets only its state line and no error lines.
    for (const FileState& f : s.files) {
        const std::string d = duration_text(age_of(f, t));
        if (f.waiting) {
            details.push_back("waiting for its writer since " + utc_text(f.since) + " (" + d +
                              "): " + f.path);
            continue;
        }
        details.push_back("failing since " + utc_text(f.since) + " (" + d + ", " +
                          std::to_string(f.attempts) + " attempts): " + f.path);
        error_lines(f);
    }
    if (s.failing_unlisted > 0)
        details.push_back("and " + std::to_string(s.failing_unlisted) +
                          " more failing files, not listed");
    // Archived inputs are listed in stored order, oldest first, whereas file_problems lists them
    // latest first.
    for (const FileState& f : s.archived) {
        details.push_back("archived unconverted at " + utc_text(f.since) + " (" +
                          duration_text(age_of(f, t)) + " ago): " + f.path);
        error_lines(f);
    }
    if (s.archived_unlisted > 0)
        details.push_back("and " + std::to_string(s.archived_unlisted) +
                          " more inputs archived unconverted, not listed");
}

}  // namespace

// The summary comes from the problems. The details then follow in a fixed order: the process, the
// last cycle, the counts, then the files. The start's age uses this computer's clock directly,
// clamped at 0.
Verdict judge_status(const Status& s, Clock::time_point now) {
    const Times t = times_of(s, now);
    Verdict v = verdict_of(problems_of(s, t), t.since_cycle);
    v.details.push_back("process id " + std::to_string(s.pid) + ", version " + s.version +
                        ", started " + utc_text(s.started) + " (" +
                        duration_text(age(s.started, now)) + " ago)");
    v.details.push_back(last_cycle_detail(s, t));
    v.details.push_back("handed over since the start: " + counts_text(s.handed_over));
    // The failed counts add the `other` kind as well, which the handed-over counts leave out.
    v.details.push_back("failed since the start: " + counts_text(s.failed) + ", " +
                        std::to_string(s.failed[size_t(InputKind::other)]) + " other files");
    file_details(s, t, v.details);
    return v;
}

// A non-empty `workdir` wins. `ec` is not looked at: a status file that cannot be examined is not
// counted as a regular file, and the lock probe of "." decides instead.
std::string status_folder(const std::optional<std::string>& workdir) {
    if (workdir && !workdir->empty()) return *workdir;
    std::error_code ec;
    if (os::kind_of(STATUS_FN, ec) == os::FileKind::regular ||
        probe_lock(".").found == LockProbe::Found::held)
        return os::working_directory();
    return os::common_app_data_directory() + "/selvo_bridge";
}

namespace {

// Only a lock that is held leads on to reading the status. A missing folder or a free lock is
// critical, because nothing runs there. A file system without locks, or a probe that fails, is
// unknown.
Verdict verdict_on(const std::string& folder) {
    const LockProbe probe = probe_lock(folder, folder);
    switch (probe.found) {
        case LockProbe::Found::missing:
            return verdict_of(Health::critical, "no selvo_bridge runs for " + folder +
                                                    " (the folder does not exist)");
        case LockProbe::Found::free:
            return verdict_of(Health::critical, "no selvo_bridge runs for " + folder);
        case LockProbe::Found::unsupported:
            return verdict_of(Health::unknown, "whether a selvo_bridge runs for " + folder +
                                                   " cannot be told: its file system offers no "
                                                   "locks");
        case LockProbe::Found::error:
            return verdict_of(Health::unknown, "whether a selvo_bridge runs for " + folder +
                                                   " cannot be told: " + probe.reason);
        case LockProbe::Found::held:
            break;
    }
    const std::string runs =
        "a selvo_bridge runs for " + folder +
        (probe.holder ? " (process id " + std::to_string(*probe.holder) + ")" : std::string());
    // The folder and the status file's name are joined with '/'.
    const std::string fn = folder + "/" + STATUS_FN;
    Status s;
    try {
        // Read through a handle that lets the service replace the file meanwhile: on Windows a
        // reader that does not share deletion would make the service's rename fail.
        s = parse_status(kyrlib::files::read_file(fn), fn);
    } catch (const std::exception&) {
        // A failed read or a failed parse makes the verdict unknown, not critical, because the
        // lock shows that a copy runs.
        return verdict_of(Health::unknown,
                          runs + ", but its status cannot be read: " +
                              kyrlib::exception_description(std::current_exception()));
    }
    // A copy that has just taken the lock has not replaced its predecessor's file yet.
    if (probe.holder && *probe.holder != s.pid)
        return verdict_of(Health::unknown, runs + ", but " + fn + " was written by process id " +
                                               std::to_string(s.pid) +
                                               " (the copy may be starting)");
    // Judged at this computer's clock as it reads now.
    Verdict v = judge_status(s, Clock::now());
    // The working folder is put at the top of the details, ahead of the process line.
    v.details.insert(v.details.begin(), "working folder " + folder);
    return v;
}

}  // namespace

// Any exception escaping the choice of folder or the probe becomes an UNKNOWN verdict carrying its
// description. The exit status is the Health value, 0 to 3.
int status_command(const std::optional<std::string>& workdir) {
    Verdict v;
    try {
        v = verdict_on(status_folder(workdir));
    } catch (const std::exception&) {
        v = verdict_of(Health::unknown,
                       "the status cannot be checked: " +
                           kyrlib::exception_description(std::current_exception()));
    }
    // The summary line goes out first, then each detail on a line of its own.
    std::string out = v.summary + "\n";
    for (const std::string& d : v.details) out += d + "\n";
    os::write_lines(stdout, out);
    // Flushed, so that the whole output is out before the exit status is returned.
    std::fflush(stdout);
    return static_cast<int>(v.health);
}

}  // namespace selvo_bridge
