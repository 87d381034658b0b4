// tests/support/test_support.hpp
//
// Small fixtures shared by the test groups: a temporary directory that cleans up after itself,
// whole-file reads and writes, and running a built executable as a plant would (own working
// directory, captured output, a time limit).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kyrtest_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may leave read-only directories behind; make them writable before removal.
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(s);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int term_signal = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Variables changed in a child's environment: set to the value, or removed where it is absent.
// The child inherits everything else.
using Environment = std::map<std::string, std::optional<std::string>>;

// A child process started with its own working directory; stdout and stderr go to files.
class Process {
public:
    Process(const std::vector<std::string>& args, const fs::path& cwd, const Environment& env = {})
        : out_(fs::temp_directory_path() /
               ("kyrproc_out_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))),
          err_(out_.string() + ".err") {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) _exit(127);
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = ::open("/dev/null", O_RDONLY);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (const auto& [k, v] : env) {
                if (v)
                    ::setenv(k.c_str(), v->c_str(), 1);
                else
                    ::unsetenv(k.c_str());
            }
            // A fresh process group, so that a test's signals reach only this child.
            ::setpgid(0, 0);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        fs::remove(out_, ec);
        fs::remove(err_, ec);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string err_so_far() const { return slurp(err_); }
    std::string out_so_far() const { return slurp(out_); }

    // Waits until `pred(stderr so far)` holds or the time runs out; returns whether it held.
    template <class Pred>
    bool wait_for_err(Pred pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(err_so_far())) return true;
            if (exited()) return pred(err_so_far());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred(err_so_far());
    }

    bool exited() {
        if (reaped_) return true;
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = st;
        }
        return reaped_;
    }

    ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        ProcessResult r;
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited()) {
            if (std::chrono::steady_clock::now() >= end) {
                r.timed_out = true;
                ::kill(pid_, SIGKILL);
                int st;
                ::waitpid(pid_, &st, 0);
                reaped_ = true;
                status_ = st;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }

private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    fs::path out_, err_;
};

inline ProcessResult run_process(const std::vector<std::string>& args, const fs::path& cwd,
                                 const Environment& env = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Process p(args, cwd, env);
    return p.wait(limit);
}

}  // namespace testsupport
