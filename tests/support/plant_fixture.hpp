// tests/support/plant_fixture.hpp
//
// The plant the service's tests work in, one for the inbound, outbound, service and road tests: a
// plant folder (the exchange directories, the tarnel lists, the settings file, an installation root
// of its own and a configuration) in which the passes run in this process or the built service runs
// as a separate process; the process log of the test program captured in a file; and what the
// tests read back: log entries, batch reports, the dispatch documents they drop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "test_support.hpp"

namespace testsupport {

using namespace std::chrono_literals;

inline const fs::path kInbound = fs::path(KYR_TEST_DATA_DIR) / "inbound";
inline const fs::path kOutbound = fs::path(KYR_TEST_DATA_DIR) / "outbound";
inline const fs::path kDemo = fs::path(KYR_SOURCE_DIR) / "demo" / "files";

// ---- The process log ----------------------------------------------------------------------------

// The one log of the test program, set up before its first test at DEBUG into this file. The same
// set-up moves the installation root (KYRSYS_ROOT) into a temporary directory, so that nothing the
// tests run, in this process or in a child, writes to the machine's /kyrsys.
fs::path log_file();

// The log entries written since the capture was made.
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    // True when an entry of `level` (e.g. "INFO") holds exactly `msg` as its first line.
    bool has(std::string_view level, std::string_view msg) const;
    // How often `what` stands in the text.
    size_t count(std::string_view what) const;

private:
    std::uintmax_t start_;
};

// ---- Log lines of a process ---------------------------------------------------------------------

struct LogEntry {
    double at = 0;     // seconds since local midnight
    std::string text;  // "LEVEL: message"
};

// The entries of "YYYY-MM-DD HH:MM:SS.ffffff: LEVEL: message" lines; trace lines are skipped.
std::vector<LogEntry> log_entries(const std::string& err);
// Their texts only, "LEVEL: message".
std::vector<std::string> log_messages(const std::string& err);
// How many entries read exactly `text`, and whether one does.
int count_entries(const std::string& err, const std::string& text);
bool has_entry(const std::string& err, const std::string& text);
// The trace lines that follow the first entry of exactly `text`, joined by line breaks.
std::string trace_after(const std::string& err, const std::string& text);
// Seconds between consecutive entries of exactly `text`.
std::vector<double> gaps_between(const std::string& err, const std::string& text);

// Polls `pred` until it holds or the time runs out; returns whether it held. Gives up early when
// `watched`, the process that should make it hold, has ended.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit, Process* watched = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (watched && watched->exited()) return pred();
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// ---- Shared memory ------------------------------------------------------------------------------

// A name no other test program uses at the same time: `stem`, this process, a counter.
std::string unique_name(const std::string& stem);

// A shared-memory table of the test's own, made with libshctl from `items` (one a line: NAME TYPE
// VALUE) and removed again at the end. Processes find it through LIBSH_SHM=name().
class SharedTable {
public:
    SharedTable(const fs::path& dir, const std::string& items);
    ~SharedTable();
    SharedTable(const SharedTable&) = delete;
    SharedTable& operator=(const SharedTable&) = delete;

    const std::string& name() const { return name_; }
    // Runs libshctl with `args` on the table; throws when it fails.
    void ctl(std::vector<std::string> args) const;

private:
    fs::path dir_;
    std::string name_;
};

// A table of fixed values for passes run in this process; remembers which items were read.
class FakeItems : public kyrlib::ItemReader {
public:
    explicit FakeItems(std::map<std::string, kyrlib::Value> items) : items_(std::move(items)) {}
    kyrlib::Value read(std::string_view name) override;
    std::vector<std::string> reads;

private:
    std::map<std::string, kyrlib::Value> items_;
};

// ---- A file system of its own -------------------------------------------------------------------

