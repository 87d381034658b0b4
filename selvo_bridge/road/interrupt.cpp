// selvo_bridge/road/interrupt.cpp
#include "selvo_bridge/road/interrupt.hpp"

#include <algorithm>
#include <chrono>

#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

void install_interrupt_handler() {
    kyrlib::os::install_interrupt_handler();
}

bool interrupt_requested() {
    return kyrlib::os::interrupt_requested();
}

void check_interrupt() {
    if (interrupt_requested()) throw KeyboardInterrupt{};
}

// Checks the interrupt flag before every wait of at most a second, so an interrupt throws
// KeyboardInterrupt even when nothing wakes the wait; zero or negative seconds still check once,
// then return.
void interruptible_sleep(int seconds) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        check_interrupt();
        // Truncated to whole milliseconds: with 0.7 ms left this is 0, and the sleep ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) return;
        // A short step where nothing wakes the sleeper (no handler installed in a test).
        kyrlib::os::wait_for_interrupt(std::min(left, std::chrono::milliseconds(1000)));
    }
}

}  // namespace selvo_bridge
