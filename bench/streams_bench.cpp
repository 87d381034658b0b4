// Throughput of the stream readers over a recording of about 100 MB (records of a recorder: t and
// a few dozen signal values), in its JSON-lines, xz and MessagePack forms; `xz -dc` alone on the
// same file as the yardstick of the xz form; and the peak memory of reading a 1 GB stream.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <msgpack.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyrlib/streams/streams.hpp"

namespace {

namespace fs = std::filesystem;
namespace ks = kyrlib::streams;
using kyrlib::Record;
using kyrlib::Value;

constexpr size_t kTargetBytes = 100u << 20;
constexpr int kSignals = 40;

Record make_record(std::mt19937_64& rng, int64_t i) {
    Record r;
    r.set("t", 1700000000.0 + static_cast<double>(i) * 0.2);
    for (int s = 0; s < kSignals; ++s) {
        char name[16];
        std::snprintf(name, sizeof name, "%s_%02d", s % 2 ? "IORSH_AI" : "IORSH_DI", s);
        if (s % 2)
            r.set(name, static_cast<double>(rng() % 1000000) / 1000.0);
        else
            r.set(name, static_cast<int64_t>(rng() % 100000));
    }
    return r;
}

int run(const std::vector<std::string>& args, const std::string& out_path = "") {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!out_path.empty()) {
            if (!std::freopen(out_path.c_str(), "wb", stdout)) _exit(127);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The recording in its three forms, made once per run in a directory removed at exit.
struct Fixture {
    fs::path dir;
    fs::path jsons, jsons_xz, msgpack;
    size_t records = 0;

    bool keep = false;

    Fixture() {
        // KYR_STREAMS_BENCH_DIR keeps the recording between runs (made once, reused after).
        if (const char* d = std::getenv("KYR_STREAMS_BENCH_DIR")) {
            dir = d;
            keep = true;
            fs::create_directories(dir);
        } else {
            char tmpl[] = "/tmp/kyr_streams_bench_XXXXXX";
            if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
            dir = tmpl;
        }
        jsons = dir / "signals.jsons";
        msgpack = dir / "signals.msgpack";
        jsons_xz = dir / "signals.jsons.xz";
        if (keep && fs::exists(jsons) && fs::exists(msgpack)) {
            for (std::string_view c : ks::split_lines(ks::read_file_chunks(jsons))) {
                (void)c;
                ++records;
            }
            return;
        }

        std::ofstream jf(jsons, std::ios::binary);
        std::ofstream mf(msgpack, std::ios::binary);
        msgpack::sbuffer sb;
        std::mt19937_64 rng(42);
        size_t written = 0;
        std::string line;
        while (written < kTargetBytes) {
            Record r = make_record(rng, static_cast<int64_t>(records));
            line.clear();
            ks::append_json_text(line, Value(r));
            line += '\n';
            jf << line;
            written += line.size();

            sb.clear();
            msgpack::packer<msgpack::sbuffer> pk(sb);
            pk.pack_map(static_cast<uint32_t>(r.size()));
            for (const auto& [k, v] : r) {
                pk.pack(k);
                if (v.is_int())
                    pk.pack(v.as_int());
                else
                    pk.pack(v.as_real());
            }
            mf.write(sb.data(), static_cast<std::streamsize>(sb.size()));
            ++records;
        }
        jf.close();
        mf.close();
    }
    // Compressing 100 MB takes a while; only the benchmarks of the xz form pay for it.
    const fs::path& xz() {
        if (!fs::exists(jsons_xz) && run({"/usr/bin/xz", "-k", "-T1", jsons.string()}) != 0)
            throw std::runtime_error("xz failed");
        return jsons_xz;
    }
    ~Fixture() {
        std::error_code ec;
        if (!keep) fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, size_t input_bytes, size_t records) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_bytes));
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
    state.counters["input_MB"] = static_cast<double>(input_bytes) / (1 << 20);
}

size_t count(ks::Stream s) {
    size_t n = 0;
    for (Value& v : s) {
        benchmark::DoNotOptimize(v);
        ++n;
    }
    return n;
}

void BM_ReadJsons(benchmark::State& state) {
    Fixture& f = fixture();
    size_t n = 0;
    for (auto _ : state) n = count(ks::read_jsons(f.jsons));
    if (n != f.records) state.SkipWithError("wrong record count");
    report(state, fs::file_size(f.jsons), n);
}

