// selvo_bridge/road/archive.cpp
#include "selvo_bridge/road/archive.hpp"

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;

std::string ensure_archive(const std::string& dir) {
    std::string archive = dir + "/archive";
    std::error_code ec;
    if (os::kind_of(archive, ec) == os::FileKind::directory) return archive;
    kyrlib::log::info(archive + " does not exist, creating it");
    os::create_directory(archive, ec);
    if (ec) kyrlib::throw_file_error("cannot create directory", archive, ec);
    // Durable before any input is moved into it: a journal that outlives a power cut must find
    // the archive it names.
    os::sync_directory(dir, ec);
    if (ec) kyrlib::throw_file_error("cannot sync directory", dir, ec);
    return archive;
}

}  // namespace selvo_bridge
