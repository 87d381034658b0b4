// kyrlib/include/kyrlib/files/file_errors.hpp
//
// A file call that failed, as the FileError that names what was done, the path and the system's
// reason.
#pragma once

#include <string_view>
#include <system_error>

namespace kyrlib {

// FileError with "{what} '{path}': {strerror(errno_value)}".
[[noreturn]] void throw_file_error(std::string_view what, std::string_view path, int errno_value);
// FileError with "{what} '{path}': {the system's reason}".
[[noreturn]] void throw_file_error(std::string_view what, std::string_view path,
                                   const std::error_code& ec);

}  // namespace kyrlib
