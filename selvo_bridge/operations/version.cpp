// selvo_bridge/operations/version.cpp
#include "selvo_bridge/operations/version.hpp"

#include <chrono>
#include <iostream>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"

// The maker's name for CompanyName and LegalCopyright; the build may set its own.
#ifndef KYR_COMPANY_NAME
#define KYR_COMPANY_NAME "Kyr Plant Systems"
#endif

namespace selvo_bridge {

namespace {

int64_t version_part(std::string_view version, std::string_view part) {
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
        throw kyrlib::ValueError("version '" + std::string(version) +
                                 "' has a part that is not a decimal number: '" +
                                 std::string(part) + "'");
    int64_t v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    return v;
}

// Text inside a resource-script string: quotes are doubled, backslashes would start escapes.
std::string rc_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += "\"\"";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<int64_t> build_stamp(std::string_view version, int64_t now_seconds) {
    std::vector<int64_t> parts;
    size_t from = 0;
    while (true) {
        size_t dot = version.find('.', from);
        parts.push_back(version_part(version, version.substr(from, dot - from)));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // The resource has room for four numbers only, and the fourth is the build time's.
    if (parts.size() > 4)
        throw kyrlib::ValueError("version '" + std::string(version) + "' has more than four parts");
    parts.resize(4, 0);
    parts[3] = now_seconds;
    return parts;
}

std::string build_stamp_text(std::string_view version, int64_t now_seconds) {
    std::string out;
    for (int64_t p : build_stamp(version, now_seconds)) {
        if (!out.empty()) out += ',';
        out += std::to_string(p);
    }
    return out;
}

std::string version_resource_text(std::string_view version, int64_t now_seconds,
                                  std::string_view company) {
    // The fixed part holds 16-bit numbers: the build time keeps its low bits there, while the
    // strings carry it whole, so builds stay told apart after 65535 seconds.
    std::string fixed;
    for (int64_t p : build_stamp(version, now_seconds)) {
        if (!fixed.empty()) fixed += ',';
        fixed += std::to_string(static_cast<uint64_t>(p) % 65536);
    }
    const std::string stamp = build_stamp_text(version, now_seconds);
    const std::pair<std::string_view, std::string_view> strings[] = {
        {"CompanyName", company},
        {"FileDescription", ""},
        {"InternalName", "selvo_bridge"},
        {"LegalCopyright", company},
        {"OriginalFilename", "selvo_bridge.exe"},
        {"ProductName", "selvo_bridge"},
        {"FileVersion", stamp},
        {"ProductVersion", stamp},
    };

    std::string rc;
    // The resource compiler knows VS_VERSION_INFO only from winver.h; defined here the script
    // needs no header.
    rc += "#ifndef VS_VERSION_INFO\n#define VS_VERSION_INFO 1\n#endif\n\n";
    rc += "VS_VERSION_INFO VERSIONINFO\n";
    rc += "  FILEVERSION " + fixed + "\n";
    rc += "  PRODUCTVERSION " + fixed + "\n";
    rc += "  FILEFLAGSMASK 0x3f\n";
    rc += "  FILEFLAGS 0x0\n";
    rc += "  FILEOS 0x40004\n";
    rc += "  FILETYPE 0x1\n";
    rc += "  FILESUBTYPE 0x0\n";
    rc += "BEGIN\n";
    rc += "  BLOCK \"StringFileInfo\"\n";
    rc += "  BEGIN\n";
    rc += "    BLOCK \"040904B0\"\n";
    rc += "    BEGIN\n";
    for (const auto& [name, value] : strings)
        rc += "      VALUE \"" + std::string(name) + "\", " + rc_string(value) + "\n";
    rc += "    END\n";
    rc += "  END\n";
    rc += "  BLOCK \"VarFileInfo\"\n";
    rc += "  BEGIN\n";
    rc += "    VALUE \"Translation\", 0x409, 1200\n";
    rc += "  END\n";
    rc += "END";
    return rc;
}

std::string_view company_name() {
    return KYR_COMPANY_NAME;
}

std::string _get_version_string() {
    const int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                            .time_since_epoch()
                            .count();
    return version_resource_text(VERSION, now, company_name());
}

int version_main() {
    std::cout << kyrlib::os::platform_lines(_get_version_string() + '\n');
    std::cout.flush();
    return std::cout ? 0 : 1;
}

}  // namespace selvo_bridge
