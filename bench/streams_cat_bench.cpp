// `kyr streams cat FILE > /dev/null` as a user runs it: the built executable, started afresh for
// each run, over a recording of 60 MB (t and 30 signal values a record, integers and reals mixed)
// in its JSON-lines and MessagePack forms. Reports MB/s of input over the wall time of the whole
// process, and the child's peak resident memory.
//
// The recording is generated for the run into a temporary directory and removed afterwards.
//   KYR_STREAMS_CAT_MB    size of each form in MB (default 60); 1024 checks the memory of a 1 GB
//                         stream
//   KYR_STREAMS_CAT_KEEP  a directory to generate into and keep (for `/usr/bin/time -v`)
//   KYR_EXE               the kyr executable (default: the one of this build)
//
// A Release build, median of three runs:
//   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target kyr streams_cat_bench -j2
//   build-rel/bench/streams_cat_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kSignals = 30;

// The MessagePack encodings the recorder uses, written out by hand.
struct Mp {
    std::string b;
    void be(uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void map(uint32_t n) {
        if (n < 16) {
            b += static_cast<char>(0x80 | n);
        } else {
            b += '\xDE';
            be(n, 2);
        }
    }
    void str(std::string_view s) {
        b += static_cast<char>(0xA0 | s.size());  // every name here is below 32 bytes
        b += s;
    }
    void integer(int64_t v) {
        if (v >= 0 && v < 128) {
            b += static_cast<char>(v);
        } else if (v >= 0 && v <= 0xFFFFFFFF) {
            b += '\xCE';
            be(static_cast<uint64_t>(v), 4);
        } else {
            b += '\xD3';
            be(static_cast<uint64_t>(v), 8);
        }
    }
    void real(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        b += '\xCB';
        be(u, 8);
    }
};

// One record: t (seconds, a real) and 30 signals, digital inputs and counters as integers,
// analog inputs as reals with the recorder's three decimals or a full double.
struct Sample {
    double t;
    int64_t ints[kSignals / 2];
    double reals[kSignals / 2];
};

Sample make_sample(std::mt19937_64& rng, int64_t i) {
    Sample s{};
    s.t = 1700000000.0 + static_cast<double>(i) * 0.2;
    for (int k = 0; k < kSignals / 2; ++k) {
        s.ints[k] = k % 3 == 0 ? static_cast<int64_t>(rng() % 2)
                               : static_cast<int64_t>(rng() % 2000000) - 1000;
        s.reals[k] = k % 2 ? static_cast<double>(rng() % 10000000) / 1000.0
                           : std::ldexp(static_cast<double>(rng() >> 11), -53) * 400.0 - 100.0;
    }
    return s;
}

std::string signal_name(int k) {
    char name[16];
    std::snprintf(name, sizeof name, "%s_%02d", k % 2 ? "IORSH_AI" : "IORSH_DI", k);
    return name;
}

// Shortest round-trip text, as the recorder writes reals.
void append_real(std::string& out, double d) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%.17g", d);
    for (int p = 1; p <= 17; ++p) {
        char tmp[32];
        int m = std::snprintf(tmp, sizeof tmp, "%.*g", p, d);
        if (std::strtod(tmp, nullptr) == d) {
            std::memcpy(buf, tmp, static_cast<size_t>(m));
            n = m;
            break;
        }
    }
    out.append(buf, static_cast<size_t>(n));
    if (std::strpbrk(buf, ".eE") == nullptr) out += ".0";
}

struct Recording {
    fs::path dir;
    fs::path jsons, msgpack;
    size_t records = 0;
    bool keep = false;

