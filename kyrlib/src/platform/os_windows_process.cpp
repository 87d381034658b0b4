// kyrlib/src/platform/os_windows_process.cpp
//
// The platform layer on Windows: the process and its paths, libraries, the command line, the
// console and its interrupt, the environment and volumes.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

using windows::last_error;
using windows::narrow;
using windows::system_text;
using windows::widen;
using windows::win_path;

long process_id() {
    return static_cast<long>(::GetCurrentProcessId());
}

std::string common_app_data_directory() {
    PWSTR folder = nullptr;
    std::string out = "C:\\ProgramData";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)))
        out = narrow(folder);
    ::CoTaskMemFree(folder);
    return out;
}

void change_directory(const path& dir, std::error_code& ec) {
    ec.clear();
    // The working directory is given in the classic form, which it must fit.
    std::wstring name = win_path(dir);
    if (name.starts_with(L"\\\\?\\")) name.erase(0, 4);
    if (!::SetCurrentDirectoryW(name.c_str())) ec = last_error();
}

std::string absolute_path(const std::string& p) {
    const std::wstring w = widen(p);
    const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return p;
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    if (got == 0 || got >= n) return p;
    buf.resize(got);
    return narrow(buf);
}

std::string executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string working_directory() {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return ".";
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n) return ".";
    buf.resize(got);
    return narrow(buf);
}

// ---- Libraries --------------------------------------------------------------------------------

// The table's library at a fixed place of the installation on the current drive, moved with the
// rest of the installation by KYRSYS_ROOT; the per-name one by the loader's search, which looks
// beside the program and in the system folder.
SharedMemoryLibraries shared_memory_libraries() {
    return {true, "/kyrsys/libsh64.dll", "libsh.dll"};
}

void harden_library_search() {
    // Both, as neither covers every load: the default directories govern LoadLibrary without
    // search flags (the runtime's own late loads among them), the empty DLL directory takes the
    // working folder out of the search that older parts of the system still use.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ::SetDllDirectoryW(L"");
}

namespace {
// A name with a folder in it names a file; a bare name is searched for.
bool names_a_file(const std::string& name) {
    return name.find_first_of("/\\:") != std::string::npos;
}

// The file as the loader takes it: the loader takes no forward slashes, and a path that begins
// with one ("/kyrsys/libsh64.dll", the plant's library) is taken from the root of the working
// folder's drive, as the file calls take every path (Wine's loader would even look for it on
// its host). The search flags want it absolute.
std::wstring library_file(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return widen(absolute_path(name));
}
}  // namespace

void* load_library(const std::string& name, std::string& error) {
    // No message box for a library that is missing or broken: the service runs unattended.
    DWORD old_mode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    // Never the working folder or PATH: a named file is that file, with what it imports found
    // beside it or in the system folder; a bare name is looked for beside the program and in the
    // system folder only.
    const bool file = names_a_file(name);
    const std::wstring target = file ? library_file(name) : widen(name);
    const DWORD search = file ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                              : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    HMODULE h = ::LoadLibraryExW(target.c_str(), nullptr, search);
    const DWORD err = ::GetLastError();
    ::SetThreadErrorMode(old_mode, nullptr);
    if (!h) error = system_text(err);
    return reinterpret_cast<void*>(h);
}

void* library_symbol(void* library, const char* name, std::string& error) {
    FARPROC f = ::GetProcAddress(static_cast<HMODULE>(library), name);
    if (!f) {
        error = system_text(::GetLastError());
        return nullptr;
    }
    void* p;
    static_assert(sizeof p == sizeof f);
    std::memcpy(&p, &f, sizeof p);
    return p;
}

void unload_library(void* library) noexcept {
    if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

// ---- Command line -----------------------------------------------------------------------------

// The C runtime's argv went through the ANSI code page; the wide command line is what the starter
// gave. CommandLineToArgvW splits it by the same rules as the C runtime, so the count agrees.
CommandLine::CommandLine(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wide && n == argc) {
        for (int i = 0; i < n; ++i) args_.push_back(narrow(wide[i]));
    } else {
        args_.assign(argv, argv + argc);
    }
    if (wide) ::LocalFree(wide);
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
    // Before anything is written. A stream that is not open (a program started without a
    // console) has no mode to set, and nothing to lose.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::string platform_lines(std::string_view lf_text) {
    std::string out;
    out.reserve(lf_text.size() + lf_text.size() / 16);
    for (char c : lf_text) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
}

