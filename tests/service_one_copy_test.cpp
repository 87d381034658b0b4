// One copy per plant: the locks a copy holds on the directories it takes files from and on its
// working directory, keyed on the directory itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/operations/status.hpp"
#include "selvo_bridge/road/one_copy.hpp"
#include "test_support.hpp"

using namespace testsupport;
using selvo_bridge::AlreadyServed;
using selvo_bridge::CopyLocks;
using selvo_bridge::LOCK_FILE_NAME;
using selvo_bridge::LockProbe;

namespace {

// A second copy in this process: a lock belongs to the open directory, not to the process, so
// two holders in one process stand for two copies.
CopyLocks impatient() {
    return CopyLocks(std::chrono::milliseconds(0));
}

std::string served_message(CopyLocks& locks, const std::string& dir) {
    try {
        locks.take(dir);
    } catch (const AlreadyServed& e) {
        return e.what();
    }
    return "";
}

bool held(const fs::path& dir) {
    return selvo_bridge::probe_lock(dir.string()).found == LockProbe::Found::held;
}

// A second copy of the service on the plant's configuration, in a working folder of its own (an
// old control computer left running), to its end.
ProcessResult second_copy(const Plant& p) {
    const fs::path elsewhere = p.tmp / "elsewhere";
    fs::create_directories(elsewhere);
    return run_process({SELVO_BRIDGE_EXE, "-c", (p.tmp / "selvo_bridge.hjson").string()}, elsewhere,
                       p.env(), 30s);
}

// Whether the copy has started: its first status file is written before its first pass.
bool started(const Plant& p, Process& service) {
    return eventually([&] { return fs::exists(p.work / selvo_bridge::STATUS_FN); }, 30s, &service);
}

}  // namespace

TEST(OneCopy, EverySpellingOfADirectoryIsOneLock) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_selvo";
    fs::create_directories(dir);
    fs::create_directories(tmp.path() / "other");
    std::vector<std::string> spellings = {
        dir.string(),
        dir.string() + "/.",
        dir.string() + "/",
        (tmp.path() / "other" / ".." / "from_selvo").string(),
    };
    if (kyrlib::os::is_windows()) {
        std::string backslashed = dir.string();
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        spellings.push_back(backslashed);
    } else {
        fs::create_directory_symlink(dir, tmp.path() / "link");
        spellings.push_back((tmp.path() / "link").string());
    }

    CopyLocks first;
    ASSERT_TRUE(first.take(dir.string()));
    for (const std::string& s : spellings) {
        // The copy that holds it takes it again under any spelling, without a second lock ...
        EXPECT_TRUE(first.take(s)) << s;
        // ... and another copy is refused under every one, naming the directory as it spelt it.
        CopyLocks second = impatient();
        const std::string msg = served_message(second, s);
        EXPECT_EQ(msg.rfind(s + " is already served by another selvo_bridge", 0), 0u)
            << s << ": " << msg;
        if (!kyrlib::os::is_windows()) {
            EXPECT_NE(msg.find("(process id " + std::to_string(kyrlib::os::process_id()) + ")"),
                      std::string::npos)
                << msg;
        }
    }
}

TEST(OneCopy, AReleasedLockIsFreeAndAMissingDirectoryIsLockedWhenItAppears) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_manager";
    {
        CopyLocks first;
        // Not there yet: nothing to lock, and no error.
        EXPECT_FALSE(first.take(dir.string()));
        fs::create_directories(dir);
        EXPECT_TRUE(first.take(dir.string()));
        CopyLocks second = impatient();
        EXPECT_THROW(second.take(dir.string()), AlreadyServed);
    }
    // The first copy is gone: a new one takes the directory at once.
    CopyLocks third = impatient();
    EXPECT_TRUE(third.take(dir.string()));
}

TEST(OneCopy, AStartingCopyWaitsForALookAtItsLock) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "work";
    fs::create_directories(dir);
    // Another program holds the lock for a moment only, as a check of the plant does.
    auto look = std::make_unique<kyrlib::os::DirectoryLock>();
    std::error_code ec;
    *look = kyrlib::os::lock_directory(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(look->outcome(), kyrlib::os::DirectoryLock::Outcome::taken);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        look.reset();
    });
    CopyLocks starting;
    bool taken = false;
    EXPECT_NO_THROW(taken = starting.take(dir.string()));
    release.join();
    EXPECT_TRUE(taken);
}

