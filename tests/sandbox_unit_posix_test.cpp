// tests/sandbox_unit_posix_test.cpp
//
// The service as its systemd unit confines it on a Linux plant. The package's unit file is read
// and its sandbox rebuilt with bubblewrap: the system read-only but the plant (/kyrsys) and the
// working folder, a /tmp of its own, /dev with the system's /dev/shm or without it, no network,
// the unit's umask, and, when the test runs as root, a user of no rights that reaches the plant's
// folders and its shared-memory table through the plant's group only. The built service then
// converts an order and batch evidence with live readings there. How systemd rates the unit's
// exposure is checked too, where its tool is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "plant_fixture.hpp"

using namespace testsupport;

namespace {

const fs::path kUnitFile = fs::path(KYR_SOURCE_DIR) / "packaging" / "selvo_bridge.service";

// When the test runs as root, the service runs as this user of no name, which owns only its
// working folder, and joins the plant's group, which owns the plant's folders and its table.
constexpr unsigned kServiceUid = 64123;
constexpr unsigned kPlantGid = 64124;

// The settings of the unit's [Service] section: each key with its values in the file's order.
using UnitSettings = std::map<std::string, std::vector<std::string>>;

UnitSettings service_settings(const fs::path& unit) {
    UnitSettings out;
    std::istringstream in(read_file(unit));
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
        } else if (const size_t eq = line.find('='); section == "[Service]" && eq != line.npos) {
            out[line.substr(0, eq)].push_back(line.substr(eq + 1));
        }
    }
    return out;
}

std::string last_value(const UnitSettings& unit, const std::string& key) {
    const auto it = unit.find(key);
    return it == unit.end() || it->second.empty() ? "" : it->second.back();
}

bool is_yes(const UnitSettings& unit, const std::string& key) {
    const std::string v = last_value(unit, key);
    return v == "yes" || v == "true" || v == "on" || v == "1";
}

// The folders the unit lets the service write: ReadWritePaths= (a leading '-' only says that a
// missing one is no error) and its state directory under /var/lib.
std::vector<std::string> writable_paths(const UnitSettings& unit) {
    std::vector<std::string> out;
    if (const auto it = unit.find("ReadWritePaths"); it != unit.end()) {
        for (const std::string& value : it->second) {
            std::istringstream words(value);
            for (std::string w; words >> w;) out.push_back(w[0] == '-' ? w.substr(1) : w);
        }
    }
    for (const std::string& state :
         unit.count("StateDirectory") ? unit.at("StateDirectory") : std::vector<std::string>{})
        out.push_back("/var/lib/" + state);
    return out;
}

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path && *path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0)
            return fs::path(d) / name;
    return std::nullopt;
}

// A plant laid out as on a plant computer: the exchange folders, the tarnel lists, the settings
// and the configuration under the installation root (the unit's /kyrsys), the working folder
// beside it (the unit's /var/lib/selvo_bridge). A test may move a folder out of /kyrsys first.
struct ConfinedPlant {
    Plant p{{.table_items = std::string(kWorkedTable)}};
    std::map<std::string, fs::path> places{{"/kyrsys", p.kyrsys},
                                           {"/var/lib/selvo_bridge", p.work}};

    ConfinedPlant() {
        const fs::path comm = p.kyrsys / "comm";
        p.from_selvo = comm / "selvo_export";
        p.to_selvo = comm / "selvo_import";
        p.to_manager = comm / "dis_man";
        p.from_manager = comm / "man_dis";
        for (const auto& d : {p.from_selvo, p.to_selvo, p.to_manager, p.from_manager})
            fs::create_directories(d);
        p.material_list = move_into(p.material_list, p.kyrsys / "tarnel");
        p.recipe_list = move_into(p.recipe_list, p.kyrsys / "tarnel");
        p.settings = move_into(p.settings, p.kyrsys / "set");
    }

    static fs::path move_into(const fs::path& file, const fs::path& dir) {
        fs::create_directories(dir);
        fs::rename(file, dir / file.filename());
        return dir / file.filename();
    }

    // The configuration where the service finds it by itself; the plant's folders, the working
    // folder and the table made the plant's and the service's as a plant does it (as root only).
    void install(const std::vector<fs::path>& other_plant_folders = {}) {
        write_file(p.kyrsys / "conf" / "selvo_bridge.hjson", p.conf());
        if (::geteuid() != 0) return;
        for (const fs::path& top : other_plant_folders) give_to_group(top);
        give_to_group(p.kyrsys);
        give_to_group("/dev/shm" + p.table->name());
        ASSERT_EQ(::chown(p.work.c_str(), kServiceUid, kServiceUid), 0);
        fs::permissions(p.work, fs::perms(0750));
    }

    static void give_to_group(const fs::path& top) {
        const auto give = [](const fs::path& f) {
            ASSERT_EQ(::chown(f.c_str(), 0, kPlantGid), 0) << f;
            const bool dir = fs::is_directory(f);
            fs::permissions(f,
                            dir ? fs::perms::group_all | fs::perms::set_gid
                                : fs::perms::group_read | fs::perms::group_write,
                            fs::perm_options::add);
        };
        give(top);
        if (fs::is_directory(top))
            for (const auto& e : fs::recursive_directory_iterator(top)) give(e.path());
    }
};

