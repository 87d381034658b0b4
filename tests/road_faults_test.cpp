// tests/road_faults_test.cpp
//
// The service under the faults of an unattended plant: killed at any moment and restarted, an
// output file system that fills up or turns read-only, a tarnel material list that is missing or
// unreadable, exchange directories that vanish for a while. In every case the fault is logged,
// the loop backs off, no output stands half-written under its final name, no input is lost, and
// the service recovers by itself once the fault is mended.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "plant_fixture.hpp"

using namespace testsupport;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A console interrupt ends the service in order once it has its handler, which it has installed
// before it logs its first line.
void stop(Process& proc) {
    ASSERT_TRUE(proc.wait_for_err(
        [](const std::string& e) { return count_entries(e, "INFO: starting selvo_bridge v4.1"); },
        10s));
    proc.interrupt();
    ProcessResult r = proc.wait(40s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// What a fault does to the inputs that arrive while it lasts.
enum class Order { Converted, ArchivedUnconverted, Waits };
enum class Be2 { Reported, Waits };

struct Fault {
    const char* name;
    PlantOptions options;
    std::function<void(Plant&)> make, mend;
    const char* logged;  // the entry of the first failing cycle, with the fault's trace
    std::string detail;  // a word of the error's description in the trace
    Order order;
    Be2 be2;
};

// How a kill test kills: at most `rounds` runs of the service, each killed outright after a
// random time between `min_ms` and `max_ms`; with `until_done`, no further run once the work is
// done (or after a minute).
struct Kills {
    int rounds;
    int min_ms, max_ms;
    bool until_done;
};

// Ends the service at once, with no chance to clean up; false (and a test failure) when it
// ended some other way.
bool kill_hard(Process& svc) {
    svc.kill();
    ProcessResult r = svc.wait(10s);
    EXPECT_TRUE(r.killed) << r.err;
    return r.killed;
}

// Returns how many kills fell in the middle of the work (while `done` did not hold yet).
int kill_at_random_moments(const Plant& p, const Kills& k, const std::function<bool()>& done) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> run_ms(k.min_ms, k.max_ms);
    int kills_mid_work = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < k.rounds; ++round) {
        if (k.until_done && (done() || std::chrono::steady_clock::now() >= deadline)) break;
        auto svc = p.start_service();
        std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));
        if (!kill_hard(*svc)) break;
        kills_mid_work += !done();
    }
    return kills_mid_work;
}

// When the failing cycles were logged: the fault's entry, and for a batch evidence file that fails
// the same way again (its ERROR is logged once) the pass's line that it still fails. Entries a
// moment apart belong to one cycle: the failing ones sleep two seconds at least.
std::vector<double> failing_cycles(const std::string& err, const Fault& f, const Plant& p) {
    const std::string still = "INFO: 1 files still failing in " + p.from_manager.string();
    std::vector<double> at;
    for (const auto& e : log_entries(err)) {
        if (e.text != f.logged && e.text != still) continue;
        if (at.empty() || std::fmod(e.at - at.back() + 86400, 86400) > 1) at.push_back(e.at);
    }
    return at;
}