// The directory under a name can become another one while a copy runs: removed and made again, or
// another one put in its place (a share mounted late). The copy that held the old one has no
// claim on the new one: whichever copy takes the new one first serves it, and the other is
// refused when it reaches for it.
TEST(OneCopy, ADirectoryReplacedUnderItsNameIsLockedAnew) {
    if (kyrlib::os::is_windows())
        GTEST_SKIP() << "a locked directory holds its lock file open and cannot be removed";
    struct Change {
        const char* name;
        std::function<void(const fs::path& tmp)> replace;
    };
    const Change changes[] = {
        {"removed and made again",
         [](const fs::path& tmp) {
             fs::remove_all(tmp / "target");
             fs::create_directories(tmp / "target");
         }},
        {"another directory put in its place",
         [](const fs::path& tmp) {
             fs::create_directories(tmp / "mounted");
             fs::remove(tmp / "from_selvo");
             fs::create_directory_symlink(tmp / "mounted", tmp / "from_selvo");
         }},
    };
    for (const Change& change : changes) {
        for (const bool other_first : {false, true}) {
            SCOPED_TRACE(std::string(change.name) + (other_first ? ", another copy first" : ""));
            TempDir tmp;
            fs::create_directories(tmp.path() / "target");
            fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "from_selvo");
            const std::string dir = (tmp.path() / "from_selvo").string();
            CopyLocks first = impatient();
            ASSERT_TRUE(first.take(dir));
            change.replace(tmp.path());
            CopyLocks second = impatient();
            if (other_first) {
                EXPECT_TRUE(second.take(dir));
                EXPECT_EQ(served_message(first, dir).rfind(dir + " is already served", 0), 0u);
            } else {
                EXPECT_TRUE(first.take(dir));
                EXPECT_THROW(second.take(dir), AlreadyServed);
            }
        }
    }
}

TEST(OneCopy, ADirectoryThatIsGoneIsLetGoAndTakenAgainWhenItIsBack) {
    if (kyrlib::os::is_windows())
        GTEST_SKIP() << "a locked directory holds its lock file open and cannot be removed";
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_manager";
    fs::create_directories(dir);
    CopyLocks first = impatient();
    ASSERT_TRUE(first.take(dir.string()));
    fs::remove_all(dir);
    EXPECT_FALSE(first.take(dir.string()));
    EXPECT_FALSE(first.holds(dir.string()));
    fs::create_directories(dir);
    EXPECT_TRUE(first.take(dir.string()));
    EXPECT_TRUE(held(dir));
}

// On Windows a copy on another computer that serves the same share is seen only by its lock file:
// the mutex of this computer knows nothing of it. A file held without sharing stands for it.
TEST(OneCopy, ALockFileHeldElsewhereIsACopyOnAnotherComputer) {
    if (!ExclusiveWriter::available()) GTEST_SKIP() << "no lock file on this platform";
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_selvo";
    fs::create_directories(dir);
    {
        ExclusiveWriter other(dir / LOCK_FILE_NAME);
        CopyLocks copy = impatient();
        EXPECT_EQ(served_message(copy, dir.string()),
                  dir.string() + " is already served by another selvo_bridge");
        EXPECT_TRUE(held(dir));
    }
    {
        // Let go: a copy takes it and holds its lock file, which is gone when the copy ends.
        CopyLocks copy = impatient();
        EXPECT_TRUE(copy.take(dir.string()));
        EXPECT_TRUE(fs::exists(dir / LOCK_FILE_NAME));
        EXPECT_TRUE(held(dir));
        EXPECT_THROW(ExclusiveWriter(dir / LOCK_FILE_NAME), std::exception);
    }
    EXPECT_FALSE(fs::exists(dir / LOCK_FILE_NAME));
    EXPECT_FALSE(held(dir));
}

// ---- The service
// ----------------------------------------------------------------------------------

