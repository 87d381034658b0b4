// kyrlib/src/platform/os_windows_internal.hpp
//
// What the Windows sources of the platform layer share among themselves: the conversions between
// the system's UTF-8 and the wide text Windows takes, the path form Windows is given, and the
// system's words for an error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kyrlib::os::windows {

// The system's text of a Win32 error code.
std::string error_text(unsigned long code);

// The calling thread's last Win32 error, and a Win32 error code, as error codes.
std::error_code last_error();
std::error_code error_of(unsigned long code);
// UTF-8 as wide text, bytes that are not UTF-8 standing for themselves; and back, a surrogate
// without its partner becoming U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
// The UTF-16 of the UTF-8 module as the wide text Windows takes, whose characters are 16 bits
// here; and back.
inline std::wstring as_wide(std::u16string_view u) {
    return std::wstring(u.begin(), u.end());
}
inline std::u16string as_utf16(std::wstring_view w) {
    return std::u16string(w.begin(), w.end());
}
// A path as Windows is given it: wide, with backslashes, long ones in the "\\?\" form.
std::wstring win_path(const std::filesystem::path& p);
// The system's own text of a Win32 error code, without the line end it comes with.
std::string system_text(unsigned long code);

}  // namespace kyrlib::os::windows
