// tests/support/test_support.hpp
//
// Small fixtures shared by the test groups: a temporary directory that cleans up after itself,
// whole-file reads and writes, and running a built executable as a plant would (own working
// directory, captured output, a time limit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// ---- What the tests ask of the operating system (test_os_posix.cpp, test_os_windows.cpp) ----

int process_id();
// Sets a variable of this process's environment, or removes it when `value` is absent.
void set_env(const std::string& name, const std::optional<std::string>& value);
// The path of the running test program.
fs::path own_executable();
// Whether this process holds `fn` open.
bool holds_open(const fs::path& fn);
// Another program's handle on a file, opened for reading and shared for reading only (Windows):
// while it lives the file can be neither written, replaced, moved nor deleted, as when an editor
// or a virus scanner holds it. Where the platform has no such lock (POSIX), `available()` is false
// and constructing one throws; the tests that need it skip there.
class HeldOpen {
public:
    static bool available();
    explicit HeldOpen(const fs::path& fn);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    // Closes the handle before the end of the object's life.
    void release();

private:
    [[maybe_unused]] void* handle_ = nullptr;  // Windows only
};
// A writer that shares nothing while it writes (Windows): an exporter writing a file under its
// final name in steps, with nobody able to open it meanwhile. Where the platform has no such lock
// (POSIX), `available()` is false and constructing one throws.
class ExclusiveWriter {
public:
    static bool available();
    // Creates (or empties) `fn` and holds it.
    explicit ExclusiveWriter(const fs::path& fn);
    ~ExclusiveWriter();
    ExclusiveWriter(const ExclusiveWriter&) = delete;
    ExclusiveWriter& operator=(const ExclusiveWriter&) = delete;
    void write(const std::string& bytes);
    // Closes the file: the writer has finished.
    void release();

private:
    [[maybe_unused]] void* handle_ = nullptr;  // Windows only
};
// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
extern const char* const kLineEnd;

// The exit status a parent is given of a program whose `main` returned `status`: its low eight
// bits on POSIX systems, the whole number on Windows.
int exit_status_seen(int status);

// File system faults, each as the platform reports it.
enum class SystemFault {
    file_missing,       // a file is opened that does not exist
    directory_missing,  // a directory, or one on the way to a file, does not exist
    directory_as_file,  // a directory is opened as a file
};
// The system's own words for the fault, as the service's messages give them after the path
// (Windows words them in the language of the installation).
std::string system_reason(SystemFault f);

// Text written with "\n" as it stands in a text file of this platform.
inline std::string platform_lines(std::string_view lf_text) {
    std::string out;
    for (char c : lf_text) {
        if (c == '\n')
            out += kLineEnd;
        else
            out += c;
    }
    return out;
}

// The lines of a text file of this platform with "\n" line ends, for comparing with a text
// written with "\n". A line end that is not the platform's fails.
inline std::string lf_lines(const std::string& text) {
    const std::string_view eol = kLineEnd;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, eol.size(), eol) == 0) {
            out += '\n';
            i += eol.size() - 1;
        } else if (text[i] == '\n') {
            throw std::runtime_error("a line end other than the platform's in: " + text);
        } else {
            out += text[i];
        }
    }
    return out;
}

// A child's standard output or error as text: Windows programs end these lines with CR LF, read
// back here as "\n" the way a text stream reads them.
std::string text_output(std::string raw);

// Whether every line of a child's raw output ends with the platform's line end exactly once:
// no bare LF on Windows, and no CR doubled before it.
inline bool ends_lines_once(const std::string& raw) {
    return raw.find("\r" + std::string(kLineEnd)) == std::string::npos &&
           raw == platform_lines(text_output(raw));
}

// Delivers the console interrupt (Ctrl+C) to this process, as an operator's key press would, and
// returns once the process has taken it.
void raise_console_interrupt();

