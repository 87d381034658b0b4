// selvo_bridge/service/service_mode.cpp
#include "selvo_bridge/service/service_mode.hpp"

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/platform/os_service.hpp"
#include "selvo_bridge/operations/platform_checks.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;

namespace {

// The options whose value is a path.
constexpr std::string_view kPathOptions[] = {
    "-c",
    "--from-selvo",
    "--to-selvo",
    "--to-manager",
    "--from-manager",
    "--tarnel-material-list",
    "--tarnel-recipe-list",
};

// Matches whole tokens only, so "--from-selvo=in" and "-cconf.ini" are not matches here;
// service_arguments splits at '=' or strips "-c" before asking.
bool is_path_option(std::string_view option) {
    for (std::string_view o : kPathOptions)
        if (o == option) return true;
    return false;
}

// Points at the service manager's status object only while the service body runs inside
// os::run_as_service, and is nullptr before and after, which is how service_started does nothing
// outside service mode.
std::atomic<os::ServiceStatus*> g_status{nullptr};
// Set by the stop callback given to os::run_as_service and never cleared, so interrupt_cause can
// tell a stop request from Ctrl+C.
std::atomic<bool> g_stop_asked{false};

// Appends the newline before os::platform_lines so the line ending is converted too, and flushes
// so each message shows before a following one on the other stream.
void say(std::ostream& out, const std::string& text) {
    out << os::platform_lines(text + "\n") << std::flush;
}

// True means the caller must return 1 at once; the message names the option that was refused.
bool windows_only(const char* option) {
    if (os::services_available()) return false;
    say(std::cerr, std::string(option) +
                       " is for the Windows service manager and exists only on Windows; here the "
                       "system's own service manager runs selvo_bridge as it stands");
    return true;
}

}  // namespace

// The separator is the platform's single preferred character, e.g. "C:\ProgramData" + "\" +
// "selvo_bridge".
std::string service_working_directory() {
    return os::common_app_data_directory() +
           std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)) +
           SERVICE_NAME;
}

// One walk over `args`. With an `absolute` that prefixes "D:\w\", {"--install-service",
// "--from-selvo", "in", "-cconf.ini", "--account", "virtual", "-v"} becomes {"--service",
// "--from-selvo", "D:\w\in", "-cD:\w\conf.ini", "-v"}.
std::vector<std::string> service_arguments(
    const std::vector<std::string>& args,
    const std::function<std::string(const std::string&)>& absolute) {
    std::vector<std::string> out{"--service"};
    // An empty value stays empty instead of being handed to `absolute`.
    const auto made_absolute = [&](const std::string& v) { return v.empty() ? v : absolute(v); };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--install-service" || a.starts_with("--account=")) continue;
        // The account is the registration's, not the service's.
        if (a == "--account") {
            // Skips the account's value as well; when "--account" is the last argument this just
            // ends the loop.
            ++i;
            continue;
        }
        const size_t eq = a.find('=');
        // The "--to-selvo=out" form keeps the key and the '=' and makes only the value absolute;
        // an unknown "--x=y" falls through and is kept as it is.
        if (a.starts_with("--") && eq != std::string::npos && is_path_option(a.substr(0, eq))) {
            out.push_back(a.substr(0, eq + 1) + made_absolute(a.substr(eq + 1)));
        } else if (is_path_option(a) && i + 1 < args.size()) {
            out.push_back(a);
            out.push_back(made_absolute(args[++i]));
        } else if (a.starts_with("-c") && a.size() > 2 && !a.starts_with("--")) {
            out.push_back("-c" + made_absolute(a.substr(2)));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

// The last --account in `args` wins, and a trailing "--account" with no value is ignored. Only
// ASCII letters are lowered, so "Virtual" and "VIRTUAL" both match while anything else throws.
std::optional<ServiceAccount> account_option(const std::vector<std::string>& args) {
    std::optional<std::string> given;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--account" && i + 1 < args.size())
            given = args[++i];
        else if (args[i].starts_with("--account="))
            given = args[i].substr(std::string_view("--account=").size());
    }
    if (!given) return std::nullopt;
    std::string lower = *given;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "localsystem") return ServiceAccount::local_system;
    if (lower == "virtual") return ServiceAccount::virtual_account;
    throw kyrlib::ValueError("--account is localsystem (the default) or virtual, not '" + *given +
                             "'");
}

std::string virtual_account_name() {
    return std::string("NT SERVICE\\") + SERVICE_NAME;
}

