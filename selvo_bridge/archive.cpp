// selvo_bridge/archive.cpp
#include "selvo_bridge/archive.hpp"

#include <filesystem>

#include "kyrlib/errors.hpp"
#include "kyrlib/logging.hpp"

namespace selvo_bridge {

// Returns dir + "/archive", creating only that last level; create_directory does not make missing
// parents.
std::string ensure_archive(const std::string& dir) {
    namespace fs = std::filesystem;
    std::string archive = dir + "/archive";
    std::error_code ec;
    if (fs::is_directory(archive, ec)) return archive;
    kyrlib::log::info(archive + " does not exist, creating it");
    // The error_code overload clears ec on success, so a failed is_directory query above cannot
    // cause the throw.
    fs::create_directory(archive, ec);
    if (ec) kyrlib::throw_file_error("cannot create directory", archive, ec.value());
    return archive;
}

}  // namespace selvo_bridge
