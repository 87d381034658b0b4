// The location lists entry by entry, as a plant installs them and as KYRSYS_ROOT moves them, and
// the first-existing look-ups over them, run from a working directory beside a plant-like tree.
// The installation root is moved into the temporary directory, so that the machine's own /kyrsys/
// plays no part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "kyrlib/files/locations.hpp"
#include "test_support.hpp"

using namespace kyrlib::constants;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// A plant tree: <tmp>/work is the working directory, <tmp>/set etc. its neighbours, and
// <tmp>/kyrsys stands in for the installation.
class PlantTree : public ::testing::Test {
protected:
    // The process moves into <tmp>/work, so the relative candidates "../set", "../comm" and so on
    // resolve to siblings inside the temporary directory. The old working directory is saved and
    // restored in TearDown, so later tests do not run inside this tree.
    void SetUp() override {
        fs::create_directories(tmp_ / "work");
        old_cwd_ = fs::current_path();
        fs::current_path(tmp_ / "work");
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // The list with its installation entries moved under the temporary directory.
    std::vector<std::string> rooted(const std::vector<std::string>& l) const {
        std::vector<std::string> out;
        // Each absolute entry gets the temporary path put in front of it. For example
        // "/kyrsys/set/settings.ini" becomes "<tmp>/kyrsys/set/settings.ini". Relative entries
        // stay as they are, so the look-ups never touch the real installation.
        for (const auto& s : l) out.push_back(s.starts_with("/") ? tmp_.path().string() + s : s);
        return out;
    }
    // An installation entry of the lists ("/kyrsys/...", wherever KYRSYS_ROOT put it) under the
    // temporary directory.
    std::string inst(const std::string& abs) const {
        // The path first goes through kyrsys_path, so under a moved root
        // "/kyrsys/set/settings.ini" becomes "/srv/plant7/set/settings.ini" before the prefix.
        // This matches what rooted() makes of the lists in the same run.
        return tmp_.path().string() + kyrsys_path(abs);
    }
    void make_file(const std::string& p) const { write_file(p, "x"); }

    TempDir tmp_;
    fs::path old_cwd_;
};

// Every list, every entry: with KYRSYS_ROOT unset or empty, and with KYRSYS_ROOT=/srv/plant7.
struct ListCase {
    const char* name;
    // A pointer to the library's own list, so the table is compared with the live object.
    // "installed" is the expected list with KYRSYS_ROOT unset or empty, and "moved" the one with
    // KYRSYS_ROOT=/srv/plant7.
    const std::vector<std::string>* list;
    std::vector<std::string> installed;
    std::vector<std::string> moved;
};
// Most lists give all relative entries first, then the same entries under the root. The signals
// list also has history/signals entries that exist only under the root. The captions list
// alternates relative and absolute entries per language.
const ListCase kLists[] = {
    {"BASE_INI_LOCATIONS",
     &BASE_INI_LOCATIONS,
     {"../set/base.ini", "../set/base/base.ini", "/kyrsys/set/base.ini",
      "/kyrsys/set/base/base.ini"},
     {"../set/base.ini", "../set/base/base.ini", "/srv/plant7/set/base.ini",
      "/srv/plant7/set/base/base.ini"}},
    {"PARAMETERS_INI_LOCATIONS",
     &PARAMETERS_INI_LOCATIONS,
     {"../set/parameters.ini", "../set/parameters/parameters.ini", "/kyrsys/set/parameters.ini",
      "/kyrsys/set/parameters/parameters.ini"},
     {"../set/parameters.ini", "../set/parameters/parameters.ini", "/srv/plant7/set/parameters.ini",
      "/srv/plant7/set/parameters/parameters.ini"}},
    {"PLACEMENT_INI_LOCATIONS",
     &PLACEMENT_INI_LOCATIONS,
     {"../comm/placemnt.ini", "../comm/placemnt/placemnt.ini", "../comm/cs/placemnt/placemnt.ini",
      "../comm/sk/placemnt/placemnt.ini", "../comm/en/placemnt/placemnt.ini",
      "/kyrsys/comm/placemnt.ini", "/kyrsys/comm/placemnt/placemnt.ini",
      "/kyrsys/comm/cs/placemnt/placemnt.ini", "/kyrsys/comm/sk/placemnt/placemnt.ini",
      "/kyrsys/comm/en/placemnt/placemnt.ini"},
     {"../comm/placemnt.ini", "../comm/placemnt/placemnt.ini", "../comm/cs/placemnt/placemnt.ini",
      "../comm/sk/placemnt/placemnt.ini", "../comm/en/placemnt/placemnt.ini",
      "/srv/plant7/comm/placemnt.ini", "/srv/plant7/comm/placemnt/placemnt.ini",
      "/srv/plant7/comm/cs/placemnt/placemnt.ini", "/srv/plant7/comm/sk/placemnt/placemnt.ini",
      "/srv/plant7/comm/en/placemnt/placemnt.ini"}},
    {"MATERIAL_INI_LOCATIONS",
     &MATERIAL_INI_LOCATIONS,
     {"../comm/material.ini", "../comm/material/material.ini", "../comm/cs/material/material.ini",
      "../comm/sk/material/material.ini", "../comm/en/material/material.ini",
      "/kyrsys/comm/material.ini", "/kyrsys/comm/material/material.ini",
      "/kyrsys/comm/cs/material/material.ini", "/kyrsys/comm/sk/material/material.ini",
      "/kyrsys/comm/en/material/material.ini"},
     {"../comm/material.ini", "../comm/material/material.ini", "../comm/cs/material/material.ini",
      "../comm/sk/material/material.ini", "../comm/en/material/material.ini",
      "/srv/plant7/comm/material.ini", "/srv/plant7/comm/material/material.ini",
      "/srv/plant7/comm/cs/material/material.ini", "/srv/plant7/comm/sk/material/material.ini",
      "/srv/plant7/comm/en/material/material.ini"}},
    {"SETTINGS_INI_LOCATIONS",
     &SETTINGS_INI_LOCATIONS,
     {"../set/settings.ini", "../set/settings/settings.ini", "/kyrsys/set/settings.ini",
      "/kyrsys/set/settings/settings.ini"},
     {"../set/settings.ini", "../set/settings/settings.ini", "/srv/plant7/set/settings.ini",
      "/srv/plant7/set/settings/settings.ini"}},
    {"SIGNALS_DAT_LOCATIONS",
     &SIGNALS_DAT_LOCATIONS,
     {"../signalsrecorder/signals*.dat", "../signalsrecorder/signals*.jsons",
      "../signalsrecorder/signals*.jsons.xz", "../signalsrecorder/signals*.msgpack",
      "../signalsrecorder/signals*.msgpack.xz", "/kyrsys/signalsrecorder/signals*.dat",
      "/kyrsys/signalsrecorder/signals*.jsons", "/kyrsys/signalsrecorder/signals*.jsons.xz",
      "/kyrsys/signalsrecorder/signals*.msgpack", "/kyrsys/signalsrecorder/signals*.msgpack.xz",
      "/kyrsys/history/signals/signals*.dat", "/kyrsys/history/signals/signals*.jsons",
      "/kyrsys/history/signals/signals*.jsons.xz", "/kyrsys/history/signals/signals*.msgpack",
      "/kyrsys/history/signals/signals*.msgpack.xz"},
     {"../signalsrecorder/signals*.dat", "../signalsrecorder/signals*.jsons",
      "../signalsrecorder/signals*.jsons.xz", "../signalsrecorder/signals*.msgpack",
      "../signalsrecorder/signals*.msgpack.xz", "/srv/plant7/signalsrecorder/signals*.dat",
      "/srv/plant7/signalsrecorder/signals*.jsons", "/srv/plant7/signalsrecorder/signals*.jsons.xz",
      "/srv/plant7/signalsrecorder/signals*.msgpack",
      "/srv/plant7/signalsrecorder/signals*.msgpack.xz", "/srv/plant7/history/signals/signals*.dat",
      "/srv/plant7/history/signals/signals*.jsons", "/srv/plant7/history/signals/signals*.jsons.xz",
      "/srv/plant7/history/signals/signals*.msgpack",
      "/srv/plant7/history/signals/signals*.msgpack.xz"}},
    {"PARAM_CAPTIONS_LOCATIONS",
     &PARAM_CAPTIONS_LOCATIONS,
     {"../lingual/data/param.ini", "../lingual/data/cs/param.cs",
      "/kyrsys/lingual/data/cs/param.cs", "../lingual/data/sk/param.sk",
      "/kyrsys/lingual/data/sk/param.sk"},
     {"../lingual/data/param.ini", "../lingual/data/cs/param.cs",
      "/srv/plant7/lingual/data/cs/param.cs", "../lingual/data/sk/param.sk",
      "/srv/plant7/lingual/data/sk/param.sk"}},
    {"CTR_MAN_LOCATIONS",
     &CTR_MAN_LOCATIONS,
     {"../comm/ctr_man", "../comm/cs/ctr_man", "../comm/sk/ctr_man", "/kyrsys/comm/ctr_man",
      "/kyrsys/comm/cs/ctr_man", "/kyrsys/comm/sk/ctr_man"},
     {"../comm/ctr_man", "../comm/cs/ctr_man", "../comm/sk/ctr_man", "/srv/plant7/comm/ctr_man",
      "/srv/plant7/comm/cs/ctr_man", "/srv/plant7/comm/sk/ctr_man"}},
    {"DIS_MAN_LOCATIONS",
     &DIS_MAN_LOCATIONS,
     {"../comm/dis_man", "../comm/cs/dis_man", "../comm/sk/dis_man", "/kyrsys/comm/dis_man",
      "/kyrsys/comm/cs/dis_man", "/kyrsys/comm/sk/dis_man"},
     {"../comm/dis_man", "../comm/cs/dis_man", "../comm/sk/dis_man", "/srv/plant7/comm/dis_man",
      "/srv/plant7/comm/cs/dis_man", "/srv/plant7/comm/sk/dis_man"}},
    {"MAN_CTR_LOCATIONS",
     &MAN_CTR_LOCATIONS,
     {"../comm/man_ctr", "../comm/cs/man_ctr", "../comm/sk/man_ctr", "/kyrsys/comm/man_ctr",
      "/kyrsys/comm/cs/man_ctr", "/kyrsys/comm/sk/man_ctr"},
     {"../comm/man_ctr", "../comm/cs/man_ctr", "../comm/sk/man_ctr", "/srv/plant7/comm/man_ctr",
      "/srv/plant7/comm/cs/man_ctr", "/srv/plant7/comm/sk/man_ctr"}},
    {"MAN_DIS_LOCATIONS",
     &MAN_DIS_LOCATIONS,
     {"../comm/man_dis", "../comm/cs/man_dis", "../comm/sk/man_dis", "/kyrsys/comm/man_dis",
      "/kyrsys/comm/cs/man_dis", "/kyrsys/comm/sk/man_dis"},
     {"../comm/man_dis", "../comm/cs/man_dis", "../comm/sk/man_dis", "/srv/plant7/comm/man_dis",
      "/srv/plant7/comm/cs/man_dis", "/srv/plant7/comm/sk/man_dis"}},
};

// Must agree with the "/srv/plant7" written throughout the moved columns above.
const std::string kMovedRoot = "/srv/plant7";

// Sets KYRSYS_ROOT (or removes it, for an absent value) and puts it back as it was.
class RootGuard {
public:
    // The old value is recorded only if the variable was set. An unset variable leaves was_ empty,
    // so the destructor removes it again instead of setting it to "".
    explicit RootGuard(const std::optional<std::string>& root) {
        if (const char* was = std::getenv("KYRSYS_ROOT")) was_ = was;
        set(root);
    }
    ~RootGuard() { set(was_); }
    // Copying is deleted so that exactly one guard restores each saved value.
    RootGuard(const RootGuard&) = delete;
    RootGuard& operator=(const RootGuard&) = delete;

private:
    static void set(const std::optional<std::string>& root) {
        testsupport::set_env("KYRSYS_ROOT", root);
    }
    std::optional<std::string> was_;
};

}  // namespace