double cpu_seconds(int who) {
    struct rusage r {};
    getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_ReadJsonsXz(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path& xz = f.xz();
    size_t n = 0;
    double cpu = -cpu_seconds(RUSAGE_SELF);  // both threads
    for (auto _ : state) n = count(ks::read_jsons_xz(xz));
    cpu += cpu_seconds(RUSAGE_SELF);
    if (n != f.records) state.SkipWithError("wrong record count");
    report(state, fs::file_size(f.jsons_xz), n);
    state.counters["uncompressed_MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * fs::file_size(f.jsons)) / (1 << 20),
        benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_run"] = 1000 * cpu / static_cast<double>(state.iterations());
}

// The yardstick: the xz tool decompressing the same file to /dev/null.
void BM_XzDcAlone(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path& xz = f.xz();
    double cpu = -cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : state)
        if (run({"/usr/bin/xz", "-dc", xz.string()}, "/dev/null") != 0)
            state.SkipWithError("xz -dc failed");
    cpu += cpu_seconds(RUSAGE_CHILDREN);
    report(state, fs::file_size(f.jsons_xz), f.records);
    state.counters["cpu_ms_per_run"] = 1000 * cpu / static_cast<double>(state.iterations());
}

// Decompression alone, inside the library.
void BM_XzDecompressChunks(benchmark::State& state) {
    Fixture& f = fixture();
    f.xz();
    for (auto _ : state) {
        size_t total = 0;
        for (std::string_view c : ks::xz_decompress(ks::read_file_chunks(f.xz()), "bench"))
            total += c.size();
        benchmark::DoNotOptimize(total);
    }
    report(state, fs::file_size(f.jsons_xz), f.records);
}

void BM_ReadMsgpacks(benchmark::State& state) {
    Fixture& f = fixture();
    size_t n = 0;
    for (auto _ : state) n = count(ks::read_msgpacks(f.msgpack));
    if (n != f.records) state.SkipWithError("wrong record count");
    report(state, fs::file_size(f.msgpack), n);
}

// Writing the records back as JSON text, as `kyr streams cat` and save_to_jsons do.
void BM_JsonText(benchmark::State& state) {
    std::mt19937_64 rng(7);
    std::vector<Value> recs;
    for (int i = 0; i < 10000; ++i) recs.emplace_back(make_record(rng, i));
    std::string out;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const Value& r : recs) {
            out.clear();
            ks::append_json_text(out, r);
            bytes += out.size() + 1;
        }
        benchmark::DoNotOptimize(out);
    }
    report(state, bytes, recs.size());
}

// The 100 MB recording read ten times over as one 1 GB stream, from a JSON-lines reader through
// the window filter to JSON text, in a child process so that its peak resident memory is its own.
ks::Chunks ten_times(fs::path fn) {
    for (int i = 0; i < 10; ++i)
        for (std::string_view c : ks::read_file_chunks(fn)) co_yield c;
}

void BM_PeakMemory1GB(benchmark::State& state) {
    Fixture& f = fixture();
    long child_kb = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            size_t n = 0;
            std::string out;
            ks::Stream s = ks::filter_since_till(
                ks::read_jsons_raw(ks::split_lines(ten_times(f.jsons)), "bench"), Value(0),
                Value(1e12));
            for (Value& v : s) {
                out.clear();
                ks::append_json_text(out, v);
                ++n;
            }
            _exit(n == 10 * f.records ? 0 : 1);
        }
        int st = 0;
        struct rusage ru {};
        wait4(pid, &st, 0, &ru);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("child failed");
        child_kb = ru.ru_maxrss;
    }
    state.counters["peak_RSS_MB"] = static_cast<double>(child_kb) / 1024;
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    state.counters["parent_RSS_at_fork_MB_max"] = static_cast<double>(self.ru_maxrss) / 1024;
    report(state, 10 * fs::file_size(f.jsons), 10 * f.records);
}

// Times are CPU times: the readers run on one thread, and the machine may be busy with others.
// First, while the parent that the child inherits its pages from is still small.
BENCHMARK(BM_PeakMemory1GB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadJsons)->Unit(benchmark::kMillisecond)->MinTime(2);
// The xz reader decompresses on a worker thread: its cost is the elapsed time, set beside the
// elapsed time of `xz -dc` on the same file.
BENCHMARK(BM_ReadJsonsXz)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_XzDcAlone)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_XzDecompressChunks)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReadMsgpacks)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