    Recording() {
        size_t mb = 60;
        if (const char* s = std::getenv("KYR_STREAMS_CAT_MB")) mb = std::strtoull(s, nullptr, 10);
        const size_t target = mb << 20;
        if (const char* d = std::getenv("KYR_STREAMS_CAT_KEEP")) {
            dir = d;
            keep = true;
            fs::create_directories(dir);
        } else {
            char tmpl[] = "/tmp/kyr_streams_cat_XXXXXX";
            if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
            dir = tmpl;
        }
        jsons = dir / "signals.jsons";
        msgpack = dir / "signals.msgpack";

        std::vector<std::string> names;
        for (int k = 0; k < kSignals; ++k) names.push_back(signal_name(k));
        // Each form is made to the target size on its own, from the same sequence of samples.
        std::ofstream jf(jsons, std::ios::binary);
        std::mt19937_64 rng(42);
        std::string line;
        size_t written = 0;
        for (int64_t i = 0; written < target; ++i) {
            Sample s = make_sample(rng, i);
            line = "{\"t\": ";
            append_real(line, s.t);
            for (int k = 0; k < kSignals; ++k) {
                line += ", \"";
                line += names[static_cast<size_t>(k)];
                line += "\": ";
                if (k % 2)
                    append_real(line, s.reals[k / 2]);
                else
                    line += std::to_string(s.ints[k / 2]);
            }
            line += "}\n";
            jf << line;
            written += line.size();
            ++records;
        }
        jf.close();

        std::ofstream mf(msgpack, std::ios::binary);
        rng.seed(42);
        written = 0;
        Mp m;
        for (int64_t i = 0; written < target; ++i) {
            Sample s = make_sample(rng, i);
            m.b.clear();
            m.map(kSignals + 1);
            m.str("t");
            m.real(s.t);
            for (int k = 0; k < kSignals; ++k) {
                m.str(names[static_cast<size_t>(k)]);
                if (k % 2)
                    m.real(s.reals[k / 2]);
                else
                    m.integer(s.ints[k / 2]);
            }
            mf.write(m.b.data(), static_cast<std::streamsize>(m.b.size()));
            written += m.b.size();
        }
        mf.close();
        // The files just written are flushed first, so that the runs read them as a user reads
        // a recording, not while the system is still writing them out.
        ::sync();
    }
    ~Recording() {
        std::error_code ec;
        if (!keep) fs::remove_all(dir, ec);
    }
};

Recording& recording() {
    static Recording r;
    return r;
}

std::string kyr_exe() {
    if (const char* e = std::getenv("KYR_EXE")) return e;
    return KYR_EXE;
}

// Runs `kyr streams cat FILE` with standard output on /dev/null; the wall time and the child's
// peak resident memory in KiB.
struct RunResult {
    double seconds;
    double cpu_seconds;  // user and system time of the child
    long max_rss_kb;
};

RunResult cat_to_null(const fs::path& fn) {
    const std::string exe = kyr_exe();
    const std::string file = fn.string();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0) _exit(127);
        const char* argv[] = {exe.c_str(), "streams", "cat", file.c_str(), nullptr};
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        throw std::runtime_error("kyr streams cat " + file + " failed");
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return {std::chrono::duration<double>(t1 - t0).count(), secs(ru.ru_utime) + secs(ru.ru_stime),
            ru.ru_maxrss};
}

void cat(benchmark::State& state, const fs::path& fn) {
    const auto bytes = static_cast<int64_t>(fs::file_size(fn));
    // One run first, untimed, which brings the file and the executable into the page cache.
    try {
        (void)cat_to_null(fn);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    long rss = 0;
    double cpu = 0;
    for (auto _ : state) {
        RunResult r;
        try {
            r = cat_to_null(fn);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(r.seconds);
        rss = std::max(rss, r.max_rss_kb);
        cpu += r.cpu_seconds;
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["input_MB"] = static_cast<double>(bytes) / (1 << 20);
    // The wall time counts what the machine's other work takes away; the child's CPU time does
    // not, which tells a slow run on a busy machine from a slow reader.
    state.counters["cpu_MB/s"] = static_cast<double>(state.iterations() * bytes) / (1 << 20) / cpu;
    state.counters["max_RSS_MB"] = static_cast<double>(rss) / 1024;
}

void BM_CatJsons(benchmark::State& state) {
    cat(state, recording().jsons);
}
void BM_CatMsgpack(benchmark::State& state) {
    cat(state, recording().msgpack);
}

// One run is one process over the whole file; the median of three is reported.
BENCHMARK(BM_CatJsons)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CatMsgpack)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
