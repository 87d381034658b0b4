// tests/support/road_plant.hpp
//
// A whole plant folder for the end-to-end tests: the exchange directories, the tarnel lists, the
// settings file, a shared-memory table of its own and a configuration, with the built service
// (and, where a test wants it, the order-manager simulator) run in it as separate processes.
// Also: a tmpfs mounted for the test's output directories, log-line parsing with timestamps, and
// readers that tell a whole output file from a torn one.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace road {

using namespace testsupport;
using namespace std::chrono_literals;

inline const fs::path kInbound = fs::path(KYR_TEST_DATA_DIR) / "inbound";
inline const fs::path kOutbound = fs::path(KYR_TEST_DATA_DIR) / "outbound";
inline const fs::path kDemo = fs::path(KYR_SOURCE_DIR) / "demo" / "files";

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

// ---- Log ----------------------------------------------------------------------------------------

struct LogEntry {
    double at = 0;     // seconds since local midnight
    std::string text;  // "LEVEL: message"
};

// The entries of "YYYY-MM-DD HH:MM:SS.ffffff: LEVEL: message" lines; trace lines are skipped.
inline std::vector<LogEntry> log_entries(const std::string& err) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::vector<LogEntry> out;
    for (const std::string& l : split_lines(err)) {
        if (l.size() < 29 || l[4] != '-' || l[7] != '-' || l[10] != ' ' || l[13] != ':' ||
            l[16] != ':' || l[19] != '.' || l[26] != ':' || l[27] != ' ' || !digit(l[11]))
            continue;
        double at = std::stoi(l.substr(11, 2)) * 3600 + std::stoi(l.substr(14, 2)) * 60 +
                    std::stod(l.substr(17, 9));
        out.push_back({at, l.substr(28)});
    }
    return out;
}

// The trace lines that follow the first entry of exactly `text`, joined by line breaks.
inline std::string trace_of(const std::string& err, const std::string& text) {
    std::string out;
    bool in = false;
    for (const std::string& l : split_lines(err)) {
        bool entry = !log_entries(l).empty();
        if (in && entry) break;
        if (in) out.append(l).append("\n");
        if (entry && log_entries(l)[0].text == text) in = true;
    }
    return out;
}

inline int count_entries(const std::string& err, const std::string& text) {
    int n = 0;
    for (const auto& e : log_entries(err)) n += e.text == text;
    return n;
}

// Seconds between consecutive entries of exactly `text`.
inline std::vector<double> gaps_between(const std::string& err, const std::string& text) {
    std::vector<double> at, gaps;
    for (const auto& e : log_entries(err))
        if (e.text == text) at.push_back(e.at);
    for (size_t i = 1; i < at.size(); ++i) {
        double g = at[i] - at[i - 1];
        gaps.push_back(g < 0 ? g + 86400 : g);  // across midnight
    }
    return gaps;
}

// ---- Shared memory and mounts -------------------------------------------------------------------