// A small tmpfs for a test's output directories, unmounted when the test ends whatever happens.
class TmpfsMount {
public:
    // Whether this process may mount (root with the capability); tests skip otherwise.
    static bool available();
    TmpfsMount(const fs::path& at, const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    void read_only(bool on);
    // Takes every free block with one file, until the file system says it is full.
    void fill();
    void free_space();

private:
    fs::path at_;
    std::string size_;
};

// ---- Batch reports ------------------------------------------------------------------------------

// The children of EXPORT of a batch report, in document order.
struct Report {
    std::vector<std::pair<std::string, std::string>> children;
    std::optional<std::string> get(const std::string& tag) const;
};

// Absent unless the text is a whole, well-formed report ending with its last line.
std::optional<Report> parse_report(const std::string& text);

// ---- The worked order and dispatch documents ----------------------------------------------------

// A file of the inbound test data.
std::string data_file(const std::string& name);

// The tarnel material list of the worked order (1001 to 1005) plus whatever extra sections are
// given.
std::string material_list_text(const std::string& extra = "");

// The configuration values of the worked order.
kyrlib::Value example_material_order();   // "1003", "1004", null, "1001"
kyrlib::Value example_material_delays();  // Aggregate 0, Cement 2, Water 5
kyrlib::Value example_recipe_defaults();  // Variant 1, Mixing_Duration 30

// An order document: `header` is the inner XML of prikaz/header, `items` that of prikaz/items.
std::string order_xml(const std::string& header, const std::string& items,
                      const std::string& cas_exportu = "05.03.2024 07:42:10");
std::string order_item(const std::string& id, const std::string& amount,
                       const std::string& unit = "kg", const std::string& name = "x");

// A recipe export: the inner XML of each receptura goes between <receptury> tags.
std::string recipe_export_xml(const std::vector<std::string>& recepturas,
                              const std::string& cas_exportu = "05.03.2024 07:42:10");
std::string receptura(const std::string& header, const std::string& items);
std::string recipe_item(const std::string& id, const std::string& amount,
                        const std::string& name = "x");

// ---- The plant ----------------------------------------------------------------------------------

// The readings of the worked batch report: IORSH_AI_01 holds 1200, analog input 1 has offset 200
// and coefficient 0.5 (the plant's settings file), so scale W1 (AI_VAL1) reads 500.000.
inline constexpr const char* kWorkedTable = "IORSH_AI_01 L 1200\n";

struct PlantOptions {
    // Every member has its initializer, so that a test names only what it changes.
    std::string material_list = material_list_text();
    std::string recipe_list = "";
    // The items of a shared-memory table of the plant's own, made with libshctl, for the service
    // run as a process; without them the service finds no table and sees an empty one.
    std::optional<std::string> table_items = std::nullopt;
    // to_selvo and to_manager on a small tmpfs of their own.
    bool outputs_on_tmpfs = false;
    std::string tmpfs_size = "256k";
};

// ---- Faults of the platform layer --------------------------------------------------------------

using kyrlib::os::FileCall;
using kyrlib::os::FileFault;

// Fails chosen calls of the platform layer's file seam while the object lives (and until mend()),
// with a chosen fault taken as the system's own answer: the n-th call of a kind, or the calls of
// some kinds on matching paths. Calls on a descriptor (read, write, sync, close) match by the path
// the descriptor was opened for. Safe to use from several threads.
class FailingCalls : public kyrlib::os::FaultInjector {
public:
    using Match = std::function<bool(const fs::path&)>;
    static constexpr int kAlways = std::numeric_limits<int>::max();

    FailingCalls();
    ~FailingCalls() override;
    FailingCalls(const FailingCalls&) = delete;
    FailingCalls& operator=(const FailingCalls&) = delete;

    // The n-th call of `call` from now on (1: the next one) fails with `fault`.
    FailingCalls& nth(FileCall call, int n, FileFault fault);
    // The calls of `calls` on a path `match` accepts fail with `fault`, the first `times` of them
    // on each path.
    FailingCalls& on(std::vector<FileCall> calls, Match match, FileFault fault,
                     int times = kAlways);
    // The fault is gone: every call runs from now on.
    void mend();
    // How many calls it has failed.
    int failed() const;