// The lists are made when the program starts, from the KYRSYS_ROOT it was started with; the test
// below starts this test program again under each root.
TEST(LocationLists, MatchTheTableForTheRootOfThisRun) {
    // The lists are fixed when the program starts, so the only table that applies is the one for
    // the root of this run. Any root other than empty, kMovedRoot or kMovedRoot with a trailing
    // slash has no table here and is skipped.
    const char* env = std::getenv("KYRSYS_ROOT");
    const std::string root = env ? env : "";
    if (!root.empty() && root != kMovedRoot && root != kMovedRoot + "/")
        GTEST_SKIP() << "started with KYRSYS_ROOT=" << root << ", a root of its own";
    // An empty KYRSYS_ROOT counts as unset.
    const bool moved = !root.empty();
    for (const auto& c : kLists) EXPECT_EQ(*c.list, moved ? c.moved : c.installed) << c.name;
}

TEST(LocationLists, FollowTheRootTheProgramStartsWith) {
    const fs::path self = testsupport::own_executable();
    struct RootCase {
        const char* what;
        std::optional<std::string> root;
    };
    const RootCase cases[] = {
        {"unset", std::nullopt},
        {"empty", ""},
        {"moved", kMovedRoot},
        {"moved, with a trailing slash", kMovedRoot + "/"},
    };
    TempDir cwd;
    for (const auto& c : cases) {
        // The test program runs itself again with only the table test selected, in a fresh working
        // directory and with KYRSYS_ROOT set or removed for the child.
        auto r = testsupport::run_process(
            {self.string(), "--gtest_filter=LocationLists.MatchTheTableForTheRootOfThisRun"},
            cwd.path(), {{"KYRSYS_ROOT", c.root}});
        // A skipped test also exits with 0. The output is therefore checked for googletest's
        // summary of one passed test and for the absence of any "SKIPPED".
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
        // Run, not skipped.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << c.what << "\n" << r.out;
    }
}