// ---- Time -------------------------------------------------------------------------------------

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return tm;
}

// ---- Console interrupt ------------------------------------------------------------------------
// Windows calls the console handler on a thread of its own; it sets the flag and an event that
// the sleeper waits on, so a sleep ends at once.

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<HANDLE> g_wake_event{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            break;
        default:
            return FALSE;
    }
    g_interrupted.store(true);
    if (HANDLE e = g_wake_event.load()) ::SetEvent(e);
    // A closed console ends the process as soon as this returns; the main thread gets a few
    // seconds to finish its cycle and log the stop, and ends the process itself meanwhile.
    if (event == CTRL_CLOSE_EVENT) ::Sleep(4000);
    return TRUE;
}
}  // namespace

void install_interrupt_handler() {
    if (!g_wake_event.load()) {
        HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!e)
            throw FileError("cannot create the wake-up event: " + system_text(::GetLastError()));
        g_wake_event.store(e);
    }
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
        throw FileError("cannot install the console handler: " + system_text(::GetLastError()));
    // A program started in a process group of its own (by a scheduler, a service wrapper, the
    // start command) begins with Ctrl+C ignored; the operator's Ctrl+C must stop the service
    // all the same.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
}

void interrupt_on_termination_request() {}

bool interrupt_requested() noexcept {
    return g_interrupted.load();
}

void request_interrupt() noexcept {
    g_interrupted.store(true);
    if (HANDLE e = g_wake_event.load()) ::SetEvent(e);
}

void wait_for_interrupt(std::chrono::milliseconds timeout) {
    if (interrupt_requested() || timeout.count() <= 0) return;
    const DWORD ms =
        timeout.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeout.count());
    if (HANDLE e = g_wake_event.load())
        ::WaitForSingleObject(e, ms);
    else
        ::Sleep(ms);
}

// ---- Threads ----------------------------------------------------------------------------------

// The console handler runs on a thread of its own and termination is not delivered to a thread:
// no thread of the process can take them from the main thread, so there is nothing to hold back.
InterruptsHeldBack::InterruptsHeldBack() {
    saved_[0] = 0;
}

InterruptsHeldBack::~InterruptsHeldBack() = default;

// ---- Console, environment and volumes
// ------------------------------------------------------------

bool write_console(std::FILE* stream, std::string_view utf8) {
    const DWORD which = stream == stdout   ? STD_OUTPUT_HANDLE
                        : stream == stderr ? STD_ERROR_HANDLE
                                           : 0;
    if (which == 0) return false;
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
    const std::wstring w = widen(utf8);
    // What the C runtime buffered for the stream goes first, so that the order stays.
    std::fflush(stream);
    std::wstring_view left = w;
    while (!left.empty()) {
        // The console takes a limited amount per call.
        const DWORD want = left.size() > 8192 ? 8192 : static_cast<DWORD>(left.size());
        DWORD done = 0;
        if (!::WriteConsoleW(h, left.data(), want, &done, nullptr) || done == 0) break;
        left.remove_prefix(done);
    }
    return true;
}

ConsoleSelectionOff::ConsoleSelectionOff() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
    // The QuickEdit flag is read and written only together with ENABLE_EXTENDED_FLAGS.
    const DWORD quiet =
        (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
    if (quiet == mode || !::SetConsoleMode(in, quiet)) return;
    saved_mode_ = mode;
    changed_ = true;
}

ConsoleSelectionOff::~ConsoleSelectionOff() {
    if (!changed_) return;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    // Without ENABLE_EXTENDED_FLAGS the QuickEdit bit of the saved mode would be ignored.
    ::SetConsoleMode(in, static_cast<DWORD>(saved_mode_) | ENABLE_EXTENDED_FLAGS);
}

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wname = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // An empty variable: set, with nothing in it.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n < value.size() ? n : 0);
    return narrow(value);
}

bool system_code_page_is_utf8_by_choice() {
    return ::GetACP() == CP_UTF8;
}

std::optional<Volume> volume_of(const path& p) {
    const std::wstring name = win_path(p);
    std::wstring root(name.size() + 2 > MAX_PATH + 1 ? name.size() + 2 : MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return std::nullopt;
    root.resize(std::wcslen(root.c_str()));
    wchar_t fs_name[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                                 MAX_PATH + 1))
        return std::nullopt;
    return Volume{narrow(root), narrow(fs_name)};
}

}  // namespace kyrlib::os
