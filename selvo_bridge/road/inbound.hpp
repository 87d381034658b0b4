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
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/files/files.hpp"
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

// ---- Inputs from folders other accounts write to ------------------------------------------------
// The dispatch system and the order manager deliver their files into folders that other programs
// and accounts may write to as well. An input is taken only as a regular file read through a
// descriptor opened without following a link (see kyrlib::os::open_input), and never read past a
// bound that no plant's file reaches.

// The most an order or a recipe export, and a batch evidence file, may hold.
inline constexpr uint64_t EXPORT_SIZE_LIMIT = 64u << 20;
inline constexpr uint64_t BE2_SIZE_LIMIT = 16u << 20;

// The output of an input cannot be made under the name the input gives it: the name, or its
// whole path, is longer than the system takes. A fault of the input itself, which no retry mends.
class OutputNameTooLong : public kyrlib::Error {
public:
    using Error::Error;
};

// OutputNameTooLong, saying why, when the temporary name `output_name` + '_' cannot be made in
// `dir`.
void check_output_name(const std::string& dir, const std::string& output_name);

// Whether the error, or one nested in it, refuses the input for what it is rather than what it
// says: an input larger than its bound, or one whose output name is too long.
bool is_refused_input(std::exception_ptr e);

// The input at `path` as bytes, at most `limit` of them: read through `claim` when the pass's
// claim opened it, otherwise opened here (kyrlib::files::open_input). NotRegularInput for a link,
// a FIFO, a device or a socket; InputTooLarge past the bound; a failure to open or read it
// otherwise as read_passing says (a ReadError, or a directory's error as it is).
std::string read_claimed_input(kyrlib::files::Fd& claim, const std::string& path, uint64_t limit);

// An order or recipe export at `path` read on its own, as read_claimed_input with the export's
// bound.
std::string read_export_input(const std::string& path);

// Inputs left where they are because they are no regular file: each is named in one WARNING while
// it stays, not in every pass.
class UntakenInputs {
public:
    // Logs the WARNING for `path` unless it was logged while the name has been there.
    void leave(const std::string& path);
    // Forgets the names not left since the last call; called after each pass.
    void end_pass();

private:
    std::map<std::string, bool> left_;  // whether it was left in the pass under way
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
    // Names of exports that are no regular file.
    UntakenInputs untaken;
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
