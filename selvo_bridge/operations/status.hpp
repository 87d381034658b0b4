// selvo_bridge/operations/status.hpp
//
// The status a running service keeps for whoever watches the plant: a small JSON file in its
// working folder, replaced whole, saying what the service has handed over since it started and
// which files fail or wait. A monitoring system reads it through `selvo_bridge --status`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "selvo_bridge/road/outcomes.hpp"

namespace selvo_bridge {

using Clock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// The two clocks of a running service. Every age and patience within a run is measured on the
// steady one, which no one sets; the system clock only dates things for people, and may be set
// back or forward at any time. Tests drive both.
struct StatusClocks {
    std::function<Clock::time_point()> system = [] { return Clock::now(); };
    std::function<SteadyClock::time_point()> steady = [] { return SteadyClock::now(); };
};

// The status file in the service's working directory, beside its journal and quit file.
inline constexpr const char* STATUS_FN = "selvo_bridge.status";
// How long the file goes without being replaced while nothing but its times changes: the last
// cycle's time in it is never much older than this, and a flash disk is not renamed on every
// cycle.
inline constexpr std::chrono::seconds STATUS_REFRESH{30};
// How many failing files the file lists, the oldest; the others are only counted. A flood of
// failing files would otherwise make a file of megabytes, replaced every cycle.
inline constexpr size_t STATUS_LISTED = 100;
// How long an input archived unconverted (its content was at fault) stays in the status: long
// enough for a person to see it and have it exported again.
inline constexpr std::chrono::hours ARCHIVED_SHOWN{24};
// The same error of a file that keeps failing is logged again after this long: the log tells
// that it still fails without filling up with one trace a cycle.
inline constexpr std::chrono::hours FAILURE_RELOGGED{1};

// The kinds of input the service hands over, told by the name as the passes tell them.
enum class InputKind { order, recipe_export, batch_report, other };
inline constexpr size_t INPUT_KINDS = 4;
InputKind input_kind(const std::string& path);
// "orders", "recipe_exports", "batch_reports", "other": the keys of the status file.
const char* input_kind_key(InputKind kind);

// A file that fails (and stays to be taken up again) or waits for its writer; or, in the list of
// inputs archived unconverted, one that failed and went to the archive.
struct FileState {
    std::string path;
    bool waiting = false;       // for its writer; otherwise failing
    Clock::time_point since{};  // for people: when it began failing or waiting, or was archived
    int64_t attempts = 0;       // failed attempts since it began failing
    std::string first_line;     // of the last ERROR: which kind of file failed
    std::string last_line;      // of the last ERROR: the innermost error's kind and message
    // How long it has been failing or waiting (or since it was archived) as of the write, on the
    // service's steady clock: what its warnings are judged by. None in a status written before
    // the service measured it; then `since` is all there is.
    std::optional<std::chrono::seconds> age{};
};

// What the status file holds.
struct Status {
    long pid = 0;
    std::string version;
    Clock::time_point started{};
    std::optional<Clock::time_point> last_cycle_end;  // none before the first cycle has ended
    int sleep = 1;                                    // seconds, after the last cycle
    std::array<int64_t, INPUT_KINDS> handed_over{};   // since the start, by InputKind
    std::array<int64_t, INPUT_KINDS> failed{};        // files that failed since the start
    std::vector<FileState> files;                     // in the order they began failing or waiting
    int64_t failing_unlisted = 0;  // failing files the status file does not list (STATUS_LISTED)
    // Inputs archived unconverted within ARCHIVED_SHOWN, in the order they were archived.
    std::vector<FileState> archived;
    int64_t archived_unlisted = 0;  // those the status file does not list (the oldest)
};

// The file's text: JSON, pretty-printed, with the platform's line ends. Times are UTC in ISO 8601
// ("2024-03-05T13:07:09Z"); `with_times` false leaves the last cycle's time and the ages out (what
// is compared to decide whether the file has changed). Of the failing files it lists the
// STATUS_LISTED oldest, of the inputs archived unconverted the STATUS_LISTED latest, and counts
// all of them.
std::string status_text(const Status& s, bool with_times = true);
// The status back from such a text; ParseError naming `source` when it is not one.
Status parse_status(std::string_view text, const std::string& source);

// "2024-03-05T13:07:09Z", whole seconds, and back (std::nullopt for any other text).
std::string utc_text(Clock::time_point t);
std::optional<Clock::time_point> parse_utc_text(std::string_view text);

// The status of this running service, kept from what its passes tell. Used on the main thread
// only, as the passes are.
class ServiceStatus : public FileOutcomes {
public:
    explicit ServiceStatus(std::string fn = STATUS_FN, StatusClocks clocks = {});

    void handed_over(const std::string& input) override;
    void failed(const std::string& input, const std::string& message, std::exception_ptr error,
                bool stays) override;
    void waiting(const std::string& input, SteadyClock::time_point since) override;
    void pass_failed(const std::string& dir, const std::string& message,
                     std::exception_ptr error) override;
    // The first failure of a file is logged, and a failure whose message or innermost error
    // differs from the one last logged for it; the same error again only once FAILURE_RELOGGED
    // has passed since. A failure that sends the input to the archive is always logged: it is
    // the last word on it.
    bool worth_logging(const std::string& input, const std::string& message,
                       std::exception_ptr error, bool stays) override;

    // A pass runs between these. Each file it told of before and not this time is no longer
    // failing or waiting (mended, removed by hand, taken by its writer), unless the pass failed
    // as a whole before it reached them. At its end the pass logs how many files, failing
    // before it, failed again: "{n} files still failing in {dir}".
    void pass_begins(const std::string& pass);
    void pass_ends();

    // The cycle has ended and the service sleeps `sleep` seconds: the file is replaced when
    // anything but its times changed, or when it would otherwise be more than STATUS_REFRESH old
    // (on the steady clock) before the next cycle ends.
    void cycle_ended(int sleep);
    // Replaces the file now (at start-up, before the first cycle).
    void write();

    const Status& status() const { return status_; }

private:
    struct Tracked {
        std::string pass;               // the pass that last told of it
        SteadyClock::time_point since;  // when it began failing or waiting
        // The error last logged for it, and when; none while nothing is logged for it.
        std::optional<SteadyClock::time_point> logged_at;
        std::string logged_message, logged_innermost;
    };
    FileState& entry(const std::string& path, bool waiting, SteadyClock::time_point since);
    void forget(const std::string& path);
    void told(const std::string& path);
    void archived(const std::string& input, const std::string& message, std::exception_ptr error);
    void unlist_archived(const std::string& input);
    // Brings the ages up to `now` and drops the archived inputs shown long enough.
    void age_to(SteadyClock::time_point now);
    Clock::time_point system_time_of(SteadyClock::time_point t) const;
    void write_at(SteadyClock::time_point now);

    std::string fn_;
    StatusClocks clocks_;
    Status status_;
    std::map<std::string, Tracked> tracked_;            // by path, beside status_.files
    std::vector<SteadyClock::time_point> archived_at_;  // beside status_.archived
    std::string pass_;                                  // the pass under way
    std::set<std::string> told_;                        // the paths it told of so far
    bool pass_failed_ = false;
    std::map<std::string, int64_t> still_failing_;  // by directory, in the pass under way

    std::string written_;  // the text last written (or tried), without its times
    std::optional<SteadyClock::time_point> written_at_;
    bool failure_logged_ = false;
};

}  // namespace selvo_bridge
