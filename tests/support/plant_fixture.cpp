// tests/support/plant_fixture.cpp
#include "plant_fixture.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/road/inbound.hpp"
#include "selvo_bridge/road/outbound.hpp"

namespace testsupport {

// ---- The process log ----------------------------------------------------------------------------

namespace {

// Puts the stand-in table's library where the table loads it from an installation root, on the
// platforms that load it from there (libsh64.dll on Windows); elsewhere the loader's search finds
// libsh.so in the build tree.
void install_table_library(const fs::path& root) {
    const fs::path dll = fs::path(LIBSH_DIR) / "libsh64.dll";
    if (!fs::exists(dll)) return;
    fs::create_directories(root);
    // Copied once: a library a process has loaded cannot be replaced, and it is the same file.
    // (The C++ library's skip_existing fails on a file that exists on Windows.)
    const fs::path installed = root / "libsh64.dll";
    std::error_code ec;
    if (!fs::exists(installed)) fs::copy_file(dll, installed, ec);
    // Success is judged by the file existing afterwards, so a copy that failed only because the
    // file was already there still counts. When it is missing, ec gives the reason.
    if (!fs::exists(installed))
        throw std::runtime_error("cannot install " + installed.string() + ": " + ec.message());
}

// A googletest global environment. Its SetUp runs once before the first test, so every test in the
// binary logs to one file under a fresh temporary root.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        // KYRSYS_ROOT is set before the library is installed and before logging starts, so both
        // use the temporary root.
        set_env("KYRSYS_ROOT", (dir_->path() / "kyrsys").string());
        install_table_library(dir_->path() / "kyrsys");
        kyrlib::logging_setup("DEBUG", file(), false);
    }
    // Valid only after SetUp has created dir_; until then dir_ is null.
    static fs::path file() { return dir_->path() / "kyrsys" / "log" / "selvo_bridge.log"; }

private:
    static inline std::unique_ptr<TempDir> dir_;
};

// Registered during static initialization, so it takes effect without any test calling it.
// googletest takes ownership of the object.
[[maybe_unused]] const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Flushes the logger first so the size covers every entry written so far. A missing or unreadable
// file counts as 0 bytes.
std::uintmax_t log_size() {
    kyrlib::log::flush();
    std::error_code ec;
    auto n = fs::file_size(log_file(), ec);
    return ec ? 0 : n;
}

}  // namespace

fs::path log_file() {
    return LogEnvironment::file();
}

// Installs this object as the fault injector and keeps the one it replaced, which the destructor
// puts back. Instances therefore nest when they are destroyed in reverse order.
FailingCalls::FailingCalls() : previous_(kyrlib::os::set_fault_injector(this)) {}

FailingCalls::~FailingCalls() {
    kyrlib::os::set_fault_injector(previous_);
}

// The rule fails only the n-th call of `call`, counted across all paths. With n = 3, the first two
// calls pass, the third fails and later ones pass again.
FailingCalls& FailingCalls::nth(FileCall call, int n, FileFault fault) {
    std::lock_guard lock(mutex_);
    Rule r;
    r.calls = {call};
    r.nth = n;
    r.fault = fault;
    rules_.push_back(std::move(r));
    return *this;
}

// The rule fails calls of any kind in `calls` whose path satisfies `match`, at most `times` times
// for each distinct path.
FailingCalls& FailingCalls::on(std::vector<FileCall> calls, Match match, FileFault fault,
                               int times) {
    std::lock_guard lock(mutex_);
    Rule r;
    r.calls = std::move(calls);
    r.match = std::move(match);
    r.fault = fault;
    r.times = times;
    rules_.push_back(std::move(r));
    return *this;
}

// Clears the rules but not failed_, so the count of faults injected so far is kept.
void FailingCalls::mend() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

int FailingCalls::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