// One order and one batch evidence file are waiting when the fault strikes and the service
// starts. After three failing cycles the fault is mended; the service must catch up and take a
// new order without a restart.
void run_fault(const Fault& f) {
    SCOPED_TRACE(f.name);
    Plant p(f.options);
    const std::string order = read_file(kInbound / "P1ZAKB4711.xml");
    const std::string ord = read_file(kInbound / "P1ZAKB4711.ord");
    const std::string report = read_file(kOutbound / "P1ZAKQ4711.xml");
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", order);
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    f.make(p);

    auto svc = p.start_service();
    ASSERT_TRUE(svc->wait_for_err(
        [&](const std::string& e) { return failing_cycles(e, f, p).size() >= 3; }, 30s))
        << svc->err_so_far();
    const std::string err = svc->err_so_far();
    const std::string trace = trace_after(err, f.logged);
    EXPECT_NE(trace.find(f.detail), std::string::npos) << trace;
    // Every failing cycle doubles the sleep: cycles 2 and 4 seconds apart.
    const std::vector<double> at = failing_cycles(err, f, p);
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_NEAR(std::fmod(at[i] - at[i - 1] + 86400, 86400), 2 << (i - 1), 0.6) << i;

    const fs::path ord_fn = p.to_manager / "P1ZAKB4711.ord";
    const fs::path report_fn = p.to_selvo / "P1ZAKQ4711.xml";
    const fs::path archived_order = p.from_selvo / "archive/P1ZAKB4711.xml";
    const fs::path archived_be2 = p.from_manager / "archive/P1ZAKB4711.be2";
    switch (f.order) {
        case Order::Converted:
            EXPECT_EQ(read_text(ord_fn), ord);
            break;
        case Order::ArchivedUnconverted:
            // Not retried (the dispatch system exports it again), but kept whole in the archive.
            EXPECT_EQ(count_entries(err, "ERROR: selvo order exception"), 1) << err;
            EXPECT_EQ(read_file(archived_order), order);
            EXPECT_FALSE(fs::exists(ord_fn));
            break;
        case Order::Waits:
            EXPECT_FALSE(fs::exists(ord_fn));
            EXPECT_FALSE(fs::exists(archived_order));
            break;
    }
    if (f.be2 == Be2::Reported) {
        EXPECT_EQ(read_text(report_fn), report);
    } else {
        EXPECT_FALSE(fs::exists(report_fn));
        EXPECT_FALSE(fs::exists(archived_be2));
    }

    f.mend(p);
    ASSERT_TRUE(eventually(
        [&] {
            return fs::exists(archived_be2) &&
                   (f.order != Order::Waits || fs::exists(archived_order));
        },
        45s, svc.get()))
        << svc->err_so_far();
    EXPECT_EQ(read_text(report_fn), report);
    if (f.order == Order::ArchivedUnconverted)
        EXPECT_FALSE(fs::exists(ord_fn));
    else
        EXPECT_EQ(read_text(ord_fn), ord);

    Plant::drop(p.from_selvo, "P1ZAKB4712.xml", order);
    ASSERT_TRUE(
        eventually([&] { return fs::exists(p.to_manager / "P1ZAKB4712.ord"); }, 20s, svc.get()))
        << svc->err_so_far();
    EXPECT_EQ(read_text(p.to_manager / "P1ZAKB4712.ord"), ord);

    // Nothing stands under a final name but whole outputs, and no temporary file is left.
    EXPECT_EQ(Plant::files(p.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
    for (const auto& name : Plant::files(p.to_manager))
        EXPECT_EQ(read_text(p.to_manager / name), ord) << name;
    EXPECT_FALSE(svc->exited());
    stop(*svc);
}

}  // namespace

TEST(RoadFaults, OutputFileSystemFullOrReadOnly) {
    if (!TmpfsMount::available()) GTEST_SKIP() << "this process cannot mount a tmpfs";
    const PlantOptions on_tmpfs{.table_items = kWorkedTable, .outputs_on_tmpfs = true};
    const Fault faults[] = {
        {"file system full", on_tmpfs, [](Plant& p) { p.out_mount->fill(); },
         [](Plant& p) { p.out_mount->free_space(); }, "ERROR: vennor be2 exception",
         "No space left on device", Order::Waits, Be2::Waits},
        {"file system read-only", on_tmpfs, [](Plant& p) { p.out_mount->read_only(true); },
         [](Plant& p) { p.out_mount->read_only(false); }, "ERROR: vennor be2 exception",
         "Read-only file system", Order::Waits, Be2::Waits},
    };
    for (const auto& f : faults) run_fault(f);
}

TEST(RoadFaults, TarnelMaterialListMissingOrUnreadable) {
    auto restore = [](Plant& p) {
        fs::remove_all(p.material_list);
        fs::copy_file(kInbound / "material_list.ini", p.material_list);
    };
    // A list away for a while (the station replacing it) passes: the order waits. What stands in
    // its place, or what it holds, is not the disk's fault: the order is archived.
    const Fault faults[] = {
        {"missing",
         {.table_items = kWorkedTable},
         [](Plant& p) { fs::remove(p.material_list); },
         restore,
         "ERROR: vennor be2 exception",
         "material_list.ini': " + system_reason(SystemFault::file_missing),
         Order::Waits,
         Be2::Waits},
        {"a directory in its place",
         {.table_items = kWorkedTable},
         [](Plant& p) {
             fs::remove(p.material_list);
             fs::create_directory(p.material_list);
         },
         restore,
         "ERROR: vennor be2 exception",
         "material_list.ini': " + system_reason(SystemFault::directory_as_file),
         Order::ArchivedUnconverted,
         Be2::Waits},
        {"not UTF-8",
         {.table_items = kWorkedTable},
         [](Plant& p) {
             write_file(p.material_list, "[M1]\nNote = 1001\nIndication = \xff\xfe\n");
         },
         restore,
         "ERROR: vennor be2 exception",
         "invalid utf-8",
         Order::ArchivedUnconverted,
         Be2::Waits},
    };
    for (const auto& f : faults) run_fault(f);
}

TEST(RoadFaults, ExchangeDirectoryDisappearsAndComesBack) {
    auto away = [](const fs::path& d) { fs::rename(d, d.string() + ".away"); };
    auto back = [](const fs::path& d) { fs::rename(d.string() + ".away", d); };
    const Fault faults[] = {
        {"from-selvo",
         {.table_items = kWorkedTable},
         [&](Plant& p) { away(p.from_selvo); },
         [&](Plant& p) { back(p.from_selvo); },
         "ERROR: check_selvo_bridge exception",
         "from_selvo/archive': " + system_reason(SystemFault::directory_missing),
         Order::Waits,
         Be2::Reported},
        {"from-manager",
         {.table_items = kWorkedTable},
         [&](Plant& p) { away(p.from_manager); },
         [&](Plant& p) { back(p.from_manager); },
         "ERROR: check_manager_dir exception",
         "from_manager': " + system_reason(SystemFault::directory_missing),
         Order::Converted,
         Be2::Waits},
    };
    for (const auto& f : faults) run_fault(f);
}

// kill -9 at random moments while the service works through 500 orders and 500 batch evidence
// files, then a last restart: every input ends archived and unchanged, with its output whole
// under its final name, and no temporary file is left.
TEST(RoadFaults, KilledAtRandomMomentsThenRestartedLosesNothing) {
    Plant p({.table_items = kWorkedTable});
    const int n = 500;
    const std::string order = read_file(kInbound / "P1ZAKB4711.xml");
    const std::string ord = read_file(kInbound / "P1ZAKB4711.ord");
    const std::string be2 = read_file(kOutbound / "P1ZAKB4711.be2");
    const std::string report = read_file(kOutbound / "P1ZAKQ4711.xml");

    // Every file carries its own number, so that one output cannot stand in for another.
    auto number = [](int i) { return std::to_string(100000 + i); };
    for (int i = 0; i < n; ++i) {
        write_file(p.from_selvo / ("P1ZAKB" + number(i) + ".xml"),
                   replace_all(order, "<rid>4711</rid>", "<rid>" + number(i) + "</rid>"));
        write_file(p.from_manager / ("P1ZAKB" + number(i) + ".be2"),
                   replace_all(be2, "Number=4711", "Number=" + number(i)));
    }
    auto done = [&] {
        return Plant::count(p.from_selvo / "archive") == n &&
               Plant::count(p.from_manager / "archive") == n;
    };

    const int kills_mid_work = kill_at_random_moments(p, {25, 5, 60, true}, done);
    // Without kills that land in the middle of the work the test proves nothing.
    RecordProperty("kills_mid_work", kills_mid_work);
    EXPECT_GE(kills_mid_work, 3);

    auto svc = p.start_service();
    ASSERT_TRUE(eventually(done, 120s, svc.get()))
        << Plant::count(p.from_selvo / "archive") << " orders, "
        << Plant::count(p.from_manager / "archive") << " batch evidence files archived";
    stop(*svc);

    EXPECT_EQ(Plant::files(p.from_selvo), std::vector<std::string>{});
    EXPECT_EQ(Plant::files(p.from_manager), std::vector<std::string>{});
    EXPECT_EQ(Plant::count(p.to_manager), static_cast<size_t>(n));
    EXPECT_EQ(Plant::count(p.to_selvo), static_cast<size_t>(n));
    int bad = 0;
    for (int i = 0; i < n && bad < 5; ++i) {
        const std::string k = number(i);
        const std::string ord_fn = "P1ZAKB" + k + ".ord", report_fn = "P1ZAKQ" + k + ".xml";
        bool ok = true;
        ok &= read_file(p.from_selvo / "archive" / ("P1ZAKB" + k + ".xml")) ==
              replace_all(order, "<rid>4711</rid>", "<rid>" + k + "</rid>");
        ok &= read_file(p.from_manager / "archive" / ("P1ZAKB" + k + ".be2")) ==
              replace_all(be2, "Number=4711", "Number=" + k);
        ok &= fs::exists(p.to_manager / ord_fn) &&
              read_text(p.to_manager / ord_fn) == replace_all(ord, "Number=4711", "Number=" + k);
        ok &= fs::exists(p.to_selvo / report_fn) &&
              read_text(p.to_selvo / report_fn) == replace_all(report, "4711", k);
        EXPECT_TRUE(ok) << "file number " << k;
        bad += !ok;
    }
}

namespace {

// The order manager as a kill test needs it: it takes every order file the moment it appears
// under its final name (moves it away, so that a second hand-over of the same order shows as a
// second file) and counts the files it took by name.
class GreedyPeer {
public:
    GreedyPeer(const fs::path& dir, const fs::path& taken) {
        fs::create_directories(taken);
        thread_ = std::thread([this, dir, taken] { run(dir, taken); });
    }
    ~GreedyPeer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::map<std::string, int> counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    void run(const fs::path& dir, const fs::path& taken) {
        for (int serial = 0; !stop_;) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.ends_with("_")) continue;
                std::error_code moved;
                fs::rename(it->path(), taken / (name + "." + std::to_string(serial++)), moved);
                if (moved) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_[name];
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

}  // namespace

// kill -9 at eight random moments while the service hands 300 orders to a peer that takes each
// order file as soon as it appears: every order reaches the peer exactly once, however the kills
// fall between writing an order file, renaming it into place and archiving its input.
TEST(RoadFaults, KilledAtRandomMomentsEveryOrderIsHandedOverExactlyOnce) {
    Plant p({.table_items = kWorkedTable});
    const int n = 300;
    const std::string order = read_file(kInbound / "P1ZAKB4711.xml");
    auto number = [](int i) { return std::to_string(100000 + i); };
    for (int i = 0; i < n; ++i)
        write_file(p.from_selvo / ("P1ZAKB" + number(i) + ".xml"),
                   replace_all(order, "<rid>4711</rid>", "<rid>" + number(i) + "</rid>"));
    GreedyPeer peer(p.to_manager, p.tmp / "taken");
    auto done = [&] {
        return Plant::count(p.from_selvo / "archive") == n &&
               peer.counts().size() == static_cast<size_t>(n);
    };

    // Each run is killed once a random few more orders have reached the archive, plus a random
    // fraction of a millisecond: a random moment of the work however fast the machine hands
    // orders over, so that every kill lands in the middle of it.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> step(1, n / 16);
    std::uniform_int_distribution<int> extra_us(0, 1000);
    const fs::path archive = p.from_selvo / "archive";
    int kills_mid_work = 0;
    for (int round = 0; round < 8; ++round) {
        const size_t target = Plant::count(archive) + step(rng);
        auto svc = p.start_service();
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done() && (!fs::exists(archive) || Plant::count(archive) < target) &&
               !svc->exited() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(200us);
        std::this_thread::sleep_for(std::chrono::microseconds(extra_us(rng)));
        if (!kill_hard(*svc)) break;
        kills_mid_work += !done();
    }
    RecordProperty("kills_mid_work", kills_mid_work);
    EXPECT_GE(kills_mid_work, 3) << "without kills in the middle of the work it proves nothing";

    auto svc = p.start_service();
    ASSERT_TRUE(eventually(done, 60s, svc.get()))
        << Plant::count(p.from_selvo / "archive") << " orders archived, " << peer.counts().size()
        << " taken";
    stop(*svc);
    peer.stop();

    const std::map<std::string, int> counts = peer.counts();
    int twice = 0;
    for (int i = 0; i < n; ++i) {
        const std::string ord = "P1ZAKB" + number(i) + ".ord";
        const auto it = counts.find(ord);
        const int times = it == counts.end() ? 0 : it->second;
        if (times != 1 && ++twice <= 5)
            ADD_FAILURE() << ord << " handed over " << times << " times";
    }
    EXPECT_EQ(twice, 0) << "orders not handed over exactly once";
    EXPECT_EQ(counts.size(), static_cast<size_t>(n));
    EXPECT_EQ(Plant::files(p.from_selvo), std::vector<std::string>{});
    EXPECT_EQ(Plant::files(p.to_manager), std::vector<std::string>{}) << "no temporary file left";
    EXPECT_EQ(read_file(p.journal), "");
}