// The command line that runs `program` as the unit would: its umask, its user (when the test
// runs as root), its sandbox. `in_system` are folders that lie in the system outside the plant,
// seen as the unit sees the system; `extra` folders a plant's drop-in makes writable.
std::vector<std::string> confined(const UnitSettings& unit, const ConfinedPlant& cp,
                                  const fs::path& bwrap, const std::vector<std::string>& program,
                                  const std::vector<fs::path>& in_system = {},
                                  const std::vector<fs::path>& extra = {}) {
    std::vector<std::string> a{
        "/bin/sh", "-c", "umask \"$0\" && exec \"$@\"",
        last_value(unit, "UMask").empty() ? "0022" : last_value(unit, "UMask")};
    if (::geteuid() == 0)
        a.insert(a.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kServiceUid),
                           "--regid=" + std::to_string(kServiceUid),
                           "--groups=" + std::to_string(kPlantGid), "--inh-caps=-all", "--"});
    a.insert(a.end(), {bwrap.string(), "--die-with-parent", "--unshare-user", "--proc", "/proc"});
    const char* const system_bind =
        last_value(unit, "ProtectSystem") == "strict" ? "--ro-bind" : "--bind";
    a.insert(a.end(), {system_bind, "/", "/"});
    if (is_yes(unit, "PrivateTmp")) a.insert(a.end(), {"--tmpfs", "/tmp"});
    // DevicePolicy=closed leaves the pseudo devices, which bubblewrap's own /dev holds.
    a.insert(a.end(), {"--dev", "/dev"});
    if (!is_yes(unit, "PrivateDevices")) a.insert(a.end(), {"--bind", "/dev/shm", "/dev/shm"});
    if (is_yes(unit, "PrivateNetwork")) a.push_back("--unshare-net");
    if (is_yes(unit, "ProtectHostname")) a.push_back("--unshare-uts");
    for (const fs::path& f : in_system) a.insert(a.end(), {system_bind, f.string(), f.string()});
    std::vector<fs::path> writable = extra;
    for (const std::string& w : writable_paths(unit)) {
        const auto it = cp.places.find(w);
        if (it == cp.places.end())
            throw std::runtime_error("the unit makes " + w + " writable, which the test has not");
        writable.push_back(it->second);
    }
    for (const fs::path& f : writable) a.insert(a.end(), {"--bind", f.string(), f.string()});
    a.insert(a.end(), {"--chdir", cp.places.at(last_value(unit, "WorkingDirectory")).string()});
    a.insert(a.end(), program.begin(), program.end());
    return a;
}

// Why the sandbox cannot be built here, or nothing when it can.
std::optional<std::string> cannot_confine(const UnitSettings& unit, const ConfinedPlant& cp,
                                          const std::optional<fs::path>& bwrap) {
    if (!bwrap) return "bubblewrap (Debian's bubblewrap) is not installed";
    ProcessResult r = run_process(confined(unit, cp, *bwrap, {"/bin/true"}), cp.p.work);
    if (r.exit_code != 0) return "bubblewrap cannot make its sandbox here: " + r.err;
    r = run_process(confined(unit, cp, *bwrap, {SELVO_BRIDGE_EXE, "--version"}), cp.p.work,
                    cp.p.env());
    if (r.exit_code != 0) return "the built service cannot run as an unprivileged user: " + r.err;
    return std::nullopt;
}

std::unique_ptr<Process> start_confined(const UnitSettings& unit, const ConfinedPlant& cp,
                                        const fs::path& bwrap,
                                        const std::vector<fs::path>& in_system = {},
                                        const std::vector<fs::path>& extra = {}) {
    return std::make_unique<Process>(
        confined(unit, cp, bwrap, {SELVO_BRIDGE_EXE}, in_system, extra), cp.p.work, cp.p.env());
}

// The quit file, as an operator stops the service; it ends in order.
void quit(const ConfinedPlant& cp, Process& svc) {
    write_file(cp.p.work / "quit", "");
    const ProcessResult r = svc.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The mode a file is made with, 0666 by the service, under the unit's umask.
fs::perms made_mode(const UnitSettings& unit) {
    const std::string umask = last_value(unit, "UMask");
    return fs::perms(0666 & ~(umask.empty() ? 0022 : std::stoi(umask, nullptr, 8)));
}

// The graviton text of scale W1 for a raw reading of analog input 1, by the calibration of the
// plant's settings file (offset 200, coefficient 0.5).
std::string graviton_w1(long raw) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "W1=%.3f", (static_cast<double>(raw) - 200) * 0.5);
    return buf;
}

class SandboxedService : public ::testing::Test {
protected:
    void SetUp() override {
        bwrap = find_program("bwrap");
        ASSERT_TRUE(fs::exists(kUnitFile));
    }
    // Skips the test, with the reason, where the sandbox cannot be built.
    bool confinable(const ConfinedPlant& cp) {
        reason = cannot_confine(unit, cp, bwrap);
        return !reason;
    }