// Traced cases: "/srv/plant7/" gives no doubled slash, and "/kyrsys" alone maps to the root
// itself. A relative root such as "build/demo" is used as given, and root "/" gives
// "/set/settings.ini", not "//set/...". Only a path that begins with the whole component "/kyrsys"
// moves, so "/kyrsys2" and "/opt/kyrsys" do not.
TEST(InstallationRoot, MovesOnlyPathsUnderKyrsys) {
    struct Case {
        std::optional<std::string> root;
        std::string path, want;
    };
    const Case cases[] = {
        {std::nullopt, "/kyrsys/log/selvo_bridge.log", "/kyrsys/log/selvo_bridge.log"},
        {"", "/kyrsys/conf/selvo_bridge.hjson", "/kyrsys/conf/selvo_bridge.hjson"},
        {"/srv/plant7", "/kyrsys/log/selvo_bridge.log", "/srv/plant7/log/selvo_bridge.log"},
        {"/srv/plant7/", "/kyrsys/log/selvo_bridge.log", "/srv/plant7/log/selvo_bridge.log"},
        {"/srv/plant7", "/kyrsys", "/srv/plant7"},
        {"/srv/plant7", "/kyrsys/", "/srv/plant7/"},
        {"/srv/plant7", "/kyrsys/signalsrecorder/signals*.dat",
         "/srv/plant7/signalsrecorder/signals*.dat"},
        {"build/demo", "/kyrsys/set/settings.ini", "build/demo/set/settings.ini"},
        {"/", "/kyrsys/set/settings.ini", "/set/settings.ini"},
        {"/", "/kyrsys", "/"},
        // Nothing else moves: relative paths, look-alikes, other absolute paths.
        {"/srv/plant7", "../set/settings.ini", "../set/settings.ini"},
        {"/srv/plant7", "selvo_bridge.hjson", "selvo_bridge.hjson"},
        {"/srv/plant7", "/kyrsys2/set/settings.ini", "/kyrsys2/set/settings.ini"},
        {"/srv/plant7", "/opt/kyrsys/set/settings.ini", "/opt/kyrsys/set/settings.ini"},
        {"/srv/plant7", "kyrsys/set/settings.ini", "kyrsys/set/settings.ini"},
    };
    for (const auto& c : cases) {
        // The guard lives for one iteration, so each case sees only its own root. The expectations
        // require kyrsys_path to read the variable at each call.
        RootGuard guard(c.root);
        EXPECT_EQ(kyrsys_path(c.path), c.want) << c.root.value_or("<unset>") << " " << c.path;
    }
    // The guards nest. "moved" is destroyed first and brings back the unset state, then "unset"
    // restores the value from before the test.
    RootGuard unset(std::nullopt);
    EXPECT_EQ(kyrsys_root(), "/kyrsys");
    RootGuard moved("/srv/plant7/");
    // The trailing slash is dropped from the root.
    EXPECT_EQ(kyrsys_root(), "/srv/plant7");
}