namespace {

// The account the service runs as, in the words of the warnings.
std::string runs_as(std::optional<ServiceAccount> account) {
    // Both nullopt and local_system give "LocalSystem".
    return account == ServiceAccount::virtual_account ? virtual_account_name() : "LocalSystem";
}

// The command line is the executable followed by service_arguments, resolved with
// os::absolute_path. The account is set only when --account was given; say_registered tells the
// user that an already registered service then keeps its account.
os::ServiceRegistration registration(const std::vector<std::string>& args,
                                     std::optional<ServiceAccount> account) {
    os::ServiceRegistration r;
    r.name = SERVICE_NAME;
    r.display_name = "selvo bridge (dispatch system to batching plant)";
    r.description =
        "Carries orders and recipes from the dispatch system to the batching plant and batch "
        "reports back, through the exchange folders.";
    r.command_line.push_back(os::executable_path());
    for (std::string& a : service_arguments(args, os::absolute_path))
        r.command_line.push_back(std::move(a));
    if (account) r.account = runs_as(account);
    return r;
}

// The journal's folder is made while the rights to make it are at hand.
void make_working_folder() {
    // The denied flag of ServiceError is true only for permission_denied, which install_service
    // uses to add the administrator hint.
    std::error_code ec;
    kyrlib::files::create_directories(service_working_directory(), ec);
    if (ec)
        throw os::ServiceError("cannot create the service's working folder " +
                                   service_working_directory() + ": " + os::error_message(ec),
                               ec == std::errc::permission_denied);
}

// The virtual account has no rights of its own on the folder; the service manager knows the
// account once the service is registered.
void give_working_folder(const std::string& account) {
    std::error_code ec;
    os::grant_modify(service_working_directory(), account, ec);
    if (ec)
        throw os::ServiceError("cannot give " + account +
                                   " the right to change the service's working folder " +
                                   service_working_directory() + ": " + os::error_message(ec),
                               ec == std::errc::permission_denied);
}

void say_registered(const os::ServiceRegistration& r, std::optional<ServiceAccount> account) {
    // Prints only after registration and, for the virtual account, after the rights grant, so
    // everything it reports has already happened.
    say(std::cout, "registered the service " + r.name + " (" + r.display_name + ")");
    say(std::cout, "  command line: " + os::service_command_line(r.command_line));
    say(std::cout, "  working folder: " + service_working_directory());
    const std::string as =
        account == ServiceAccount::virtual_account
            ? virtual_account_name() + " (virtual), which may change the working folder"
        : account ? std::string("local system")
                  : std::string("local system (a service registered before keeps its account)");
    say(std::cout, "  start: automatic (delayed), account: " + as +
                       "; recovery: restart after 5 s on every failure, a stop with an error "
                       "included");
    say(std::cout, "  start it with: sc start " + r.name);
}

// An account that may change the program's folder may replace the program the service runs.
void warn_about_the_program_folder(std::optional<ServiceAccount> account) {
    // Prints no warnings when the process's own account cannot be determined.
    const std::optional<os::ProcessAccount> me = os::process_account();
    if (!me) return;
    for (const std::string& w :
         who_may_change_the_ground({program_folder()}, me->sid, runs_as(account)))
        say(std::cerr, "warning: " + w);
}

}  // namespace

// The order matters: the account is checked before anything changes, the folder is made before
// registration, and rights are granted only once the service exists. Refusals returned by
// os::install_service are shown after the summary as warnings and do not fail the install.
int install_service(const std::vector<std::string>& args) {
    if (windows_only("--install-service")) return 1;
    std::optional<ServiceAccount> account;
    try {
        account = account_option(args);
    } catch (const kyrlib::ValueError& e) {
        say(std::cerr, e.what());
        return 1;
    }
    // Built outside the try, so an error from os::executable_path or os::absolute_path is not
    // turned into a status of 1 here.
    const os::ServiceRegistration r = registration(args, account);
    try {
        make_working_folder();
        const std::vector<std::string> refused = os::install_service(r);
        // r.account is set whenever account is virtual_account, so dereferencing it is sound.
        if (account == ServiceAccount::virtual_account) give_working_folder(*r.account);
        say_registered(r, account);
        for (const std::string& w : refused) say(std::cerr, "warning: " + w);
        warn_about_the_program_folder(account);
        return 0;
    } catch (const os::ServiceError& e) {
        say(std::cerr, e.what());
        if (e.denied())
            say(std::cerr,
                "registering a service needs administrator rights: run it from a command prompt "
                "started as administrator");
        return 1;
    }
}

int uninstall_service() {
    if (windows_only("--uninstall-service")) return 1;
    try {
        os::uninstall_service(SERVICE_NAME);
        say(std::cout, std::string("removed the service ") + SERVICE_NAME);
        return 0;
    } catch (const os::ServiceError& e) {
        say(std::cerr, e.what());
        if (e.denied()) say(std::cerr, "removing a service needs administrator rights");
        return 1;
    }
}

// os::run_as_service returns nullopt when the process was not started by the service manager.
// Inside the body, the status pointer is published before `body` runs so that service_started can
// reach it. The stop callback only sets a flag.
int run_as_service(const std::function<int()>& body) {
    if (windows_only("--service")) return 1;
    const std::optional<int> status = os::run_as_service(
        SERVICE_NAME,
        [&](os::ServiceStatus& status) {
            g_status.store(&status);
            // The service manager starts it in the system folder.
            std::error_code ec;
            const std::string dir = service_working_directory();
            kyrlib::files::create_directories(dir, ec);
            // The directory is changed only if it could be made; an error from either step gives 1
            // without running `body`.
            if (!ec) os::change_directory(dir, ec);
            const int result = ec ? 1 : body();
            // Cleared once `body` returns, so a later service_started call does nothing.
            g_status.store(nullptr);
            return result;
        },
        [] { g_stop_asked.store(true); });
    if (status) return *status;
    say(std::cerr, std::string("selvo_bridge --service is started by the Windows service manager "
                               "(sc start ") +
                       SERVICE_NAME + "), not from a console");
    return 1;
}

void service_started() {
    if (os::ServiceStatus* s = g_status.load()) s->running();
}

std::string interrupt_cause() {
    return g_stop_asked.load() ? "the service manager asked the service to stop"
                               : "keyboard interrupt";
}

}  // namespace selvo_bridge