// Gives the file or folder `p` the DACL of the descriptor text `sddl` (Windows), protected so that
// it stands as written and inherits nothing ("D:NO_ACCESS_CONTROL": no DACL at all, which Wine's
// converter would make an empty one); and the DACL `p` has, as text. Both throw where files
// carry no such descriptor. Wine keeps of a DACL only what the file's mode bits hold: the
// owner's rights and Everyone's.
void set_dacl(const fs::path& p, const std::string& sddl);
std::string dacl_text(const fs::path& p);

// Removes a tree as far as it can, in one pass over it. The C++ runtime's fs::remove_all never
// returns on Windows under Wine when a file in the tree is still open (as the test program's log
// is until the process ends): the file's deletion stays pending, the directory keeps listing it,
// and remove_all tries again for ever. Such a file and its directories are left behind here.
inline void remove_tree(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p, ec))) {
        std::vector<fs::path> entries;
        for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            entries.push_back(it->path());
        for (const auto& e : entries) remove_tree(e);
    }
    fs::remove(p, ec);
}

class TempDir {
public:
    TempDir() {
        // Under KYR_TEST_TMP when the test run names a folder of its own, so that everything a
        // test makes stays in the build tree.
        const char* base_env = std::getenv("KYR_TEST_TMP");
        const fs::path base =
            base_env && *base_env ? fs::path(base_env) : fs::temp_directory_path();
        fs::create_directories(base);
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path p =
                base / ("kyrtest_" + std::to_string(process_id()) + "_" +
                        std::to_string(counter++) + "_" + std::to_string(rd() % 100000));
            if (fs::create_directory(p)) {
                path_ = p;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory under " + base.string());
    }
    ~TempDir() {
        std::error_code ec;
        // A test may leave read-only directories behind; make them writable before removal.
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        remove_tree(path_);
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

// A text file this system wrote, with "\n" line ends; a line end other than the platform's fails.
inline std::string read_text(const fs::path& p) {
    return lf_lines(read_file(p));
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(s);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

struct ProcessResult {
    int exit_code = -1;   // -1 when ended by a signal
    bool killed = false;  // ended by kill()
    std::string out;
    std::string err;
    // The bytes as the child wrote them, with the platform's line ends.
    std::string raw_out;
    std::string raw_err;
    bool timed_out = false;
};

// Variables changed in a child's environment: set to the value, or removed where it is absent.
// The child inherits everything else.
using Environment = std::map<std::string, std::optional<std::string>>;

// A child process started with its own working directory; stdout and stderr go to files. The
// platform's part lives in test_os_posix.cpp / test_os_windows.cpp.
class Process {
public:
    Process(const std::vector<std::string>& args, const fs::path& cwd, const Environment& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The console interrupt (Ctrl+C), as an operator stops the service.
    void interrupt();
    // Ends the process at once, with no chance to clean up (a power cut as the process sees it).
    void kill();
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

    bool exited();

    ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        ProcessResult r;
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited()) {
            if (std::chrono::steady_clock::now() >= end) {
                r.timed_out = true;
                kill();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.exit_code = exit_code_;
        r.killed = killed_;
        r.raw_out = slurp_raw(out_);
        r.raw_err = slurp_raw(err_);
        r.out = text_output(r.raw_out);
        r.err = text_output(r.raw_err);
        return r;
    }

private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    static std::string slurp_raw(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::string slurp(const fs::path& p) { return text_output(slurp_raw(p)); }
    long long pid_ = -1;
    [[maybe_unused]] void* handle_ =
        nullptr;  // the platform's handle of the process, where it has one
    bool reaped_ = false;
    int exit_code_ = -1;
    bool killed_ = false;
    fs::path out_, err_;
};

inline ProcessResult run_process(const std::vector<std::string>& args, const fs::path& cwd,
                                 const Environment& env = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Process p(args, cwd, env);
    return p.wait(limit);
}

}  // namespace testsupport
