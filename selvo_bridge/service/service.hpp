// selvo_bridge/service/service.hpp
//
// The service's spine: command line, configuration, start-up checks and the polling loop that
// runs one inbound and one outbound pass per cycle until a quit file appears or the console
// interrupts it.
#pragma once

#include <functional>
#include <string>

#include "selvo_bridge/road/interrupt.hpp"

namespace selvo_bridge {

// The grammar given to the command-line parser, quoted exactly (its first line is empty).
extern const char* const USAGE;

// The longest sleep between cycles, in seconds.
inline constexpr int SLEEP_MAX = 30;

// The sleep after a cycle: doubled (up to SLEEP_MAX) after errors, back to 1 after a clean cycle.
int next_sleep(int current, bool had_errors);

// One cycle's work, injected so that the loop is tested without real passes or sleeps.
struct LoopSteps {
    std::function<bool()> running;   // the run flag, tested before every cycle
    std::function<bool()> inbound;   // true when the pass had errors
    std::function<bool()> outbound;  // true when the pass had errors
    std::function<void(int)> sleep;  // sleeps whole seconds
};
// Runs cycles while `running()` holds. A KeyboardInterrupt thrown by any step leaves it.
void polling_loop(const LoopSteps& steps);

// Called by the quit-file watcher: logs "quit file callback" and clears the run flag.
void quit_callback();

// The whole program: start-up, loop, orderly exit. Returns the exit status.
int service_main(int argc, const char* const* argv);

}  // namespace selvo_bridge
