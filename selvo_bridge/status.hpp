// selvo_bridge/status.hpp
//
// The status a running service keeps for whoever watches the plant: a small JSON file in its
// working folder, replaced whole, saying what the service has handed over since it started and
// which files fail or wait. A monitoring system reads it through `selvo_bridge --status`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "selvo_bridge/outcomes.hpp"

namespace selvo_bridge {

using Clock = std::chrono::system_clock;

// The status file in the service's working directory, beside its journal and quit file.
inline constexpr const char* STATUS_FN = "selvo_bridge.status";
// How long the file goes without being replaced while nothing but its times changes: the last
// cycle's time in it is never much older than this, and a flash disk is not renamed on every
// cycle.
inline constexpr std::chrono::seconds STATUS_REFRESH{30};

// The kinds of input the service hands over, told by the name as the passes tell them.
enum class InputKind { order, recipe_export, batch_report, other };
inline constexpr size_t INPUT_KINDS = 4;
InputKind input_kind(const std::string& path);
// "orders", "recipe_exports", "batch_reports", "other": the keys of the status file.
const char* input_kind_key(InputKind kind);

// A file that fails (and stays to be taken up again) or waits for its writer.
struct FileState {
    std::string path;
    bool waiting = false;  // for its writer; otherwise failing
    Clock::time_point since{};
    int64_t attempts = 0;    // failed attempts since it began failing
    std::string first_line;  // of the last ERROR: which kind of file failed
    std::string last_line;   // of the last ERROR: the innermost error's kind and message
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
};

// The file's text: JSON, pretty-printed, with the platform's line ends. Times are UTC in ISO 8601
// ("2024-03-05T13:07:09Z"); `with_times` false leaves the last cycle's time out (what is compared
// to decide whether the file has changed).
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
    explicit ServiceStatus(std::string fn = STATUS_FN, Clock::time_point started = Clock::now());

    void handed_over(const std::string& input) override;
    void failed(const std::string& input, const std::string& message, std::exception_ptr error,
                bool stays) override;
    void waiting(const std::string& input, std::chrono::steady_clock::time_point since) override;
    void waiting(const std::string& input, Clock::time_point since);
    void pass_failed(const std::string& dir, const std::string& message,
                     std::exception_ptr error) override;

    // A pass runs between these. Each file it told of before and not this time is no longer
    // failing or waiting (mended, removed by hand, taken by its writer), unless the pass failed
    // as a whole before it reached them.
    void pass_begins(const std::string& pass);
    void pass_ends();

    // The cycle has ended at `now` and the service sleeps `sleep` seconds: the file is replaced
    // when anything but its times changed, or when it would otherwise be more than STATUS_REFRESH
    // old before the next cycle ends.
    void cycle_ended(int sleep, Clock::time_point now = Clock::now());
    // Replaces the file now (at start-up, before the first cycle).
    void write(Clock::time_point now = Clock::now());

    const Status& status() const { return status_; }

private:
    struct Tracked {
        std::string pass;  // the pass that last told of it
    };
    FileState& entry(const std::string& path, bool waiting, Clock::time_point since);
    void forget(const std::string& path);
    void told(const std::string& path);

    std::string fn_;
    Status status_;
    std::map<std::string, Tracked> tracked_;  // by path, beside status_.files
    std::string pass_;                        // the pass under way
    std::set<std::string> told_;              // the paths it told of so far
    bool pass_failed_ = false;

    std::string written_;  // the text last written (or tried), without its times
    std::optional<Clock::time_point> written_at_;
    bool failure_logged_ = false;
};

}  // namespace selvo_bridge