// try_file returns the first candidate, in list order, that is an existing regular file. Trace
// with the settings list: a directory at index 0 is skipped, so the file at index 3 wins. Then the
// file at index 2 wins. Once index 0 is a real file, it wins and comes back in its relative form.
TEST_F(PlantTree, TryFilePrefersEarlierCandidatesAndSkipsDirectories) {
    const auto locs = rooted(SETTINGS_INI_LOCATIONS);
    EXPECT_EQ(try_file(locs), std::nullopt);

    make_file(inst("/kyrsys/set/settings/settings.ini"));
    fs::create_directories("../set/settings.ini");  // a directory of that name does not count
    EXPECT_EQ(try_file(locs), inst("/kyrsys/set/settings/settings.ini"));

    make_file(inst("/kyrsys/set/settings.ini"));
    EXPECT_EQ(try_file(locs), inst("/kyrsys/set/settings.ini"));

    // std::filesystem::remove takes the empty directory away, so a file can be made at the same
    // path.
    fs::remove("../set/settings.ini");
    make_file("../set/settings.ini");
    // The candidate comes back exactly as written, not resolved.
    EXPECT_EQ(try_file(locs), "../set/settings.ini");

    EXPECT_EQ(try_file({}), std::nullopt);
}

// This mirrors try_file for directories. A file at index 0 is ignored, the directory under the
// installation at index 5 is found, and then the relative one at index 1 takes precedence.
TEST_F(PlantTree, TryDirTakesOnlyDirectories) {
    const auto locs = rooted(MAN_DIS_LOCATIONS);
    EXPECT_EQ(try_dir(locs), std::nullopt);
    make_file("../comm/man_dis");  // a file of that name does not count
    fs::create_directories(inst("/kyrsys/comm/sk/man_dis"));
    EXPECT_EQ(try_dir(locs), inst("/kyrsys/comm/sk/man_dis"));
    fs::create_directories("../comm/cs/man_dis");
    EXPECT_EQ(try_dir(locs), "../comm/cs/man_dis");
    EXPECT_EQ(try_dir({}), std::nullopt);
}