// Called for each file call. The first rule that hits decides the fault; a call that no rule hits
// gets none.
FileFault FailingCalls::fault(FileCall call, const fs::path* p, int fd) {
    std::lock_guard lock(mutex_);
    const fs::path* target = p;
    // A call made on a descriptor carries no path. The path is looked up from what opened()
    // recorded for that descriptor, and stays null if nothing was recorded.
    if (!target) {
        const auto it = opened_.find(fd);
        if (it != opened_.end()) target = &it->second;
    }
    for (Rule& r : rules_) {
        if (std::find(r.calls.begin(), r.calls.end(), call) == r.calls.end()) continue;
        // An nth rule counts every call of its kinds whether or not a path is known. A match rule
        // needs a path and counts per path: with times = 2, the first two calls on a file fail and
        // the third passes.
        const bool hit =
            r.nth > 0 ? ++r.seen == r.nth
                      : target && r.match(*target) && r.refused[target->string()]++ < r.times;
        if (!hit) continue;
        ++failed_;
        return r.fault;
    }
    return FileFault::none;
}

// Records the path behind a descriptor so that later descriptor-only calls can be matched by path.
// A reused descriptor number overwrites its old path.
void FailingCalls::opened(const fs::path& p, int fd) {
    std::lock_guard lock(mutex_);
    opened_[fd] = p;
}

// Denies rename, rename_no_replace and replace_read_file calls whose path matches, up to `times`
// times per path, as if another program held the file.
HeldFiles::HeldFiles(Match held, int times) {
    on({FileCall::rename, FileCall::rename_no_replace, FileCall::replace_read_file},
       std::move(held), FileFault::access_denied, times);
}

// Remembers the log's size now, so text() returns only what was logged after this object was
// created.
LogCapture::LogCapture() : start_(log_size()) {}

std::string LogCapture::text() const {
    // Called for its flush; the size itself is not needed here.
    log_size();
    // The log file is text of this platform: its code page (the ANSI code page on Windows) and
    // its line ends; the entries are compared as UTF-8 with "\n".
    std::string bytes = read_file(log_file()).substr(start_);
    const std::string code_page = kyrlib::os::default_text_encoding();
    // Conversion happens only where the platform's text encoding is not UTF-8. A byte that fails
    // to convert throws with its offset in the whole file, hence start_ + at.
    if (code_page != "utf-8") {
        std::error_code ec;
        size_t at = 0;
        std::string utf8 = kyrlib::os::code_page_to_utf8(bytes, code_page, ec, at);
        if (ec)
            throw std::runtime_error("the log is not " + code_page + " at byte " +
                                     std::to_string(start_ + at));
        bytes = std::move(utf8);
    }
    return text_output(std::move(bytes));
}

bool LogCapture::has(std::string_view level, std::string_view msg) const {
    // The level follows the timestamp's ": ", and the message must run to the end of the line. So
    // has("ERROR", "x") matches an entry "ERROR: x" but not "ERROR: x y".
    const std::string needle = ": " + std::string(level) + ": " + std::string(msg) + "\n";
    return text().find(needle) != std::string::npos;
}

size_t LogCapture::count(std::string_view what) const {
    const std::string t = text();
    size_t n = 0;
    // The search restarts one character after each match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
    return n;
}

// ---- Log lines of a process ---------------------------------------------------------------------

namespace {
// Whether `line` begins with "dddd-dd-dd dd:dd:dd.dddddd: " followed by an upper-case level
// name and ": ".
bool is_entry_line(const std::string& l) {
    // A 'd' in the pattern stands for any digit, and every other character must match exactly. The
    // pattern is 28 characters long, which is where log_entries and trace_after cut the text.
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddddd: ";
    if (l.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = l[i] >= '0' && l[i] <= '9';
        if (shape[i] == 'd' ? !digit : l[i] != shape[i]) return false;
    }
    size_t end = shape.size();
    while (end < l.size() && l[end] >= 'A' && l[end] <= 'Z') ++end;
    // At least one upper-case letter must come before ": ". Otherwise the line is taken as
    // continuation text, not an entry.
    return end > shape.size() && l.compare(end, 2, ": ") == 0;
}
}  // namespace

std::vector<LogEntry> log_entries(const std::string& err) {
    std::vector<LogEntry> out;
    for (const std::string& l : split_lines(err)) {
        if (!is_entry_line(l)) continue;
        // Seconds since midnight, with the date ignored: "12:34:56.500000" gives 12*3600 + 34*60 +
        // 56.5 = 45296.5.
        const double at = std::stoi(l.substr(11, 2)) * 3600 + std::stoi(l.substr(14, 2)) * 60 +
                          std::stod(l.substr(17, 9));
        // The text keeps the level, as in "INFO: started", so callers compare level and message
        // together.
        out.push_back({at, l.substr(28)});
    }
    return out;
}

