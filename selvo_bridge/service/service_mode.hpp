// selvo_bridge/service/service_mode.hpp
//
// selvo_bridge as a Windows service: registered once with --install-service, started by the
// service manager with --service at every system start (and again after a failure), removed with
// --uninstall-service. Run as a service it works in a folder of its own under the common
// application data folder, sees only the system's environment variables, and stops when the
// service manager asks, as Ctrl+C stops it on a console.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace selvo_bridge {

inline constexpr const char* SERVICE_NAME = "selvo_bridge";

// The service's working folder: selvo_bridge under the common application data folder (usually
// C:\ProgramData\selvo_bridge). It holds the journal and is where the quit file is looked for.
std::string service_working_directory();

// The arguments the service is started with: "--service", then `args` (the options given with
// --install-service, without it, and without --account) with the value of every path option made
// absolute by `absolute`, so that the service finds them from its own working folder.
std::vector<std::string> service_arguments(
    const std::vector<std::string>& args,
    const std::function<std::string(const std::string&)>& absolute);

// The account --install-service registers the service under (--account): the local system
// account, or the service's own virtual account, which has no rights beyond those it is given.
enum class ServiceAccount { local_system, virtual_account };
// The account --account names in `args` ("--account virtual", "--account=localsystem", in any
// case); nullopt when none is given. ValueError naming the value for any other.
std::optional<ServiceAccount> account_option(const std::vector<std::string>& args);
// "NT SERVICE\selvo_bridge": the virtual account the service manager makes for the service.
std::string virtual_account_name();

// --install-service with the options in `args`: registers the service, prints what it
// registered and returns 0; says why and returns 1 when it cannot (no administrator rights).
// Under the virtual account, that account is given the right to change the working folder.
// Warns of accounts beyond the administrators that may change the program's folder.
int install_service(const std::vector<std::string>& args);
// --uninstall-service: stops and removes the service; 0, or 1 with the reason.
int uninstall_service();
// --service: runs `body` (start-up and loop) as the service, in the service's working folder.
// Returns body's status, or 1 when the process was not started by the service manager.
int run_as_service(const std::function<int()>& body);

// Tells the service manager that start-up has succeeded; nothing outside service mode.
void service_started();
// The INFO line for the interrupt that ended the loop: the console's, or the service manager's
// stop request.
std::string interrupt_cause();

}  // namespace selvo_bridge
