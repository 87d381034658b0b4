// kyrlib/src/files/file_errors.cpp
#include "kyrlib/files/file_errors.hpp"

#include <cstring>
#include <string>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib {

// Builds "what 'path': reason" from the C library's text for errno_value, for example "cannot read
// 'x': " followed by that text.
void throw_file_error(std::string_view what, std::string_view path, int errno_value) {
    throw FileError(std::string(what) + " '" + std::string(path) +
                    "': " + std::strerror(errno_value));
}

// Gives the same message shape, with the reason taken from os::error_message.
void throw_file_error(std::string_view what, std::string_view path, const std::error_code& ec) {
    throw FileError(std::string(what) + " '" + std::string(path) + "': " + os::error_message(ec));
}

}  // namespace kyrlib
