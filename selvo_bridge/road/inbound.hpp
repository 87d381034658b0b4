// selvo_bridge/road/inbound.hpp
//
// The inbound pass: once per cycle, the dispatch system's orders and recipe exports in the
// from-selvo directory are converted and then archived, whether their conversion worked or not,
// unless a fault that passes kept it (the export or a tarnel list could not be read, the output
// could not be written) or the export is still being written. The order files of a group of
// orders are handed over together, through the pass journal, exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kyrlib/core/value.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/road/held_inputs.hpp"
#include "selvo_bridge/road/journal.hpp"

namespace selvo_bridge {

// The clock of file times, as the directory gives them.
using Clock = std::chrono::system_clock;

// An export whose document does not end yet is still being written until its size and
// modification time have stayed the same for this long, by this machine's steady clock. The
// modification time is never compared with a clock: the share that holds the file keeps its own.
inline constexpr std::chrono::seconds WRITER_QUIET{2};
// How long the pass waits for an export to be completed before it fails it as malformed.
inline constexpr std::chrono::seconds WRITER_PATIENCE{60};

// An export left for its writer, as the passes last saw it; times on the steady clock.
struct WaitingExport {
    SteadyClock::time_point since;  // when a pass first saw it waiting
    // Its size and modification time at the last look, and since when they have stayed so.
    uint64_t size = 0;
    Clock::time_point modified{};
    SteadyClock::time_point unchanged_since;
};

// What the inbound pass keeps from one cycle to the next.
struct InboundState {
    JournalSetup journal;
    // The steady clock against which every age and patience is measured; a test sets its own.
    std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
    // Exports left for their writer to complete.
    std::map<std::string, WaitingExport> waiting;
    // Exports their writer still holds open.
    HeldInputs held;
};

// Returns true when at least one file's conversion failed (an export still being written is no
// failure; one that failed with a fault that passes stays for the next cycle). Errors outside a
// single file (the archive cannot be made, the directory cannot be listed, the journal cannot be
// written) leave the pass.
bool check_selvo_dir(const std::string& from_selvo_dir, const std::string& to_manager_dir,
                     const std::string& material_ini_fn, const std::string& tarnel_recipes_fn,
                     const std::string& plant_prefix, const kyrlib::Value& material_order,
                     const kyrlib::Value& default_material_delays,
                     const kyrlib::Value& tarnel_recipe_defaults,
                     const kyrlib::Value& recipe_defaults, InboundState& state);

// Whether the document's root element is closed: it ends with the root's end tag, or the root
// is an empty-element tag. An empty document has no root and is not closed.
bool root_element_closed(std::string_view document);

// An export as a pass at `now` sees it, whose status after its read was `after`; `last` is how an
// earlier pass left it (nullptr: not waiting yet).
WaitingExport look_at(const WaitingExport* last, const kyrlib::os::FileStatus& after,
                      SteadyClock::time_point now);

// Whether an export whose conversion failed is still being written: its document does not end
// yet, and it changed while it was read (`before` and `after` the read) or has not been quiet
// for WRITER_QUIET by `now` (`seen`, as look_at gives it).
bool still_being_written(std::string_view document, const kyrlib::os::FileStatus& before,
                         const kyrlib::os::FileStatus& after, const WaitingExport& seen,
                         SteadyClock::time_point now);

}  // namespace selvo_bridge
