// kyrlib/src/os_windows_internal.hpp
//
// What the Windows sources of the platform layer share among themselves: the conversions between
// the system's UTF-8 and the wide text Windows takes, and the system's words for an error.
#pragma once

#include <string>
#include <string_view>

namespace kyrlib::os::windows {

// UTF-8 as wide text (bytes that are not UTF-8 stand for themselves).
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);
// The system's text of a Win32 error code.
std::string error_text(unsigned long code);

}  // namespace kyrlib::os::windows
