// selvo_bridge/road/held_inputs.hpp
//
// Inputs that their writer still holds open. An exporter that writes an order under its final
// name and shares nothing meanwhile cannot be seen by the file's time (NTFS updates it only once
// the writer closes); on Windows the input simply cannot be opened while it is written. Such a
// file waits, quietly, for as long as its writer takes: it is neither a failure nor a reason to
// back off.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kyrlib/files/files.hpp"

namespace selvo_bridge {

// What one pass may spend in all on retrying short locks (a scanner that opens a new file for a
// moment): a directory that stays locked costs a pass this much, however many files it holds.
inline constexpr std::chrono::seconds PASS_RETRY_BUDGET{3};

// How long an input may be held before one warning says so.
inline constexpr std::chrono::minutes HELD_PATIENCE{10};

// The clock of every age and patience within a run: the machine's clock may be set back or
// forward meanwhile (a time server, an operator), and a file share's clock is its own.
using SteadyClock = std::chrono::steady_clock;

class HeldInputs {
public:
    using Clock = SteadyClock;

    // Opens `path` so that no writer may take it while it is converted, into `fd`. False when a
    // writer holds it: the first time "waiting for <path> to be complete" is logged, once it has
    // been held for HELD_PATIENCE (by `now`, on the steady clock) one WARNING. Any other failure to
    // open is left to the reader, which reports it as the file's failure (true, `fd` closed).
    bool claim(const std::string& path, Clock::time_point now, kyrlib::files::Fd& fd);
    // Forgets the inputs that were not found held since the last call; called after each pass.
    void end_pass();
    // The inputs held now, with when each was first found held.
    std::vector<std::pair<std::string, Clock::time_point>> waiting() const {
        std::vector<std::pair<std::string, Clock::time_point>> out;
        for (const auto& [path, h] : held_) out.emplace_back(path, h.since);
        return out;
    }
    // Whether `path` is held, as far as the passes have seen.
    bool holds(const std::string& path) const { return held_.contains(path); }

private:
    struct Held {
        Clock::time_point since;
        bool warned = false;
        bool seen = true;
    };
    std::map<std::string, Held> held_;
};

}  // namespace selvo_bridge