// try_file_glob goes through the patterns in order and returns every match of the first pattern
// that matches anything. It returns nullopt when none match.
TEST_F(PlantTree, TryFileGlobFirstMatchingPatternInListingOrder) {
    const auto locs = rooted(SIGNALS_DAT_LOCATIONS);
    EXPECT_EQ(try_file_glob(locs), std::nullopt);

    // Only the installation has streams, and only compressed JSON lines: ".jsons" must not
    // take the ".jsons.xz" file.
    make_file(inst("/kyrsys/signalsrecorder/signals_2024.jsons.xz"));
    // The ".bak" file must not match "signals*.jsons.xz" either, so a pattern has to match up to
    // the end of the name.
    make_file(inst("/kyrsys/signalsrecorder/signals_2024.jsons.xz.bak"));
    auto found = try_file_glob(locs);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found,
              std::vector<std::string>{inst("/kyrsys/signalsrecorder/signals_2024.jsons.xz")});

    // Beside the working directory: .dat files win over .jsons ones, all of them, in the
    // directory's order; '*' may stand for nothing; other names are left out.
    for (const char* n : {"signals3.dat", "signals.dat", "signals10.dat", "signals1.jsons",
                          "xsignals1.dat", "signals1.dat.bak", "readme.txt"})
        make_file(std::string("../signalsrecorder/") + n);
    // The expected list follows the directory's own iteration order, not sorted order. It keeps
    // signals3.dat, signals.dat and signals10.dat, where '*' may match nothing. xsignals1.dat does
    // not start with "signals", signals1.dat.bak does not end in ".dat", and signals1.jsons
    // belongs to a later pattern.
    std::vector<std::string> want;
    for (const auto& e : fs::directory_iterator("../signalsrecorder")) {
        std::string n = e.path().filename().string();
        if (n.starts_with("signals") && n.ends_with(".dat"))
            want.push_back("../signalsrecorder/" + n);
    }
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(try_file_glob(locs), want);

    // A pattern without a directory part matches in the working directory.
    make_file("signalsA.msgpack");
    // The first pattern matches nothing, so the second is used. Its match comes back as bare
    // "signalsA.msgpack", without "./".
    EXPECT_EQ(try_file_glob({"nothing*", "signals*.msgpack"}),
              std::vector<std::string>{"signalsA.msgpack"});
    EXPECT_EQ(try_file_glob({}), std::nullopt);
}

