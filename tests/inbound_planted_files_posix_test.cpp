// Names planted in the exchange folders by another account: a symbolic link where the service
// creates a file is removed, never written through; a link, a FIFO or a device under an input's
// name is left where it is with one WARNING, and the pass goes on (a FIFO never blocks it, a
// device is never read). The tarnel lists keep their owner and mode when they are replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/config/settings.hpp"
#include "selvo_bridge/operations/check.hpp"

using namespace selvo_bridge;
using namespace testsupport;

namespace {

constexpr const char* kSecret = "root:only:this\n";

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

std::string good_export() {
    return recipe_export_xml({receptura("<rid>1</rid><nazov>N</nazov>", recipe_item("1003", "1"))});
}

// A file only the service's account should reach, and a link to it planted at `at`.
fs::path plant_link(const Plant& p, const fs::path& at) {
    const fs::path secret = p.tmp / "secret";
    if (!fs::exists(secret)) write_file(secret, kSecret);
    fs::create_symlink(secret, at);
    return secret;
}

// The settings of the plant, as the check reads them.
Settings plant_settings(const Plant& p) {
    return {p.from_selvo.string(),
            p.to_selvo.string(),
            p.to_manager.string(),
            p.from_manager.string(),
            p.material_list.string(),
            p.recipe_list.string(),
            p.prefix};
}

struct PlantedNameCase {
    const char* what;
    // Plants links where the service is about to create files, runs it, and returns the names
    // that must hold a regular file of the service's afterwards.
    std::function<std::vector<fs::path>(Plant&)> run;
};

const PlantedNameCase kPlantedNames[] = {
    {"the start-up probe of every exchange directory",
     [](Plant& p) {
         const fs::path dirs[] = {p.from_selvo, p.to_selvo, p.to_manager, p.from_manager};
         for (const fs::path& d : dirs) {
             plant_link(p, d / "selvo_bridge_check_");
             // The names this process's probes take next.
             for (int n = 1; n <= 64; ++n)
                 plant_link(p, d / ("selvo_bridge_check_" + std::to_string(getpid()) + "_" +
                                    std::to_string(n) + "_"));
         }
         const Settings s = plant_settings(p);
         PlantCheck check;
         check_directories(check, s);
         return std::vector<fs::path>{};
     }},
    {"the temporary name of an order file",
     [](Plant& p) {
         plant_link(p, p.to_manager / "P1ZAKB1.ord_");
         Plant::drop(p.from_selvo, "P1ZAKB1.xml", good_order());
         EXPECT_FALSE(p.inbound_pass());
         return std::vector<fs::path>{p.to_manager / "P1ZAKB1.ord"};
     }},
    {"the temporary names of both tarnel lists",
     [](Plant& p) {
         plant_link(p, fs::path(p.recipe_list.string() + "_"));
         plant_link(p, fs::path(p.material_list.string() + "_"));
         Plant::drop(p.from_selvo, "P1RECB1.xml", good_export());
         EXPECT_FALSE(p.inbound_pass());
         return std::vector<fs::path>{p.recipe_list, p.material_list};
     }},
    {"the temporary name of a batch report",
     [](Plant& p) {
         plant_link(p, p.to_selvo / "P1ZAKQ4711.xml_");
         fs::copy_file(kOutbound / "P1ZAKB4711.be2", p.from_manager / "P1ZAKB4711.be2");
         EXPECT_FALSE(p.outbound_pass());
         return std::vector<fs::path>{p.to_selvo / "P1ZAKQ4711.xml"};
     }},
};

}  // namespace

TEST(PlantedNames, ALinkWhereTheServiceCreatesAFileIsNeverWrittenThrough) {
    for (const auto& c : kPlantedNames) {
        SCOPED_TRACE(c.what);
        Plant p;
        for (const fs::path& made : c.run(p)) {
            EXPECT_EQ(fs::symlink_status(made).type(), fs::file_type::regular) << made;
            EXPECT_NE(read_file(made), kSecret) << made;
        }
        EXPECT_EQ(read_file(p.tmp / "secret"), kSecret) << "the link's target is untouched";
    }
}

// A copy killed between making its start-up probe and removing it leaves the probe behind; the
// next look at the folder removes it, and a link there goes without its target.
TEST(PlantedNames, ProbesLeftByACopyThatWasKilledAreRemovedByTheNextCheck) {
    Plant p;
    write_file(p.from_selvo / "selvo_bridge_check_99999_3_", "");
    plant_link(p, p.to_manager / "selvo_bridge_check_99999_4_");
    const Settings s = plant_settings(p);
    PlantCheck check;
    check_directories(check, s);
    for (const fs::path& d : {p.from_selvo, p.to_selvo, p.to_manager, p.from_manager})
        EXPECT_EQ(Plant::files(d), std::vector<std::string>{}) << d;
    EXPECT_EQ(read_file(p.tmp / "secret"), kSecret);
}

