// selvo_bridge/road/outcomes.cpp
#include "selvo_bridge/road/outcomes.hpp"

#include "kyrlib/files/logging.hpp"

namespace selvo_bridge {

// A function-local static shared by every caller, so it is built once on first use. It overrides
// nothing, so nothing is recorded and worth_logging always says yes.
FileOutcomes& FileOutcomes::none() {
    static FileOutcomes nothing_kept;
    return nothing_kept;
}

void report_failure(FileOutcomes& outcomes, const std::string& input, const std::string& message,
                    bool stays) {
    // Taken once, inside the caller's handler, so worth_logging and failed receive the same
    // exception.
    const std::exception_ptr error = std::current_exception();
    if (outcomes.worth_logging(input, message, error, stays))
        kyrlib::log::exception(kyrlib::LogLevel::Error, message, error);
    outcomes.failed(input, message, error, stays);
}

void report_pass_failure(FileOutcomes& outcomes, const std::string& dir,
                         const std::string& message) {
    // A pass failure is logged every time, without asking worth_logging.
    kyrlib::log::exception(kyrlib::LogLevel::Error, message);
    outcomes.pass_failed(dir, message, std::current_exception());
}

}  // namespace selvo_bridge
