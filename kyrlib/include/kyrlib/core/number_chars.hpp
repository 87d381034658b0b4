// kyrlib/include/kyrlib/core/number_chars.hpp
//
// The number text of a real written into a caller's buffer, for the writers that put down
// thousands of numbers a second and would otherwise make a string of each.
#pragma once

#include <cstddef>

namespace kyrlib {

// Room enough for the number text of any double (at most 24 characters, as in
// "-2.2250738585072014e-308"), with the slack that the conversion is given.
constexpr std::size_t kNumberChars = 40;

// Writes number_text(d) at `out`, which has room for kNumberChars characters; returns the end.
char* number_chars(double d, char* out);

}  // namespace kyrlib
