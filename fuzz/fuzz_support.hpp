// fuzz/fuzz_support.hpp
//
// What every harness shares: the rule that malformed input may fail only with a kyrlib::Error
// (anything else escaping is a fault and ends the run), a check that stops the run with a
// message, and one scratch directory per fuzzing process for the converters that work on files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kyrlib/core/errors.hpp"

namespace fuzz {

namespace fs = std::filesystem;

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Stops the run when a property does not hold; libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "\nproperty violated: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}
inline void require(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// Runs `body`, which may reject its input with a kyrlib::Error. The trace is built as the log
// would build it, so nested contexts are walked too. Returns whether `body` succeeded.
template <class F>
bool accepts(F&& body) {
    try {
        body();
        return true;
    } catch (const kyrlib::Error&) {
        const std::string trace = kyrlib::exception_trace(std::current_exception());
        require(!trace.empty(), "empty trace of a rejected input");
        return false;
    }
}

// `body` must succeed: a kyrlib::Error here is a fault, reported with its trace.
template <class F>
void must(F&& body, const std::string& what) {
    try {
        body();
    } catch (const kyrlib::Error&) {
        fail(what + "\n" + kyrlib::exception_trace(std::current_exception()));
    }
}

// The fuzzing process's own directory, removed when the process ends normally. libFuzzer may
// run several processes side by side (-jobs, -fork), so the name is made unique.
class ScratchDir {
public:
    static const fs::path& get() {
        static ScratchDir dir;
        return dir.path_;
    }

private:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "kyrfuzz_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) fail("cannot create a scratch directory");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path path_;
};

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) fail("cannot write " + p.string());
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) fail("cannot read " + p.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void remove_if_there(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace fuzz
