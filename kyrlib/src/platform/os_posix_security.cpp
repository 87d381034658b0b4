// kyrlib/src/platform/os_posix_security.cpp
//
// Who may change a path, where files carry no Windows security descriptor: nothing to say. The
// Linux unit runs the service under a user of its own, and the package gives its folders that
// user's mode bits.
#include "kyrlib/platform/os.hpp"

namespace kyrlib::os {

std::optional<ProcessAccount> process_account() {
    return std::nullopt;
}

std::vector<std::string> who_may_change_descriptor(std::string_view, const std::string&,
                                                   std::error_code& ec) {
    ec.clear();
    return {};
}

std::vector<std::string> who_may_change(const path&, const std::string&, std::error_code& ec) {
    ec.clear();
    return {};
}

void grant_modify(const path&, const std::string&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::not_supported);
}

}  // namespace kyrlib::os