TEST(LocationLists, ExchangeDirectoryListsAreBuiltAlike) {
    auto swapped = [](std::string name) {
        std::vector<std::string> out;
        for (std::string s : CTR_MAN_LOCATIONS) {
            // The last occurrence of "ctr_man" (7 characters) in each entry is replaced. The other
            // three lists must then equal CTR_MAN_LOCATIONS entry for entry, in count and order.
            s.replace(s.rfind("ctr_man"), 7, name);
            out.push_back(s);
        }
        return out;
    };
    EXPECT_EQ(DIS_MAN_LOCATIONS, swapped("dis_man"));
    EXPECT_EQ(MAN_CTR_LOCATIONS, swapped("man_ctr"));
    EXPECT_EQ(MAN_DIS_LOCATIONS, swapped("man_dis"));
}

TEST(LocationLists, RelativeCandidatesComeFirst) {
    // Every list but the captions list holds its relative candidates before the absolute ones.
    for (const auto* l : {&BASE_INI_LOCATIONS, &PARAMETERS_INI_LOCATIONS, &PLACEMENT_INI_LOCATIONS,
                          &MATERIAL_INI_LOCATIONS, &SETTINGS_INI_LOCATIONS, &SIGNALS_DAT_LOCATIONS,
                          &CTR_MAN_LOCATIONS}) {
        // The first absolute entry splits the list.
        auto first_abs = std::find_if(l->begin(), l->end(),
                                      [](const std::string& s) { return s.starts_with("/"); });
        // Everything from that entry onwards must lie under the current root plus "/". No relative
        // entry may come after it, and no absolute entry may lie outside the installation. Only
        // CTR_MAN stands for the exchange lists, since the previous test ties the other three to
        // it.
        EXPECT_TRUE(std::all_of(first_abs, l->end(), [](const std::string& s) {
            return s.starts_with(kyrsys_root() + "/");
        })) << l->front();
        // At least one relative candidate must come before the absolute ones.
        EXPECT_NE(first_abs, l->begin()) << l->front();
    }
}
