// kyrlib/src/platform/os_posix_process.cpp
//
// The platform layer on POSIX systems: the process and its paths, libraries, the command line,
// the console interrupt, signals held back from threads, and the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib::os {

long process_id() {
    return static_cast<long>(::getpid());
}

std::string common_app_data_directory() {
    return "/var/lib";
}

std::string working_directory() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return buf.c_str();
        if (errno != ERANGE) return ".";
        buf.resize(buf.size() * 2);
    }
}

// ---- Libraries --------------------------------------------------------------------------------

// Found by the loader's search path (RUNPATH, LD_LIBRARY_PATH, system directories), never the
// working directory; the per-name library is the other way round.
SharedMemoryLibraries shared_memory_libraries() {
    return {is_linux(), "libsh.so", "./libsh.so"};
}

// The loader never looks in the working folder for a bare name; nothing to change.
void harden_library_search() {}

namespace {
std::string loader_error() {
    const char* e = ::dlerror();
    return e ? e : "unknown loader error";
}
}  // namespace

void* load_library(const std::string& name, std::string& error) {
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = loader_error();
    return h;
}

void* library_symbol(void* library, const char* name, std::string& error) {
    ::dlerror();
    void* p = ::dlsym(library, name);
    if (!p) error = loader_error();
    return p;
}

void unload_library(void* library) noexcept {
    if (library) ::dlclose(library);
}

// ---- Command line -----------------------------------------------------------------------------

CommandLine::CommandLine(int argc, char** argv) : args_(argv, argv + argc) {
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

std::string platform_lines(std::string_view lf_text) {
    return std::string(lf_text);
}

// ---- Console interrupt ------------------------------------------------------------------------
// SIGINT sets a flag and writes one byte into a pipe; the sleeper polls the pipe, so it wakes at
// once instead of at the end of its sleep.

namespace {
std::atomic<bool> g_interrupted{false};
int g_wake_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
    g_interrupted.store(true);
    if (g_wake_pipe[1] >= 0) {
        char c = 1;
        // Nothing to do when the pipe is full: the sleeper is woken already.
        [[maybe_unused]] ssize_t n = ::write(g_wake_pipe[1], &c, 1);
    }
}
}  // namespace

void install_interrupt_handler() {
    if (g_wake_pipe[0] < 0 && ::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw FileError(std::string("cannot create the wake-up pipe: ") + std::strerror(errno));
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
}

void interrupt_on_termination_request() {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGTERM, &sa, nullptr);
}

bool interrupt_requested() noexcept {
    return g_interrupted.load();
}

void request_interrupt() noexcept {
    on_sigint(SIGINT);
}

void wait_for_interrupt(std::chrono::milliseconds timeout) {
    if (interrupt_requested() || timeout.count() <= 0) return;
    if (g_wake_pipe[0] < 0) {
        ::usleep(static_cast<useconds_t>(timeout.count()) * 1000);
        return;
    }
    pollfd p{g_wake_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        char buf[16];
        while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
        }
    }
}

// ---- Time -------------------------------------------------------------------------------------

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// ---- Threads ----------------------------------------------------------------------------------

InterruptsHeldBack::InterruptsHeldBack() {
    static_assert(sizeof(sigset_t) <= sizeof saved_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(saved_));
}

InterruptsHeldBack::~InterruptsHeldBack() {
    ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

std::string absolute_path(const std::string& p) {
    std::error_code ec;
    const std::filesystem::path a = std::filesystem::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

std::string executable_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

// ---- Console, environment and volumes
// ------------------------------------------------------------ A terminal takes the program's UTF-8
// as it is, has no selection that holds the program, and the file systems of these systems are not
// checked at start-up.

bool write_console(std::FILE*, std::string_view) {
    return false;
}

ConsoleSelectionOff::ConsoleSelectionOff() = default;

ConsoleSelectionOff::~ConsoleSelectionOff() = default;

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool system_code_page_is_utf8_by_choice() {
    return false;
}

std::optional<Volume> volume_of(const path&) {
    return std::nullopt;
}

}  // namespace kyrlib::os