// A directory that appears after the service started, or is made again under its name, is the
// running copy's before its next pass: a second copy started later is refused, and the first
// hands the orders of that directory over once.
TEST(OneCopyService, ADirectoryThatAppearsOrIsMadeAgainIsLockedBeforeItsPass) {
    struct Case {
        const char* name;
        bool missing_at_start;
    };
    for (const Case c : {Case{"missing at start-up", true}, Case{"made again", false}}) {
        SCOPED_TRACE(c.name);
        if (!c.missing_at_start && kyrlib::os::is_windows()) continue;  // cannot be removed
        Plant p;
        p.write_conf(p.conf());
        if (c.missing_at_start) fs::remove_all(p.from_selvo);
        auto first = p.start_service();
        ASSERT_TRUE(started(p, *first)) << first->err_so_far();
        if (!c.missing_at_start) {
            ASSERT_TRUE(held(p.from_selvo));
            fs::remove_all(p.from_selvo);
        }
        fs::create_directories(p.from_selvo);
        ASSERT_TRUE(eventually([&] { return held(p.from_selvo); }, 60s, first.get()))
            << first->err_so_far();

        const ProcessResult second = second_copy(p);
        EXPECT_EQ(second.exit_code, 1) << second.err;
        const auto e = log_messages(second.err);
        ASSERT_FALSE(e.empty());
        const std::string expected =
            "CRITICAL: " + p.from_selvo.string() + " is already served by another selvo_bridge";
        EXPECT_EQ(e.back().substr(0, expected.size()), expected) << second.err;

        Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
        EXPECT_TRUE(eventually([&] { return Plant::count(p.from_selvo / "archive") == 1; }, 60s,
                               first.get()))
            << first->err_so_far();
        EXPECT_EQ(Plant::files(p.to_manager), std::vector<std::string>{"P1ZAKB4711.ord"});
        write_file(p.work / "quit", "");
        EXPECT_EQ(first->wait(60s).exit_code, 0) << first->err_so_far();
    }
}

// The lock file beside the inputs ends in '_': no pass takes it up, whether this copy holds it
// (Windows) or a copy on Windows left it on a share this one serves.
TEST(OneCopyService, NoPassTakesUpALockFile) {
    PlantOptions o;
    o.table_items = kWorkedTable;
    Plant p(o);
    p.write_conf(p.conf());
    const fs::path inputs[] = {p.from_selvo, p.from_manager};
    if (!kyrlib::os::is_windows())
        for (const fs::path& dir : inputs) write_file(dir / LOCK_FILE_NAME, "");
    auto service = p.start_service();
    ASSERT_TRUE(started(p, *service)) << service->err_so_far();
    // Each pass hands one file over, listing its directory with the lock file in it.
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    ASSERT_TRUE(eventually(
        [&] {
            return Plant::count(p.from_selvo / "archive") == 1 &&
                   Plant::count(p.from_manager / "archive") == 1;
        },
        60s, service.get()))
        << service->err_so_far();
    for (const fs::path& dir : inputs) {
        EXPECT_EQ(Plant::files(dir), std::vector<std::string>{LOCK_FILE_NAME}) << dir;
        EXPECT_FALSE(fs::exists(dir / "archive" / LOCK_FILE_NAME)) << dir;
    }
    write_file(p.work / "quit", "");
    const ProcessResult r = service->wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& entry : log_messages(r.err)) {
        EXPECT_FALSE(entry.starts_with("ERROR") || entry.starts_with("CRITICAL")) << entry;
        EXPECT_EQ(entry.find(LOCK_FILE_NAME), std::string::npos) << entry;
    }
    // A lock file is gone with the copy that held it.
    if (kyrlib::os::is_windows()) {
        for (const fs::path& dir : inputs) EXPECT_FALSE(fs::exists(dir / LOCK_FILE_NAME)) << dir;
    }
}

// Another computer serves the plant's share (Windows): its lock file is held open there, which
// no mutex of this computer shows. The copy here stops at start-up as a second copy does.
TEST(OneCopyService, ACopyWhoseDirectoryIsServedFromAnotherComputerStops) {
    if (!ExclusiveWriter::available()) GTEST_SKIP() << "no lock file on this platform";
    Plant p;
    p.write_conf(p.conf());
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    ExclusiveWriter other(p.from_manager / LOCK_FILE_NAME);
    const ProcessResult r = p.run({"-c", (p.tmp / "selvo_bridge.hjson").string()}, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto e = log_messages(r.err);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back(),
              "CRITICAL: " + p.from_manager.string() + " is already served by another selvo_bridge")
        << r.err;
    EXPECT_EQ(Plant::files(p.from_manager),
              (std::vector<std::string>{"P1ZAKB4711.be2", LOCK_FILE_NAME}));
    EXPECT_TRUE(Plant::files(p.to_selvo).empty());
}
