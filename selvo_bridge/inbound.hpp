// selvo_bridge/inbound.hpp
//
// The inbound pass: once per cycle, the dispatch system's orders and recipe exports in the
// from-selvo directory are converted and then archived, whether their conversion worked or not,
// unless the output could not be written or the export is still being written. The order files
// of a group of orders are handed over together, through the pass journal, exactly once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kyrlib/os.hpp"
#include "kyrlib/value.hpp"
#include "selvo_bridge/held_inputs.hpp"
#include "selvo_bridge/journal.hpp"

namespace selvo_bridge {

using Clock = std::chrono::system_clock;

// An export modified this recently whose document does not end yet is still being written.
inline constexpr std::chrono::seconds WRITER_QUIET{2};
// How long the pass waits for an export to be completed before it fails it as malformed.
inline constexpr std::chrono::seconds WRITER_PATIENCE{60};

// What the inbound pass keeps from one cycle to the next.
struct InboundState {
    JournalSetup journal;
    // The time against which modification times are judged; the system clock unless a test
    // sets its own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Exports left for their writer to complete: path to when the pass first saw it waiting.
    std::map<std::string, Clock::time_point> waiting;
    // Exports their writer still holds open.
    HeldInputs held;
};

// Returns true when at least one file's conversion failed (an export still being written is no
// failure). Errors outside a single file (the archive cannot be made, the directory cannot be
// listed, the journal cannot be written) leave the pass.
bool check_selvo_dir(const std::string& from_selvo_dir, const std::string& to_manager_dir,
                     const std::string& material_ini_fn, const std::string& tarnel_recipes_fn,
                     const std::string& plant_prefix, const kyrlib::Value& material_order,
                     const kyrlib::Value& default_material_delays,
                     const kyrlib::Value& tarnel_recipe_defaults,
                     const kyrlib::Value& recipe_defaults, InboundState& state);

// Whether the document's root element is closed: it ends with the root's end tag, or the root
// is an empty-element tag. An empty document has no root and is not closed.
bool root_element_closed(std::string_view document);

// Whether an export whose conversion failed is still being written: its document does not end
// yet and it changed while it was read (`before` and `after` the read) or was modified within
// WRITER_QUIET of `now` (a modification time in the future counts as now).
bool still_being_written(std::string_view document, const kyrlib::os::FileStatus& before,
                         const kyrlib::os::FileStatus& after, Clock::time_point now);

}  // namespace selvo_bridge
