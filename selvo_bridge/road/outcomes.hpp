// selvo_bridge/road/outcomes.hpp
//
// What the passes tell of each file they take up, for the status a running service keeps: which
// files were handed over, which failed and whether they stay to be taken up again, which wait for
// their writer. The passes only tell; what is kept, and for how long, is the listener's business.
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace selvo_bridge {

class FileOutcomes {
public:
    virtual ~FileOutcomes() = default;

    // The input's outputs are in place: its conversion has reached the peer.
    virtual void handed_over(const std::string& input) { (void)input; }
    // The input failed with `error`, logged as an ERROR whose first line is `message`. `stays`:
    // it stays where it is and is taken up again; otherwise it goes into the archive.
    virtual void failed(const std::string& input, const std::string& message,
                        std::exception_ptr error, bool stays) {
        (void)input, (void)message, (void)error, (void)stays;
    }
    // The input is left for its writer to complete; the pass first saw it waiting at `since`.
    virtual void waiting(const std::string& input, std::chrono::steady_clock::time_point since) {
        (void)input, (void)since;
    }
    // The pass over `dir` as a whole failed (a directory or a configuration key missing): the
    // files it did not reach are neither handed over nor known to fail.
    virtual void pass_failed(const std::string& dir, const std::string& message,
                             std::exception_ptr error) {
        (void)dir, (void)message, (void)error;
    }
    // Whether the ERROR of `input` failing with `message` and `error` is to be logged now, with
    // its trace (`stays` as for `failed`). A listener that knows each file's history holds back
    // the same error of a file that keeps failing; this one keeps nothing, so every failure is
    // logged.
    virtual bool worth_logging(const std::string& input, const std::string& message,
                               std::exception_ptr error, bool stays) {
        (void)input, (void)message, (void)error, (void)stays;
        return true;
    }

    // The listener that keeps nothing: passes run without a status (tests, recovery tools).
    static FileOutcomes& none();
};

// Logs the exception being handled as an ERROR `message` with its trace, when `outcomes` finds it
// worth logging, and tells `outcomes` that `input` failed. Call it only from a catch block.
void report_failure(FileOutcomes& outcomes, const std::string& input, const std::string& message,
                    bool stays);
// The same for a pass that failed as a whole.
void report_pass_failure(FileOutcomes& outcomes, const std::string& dir,
                         const std::string& message);

}  // namespace selvo_bridge