    FileFault fault(FileCall call, const fs::path* p, int fd) override;
    void opened(const fs::path& p, int fd) override;

private:
    struct Rule {
        std::vector<FileCall> calls;
        int nth = 0;  // 0: by path
        Match match;
        FileFault fault = FileFault::none;
        int times = kAlways;
        int seen = 0;
        std::map<std::string, int> refused;
    };
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::map<int, fs::path> opened_;
    int failed_ = 0;
    kyrlib::os::FaultInjector* previous_;
};

// A program that holds files (a viewer, a scanner) while the object lives: moving one away fails
// with access denied, its first `times` tries (every one by default). Moves only: the file can
// still be read.
class HeldFiles : public FailingCalls {
public:
    explicit HeldFiles(Match held, int times = kAlways);
};

// A plant folder: work/ is the service's working directory; the exchange directories, the tarnel
// lists, the settings file and the installation root (kyrsys/) stand beside it. Nothing lies at
// the relative standard locations (../set, ../comm) until a test puts it there.
struct Plant {
    explicit Plant(const PlantOptions& o = {});

    TempDir tmp;
    std::optional<TmpfsMount> out_mount;
    fs::path out_root;
    fs::path work, from_selvo, to_selvo, to_manager, from_manager;
    fs::path material_list, recipe_list, settings;
    fs::path kyrsys;  // KYRSYS_ROOT of the processes the plant starts
    std::optional<SharedTable> table;
    std::string prefix = "P1";

    // ---- The passes run in this process, with the worked order's configuration and the worked
    // batch report's readings.
    FakeItems items{{{"IORSH_AI_01", kyrlib::Value(1200)}}};
    kyrlib::Value graviton_scales{kyrlib::Record{{"W1", kyrlib::Value("AI_VAL1")}}};
    // The pass journal (in work/, where the service run as a process keeps it too) and what the
    // inbound pass keeps between cycles; a test may set the clock or the group bound.
    fs::path journal;
    mutable selvo_bridge::InboundState inbound_state;
    // The batch evidence files their writer holds open, kept from one outbound pass to the next.
    selvo_bridge::HeldInputs held_reports;
    // check_selvo_dir from from_selvo into to_manager; whether it had errors.
    bool inbound_pass() const;
    // check_manager_dir from from_manager into to_selvo; whether it had errors.
    bool outbound_pass();

    // ---- The service run as a process.
    // The whole configuration for this plant; `drop` leaves one key out, `extra` is appended.
    std::string conf(const std::string& drop = "", const std::string& extra = "") const;
    fs::path write_conf(const std::string& text) const;  // as selvo_bridge.hjson
    // LIBSH_SHM (the plant's table, or a name that holds none) and KYRSYS_ROOT.
    Environment env() const;
    // The service with `args`, in work/, to its end.
    ProcessResult run(std::vector<std::string> args,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The service on the whole configuration (written when there is none yet), left running.
    std::unique_ptr<Process> start_service() const;
    std::unique_ptr<Process> start_service(const std::vector<std::string>& args) const;
    // The order-manager simulator between to_manager and from_manager.
    std::unique_ptr<Process> start_manager(const std::string& interval = "0.2") const;

    // Places a file as the peers do: written under its name with '_', then renamed.
    static void drop(const fs::path& dir, const std::string& name, const std::string& bytes);
    // The names in `dir`, sorted: every entry, or only the regular files.
    static std::vector<std::string> names(const fs::path& dir);
    static std::vector<std::string> files(const fs::path& dir);
    static size_t count(const fs::path& dir);  // regular files

private:
    std::string shm_;
    fs::path init_out(const PlantOptions& o);
};

}  // namespace testsupport
