// The first-existing look-ups over candidate lists, run from a working directory beside a
// plant-like tree. The installation root is moved into the temporary directory, so that the
// machine's own /kyrsys/ plays no part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "kyrlib/constants.hpp"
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
    void SetUp() override {
        fs::create_directories(tmp_ / "work");
        old_cwd_ = fs::current_path();
        fs::current_path(tmp_ / "work");
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // The list with its installation entries moved under the temporary directory.
    std::vector<std::string> rooted(const std::vector<std::string>& l) const {
        std::vector<std::string> out;
        for (const auto& s : l) out.push_back(s.starts_with("/") ? tmp_.path().string() + s : s);
        return out;
    }
    std::string inst(const std::string& abs) const { return tmp_.path().string() + abs; }
    void make_file(const std::string& p) const { write_file(p, "x"); }

    TempDir tmp_;
    fs::path old_cwd_;
};

}  // namespace

TEST_F(PlantTree, TryFilePrefersEarlierCandidatesAndSkipsDirectories) {
    const auto locs = rooted(SETTINGS_INI_LOCATIONS);
    EXPECT_EQ(try_file(locs), std::nullopt);

    make_file(inst("/kyrsys/set/settings/settings.ini"));
    fs::create_directories("../set/settings.ini");  // a directory of that name does not count
    EXPECT_EQ(try_file(locs), inst("/kyrsys/set/settings/settings.ini"));

    make_file(inst("/kyrsys/set/settings.ini"));
    EXPECT_EQ(try_file(locs), inst("/kyrsys/set/settings.ini"));

    fs::remove("../set/settings.ini");
    make_file("../set/settings.ini");
    // The candidate comes back exactly as written, not resolved.
    EXPECT_EQ(try_file(locs), "../set/settings.ini");

    EXPECT_EQ(try_file({}), std::nullopt);
}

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

TEST_F(PlantTree, TryFileGlobFirstMatchingPatternInListingOrder) {
    const auto locs = rooted(SIGNALS_DAT_LOCATIONS);
    EXPECT_EQ(try_file_glob(locs), std::nullopt);

    // Only the installation has streams, and only compressed JSON lines: ".jsons" must not
    // take the ".jsons.xz" file.
    make_file(inst("/kyrsys/signalsrecorder/signals_2024.jsons.xz"));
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
    EXPECT_EQ(try_file_glob({"nothing*", "signals*.msgpack"}),
              std::vector<std::string>{"signalsA.msgpack"});
    EXPECT_EQ(try_file_glob({}), std::nullopt);
}

TEST(LocationLists, ExchangeDirectoryListsAreBuiltAlike) {
    auto swapped = [](std::string name) {
        std::vector<std::string> out;
        for (std::string s : CTR_MAN_LOCATIONS) {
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
        auto first_abs = std::find_if(l->begin(), l->end(),
                                      [](const std::string& s) { return s.starts_with("/"); });
        EXPECT_TRUE(std::all_of(first_abs, l->end(), [](const std::string& s) {
            return s.starts_with("/kyrsys/");
        })) << l->front();
        EXPECT_NE(first_abs, l->begin()) << l->front();
    }
}
