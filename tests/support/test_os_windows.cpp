// tests/support/test_os_windows.cpp
//
// The tests' own platform layer on Windows: child processes started with CreateProcessW in a
// process group of their own (so that a console interrupt reaches only them), the environment
// through the C runtime (which the library reads), the test program's path, and whether a file
// is held open, told by the share mode.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>

#include "kyrlib/platform/os.hpp"
#include "kyrlib/platform/os_service.hpp"
#include "test_support.hpp"

namespace testsupport {

namespace {

// Under Wine a test program writes into a file (cmake/wine-run.sh), which the C runtime buffers
// whole: a program that died during a test would leave no word, like one that Wine never
// started, which is tried again. Unbuffered, what it wrote before it died stays, and the failure
// is the test's.
[[maybe_unused]] const int unbuffered_output = std::setvbuf(stdout, nullptr, _IONBF, 0);

// A death test's child raises Ctrl+C in a console of its own (raise_console_interrupt). Once in
// eight runs of the suite under Wine, the test program waiting for that child ended at the same
// moment with no word: the event had reached the console the child was started in as well. A test
// program run by ctest (its standard error no console) therefore takes Ctrl+C and Ctrl+Break
// itself instead of ending; a handler of the code under test, installed later, runs first. Run by
// hand in a terminal, Ctrl+C still ends it.
bool stderr_is_console() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}
BOOL WINAPI keep_running_on_interrupt(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}
[[maybe_unused]] const bool interrupts_kept =
    !stderr_is_console() && SetConsoleCtrlHandler(keep_running_on_interrupt, TRUE) != FALSE;

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The system's paths are UTF-8 in the tests; a path made from such a string holds its bytes.
std::wstring win_path(const fs::path& p) {
    std::string bytes;
    for (wchar_t c : p.native()) bytes += static_cast<char>(c);
    std::wstring w = widen(bytes);
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

std::wstring upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// This process's environment with the changes, as the block CreateProcessW takes: sorted by name
// without regard to case, each entry ended by a NUL, the whole by another.
std::wstring environment_block(const Environment& changes) {
    std::map<std::wstring, std::pair<std::wstring, std::wstring>>
        vars;  // upper name -> name, value
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            size_t eq = entry.find(L'=', 1);  // names such as "=C:" begin with '='
            if (eq == std::wstring::npos) continue;
            std::wstring name = entry.substr(0, eq);
            vars[upper(name)] = {name, entry.substr(eq + 1)};
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : changes) {
        std::wstring name = widen(k);
        if (v)
            vars[upper(name)] = {name, widen(*v)};
        else
            vars.erase(upper(name));
    }
    std::wstring block;
    for (const auto& [key, nv] : vars) {
        block += nv.first + L"=" + nv.second;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

HANDLE inheritable_file(const fs::path& p, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(win_path(p).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The console interrupt travels through a console. A test program started by ctest has either
// none (its output in pipes, on Windows) or, under Wine, the console Wine gives every program
// started from a Unix shell, which carries no console events at all. Such a program makes a
// console of its own, which the services it starts share; its standard handles stay the pipes
// the test's output goes to. A program whose standard error is a console (run by hand in a
// terminal window) keeps that console, which carries the events.
void ensure_console() {
    static const bool once = [] {
        if (stderr_is_console()) return true;
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
                     err = GetStdHandle(STD_ERROR_HANDLE);
        FreeConsole();
        if (AllocConsole()) {
            SetStdHandle(STD_INPUT_HANDLE, in);
            SetStdHandle(STD_OUTPUT_HANDLE, out);
            SetStdHandle(STD_ERROR_HANDLE, err);
        }
        return true;
    }();
    (void)once;
}

fs::path output_dir() {
    const char* base = std::getenv("KYR_TEST_TMP");
    return base && *base ? fs::path(base) : fs::temp_directory_path();
}

}  // namespace

const char* const kLineEnd = "\r\n";

int exit_status_seen(int status) {
    return status;
}

std::string system_reason(SystemFault f) {
    DWORD code = 0;
    switch (f) {
        case SystemFault::file_missing:
            code = ERROR_FILE_NOT_FOUND;
            break;
        case SystemFault::directory_missing:
            code = ERROR_PATH_NOT_FOUND;
            break;
        case SystemFault::directory_as_file:
            // Windows refuses to open a directory as a file rather than naming it one.
            code = ERROR_ACCESS_DENIED;
            break;
    }
    return kyrlib::os::error_message(
        std::error_code(static_cast<int>(code), std::system_category()));
}

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime keeps its own copy, which getenv reads; _putenv_s updates both. An empty
    // value removes the variable there.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
}

fs::path own_executable() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(narrow(buf));
}

bool holds_open(const fs::path& fn) {
    // Nobody may share a file that is open already; the tests' files are opened by nobody else.
    HANDLE h = CreateFileW(win_path(fn).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool HeldOpen::available() {
    return true;
}

HeldOpen::HeldOpen(const fs::path& fn) {
    HANDLE h = CreateFileW(win_path(fn).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot hold " + fn.string() + " open: error " +
                                 std::to_string(GetLastError()));
    handle_ = h;
}

HeldOpen::~HeldOpen() {
    release();
}

void HeldOpen::release() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool ExclusiveWriter::available() {
    return true;
}

ExclusiveWriter::ExclusiveWriter(const fs::path& fn) {
    HANDLE h = CreateFileW(win_path(fn).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + fn.string() + ": error " +
                                 std::to_string(GetLastError()));
    handle_ = h;
}

ExclusiveWriter::~ExclusiveWriter() {
    release();
}

void ExclusiveWriter::write(const std::string& bytes) {
    DWORD done = 0;
    if (!handle_ ||
        !WriteFile(static_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()),
                   &done, nullptr) ||
        done != bytes.size())
        throw std::runtime_error("cannot write: error " + std::to_string(GetLastError()));
}

void ExclusiveWriter::release() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

std::string text_output(std::string raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    return out;
}

void raise_console_interrupt() {
    ensure_console();
    // Sent to every process of this console: a test program raises it in a death test's child,
    // which its own console keeps apart from the program that started it. The console's
    // handlers run on a thread the system starts for them; the interrupt has been taken once the
    // platform layer's flag is set.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        throw std::runtime_error("cannot send Ctrl+C to the console: error " +
                                 std::to_string(GetLastError()));
    for (int i = 0; i < 500 && !kyrlib::os::interrupt_requested(); ++i) Sleep(10);
    if (!kyrlib::os::interrupt_requested())
        throw std::runtime_error("Ctrl+C was sent to the console but did not arrive");
}

// ---- Child processes ------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& args, const fs::path& cwd, const Environment& env)
    : out_(output_dir() /
           ("kyrproc_out_" + std::to_string(process_id()) + "_" + std::to_string(counter()++))),
      err_(out_.string() + ".err") {
    // Quoted as the service manager's command line is, so that every argument arrives whole.
    std::vector<std::string> words = args;
    for (char& c : words.front())
        if (c == '/') c = '\\';
    std::wstring cmd = widen(kyrlib::os::service_command_line(words));
    ensure_console();
    std::wstring block = environment_block(env);
    HANDLE out = inheritable_file(out_, true);
    HANDLE err = inheritable_file(err_, true);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const std::wstring dir = win_path(cwd);
    BOOL ok = FALSE;
    DWORD error = 0;
    // Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR while other programs
    // start and end on the same Wine server (seen with the tests running two at a time); the
    // same start succeeds when made again. Windows gives that error for no start, so that one
    // error, and only a few times, is tried again; any other failure is the test's.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt) Sleep(100 * attempt);
        std::wstring line = cmd;  // CreateProcessW may write into its command line
        ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                            CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, block.data(),
                            dir.c_str(), &si, &pi);
        error = GetLastError();
        if (ok || error != ERROR_INTERNAL_ERROR) break;
    }
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok)
        throw std::runtime_error("cannot start " + args.front() + ": error " +
                                 std::to_string(error));
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = pi.dwProcessId;
}

