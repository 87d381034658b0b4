// tests/support/test_os_posix.cpp
//
// The tests' own platform layer on Linux: child processes started with fork and exec, the
// environment, the test program's path and its open descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.hpp"

namespace testsupport {

const char* const kLineEnd = "\n";

int exit_status_seen(int status) {
    // Keeps the low eight bits that a POSIX parent sees of an exit status, so a `main` returning
    // 300 is seen as 44, and one returning 256 as 0.
    return status & 0xff;
}

std::string system_reason(SystemFault f) {
    switch (f) {
        case SystemFault::file_missing:
        case SystemFault::directory_missing:
            // POSIX names a missing file and a missing directory on the way to it the same way, so
            // both faults give the ENOENT text.
            return std::strerror(ENOENT);
        case SystemFault::directory_as_file:
            return std::strerror(EISDIR);
    }
    return {};
}

int process_id() {
    return static_cast<int>(::getpid());
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

fs::path own_executable() {
    return fs::read_symlink("/proc/self/exe");
}

bool holds_open(const fs::path& fn) {
    // Resolves symlinks and relative parts so that the comparison below can match the link targets
    // under /proc/self/fd; it throws if `fn` does not exist.
    fs::path target = fs::canonical(fn);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code form skips a descriptor whose link cannot be read instead of throwing out
        // of the loop.
        fs::path p = fs::read_symlink(e.path(), ec);
        if (!ec && p == target) return true;
    }
    return false;
}

// An open file locks nothing on POSIX systems: another program may rename, replace or delete
// it while it is open.
bool HeldOpen::available() {
    // Reports false so that the tests needing this lock skip before reaching the constructor,
    // which always throws.
    return false;
}

HeldOpen::HeldOpen(const fs::path& fn) {
    throw std::runtime_error("a file cannot be held open against others here: " + fn.string());
}

HeldOpen::~HeldOpen() = default;

void HeldOpen::release() {}

bool ExclusiveWriter::available() {
    return false;
}

ExclusiveWriter::ExclusiveWriter(const fs::path& fn) {
    throw std::runtime_error("a writer cannot hold a file against readers here: " + fn.string());
}

ExclusiveWriter::~ExclusiveWriter() = default;

void ExclusiveWriter::write(const std::string&) {}

void ExclusiveWriter::release() {}

// Lines already end with "\n" here, so the raw bytes are the text unchanged.
std::string text_output(std::string raw) {
    return raw;
}

void raise_console_interrupt() {
    ::raise(SIGINT);
}

// ---- Child processes ------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& args, const fs::path& cwd, const Environment& env)
    : out_(fs::temp_directory_path() /
           ("kyrproc_out_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))),
      err_(out_.string() + ".err") {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child exits with 127 when it cannot enter `cwd`, the same code as a failed exec, so
        // the parent sees 127 for either.
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The environment changes are made in the child after the fork, so the test program's own
        // environment stays as it was.
        for (const auto& [k, v] : env) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        // A fresh process group, so that a test's signals reach only this child.
        ::setpgid(0, 0);
        // `execv` takes `args[0]` as the program's path and does no PATH search, so `args[0]` must
        // name the executable itself.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // `_exit` skips atexit handlers and the flushing of stdio buffers copied from the parent.
        _exit(127);
    }
    pid_ = pid;
}

Process::~Process() {
    // Kills and reaps a child that is still running, so that no zombie outlives the object; the
    // error_code removals below keep the destructor from throwing.
    if (pid_ > 0 && !reaped_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        int st;
        ::waitpid(static_cast<pid_t>(pid_), &st, 0);
    }
    std::error_code ec;
    fs::remove(out_, ec);
    fs::remove(err_, ec);
}

void Process::interrupt() {
    ::kill(static_cast<pid_t>(pid_), SIGINT);
}

namespace {
void take_status(int st, int& exit_code, bool& killed) {
    // A child ended by any signal gets -1 as its exit code, but only SIGKILL counts as killed; a
    // child ended by SIGINT gives -1 with killed false.
    exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}
}  // namespace

void Process::kill() {
    // Once the child is reaped its pid may belong to another process, so it is neither signalled
    // nor waited on again.
    if (reaped_) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int st;
    ::waitpid(static_cast<pid_t>(pid_), &st, 0);
    reaped_ = true;
    take_status(st, exit_code_, killed_);
}

bool Process::exited() {
    if (reaped_) return true;
    int st;
    // WNOHANG returns 0 while the child runs; the status is taken only when the call returns the
    // child's pid.
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
        reaped_ = true;
        take_status(st, exit_code_, killed_);
    }
    return reaped_;
}

void set_dacl(const fs::path&, const std::string&) {
    throw std::runtime_error("files carry no Windows security descriptor here");
}

std::string dacl_text(const fs::path&) {
    throw std::runtime_error("files carry no Windows security descriptor here");
}

}  // namespace testsupport
