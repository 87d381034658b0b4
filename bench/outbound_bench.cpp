// bench/outbound_bench.cpp
//
// One outbound pass over 1,000 batch evidence files, against the bare file work that any pass
// must do per file: read the input, write and fsync an output of the report's size, rename it
// into place and rename the input into the archive. Both are timed in the same run, alternately,
// so that the ratio is not skewed by a disk that got busier in between; the pass includes its
// journal and every sync that hands the reports over durably. x_floor_median is the median of
// the three runs' ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "selvo_bridge/road/outbound.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kyrlib::Record;
using kyrlib::Value;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr int kFiles = 1000;
// The fixtures of the outbound tests, found from this file's place in the source tree.
const fs::path kData =
    fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "outbound";

class FakeItems : public kyrlib::ItemReader {
public:
    Value read(std::string_view name) override {
        if (name != "IORSH_AI_01") throw kyrlib::KeyError(std::string(name));
        return Value(1200);
    }
};

std::string be2_name(int i) {
    return "P1ZAKB" + std::to_string(100000 + i) + ".be2";
}

void fill(const fs::path& dir, const std::string& text) {
    fs::remove_all(dir);
    fs::create_directories(dir / "archive");
    for (int i = 0; i < kFiles; ++i) write_file(dir / be2_name(i), text);
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// The floor: per file, read it, write+fsync an output of `out_size` bytes under a temporary
// name, rename that into place and rename the input into the archive.
void floor_pass(const fs::path& from, const fs::path& to, size_t out_size) {
    const std::string out(out_size, 'x');
    for (int i = 0; i < kFiles; ++i) {
        const fs::path in = from / be2_name(i);
        benchmark::DoNotOptimize(read_file(in));
        const std::string final_name = (to / (std::to_string(i) + ".xml")).string();
        const std::string tmp = final_name + "_";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        check(fd >= 0, "open");
        check(::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()), "write");
        check(::fsync(fd) == 0, "fsync");
        check(::close(fd) == 0, "close");
        check(::rename(tmp.c_str(), final_name.c_str()) == 0, "rename report");
        check(::rename(in.c_str(), (from / "archive" / be2_name(i)).c_str()) == 0, "rename input");
    }
}

// The same work through the service's one file-writing helper, which also syncs the directory
// after its rename: the least that a pass writing its reports through it can cost.
void helper_floor_pass(const fs::path& from, const fs::path& to, size_t out_size) {
    const std::string out(out_size, 'x');
    for (int i = 0; i < kFiles; ++i) {
        const fs::path in = from / be2_name(i);
        benchmark::DoNotOptimize(read_file(in));
        kyrlib::files::write_file_atomic(to / (std::to_string(i) + ".xml"), out);
        check(::rename(in.c_str(), (from / "archive" / be2_name(i)).c_str()) == 0, "rename input");
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_OutboundPass(benchmark::State& state) {
    // The pass logs a few lines per file; a file-only log keeps the console out of the timing.
    static TempDir log_dir;
    static bool logging = (kyrlib::logging_setup("DEBUG", log_dir / "log.txt", false), true);
    benchmark::DoNotOptimize(logging);

    TempDir tmp;
    const fs::path from = tmp / "from_manager", to = tmp / "to_selvo";
    const fs::path floor_from = tmp / "floor_from", floor_to = tmp / "floor_to";
    fs::copy_file(kData / "material_list.ini", tmp / "material_list.ini");
    const std::string be2 = read_file(kData / "P1ZAKB4711.be2");
    const size_t report_size = fs::file_size(kData / "P1ZAKQ4711.xml");
    FakeItems mem;
    const Record scales{{"W1", Value("AI_VAL1")}};

    double pass_s = 0, floor_s = 0, helper_s = 0;
    std::vector<double> ratios;  // pass to floor, one per run
    for (auto _ : state) {
        state.PauseTiming();
        fill(from, be2);
        fs::remove_all(to);
        fs::create_directories(to);
        fill(floor_from, be2);
        fs::remove_all(floor_to);
        fs::create_directories(floor_to);
        ::sync();
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        const double pass_before = pass_s, floor_before = floor_s;
        bool errors = selvo_bridge::check_manager_dir(
            from.string(), to.string(), (tmp / "material_list.ini").string(), "P1", scales, mem,
            {{1, 0.5}}, {{1, 200}},
            selvo_bridge::JournalSetup{(tmp / "selvo_bridge.journal").string(), {}});
        pass_s += seconds_since(t0);

        state.PauseTiming();
        if (errors || fs::file_size(to / "P1ZAKQ100999.xml") != report_size)
            state.SkipWithError("the pass did not write every report");
        t0 = std::chrono::steady_clock::now();
        floor_pass(floor_from, floor_to, report_size);
        floor_s += seconds_since(t0);
        ratios.push_back((pass_s - pass_before) / (floor_s - floor_before));
        fill(floor_from, be2);
        fs::remove_all(floor_to);
        fs::create_directories(floor_to);
        ::sync();
        t0 = std::chrono::steady_clock::now();
        helper_floor_pass(floor_from, floor_to, report_size);
        helper_s += seconds_since(t0);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations()) * kFiles;
    state.counters["us_per_file"] = pass_s / n * 1e6;
    state.counters["floor_us_per_file"] = floor_s / n * 1e6;
    state.counters["helper_us_per_file"] = helper_s / n * 1e6;
    state.counters["x_floor"] = pass_s / floor_s;
    state.counters["x_helper"] = pass_s / helper_s;
    std::sort(ratios.begin(), ratios.end());
    state.counters["x_floor_median"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_OutboundPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
