// tests/support/pe_image.hpp
//
// Reads what the tests check in a Windows executable straight from its bytes: the DLLs it imports
// and its version resource. Plain C++ over the file format, so it reads an .exe on any platform.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::pe {

// The fixed part of a version resource (VS_FIXEDFILEINFO) and its two blocks.
struct VersionResource {
    uint32_t file_version_ms = 0, file_version_ls = 0;
    uint32_t product_version_ms = 0, product_version_ls = 0;
    uint32_t flags_mask = 0, flags = 0, os = 0, file_type = 0, file_subtype = 0;
    uint32_t file_date_ms = 0, file_date_ls = 0;
    // The string table's name ("040904B0") and its strings in the order they are stored.
    std::string string_table;
    std::vector<std::pair<std::string, std::string>> strings;
    // Translation pairs: language, code page.
    std::vector<std::pair<uint16_t, uint16_t>> translations;
};

// The names of the DLLs the image imports, as stored (case kept). std::runtime_error when the
// bytes are not a PE image.
std::vector<std::string> imported_dlls(const std::string& image);

// The image's version resource (type 16, the first name and language). std::runtime_error when
// there is none or it is malformed.
VersionResource version_resource(const std::string& image);

// The image's application manifest (type 24, the first name and language) as its bytes.
// std::runtime_error when there is none.
std::string manifest(const std::string& image);

// How many resources of `type` the image holds (all names and languages).
size_t resource_count(const std::string& image, uint32_t type);

}  // namespace testsupport::pe
