// One inbound pass over 1,000 realistic orders (ten items each, a tarnel material list of sixty
// materials read anew for every order), against the floor that no conversion can go below:
// reading the input, writing and fsyncing an output of the order file's size, and the two
// renames (temporary name to final name, input to the archive); once bare and once with the
// directory fsyncs that the pass makes to keep both renames durable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/records/record_tools.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kyrlib::List;
using kyrlib::Record;
using kyrlib::Value;

namespace {

constexpr int kOrders = 1000;
constexpr int kMaterials = 60;
constexpr int kItems = 10;

const char* const kKinds[] = {"Aggregate", "Aggregate", "Aggregate",  "Cement",
                              "Addition",  "Admixture", "CleanWater", "RecycledWater"};

std::string material_list() {
    std::string out = "=\n";
    for (int i = 0; i < kMaterials; ++i) {
        out += "[Material" + std::to_string(i) + "]\n";
        out += "Note = " + std::to_string(2000 + i) + "\n";
        out += "Type = " + std::string(kKinds[i % 8]) + "\n";
        out += "Indication = Material " + std::to_string(i) + " of the plant\n";
        out += "Silo = " + std::to_string(i % 12) + "\n";
        out += "Density = 2.65\n\n";
    }
    return out;
}

std::string order_document(int n) {
    std::string items;
    for (int i = 0; i < kItems; ++i) {
        const int m = (n * 7 + i * 6) % kMaterials;
        items += "<item><id>" + std::to_string(2000 + m) + "</id><nazov>Material " +
                 std::to_string(m) + "</nazov><norm_mnozstvo>" + std::to_string(100 + 37 * i) +
                 ".5</norm_mnozstvo><mj>kg</mj><poznamka>from silo</poznamka></item>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<export>\n"
           "<cas_exportu>05.03.2024 07:42:10</cas_exportu>\n<prikaz><header>\n"
           "<rid>" +
           std::to_string(4700 + n) +
           "</rid><odberatel><nazov>Stavby Zilina a.s.</nazov><ico>12345678</ico></odberatel>\n"
           "<cest_prikaz><vodic>Driver A</vodic><spz>BA-123AB</spz></cest_prikaz>\n"
           "<mnozstvo>8</mnozstvo><receptura>R112</receptura>\n"
           "<vyrobok><nazov>C 25/30 XC2 S3</nazov><konzistencia>S3</konzistencia></vyrobok>\n"
           "<miesanie>45</miesanie><vysyp>12</vysyp><otvorenie>15</otvorenie><skip>20</skip>\n"
           "<max_objem>2.5</max_objem><oneskorenie_cement>3</oneskorenie_cement>\n"
           "</header>\n<items>\n" +
           items + "</items></prikaz>\n</export>\n";
}

std::string order_name(int n) {
    return "P1ZAKB" + std::to_string(100000 + n) + ".xml";
}

struct Setup {
    testsupport::TempDir tmp;
    fs::path from = tmp / "from_selvo";
    fs::path to = tmp / "to_manager";
    fs::path materials = tmp / "material_list.ini";
    fs::path recipes = tmp / "recipe_list.ini";
    Value material_order = List{"2003", "2006", Value(), "2000"};
    Value delays = Record{{"Aggregate", 0}, {"Cement", 2}, {"Water", 5}};
    Value recipe_defaults = Record{{"Variant", 1}, {"Mixing_Duration", 30}};
    selvo_bridge::InboundState state;

    Setup() {
        state.journal.fn = (tmp / "selvo_bridge.journal").string();
        fs::create_directories(from / "archive");
        fs::create_directories(to);
        testsupport::write_file(materials, material_list());
        testsupport::write_file(recipes, "");
    }
    void fill() {
        for (int n = 0; n < kOrders; ++n)
            testsupport::write_file(from / order_name(n), order_document(n));
    }
    bool pass() {
        return selvo_bridge::check_selvo_dir(from.string(), to.string(), materials.string(),
                                             recipes.string(), "P1", material_order, delays,
                                             Record{}, recipe_defaults, state);
    }
};

void log_like_the_service() {
    static testsupport::TempDir log_dir;
    static bool done = false;
    if (!done) kyrlib::logging_setup("DEBUG", log_dir / "selvo_bridge.log", false);
    done = true;
}

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
}

// The bare file work of every order: read the input, write and fsync an output of the order
// file's size under a temporary name, rename it to its final name, rename the input into the
// archive. With `sync_dirs`, also the two directory fsyncs that make the renames durable.
bool floor_pass(Setup& s, const std::string& output, bool sync_dirs) {
    bool ok = true;
    for (int n = 0; n < kOrders; ++n) {
        const fs::path in = s.from / order_name(n);
        benchmark::DoNotOptimize(kyrlib::files::read_file(in));
        const fs::path out = s.to / ("P1ZAKB" + std::to_string(100000 + n) + ".ord");
        const std::string tmp = out.string() + "_";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ok &= ::write(fd, output.data(), output.size()) == static_cast<ssize_t>(output.size());
        ok &= ::fsync(fd) == 0;
        ::close(fd);
        ok &= std::rename(tmp.c_str(), out.c_str()) == 0;
        if (sync_dirs) fsync_dir(s.to);
        ok &= std::rename(in.c_str(), (s.from / "archive" / order_name(n)).c_str()) == 0;
        if (sync_dirs) fsync_dir(s.from / "archive");
    }
    return ok;
}

using Clock = std::chrono::steady_clock;

// Each iteration times the pass and both floors on fresh directories, one after the other and
// in a rotating order, so that all three meet the same disk (whose fsync latency wanders a lot
// on a shared machine). The iteration time is the pass; the floors are counters beside it.
void BM_InboundPassAgainstFloor(benchmark::State& state) {
    log_like_the_service();
    std::string output;  // an order file as the pass writes it, for the floors
    {
        Setup probe;
        testsupport::write_file(probe.from / order_name(0), order_document(0));
        probe.pass();
        output = testsupport::read_file(probe.to / "P1ZAKB100000.ord");
    }
    double pass_s = 0, floor_s = 0, floor_dirs_s = 0;
    std::vector<double> ratios;  // pass to bare floor, one per run
    int round = 0;
    for (auto _ : state) {
        double this_pass = 0, this_floor = 0;
        for (int k = 0; k < 3; ++k) {
            const int which = (k + round) % 3;
            Setup s;
            s.fill();
            const auto t0 = Clock::now();
            bool ok = which == 0 ? !s.pass() : floor_pass(s, output, which == 2);
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!ok || !fs::exists(s.to / "P1ZAKB100999.ord")) state.SkipWithError("a pass failed");
            (which == 0 ? pass_s : which == 1 ? floor_s : floor_dirs_s) += t;
            if (which == 0) this_pass = t;
            if (which == 1) this_floor = t;
        }
        ratios.push_back(this_pass / this_floor);
        ++round;
        state.SetIterationTime(this_pass);
    }
    const double per = 1e6 / (static_cast<double>(kOrders) * static_cast<double>(round));
    state.counters["pass_us_per_order"] = pass_s * per;
    state.counters["floor_us_per_order"] = floor_s * per;
    state.counters["floor_dirsync_us_per_order"] = floor_dirs_s * per;
    state.counters["pass_to_floor"] = pass_s / floor_s;
    state.counters["pass_to_floor_dirsync"] = pass_s / floor_dirs_s;
    std::sort(ratios.begin(), ratios.end());
    state.counters["pass_to_floor_median"] = ratios[ratios.size() / 2];
}

}  // namespace

BENCHMARK(BM_InboundPassAgainstFloor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

BENCHMARK_MAIN();