namespace {

// Long enough for any pass on a loaded machine; a pass that takes longer is one that never ends.
constexpr auto kHang = std::chrono::seconds(30);

// Runs a pass on a thread of its own. A pass blocked on a FIFO or reading a device without end
// cannot be stopped from here, so one that has not ended by kHang ends the test program.
bool bounded_pass(const std::function<bool()>& pass) {
    auto task = std::make_shared<std::packaged_task<bool()>>(pass);
    std::future<bool> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(kHang) == std::future_status::timeout) {
        std::cerr << "the pass has not ended: it is blocked on, or reading, a planted file\n";
        std::_Exit(EXIT_FAILURE);
    }
    return done.get();
}

struct Untaken {
    const char* what;
    // Makes the entry at `at`.
    std::function<void(const Plant&, const fs::path&)> make;
};

const Untaken kUntaken[] = {
    {"a FIFO", [](const Plant&, const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
    {"a link to a file the service may read",
     [](const Plant& p, const fs::path& at) { plant_link(p, at); }},
    {"a link to an endless device",
     [](const Plant&, const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
};

struct Inbox {
    const char* name;
    bool inbound;
};
constexpr Inbox kInboxes[] = {{"P1ZAKB1.xml", true}, {"P1RECB1.xml", true}, {"P1ZAKB1.be2", false}};

}  // namespace

TEST(PlantedNames, ALinkFifoOrDeviceUnderAnInputsNameIsLeftWithOneWarning) {
    for (const auto& u : kUntaken) {
        for (const auto& box : kInboxes) {
            SCOPED_TRACE(std::string(u.what) + " named " + box.name);
            Plant p;
            const fs::path dir = box.inbound ? p.from_selvo : p.from_manager;
            const fs::path at = dir / box.name;
            u.make(p, at);
            // A good input beside it is still converted.
            if (box.inbound) Plant::drop(dir, "P1ZAKB2.xml", good_order());

            LogCapture log;
            for (int pass = 0; pass < 3; ++pass)
                EXPECT_FALSE(bounded_pass([&] {
                    return box.inbound ? p.inbound_pass() : p.outbound_pass();
                })) << "no failure: nothing was taken";

            EXPECT_EQ(log.count("WARNING: " + at.string() + " is no regular file"), 1u)
                << log.text();
            EXPECT_EQ(log.count("ERROR"), 0u) << log.text();
            EXPECT_EQ(log.text().find("root:only"), std::string::npos) << "never read";
            EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << "left where it is";
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "archive" / box.name)));
            if (box.inbound) {
                EXPECT_TRUE(fs::is_regular_file(p.to_manager / "P1ZAKB2.ord"));
            }
        }
    }
}

TEST(PlantedNames, AWarnedNameIsWarnedAgainOnceItWasGoneForAPass) {
    Plant p;
    const fs::path at = p.from_selvo / "P1ZAKB1.xml";
    ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
    LogCapture log;
    EXPECT_FALSE(bounded_pass([&] { return p.inbound_pass(); }));
    fs::remove(at);
    EXPECT_FALSE(p.inbound_pass());
    ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
    EXPECT_FALSE(bounded_pass([&] { return p.inbound_pass(); }));
    EXPECT_EQ(log.count("WARNING: " + at.string() + " is no regular file"), 2u) << log.text();
}

TEST(TarnelLists, AReplacedListKeepsItsModeAndOwner) {
    Plant p;
    // The owner is given away only by a process that may; the mode always.
    const bool may_chown = geteuid() == 0;
    constexpr uid_t kStation = 4711;
    for (const fs::path& list : {p.recipe_list, p.material_list}) {
        ASSERT_EQ(chmod(list.c_str(), 0664), 0);
        if (may_chown) {
            ASSERT_EQ(chown(list.c_str(), kStation, kStation), 0);
        }
    }
    Plant::drop(p.from_selvo, "P1RECB1.xml", good_export());
    const mode_t umask_was = umask(022);
    EXPECT_FALSE(p.inbound_pass());
    umask(umask_was);

    for (const fs::path& list : {p.recipe_list, p.material_list}) {
        SCOPED_TRACE(list);
        struct stat st;
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        if (may_chown) {
            EXPECT_EQ(st.st_uid, kStation);
            EXPECT_EQ(st.st_gid, kStation);
        }
    }
    EXPECT_NE(read_file(p.recipe_list).find("Recipe=N"), std::string::npos) << "it was replaced";
}