std::vector<std::string> log_messages(const std::string& err) {
    std::vector<std::string> out;
    for (auto& e : log_entries(err)) out.push_back(std::move(e.text));
    return out;
}

int count_entries(const std::string& err, const std::string& text) {
    int n = 0;
    for (const auto& e : log_entries(err)) n += e.text == text;
    return n;
}

bool has_entry(const std::string& err, const std::string& text) {
    return count_entries(err, text) > 0;
}

std::string trace_after(const std::string& err, const std::string& text) {
    std::string out;
    bool in = false;
    // Collects the non-entry lines, such as a trace, that follow the first entry equal to `text`,
    // and stops at the next entry. Later repeats of `text` are not looked at.
    for (const std::string& l : split_lines(err)) {
        const bool entry = is_entry_line(l);
        if (in && entry) break;
        if (in) out.append(l).append("\n");
        if (entry && l.substr(28) == text) in = true;
    }
    return out;
}

// Gives the gaps between consecutive entries equal to `text`, one fewer than the entries. Only
// times of day are kept, so 86399.5 followed by 0.5 gives a gap of 1.0.
std::vector<double> gaps_between(const std::string& err, const std::string& text) {
    std::vector<double> at, gaps;
    for (const auto& e : log_entries(err))
        if (e.text == text) at.push_back(e.at);
    for (size_t i = 1; i < at.size(); ++i) {
        double g = at[i] - at[i - 1];
        gaps.push_back(g < 0 ? g + 86400 : g);  // across midnight
    }
    return gaps;
}

// ---- Shared memory ------------------------------------------------------------------------------

std::string unique_name(const std::string& stem) {
    // The process id keeps names apart between test processes, and the atomic counter keeps them
    // apart between calls in one process, even from several threads.
    static std::atomic<int> n{0};
    return stem + std::to_string(process_id()) + "_" + std::to_string(n++);
}

SharedTable::SharedTable(const fs::path& dir, const std::string& items)
    : dir_(dir), name_(unique_name("/kyrtest_table_")) {
    // The libshctl tool creates the table from a file of items. It receives the shared-memory name
    // through LIBSH_SHM.
    write_file(dir / "table.txt", items);
    ctl({"create", (dir / "table.txt").string()});
}

SharedTable::~SharedTable() {
    // A destructor cannot throw, so a failed removal is reported as a test failure with the tool's
    // stderr.
    auto r = run_process({LIBSHCTL_EXE, "remove"}, dir_, {{"LIBSH_SHM", name_}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

void SharedTable::ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), LIBSHCTL_EXE);
    auto r = run_process(args, dir_, {{"LIBSH_SHM", name_}});
    if (r.exit_code != 0) throw std::runtime_error("libshctl failed: " + r.err);
}

// Every requested name is recorded before the lookup, missing ones too. A missing name throws
// KeyError with the name quoted.
kyrlib::Value FakeItems::read(std::string_view name) {
    reads.emplace_back(name);
    auto it = items_.find(std::string(name));
    if (it == items_.end()) throw kyrlib::KeyError("'" + std::string(name) + "'");
    return it->second;
}

// ---- Batch reports ------------------------------------------------------------------------------

std::optional<std::string> Report::get(const std::string& tag) const {
    // The first child with the tag wins; later children with the same tag are never returned.
    for (const auto& [k, v] : children)
        if (k == tag) return v;
    return std::nullopt;
}

std::optional<Report> parse_report(const std::string& text) {
    const std::string tail = "</NewDataSet>\n";
    // A report that does not end with the closing tag and a newline is taken as not fully written,
    // and gives nullopt without parsing.
    if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail))
        return std::nullopt;
    // XML_PARSE_NONET blocks network fetches, and errors and warnings are not printed. A document
    // libxml2 cannot parse gives nullopt.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "report.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return std::nullopt;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> guard(doc, xmlFreeDoc);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root || std::string(reinterpret_cast<const char*>(root->name)) != "NewDataSet")
        return std::nullopt;
    xmlNodePtr exp = xmlFirstElementChild(root);
    if (!exp || std::string(reinterpret_cast<const char*>(exp->name)) != "EXPORT")
        return std::nullopt;
    Report r;
    // Only direct element children of the root's first child element (EXPORT) are read, as tag and
    // text pairs in document order. Missing content becomes an empty string.
    for (xmlNodePtr c = xmlFirstElementChild(exp); c; c = xmlNextElementSibling(c)) {
        xmlChar* s = xmlNodeGetContent(c);
        r.children.emplace_back(reinterpret_cast<const char*>(c->name),
                                s ? reinterpret_cast<const char*>(s) : "");
        // The content string belongs to the caller, so it is freed once it has been copied into
        // the pair.
        xmlFree(s);
    }
    return r;
}

