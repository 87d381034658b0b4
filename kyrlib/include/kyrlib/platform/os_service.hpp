// kyrlib/include/kyrlib/platform/os_service.hpp
//
// Running as a service of the operating system's service manager, where the platform has one
// that programs register with themselves (Windows' Service Control Manager). Kept apart from
// os.hpp: only the service's own start-up uses it. Elsewhere every call says that it is not
// available (systemd starts the program as it stands, see the unit file).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"

namespace kyrlib::os {

// A service manager's refusal, with the system's reason. `denied` when the caller lacks the
// rights (a registration run without administrator rights).
class ServiceError : public Error {
public:
    ServiceError(const std::string& what, bool denied) : Error(what), denied_(denied) {}
    bool denied() const { return denied_; }

private:
    bool denied_;
};

// Whether this platform has such a service manager.
bool services_available();

struct ServiceRegistration {
    std::string name;          // the service's key, e.g. "selvo_bridge"
    std::string display_name;  // what the services list shows
    std::string description;
    // The program and its arguments; each is quoted as the program's runtime splits them again,
    // so that a path with spaces stays one argument and cannot name another program.
    std::vector<std::string> command_line;
    // The account it logs on as, with no password: "LocalSystem", or a virtual account ("NT
    // SERVICE\<name>"). None: a new registration takes the local system account, an existing
    // one keeps the account it has.
    std::optional<std::string> account;
};

// Registers (or, when it is registered already, updates) a service that starts automatically,
// delayed after the system's start, under the account `r` names, restarted 5 seconds after
// every failure, where a stop with a non-zero exit code counts as a failure, with time to stop
// at a shutdown. Returns the settings the system refused (a warning each; the service is
// registered without them). ServiceError when it cannot be registered at all.
std::vector<std::string> install_service(const ServiceRegistration& r);

// The command line the service manager runs, as install_service registers it.
std::string service_command_line(const std::vector<std::string>& args);

// Stops the service (waiting up to `wait` seconds for it to stop) and removes it. ServiceError
// when it is not registered or cannot be removed.
void uninstall_service(const std::string& name, int wait_seconds = 30);

// What the service manager is told while the service runs.
class ServiceStatus {
public:
    virtual ~ServiceStatus() = default;
    // Start-up has succeeded: the service runs and takes stop requests.
    virtual void running() = 0;
};

// Hands the process to the service manager, which runs `body` as service `name` on a thread of
// its own: start pending until body calls running(); a stop or a pre-shutdown request calls
// request_interrupt() after `on_stop` (once); when body returns, stopped with exit code 0 for 0,
// else a service-specific exit code of body's status. Returns body's status once the manager has
// let go, or nullopt at once when the process was not started by the service manager (from a
// console).
std::optional<int> run_as_service(const std::string& name,
                                  const std::function<int(ServiceStatus&)>& body,
                                  const std::function<void()>& on_stop);

}  // namespace kyrlib::os
