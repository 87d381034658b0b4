// selvo_bridge/road/read_fault.hpp
//
// Faults that pass. A file that cannot be read for the moment (a device error, a share that does
// not answer, a file a scanner holds, a tarnel list the station is replacing) says nothing about
// the file itself: the input it concerns stays where it is and is converted once the read
// succeeds. What a file holds (a document that does not parse, a number that is none, a material
// the list read whole does not have) is the input's own fault, and the input is archived.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/road/journal.hpp"

namespace selvo_bridge {

// An input or a tarnel list could not be read, for a reason that passes: the system's error is
// nested in it.
class ReadError : public kyrlib::FileError {
public:
    using FileError::FileError;
};

// Whether the error, or one nested in it at any depth, is of one of the `Kinds`.
template <class... Kinds>
bool holds_nested(std::exception_ptr e) {
    for (; e;) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            if ((dynamic_cast<const Kinds*>(&x) || ...)) return true;
            const auto* n = dynamic_cast<const std::nested_exception*>(&x);
            e = n ? n->nested_ptr() : nullptr;
        } catch (...) {
            return false;
        }
    }
    return false;
}

// Whether the error, or one nested in it at any depth, is a fault that passes: a file that could
// not be read (ReadError) or an output that could not be written (OutputError).
inline bool is_passing_fault(std::exception_ptr e) {
    return holds_nested<ReadError, OutputError>(std::move(e));
}

// Call from the handler of a failed read of `path`: a directory standing in the file's place is
// what the folder holds and is thrown again as it is; any other failure is nested in a ReadError.
[[noreturn]] inline void rethrow_read_failure(const std::filesystem::path& path) {
    std::error_code ec;
    if (kyrlib::os::kind_of(path, ec) == kyrlib::os::FileKind::directory) throw;
    std::throw_with_nested(ReadError(path.string() + " cannot be read for now"));
}

// The whole file as bytes; ReadError when it cannot be opened or read, as rethrow_read_failure
// says.
inline std::string read_passing(const std::filesystem::path& path) {
    try {
        return kyrlib::files::read_file(path);
    } catch (const kyrlib::FileError&) {
        rethrow_read_failure(path);
    }
}

}  // namespace selvo_bridge