inline std::string unique_name(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// A shared-memory table of the test's own, made with libshctl and removed at the end.
class SharedTable {
public:
    SharedTable(const fs::path& dir, const std::string& items)
        : dir_(dir), name_(unique_name("/kyrtest_road_")) {
        write_file(dir / "table.txt", items);
        ctl({"create", (dir / "table.txt").string()});
    }
    ~SharedTable() { run_process({LIBSHCTL_EXE, "remove"}, dir_, {{"LIBSH_SHM", name_}}); }
    SharedTable(const SharedTable&) = delete;
    SharedTable& operator=(const SharedTable&) = delete;

    const std::string& name() const { return name_; }
    void ctl(std::vector<std::string> args) const {
        args.insert(args.begin(), LIBSHCTL_EXE);
        auto r = run_process(args, dir_, {{"LIBSH_SHM", name_}});
        if (r.exit_code != 0) throw std::runtime_error("libshctl failed: " + r.err);
    }

private:
    fs::path dir_;
    std::string name_;
};

// A small tmpfs for a test's output directories, unmounted when the test ends whatever happens.
class TmpfsMount {
public:
    // Whether this process may mount (root with the capability); tests skip otherwise.
    static bool available() {
        TempDir probe;
        if (::mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
        ::umount2(probe.path().c_str(), MNT_DETACH);
        return true;
    }
    TmpfsMount(const fs::path& at, const std::string& size) : at_(at), size_(size) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            throw std::runtime_error("cannot mount a tmpfs at " + at.string() + ": " +
                                     std::strerror(errno));
    }
    ~TmpfsMount() { ::umount2(at_.c_str(), MNT_DETACH); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    void read_only(bool on) {
        unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", flags, ("size=" + size_).c_str()) != 0)
            throw std::runtime_error("cannot remount " + at_.string() + ": " +
                                     std::strerror(errno));
    }
    // Takes every free block with one file, until the file system says it is full.
    void fill() {
        int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create the filler");
        std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        int e = errno;
        ::close(fd);
        if (e != ENOSPC) throw std::runtime_error(std::string("filler: ") + std::strerror(e));
    }
    void free_space() { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    std::string size_;
};

// ---- Output readers -----------------------------------------------------------------------------

// The children of EXPORT of a batch report, in document order; absent unless the text is a whole,
// well-formed report ending with its last line.
struct Report {
    std::vector<std::pair<std::string, std::string>> children;
    std::optional<std::string> get(const std::string& tag) const {
        for (const auto& [k, v] : children)
            if (k == tag) return v;
        return std::nullopt;
    }
};

inline std::optional<Report> parse_report(const std::string& text) {
    const std::string tail = "</NewDataSet>\n";
    if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail))
        return std::nullopt;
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
    for (xmlNodePtr c = xmlFirstElementChild(exp); c; c = xmlNextElementSibling(c)) {
        xmlChar* s = xmlNodeGetContent(c);
        r.children.emplace_back(reinterpret_cast<const char*>(c->name),
                                s ? reinterpret_cast<const char*>(s) : "");
        xmlFree(s);
    }
    return r;
}

// ---- The plant ----------------------------------------------------------------------------------

struct PlantOptions {
    bool outputs_on_tmpfs = false;  // to_selvo and to_manager on a small tmpfs of their own
    std::string tmpfs_size = "256k";
};

// work/ is the service's working directory; the exchange directories, the tarnel lists and the
// settings stand beside it. The material list serves orders and batch reports alike; the
// shared-memory table and the calibration give the graviton string W1=500.000.
struct Plant {
    TempDir tmp;
    std::optional<TmpfsMount> out_mount;
    fs::path out_root;
    fs::path work, from_selvo, to_selvo, to_manager, from_manager;
    fs::path material_list, recipe_list, settings;
    SharedTable table;

    explicit Plant(PlantOptions o = {})
        : out_root(init_out(o)),
          work(tmp / "work"),
          from_selvo(tmp / "from_selvo"),
          to_selvo(out_root / "to_selvo"),
          to_manager(out_root / "to_manager"),
          from_manager(tmp / "from_manager"),
          material_list(tmp / "tarnel/material_list.ini"),
          recipe_list(tmp / "tarnel/recipe_list.ini"),
          settings(tmp / "set/settings.ini"),
          table(tmp.path(), "IORSH_AI_01 L 1200\n") {
        for (const auto& d : {work, from_selvo, to_selvo, to_manager, from_manager})
            fs::create_directories(d);
        fs::create_directories(material_list.parent_path());
        fs::copy_file(kInbound / "material_list.ini", material_list);
        write_file(recipe_list, "");
        write_file(settings,
                   "[AnalogInput_Coefficients]\nCoefficient1=0.5\n\n"
                   "[AnalogInput_Offsets]\nOffset1=200\n");
    }

    std::string conf() const {
        auto q = [](const fs::path& p) { return p.string(); };
        return "{\n  from_selvo: " + q(from_selvo) + "\n  to_selvo: " + q(to_selvo) +
               "\n  to_manager: " + q(to_manager) + "\n  from_manager: " + q(from_manager) +
               "\n  tarnel_material_list: " + q(material_list) +
               "\n  tarnel_recipe_list: " + q(recipe_list) + "\n  plant_prefix: P1" +
               "\n  settings_ini_fn: " + q(settings) +
               "\n  material_order: [ \"1003\", \"1004\", null, \"1001\" ]"
               "\n  material_delays: { Aggregate: 0, Cement: 2, Water: 5 }"
               "\n  tarnel_recipe_defaults: { Variant: 1 }"
               "\n  recipe_defaults: { Variant: 1, Mixing_Duration: 30 }"
               "\n  graviton_scales: {\n    W1: AI_VAL1\n  }\n}\n";
    }

    std::map<std::string, std::string> env() const { return {{"LIBSH_SHM", table.name()}}; }

    std::unique_ptr<Process> start_service() const {
        fs::path c = tmp / "selvo_bridge.hjson";
        if (!fs::exists(c)) write_file(c, conf());
        return std::make_unique<Process>(
            std::vector<std::string>{SELVO_BRIDGE_EXE, "-c", c.string()}, work, env());
    }

    std::unique_ptr<Process> start_manager(const std::string& interval = "0.2") const {
        return std::make_unique<Process>(
            std::vector<std::string>{MANAGER_SIM_EXE, to_manager.string(), from_manager.string(),
                                     "--interval", interval},
            work);
    }

    // Places a file as the peers do: written under its name with '_', then renamed.
    static void drop(const fs::path& dir, const std::string& name, const std::string& bytes) {
        write_file(dir / (name + "_"), bytes);
        fs::rename(dir / (name + "_"), dir / name);
    }

    // The names of the regular files in `dir`, sorted.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static size_t count(const fs::path& dir) { return names(dir).size(); }

private:
    fs::path init_out(const PlantOptions& o) {
        if (!o.outputs_on_tmpfs) return tmp.path();
        out_mount.emplace(tmp / "out", o.tmpfs_size);
        return tmp / "out";
    }
};

}  // namespace road
