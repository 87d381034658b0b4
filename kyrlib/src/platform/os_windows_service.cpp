// kyrlib/src/platform/os_windows_service.cpp
//
// The service as Windows' Service Control Manager knows it: its registration (start type,
// recovery, the time it has at a shutdown) and the status it reports while it runs.
#include <windows.h>

#include <atomic>
#include <thread>

#include "kyrlib/platform/os.hpp"
#include "kyrlib/platform/os_service.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

namespace {

using windows::error_text;
using windows::widen;

// How long the manager is told each step of a start or a stop may take.
constexpr DWORD kWaitHintMs = 30000;
// How long a shutdown waits for the service before it goes on without it.
constexpr DWORD kPreshutdownMs = 30000;
// Recovery: restarted this long after each failure; the failure count is reset after a day
// without one.
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

[[noreturn]] void fail(const std::string& what, DWORD err) {
    throw ServiceError(what + ": " + error_text(err), err == ERROR_ACCESS_DENIED);
}

// Closes a service manager handle when it goes.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_) ::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// One argument as the program's runtime (CommandLineToArgvW's rules) splits it again.
void append_argument(std::wstring& cmd, const std::wstring& arg) {
    if (!cmd.empty()) cmd += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

std::wstring wide_command_line(const std::vector<std::string>& args) {
    std::wstring cmd;
    for (size_t i = 0; i < args.size(); ++i) {
        // The program's path is always quoted: unquoted, "C:\Program Files\x.exe" would let a
        // "C:\Program.exe" run in its place under the local system account.
        if (i == 0) {
            cmd += L'"' + widen(args[0]) + L'"';
            continue;
        }
        append_argument(cmd, widen(args[i]));
    }
    return cmd;
}

// Sets one optional setting; its refusal is returned as a warning, since the service runs
// without it.
template <class Info>
void configure(SC_HANDLE service, DWORD level, Info& info, const char* what,
               std::vector<std::string>& refused) {
    if (!::ChangeServiceConfig2W(service, level, &info))
        refused.push_back(std::string("the system refused ") + what + ": " +
                          error_text(::GetLastError()));
}

// The description, the delayed start, the recovery, its flag and the shutdown time; Wine refuses
// all but the first.
std::vector<std::string> install_settings(SC_HANDLE service, const ServiceRegistration& r) {
    std::vector<std::string> refused;
    std::wstring description = widen(r.description);
    SERVICE_DESCRIPTIONW about{description.data()};
    configure(service, SERVICE_CONFIG_DESCRIPTION, about, "the description", refused);
    // Delayed: the service starts once the system's own start-up has settled, when the network
    // shares it may use are more likely to be there.
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    configure(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, delayed, "the delayed start",
              refused);
    // The last action repeats for every further failure.
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, kRestartDelayMs},
                            {SC_ACTION_RESTART, kRestartDelayMs},
                            {SC_ACTION_RESTART, kRestartDelayMs}};
    SERVICE_FAILURE_ACTIONSW recovery{kFailureResetSeconds, nullptr, nullptr, 3, restart};
    configure(service, SERVICE_CONFIG_FAILURE_ACTIONS, recovery,
              "the recovery (restart after a failure)", refused);
    // Without it only a crash counts as a failure, not a start-up that stops with an error.
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    configure(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, on_error,
              "the recovery after a stop with an error", refused);
    SERVICE_PRESHUTDOWN_INFO shutdown{kPreshutdownMs};
    configure(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, shutdown, "the time to stop at a shutdown",
              refused);
    return refused;
}

}  // namespace

bool services_available() {
    return true;
}

std::string service_command_line(const std::vector<std::string>& args) {
    return windows::narrow(wide_command_line(args));
}

