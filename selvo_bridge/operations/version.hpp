// selvo_bridge/operations/version.hpp
//
// The service's version number and the build stamp that tells every build of the Windows
// executable apart: the version's parts padded to four, the fourth being the build time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kyr_version.hpp"

namespace selvo_bridge {

// The version of the build (project(... VERSION) in CMakeLists.txt): the start-up message, the
// version option and the build stamp all take it from here, as the kyr tool does.
inline constexpr std::string_view VERSION = KYR_VERSION;

// The version's parts (decimal, separated by points) padded with 0 to four parts, the fourth
// replaced by `now_seconds`: ("4.1", 1793458894) -> {4, 1, 0, 1793458894}.
// kyrlib::ValueError for a part that is not a decimal number or for more than four parts.
std::vector<int64_t> build_stamp(std::string_view version, int64_t now_seconds);

// The stamp joined by commas without blanks: "4,1,0,1793458894".
std::string build_stamp_text(std::string_view version, int64_t now_seconds);

// The version resource of the executable in resource-script (.rc) notation, stamped at
// `now_seconds`, with `company` as CompanyName and LegalCopyright. The fixed part holds the
// stamp as 16-bit numbers (the build time modulo 65536), the strings the whole stamp text.
std::string version_resource_text(std::string_view version, int64_t now_seconds,
                                  std::string_view company);

// The maker's name the build put in the version resource (CompanyName, LegalCopyright).
std::string_view company_name();

// version_resource_text for VERSION, the current time in whole seconds since 1970-01-01 UTC and
// the company name of the build (compile definition KYR_COMPANY_NAME).
std::string _get_version_string();

// Prints _get_version_string() and a line break to standard output; returns the exit status.
int version_main();

}  // namespace selvo_bridge