// ---- The worked order and dispatch documents ----------------------------------------------------

std::string data_file(const std::string& name) {
    return read_file(kInbound / name);
}

std::string material_list_text(const std::string& extra) {
    return data_file("material_list.ini") + extra;
}

// Kept equal to the material_order that conf() writes, null hole included, so passes run in this
// process and the service see the same order.
kyrlib::Value example_material_order() {
    return kyrlib::List{"1003", "1004", kyrlib::Value(), "1001"};
}

kyrlib::Value example_material_delays() {
    return kyrlib::Record{{"Aggregate", 0}, {"Cement", 2}, {"Water", 5}};
}

kyrlib::Value example_recipe_defaults() {
    return kyrlib::Record{{"Variant", 1}, {"Mixing_Duration", 30}};
}

// The arguments are pasted in as they are, so any XML escaping is up to the caller.
std::string order_xml(const std::string& header, const std::string& items,
                      const std::string& cas_exportu) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export><cas_exportu>" + cas_exportu +
           "</cas_exportu><prikaz><header>" + header + "</header><items>" + items +
           "</items></prikaz></export>\n";
}

std::string order_item(const std::string& id, const std::string& amount, const std::string& unit,
                       const std::string& name) {
    return "<item><id>" + id + "</id><nazov>" + name + "</nazov><norm_mnozstvo>" + amount +
           "</norm_mnozstvo><mj>" + unit + "</mj></item>";
}

std::string recipe_export_xml(const std::vector<std::string>& recepturas,
                              const std::string& cas_exportu) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export><cas_exportu>" +
                      cas_exportu + "</cas_exportu><receptury>";
    for (const auto& r : recepturas) out += r;
    return out + "</receptury></export>\n";
}

std::string receptura(const std::string& header, const std::string& items) {
    return "<receptura><header>" + header + "</header><items>" + items + "</items></receptura>";
}

std::string recipe_item(const std::string& id, const std::string& amount, const std::string& name) {
    return "<item><id>" + id + "</id><nazov>" + name + "</nazov><mnozstvo>" + amount +
           "</mnozstvo></item>";
}

// ---- The plant ----------------------------------------------------------------------------------

Plant::Plant(const PlantOptions& o)
    : out_root(init_out(o)),
      work(tmp / "work"),
      from_selvo(tmp / "from_selvo"),
      to_selvo(out_root / "to_selvo"),
      to_manager(out_root / "to_manager"),
      from_manager(tmp / "from_manager"),
      material_list(tmp / "material_list.ini"),
      recipe_list(tmp / "recipe_list.ini"),
      settings(tmp / "settings.ini"),
      kyrsys(tmp / "kyrsys"),
      journal(work / "selvo_bridge.journal") {
    // The journal is pointed into the work folder before any pass runs. outbound_pass passes this
    // same journal.
    inbound_state.journal.fn = journal.string();
    for (const auto& d : {work, from_selvo, to_selvo, to_manager, from_manager})
        fs::create_directories(d);
    install_table_library(kyrsys);
    write_file(material_list, o.material_list);
    write_file(recipe_list, o.recipe_list);
    // Coefficient 0.5 and offset 200 for input 1 match what outbound_pass passes in process, so
    // the service and the in-process pass convert inputs the same way.
    write_file(settings,
               "[AnalogInput_Coefficients]\nCoefficient1=0.5\n\n"
               "[AnalogInput_Offsets]\nOffset1=200\n");
    // With table items, a shared table is created and its name used. Without them, a fresh name
    // with no table behind it is used, so processes find no table under it.
    if (o.table_items) {
        table.emplace(tmp.path(), *o.table_items);
        shm_ = table->name();
    } else {
        shm_ = unique_name("/kyrtest_none_");
    }
}