std::vector<std::string> install_service(const ServiceRegistration& r) {
    ScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) fail("cannot open the service manager", ::GetLastError());
    const std::wstring name = widen(r.name), display = widen(r.display_name);
    const std::wstring cmd = wide_command_line(r.command_line);
    // The service manager takes no account for the local system account when it registers, and
    // ".\LocalSystem" with an empty password when it changes one; a virtual account has no
    // password at all.
    const bool local_system = r.account && *r.account == "LocalSystem";
    const std::wstring account = r.account ? widen(*r.account) : std::wstring();
    const wchar_t* const new_account = r.account && !local_system ? account.c_str() : nullptr;
    const wchar_t* const changed_account = !r.account     ? nullptr
                                           : local_system ? L".\\LocalSystem"
                                                          : account.c_str();
    ScHandle service(::CreateServiceW(manager.get(), name.c_str(), display.c_str(),
                                      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                                      nullptr, nullptr, nullptr, new_account, nullptr));
    if (!service) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_SERVICE_EXISTS) fail("cannot register the service " + r.name, err);
        // Registered before (an upgrade): it takes the new command line and settings.
        ScHandle existing(::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
        if (!existing) fail("cannot open the service " + r.name, ::GetLastError());
        if (!::ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                    // Unless one is named, the logon account the plant gave it
                                    // stays.
                                    changed_account, local_system ? L"" : nullptr, display.c_str()))
            fail("cannot change the service " + r.name, ::GetLastError());
        return install_settings(existing.get(), r);
    }
    return install_settings(service.get(), r);
}

void uninstall_service(const std::string& name, int wait_seconds) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) fail("cannot open the service manager", ::GetLastError());
    ScHandle service(::OpenServiceW(manager.get(), widen(name).c_str(),
                                    SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) fail("cannot open the service " + name, ::GetLastError());
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        for (int i = 0; i < wait_seconds * 10 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
            ::Sleep(100);
            if (!::QueryServiceStatus(service.get(), &status)) break;
        }
        if (status.dwCurrentState != SERVICE_STOPPED)
            throw ServiceError("the service " + name + " did not stop within " +
                                   std::to_string(wait_seconds) + " seconds",
                               false);
    }
    if (!::DeleteService(service.get()))
        fail("cannot remove the service " + name, ::GetLastError());
}

// ---- Running under the service manager --------------------------------------------------------
// The manager calls service_main on a thread of its own, and the control handler on the thread
// that called StartServiceCtrlDispatcherW; both reach the service through these.

namespace {

struct Running final : ServiceStatus {
    std::wstring name;
    const std::function<int(ServiceStatus&)>* body = nullptr;
    const std::function<void()>* on_stop = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    std::atomic<bool> accepting{false};
    std::atomic<bool> stopping{false};
    int result = 1;
    DWORD checkpoint = 0;

    void report(DWORD state, DWORD accepted, DWORD exit_code = NO_ERROR, DWORD specific = 0) {
        SERVICE_STATUS st{};
        st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        st.dwCurrentState = state;
        st.dwControlsAccepted = accepted;
        st.dwWin32ExitCode = exit_code;
        st.dwServiceSpecificExitCode = specific;
        const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        st.dwCheckPoint = pending ? ++checkpoint : 0;
        st.dwWaitHint = pending ? kWaitHintMs : 0;
        ::SetServiceStatus(handle, &st);
    }

    void running() override {
        accepting.store(true);
        report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN);
    }
};

Running g_running;

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_PRESHUTDOWN:
            if (!g_running.accepting.load()) return ERROR_CALL_NOT_IMPLEMENTED;
            if (!g_running.stopping.exchange(true)) {
                g_running.report(SERVICE_STOP_PENDING, 0);
                (*g_running.on_stop)();
                request_interrupt();
            }
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_running.handle = ::RegisterServiceCtrlHandlerExW(g_running.name.c_str(), on_control, nullptr);
    if (!g_running.handle) return;
    g_running.report(SERVICE_START_PENDING, 0);
    g_running.result = (*g_running.body)(g_running);
    g_running.accepting.store(false);
    // A non-zero status is a failure the recovery answers, also where the process did not crash.
    if (g_running.result == 0)
        g_running.report(SERVICE_STOPPED, 0);
    else
        g_running.report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR,
                         static_cast<DWORD>(g_running.result));
}

}  // namespace

std::optional<int> run_as_service(const std::string& name,
                                  const std::function<int(ServiceStatus&)>& body,
                                  const std::function<void()>& on_stop) {
    g_running.name = widen(name);
    g_running.body = &body;
    g_running.on_stop = &on_stop;
    SERVICE_TABLE_ENTRYW table[] = {{g_running.name.data(), service_main}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return std::nullopt;
        fail("cannot connect to the service manager", err);
    }
    return g_running.result;
}

}  // namespace kyrlib::os
