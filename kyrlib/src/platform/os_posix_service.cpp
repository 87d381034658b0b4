// kyrlib/src/platform/os_posix_service.cpp
//
// No service manager here that a program registers with itself: systemd runs the program as it
// stands from its unit file.
#include "kyrlib/platform/os.hpp"
#include "kyrlib/platform/os_service.hpp"

namespace kyrlib::os {

namespace {
[[noreturn]] void not_available() {
    throw ServiceError("services of the Windows service manager are not available on this platform",
                       false);
}
}  // namespace

bool services_available() {
    return false;
}

std::vector<std::string> install_service(const ServiceRegistration&) {
    not_available();
}

std::string service_command_line(const std::vector<std::string>&) {
    not_available();
}

void uninstall_service(const std::string&, int) {
    not_available();
}

std::optional<int> run_as_service(const std::string&, const std::function<int(ServiceStatus&)>&,
                                  const std::function<void()>&) {
    not_available();
}

}  // namespace kyrlib::os
