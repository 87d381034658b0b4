// selvo_bridge/road/interrupt.hpp
//
// The console interrupt (Ctrl+C): it ends the polling loop without finishing the cycle under
// way, so a pass checks for it between files and the sleep between cycles wakes at once.
#pragma once

namespace selvo_bridge {

// Thrown when the console interrupts the service. It is not a std::exception on purpose: the
// passes catch the errors of single files, and an interrupt must pass through those catches.
struct KeyboardInterrupt {};

// Routes the console interrupt to a flag and a wake-up for the sleeper, so that a sleep or a
// pass notices it at once.
void install_interrupt_handler();
bool interrupt_requested();
// Throws KeyboardInterrupt when the console has interrupted the service.
void check_interrupt();
// Sleeps for `seconds`, waking at once on a console interrupt (then throws KeyboardInterrupt).
void interruptible_sleep(int seconds);

}  // namespace selvo_bridge
