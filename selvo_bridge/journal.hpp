// selvo_bridge/journal.hpp
//
// Handing outputs over. An output that cannot be written or moved into place is not a fault of
// the input that asked for it: such an input stays where it is and is taken up again.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyrlib/errors.hpp"

namespace selvo_bridge {

// An output could not be written or moved into place (a full disk, a read-only or missing
// destination directory, a destination another program holds open).
class OutputError : public kyrlib::FileError {
public:
    using FileError::FileError;
};

// Whether the error, or one nested in it at any depth, is an OutputError.
bool is_output_fault(std::exception_ptr e);

// Runs `write` (the step that puts an output on disk); whatever it throws is nested in an
// OutputError whose message is `what`.
template <class F>
void as_output_step(const std::string& what, F&& write) {
    try {
        write();
    } catch (const std::exception&) {
        std::throw_with_nested(OutputError(what));
    }
}

}  // namespace selvo_bridge