    UnitSettings unit = service_settings(kUnitFile);
    std::optional<fs::path> bwrap;
    std::optional<std::string> reason;
};

}  // namespace

TEST_F(SandboxedService, ConvertsAnOrderAndBatchEvidenceWithLiveReadings) {
    ConfinedPlant cp;
    cp.install();
    if (!confinable(cp)) GTEST_SKIP() << *reason;
    const Plant& p = cp.p;
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", read_file(kInbound / "P1ZAKB4711.xml"));
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    auto svc = start_confined(unit, cp, *bwrap);

    ASSERT_TRUE(eventually(
        [&] {
            // Each input is archived once what it became is in place.
            return fs::exists(p.from_manager / "archive/P1ZAKB4711.be2") &&
                   fs::exists(p.from_selvo / "archive/P1ZAKB4711.xml");
        },
        std::chrono::seconds(30), svc.get()))
        << svc->err_so_far();
    EXPECT_EQ(read_text(p.to_manager / "P1ZAKB4711.ord"), read_file(kInbound / "P1ZAKB4711.ord"));
    EXPECT_EQ(read_text(p.to_selvo / "P1ZAKQ4711.xml"), read_file(kOutbound / "P1ZAKQ4711.xml"));

    // What the service writes is made under the unit's umask; as root, by the service's user
    // and in the group of the plant's folder, which the plant's programs read through.
    for (const fs::path& f : {p.to_manager / "P1ZAKB4711.ord", p.to_selvo / "P1ZAKQ4711.xml"}) {
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, made_mode(unit)) << f;
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, kServiceUid) << f;
            EXPECT_EQ(st.st_gid, kPlantGid) << f;
        }
    }

    // The table is the plant's live one, not a copy made at start-up: a reading changed by
    // another process reaches the next report.
    p.table->ctl({"set", "IORSH_AI_01", "1400"});
    Plant::drop(p.from_manager, "P1ZAKB4712.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    ASSERT_TRUE(eventually([&] { return fs::exists(p.to_selvo / "P1ZAKQ4712.xml"); },
                           std::chrono::seconds(30), svc.get()))
        << svc->err_so_far();
    const auto report = parse_report(read_text(p.to_selvo / "P1ZAKQ4712.xml"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get("INFO2"), graviton_w1(1400));

    quit(cp, *svc);
    EXPECT_NE(read_file(p.kyrsys / "log" / "selvo_bridge.log").find("INFO: exiting"),
              std::string::npos);
}

// A folder of the plant outside /kyrsys lies in the read-only system: the service cannot write
// there until a drop-in names it in ReadWritePaths=, and then it can.
TEST_F(SandboxedService, WritesOutsideThePlantOnlyWhereADropInAllowsIt) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "ReadWritePaths= names the folder" : "no drop-in");
        ConfinedPlant cp;
        Plant& p = cp.p;
        p.to_selvo = p.tmp / "srv" / "dispatch_import";
        fs::create_directories(p.to_selvo);
        cp.install({p.to_selvo});
        if (!confinable(cp)) GTEST_SKIP() << *reason;
        Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
        const std::vector<fs::path> extra =
            allowed ? std::vector<fs::path>{p.to_selvo} : std::vector<fs::path>{};
        auto svc = start_confined(unit, cp, *bwrap, {p.to_selvo}, extra);

        if (allowed) {
            ASSERT_TRUE(eventually([&] { return fs::exists(p.to_selvo / "P1ZAKQ4711.xml"); },
                                   std::chrono::seconds(30), svc.get()))
                << svc->err_so_far();
            EXPECT_EQ(read_text(p.to_selvo / "P1ZAKQ4711.xml"),
                      read_file(kOutbound / "P1ZAKQ4711.xml"));
        } else {
            ASSERT_TRUE(svc->wait_for_err(
                [](const std::string& err) {
                    return err.find("Read-only file system") != std::string::npos;
                },
                std::chrono::seconds(30)))
                << svc->err_so_far();
            EXPECT_EQ(Plant::files(p.to_selvo), std::vector<std::string>{});
            // The batch evidence stays for the next cycle.
            EXPECT_EQ(Plant::files(p.from_manager), std::vector<std::string>{"P1ZAKB4711.be2"});
        }
        quit(cp, *svc);
    }
}

TEST(SandboxUnit, SystemdRatesTheUnitsExposureAsLow) {
    const std::optional<fs::path> analyze = find_program("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze (Debian's systemd) is not installed";
    const ProcessResult r =
        run_process({analyze->string(), "security", "--offline=true", kUnitFile.string()},
                    kUnitFile.parent_path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::smatch m;
    const std::regex overall(R"(Overall exposure level for selvo_bridge\.service: ([0-9.]+))");
    ASSERT_TRUE(std::regex_search(r.out, m, overall)) << r.out;
    EXPECT_LE(std::stod(m[1]), 2.0) << r.out;
}