Process::~Process() {
    if (handle_) {
        if (!reaped_) {
            TerminateProcess(static_cast<HANDLE>(handle_), 1);
            WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
        }
        CloseHandle(static_cast<HANDLE>(handle_));
    }
    std::error_code ec;
    fs::remove(out_, ec);
    fs::remove(err_, ec);
}

void Process::interrupt() {
    // The child leads a process group of its own, so that the event reaches it alone. Windows
    // sends Ctrl+Break to one group; Wine knows only Ctrl+C, which it sends to one group as well
    // (Windows would send Ctrl+C to the whole console). The service takes either.
    const DWORD group = static_cast<DWORD>(pid_);
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group)) return;
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, group)) return;
    throw std::runtime_error("cannot send a console interrupt to process " + std::to_string(pid_) +
                             ": error " + std::to_string(GetLastError()));
}

void Process::kill() {
    if (reaped_) return;
    TerminateProcess(static_cast<HANDLE>(handle_), 1);
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    reaped_ = true;
    killed_ = true;
    exit_code_ = -1;
}

bool Process::exited() {
    if (reaped_) return true;
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    reaped_ = true;
    exit_code_ = static_cast<int>(code);
    return true;
}

void set_dacl(const fs::path& p, const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr))
        throw std::runtime_error("no descriptor: " + sddl);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    if (sddl == "D:NO_ACCESS_CONTROL") dacl = nullptr;
    std::wstring name = p.wstring();
    const DWORD err =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    if (err != ERROR_SUCCESS)
        throw std::runtime_error("cannot set the DACL of " + p.string() + ": error " +
                                 std::to_string(err));
}

std::string dacl_text(const fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err =
        GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS)
        throw std::runtime_error("cannot read the DACL of " + p.string() + ": error " +
                                 std::to_string(err));
    LPWSTR text = nullptr;
    const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    LocalFree(sd);
    if (!converted) throw std::runtime_error("no text for the DACL of " + p.string());
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

}  // namespace testsupport