// Called from the constructor's initializer list to decide where to_selvo and to_manager live: in
// tmp itself, or on a tmpfs of o.tmpfs_size mounted at tmp/out.
fs::path Plant::init_out(const PlantOptions& o) {
    if (!o.outputs_on_tmpfs) return tmp.path();
    out_mount.emplace(tmp / "out", o.tmpfs_size);
    return tmp / "out";
}

bool Plant::inbound_pass() const {
    // Runs one inbound pass in this process. inbound_state carries over from one call to the next.
    return selvo_bridge::check_selvo_dir(
        from_selvo.string(), to_manager.string(), material_list.string(), recipe_list.string(),
        prefix, example_material_order(), example_material_delays(), kyrlib::Record{},
        example_recipe_defaults(), inbound_state);
}

bool Plant::outbound_pass() {
    return selvo_bridge::check_manager_dir(
        from_manager.string(), to_selvo.string(), material_list.string(), prefix, graviton_scales,
        items, {{1, 0.5}}, {{1, 200}}, inbound_state.journal, &held_reports);
}

// Builds the service config. `drop` names one key to leave out, so a test can check a missing
// setting, and `extra` is inserted just before the closing brace.
std::string Plant::conf(const std::string& drop, const std::string& extra) const {
    const std::pair<std::string, std::string> keys[] = {
        {"from_selvo", from_selvo.string()},
        {"to_selvo", to_selvo.string()},
        {"to_manager", to_manager.string()},
        {"from_manager", from_manager.string()},
        {"tarnel_material_list", material_list.string()},
        {"tarnel_recipe_list", recipe_list.string()},
        {"plant_prefix", prefix},
        {"settings_ini_fn", settings.string()},
        {"material_order", "[ \"1003\", \"1004\", null, \"1001\" ]"},
        {"material_delays", "{ Aggregate: 0, Cement: 2, Water: 5 }"},
        {"tarnel_recipe_defaults", "{ Variant: 1 }"},
        {"recipe_defaults", "{ Variant: 1, Mixing_Duration: 30 }"},
        // A quoteless value runs to the end of its line.
        {"graviton_scales", "{\n    W1: AI_VAL1\n  }"},
    };
    std::string out = "{\n";
    for (const auto& [k, v] : keys)
        if (k != drop) out += "  " + k + ": " + v + "\n";
    return out + extra + "}\n";
}

fs::path Plant::write_conf(const std::string& text) const {
    fs::path p = tmp / "selvo_bridge.hjson";
    write_file(p, text);
    return p;
}

Environment Plant::env() const {
    return {{"LIBSH_SHM", shm_}, {"KYRSYS_ROOT", kyrsys.string()}};
}

ProcessResult Plant::run(std::vector<std::string> args, std::chrono::milliseconds limit) const {
    args.insert(args.begin(), SELVO_BRIDGE_EXE);
    return run_process(args, work, env(), limit);
}

std::unique_ptr<Process> Plant::start_service() const {
    fs::path c = tmp / "selvo_bridge.hjson";
    // The default config is written only when none exists, so a config a test wrote with
    // write_conf is kept.
    if (!fs::exists(c)) write_conf(conf());
    return start_service({"-c", c.string()});
}

std::unique_ptr<Process> Plant::start_service(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{SELVO_BRIDGE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, work, env());
}

std::unique_ptr<Process> Plant::start_manager(const std::string& interval) const {
    return std::make_unique<Process>(
        std::vector<std::string>{MANAGER_SIM_EXE, to_manager.string(), from_manager.string(),
                                 "--interval", interval},
        work, env());
}

// The file is written under its name plus "_" and then renamed, so a watcher never sees a
// half-written file under its final name.
void Plant::drop(const fs::path& dir, const std::string& name, const std::string& bytes) {
    write_file(dir / (name + "_"), bytes);
    fs::rename(dir / (name + "_"), dir / name);
}

// Lists every entry, folders included, sorted. A missing folder throws.
std::vector<std::string> Plant::names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Lists regular files only, sorted. A missing or unreadable folder gives an empty list instead of
// throwing.
std::vector<std::string> Plant::files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

size_t Plant::count(const fs::path& dir) {
    return files(dir).size();
}

}  // namespace testsupport
