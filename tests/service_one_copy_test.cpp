// One copy per plant: the locks a copy holds on the directories it takes files from and on its
// working directory, keyed on the directory itself and kept in the working folder.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// A second copy in this process, working in `work`: a lock belongs to the open lock file, not to
// the process, so two holders in one process stand for two copies.
CopyLocks impatient(const fs::path& work) {
    return CopyLocks(work.string(), std::chrono::milliseconds(0));
}

std::string served_message(CopyLocks& locks, const std::string& dir) {
    try {
        locks.take(dir);
    } catch (const AlreadyServed& e) {
        return e.what();
    }
    return "";
}

// Whether a copy working in `work` serves `dir`.
bool held(const fs::path& dir, const fs::path& work) {
    return selvo_bridge::probe_lock(dir.string(), work.string()).found == LockProbe::Found::held;
}

// A second copy of the service on the plant's configuration, in the same working folder (the
// installed service started again by hand), to its end.
ProcessResult second_copy(const Plant& p) {
    return run_process({SELVO_BRIDGE_EXE, "-c", (p.tmp / "selvo_bridge.hjson").string()}, p.work,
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

    const fs::path work = tmp.path() / "work";
    fs::create_directories(work);
    CopyLocks first(work.string());
    ASSERT_TRUE(first.take(dir.string()));
    for (const std::string& s : spellings) {
        // The copy that holds it takes it again under any spelling, without a second lock ...
        EXPECT_TRUE(first.take(s)) << s;
        // ... and another copy is refused under every one, naming the directory as it spelt it.
        CopyLocks second = impatient(work);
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
    const fs::path work = tmp.path();
    {
        CopyLocks first(work.string());
        // Not there yet: nothing to lock, and no error.
        EXPECT_FALSE(first.take(dir.string()));
        fs::create_directories(dir);
        EXPECT_TRUE(first.take(dir.string()));
        CopyLocks second = impatient(work);
        EXPECT_THROW(second.take(dir.string()), AlreadyServed);
    }
    // The first copy is gone: a new one takes the directory at once.
    CopyLocks third = impatient(work);
    EXPECT_TRUE(third.take(dir.string()));
}

TEST(OneCopy, AStartingCopyWaitsForALookAtItsLock) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "work";
    fs::create_directories(dir);
    // Another program holds the lock for a moment only, as a check of the plant does.
    auto look = std::make_unique<kyrlib::os::DirectoryLock>();
    std::error_code ec;
    *look =
        kyrlib::os::lock_directory(dir, ec, selvo_bridge::lock_request(dir.string(), dir.string()));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(look->outcome(), kyrlib::os::DirectoryLock::Outcome::taken);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        look.reset();
    });
    CopyLocks starting(dir.string());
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
        GTEST_SKIP() << "the directories are put in place through symbolic links, which this "
                        "platform gives only to administrators";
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
            CopyLocks first = impatient(tmp.path());
            ASSERT_TRUE(first.take(dir));
            change.replace(tmp.path());
            CopyLocks second = impatient(tmp.path());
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
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_manager";
    fs::create_directories(dir);
    CopyLocks first = impatient(tmp.path());
    ASSERT_TRUE(first.take(dir.string()));
    fs::remove_all(dir);
    EXPECT_FALSE(first.take(dir.string()));
    EXPECT_FALSE(first.holds(dir.string()));
    fs::create_directories(dir);
    EXPECT_TRUE(first.take(dir.string()));
    EXPECT_TRUE(held(dir, tmp.path()));
}

// On Windows a copy on another computer that serves the same share is seen only by the lock file
// in the share: no file of this computer's working folder tells of it. A file held without sharing
// stands for it.
TEST(OneCopy, ALockFileHeldOnAShareIsACopyOnAnotherComputer) {
    if (!ExclusiveWriter::available()) GTEST_SKIP() << "no lock file on this platform";
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_selvo";
    fs::create_directories(dir);
    // As a copy asks for the lock of a directory on a network volume.
    kyrlib::os::LockRequest on_share =
        selvo_bridge::lock_request(dir.string(), tmp.path().string());
    on_share.share_file_name = LOCK_FILE_NAME;
    std::error_code ec;
    {
        ExclusiveWriter other(dir / LOCK_FILE_NAME);
        const kyrlib::os::DirectoryLock lock = kyrlib::os::lock_directory(dir, ec, on_share);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(lock.outcome(), kyrlib::os::DirectoryLock::Outcome::held);
    }
    {
        // Let go: a copy takes it and holds the lock file, which is gone when the copy ends.
        const kyrlib::os::DirectoryLock lock = kyrlib::os::lock_directory(dir, ec, on_share);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(lock.outcome(), kyrlib::os::DirectoryLock::Outcome::taken);
        EXPECT_TRUE(fs::exists(dir / LOCK_FILE_NAME));
        EXPECT_THROW(ExclusiveWriter(dir / LOCK_FILE_NAME), std::exception);
    }
    EXPECT_FALSE(fs::exists(dir / LOCK_FILE_NAME));
}

// A lock file in the served directory is asked for only where another computer may reach it.
TEST(OneCopy, OnlyADirectoryOnANetworkVolumeHoldsALockFile) {
    TempDir tmp;
    struct Case {
        std::string dir;
        bool network;
    };
    std::vector<Case> cases = {{tmp.path().string(), false}};
    if (kyrlib::os::is_windows()) cases.push_back({"\\\\plant-server\\exchange\\from_selvo", true});
    for (const Case& c : cases) {
        EXPECT_EQ(kyrlib::os::on_network_volume(c.dir), c.network) << c.dir;
        EXPECT_EQ(selvo_bridge::lock_request(c.dir, tmp.path().string()).share_file_name,
                  c.network ? LOCK_FILE_NAME : "")
            << c.dir;
    }
}

namespace {

// What a copy of an earlier version held on a directory, which any program that may read the
// directory can hold as well: on POSIX a flock on the directory itself and on a lock file in it;
// on Windows a mutex named after the directory's identity and the lock file in it, held open
// without sharing. Held by this test, another process than the service.
class EarlierLocks {
public:
    explicit EarlierLocks(const fs::path& dir) {
#ifdef _WIN32
        std::error_code ec;
        const std::string name =
            "Global\\kyrlib-directory-lock-" + kyrlib::os::directory_identity(dir, ec);
        EXPECT_FALSE(ec) << ec.message();
        mutex_ = ::CreateMutexA(nullptr, FALSE, name.c_str());
        EXPECT_NE(mutex_, nullptr) << name;
        file_ = std::make_unique<ExclusiveWriter>(dir / LOCK_FILE_NAME);
#else
        const fs::path file = dir / LOCK_FILE_NAME;
        for (const auto& [p, flags] :
             {std::pair{dir, O_RDONLY | O_DIRECTORY}, std::pair{file, O_RDONLY | O_CREAT}}) {
            const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
            EXPECT_GE(fd, 0) << p;
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << p;
            fds_.push_back(fd);
        }
#endif
    }
    ~EarlierLocks() {
#ifdef _WIN32
        if (mutex_) ::CloseHandle(mutex_);
#else
        for (int fd : fds_) ::close(fd);
#endif
    }
    EarlierLocks(const EarlierLocks&) = delete;
    EarlierLocks& operator=(const EarlierLocks&) = delete;

private:
#ifdef _WIN32
    HANDLE mutex_ = nullptr;
    std::unique_ptr<ExclusiveWriter> file_;
#else
    std::vector<int> fds_;
#endif
};

}  // namespace

// Whoever may read a served directory could hold the locks of before: they keep no copy from
// taking the directory now.
TEST(OneCopy, TheLocksOfBeforeKeepNoCopyOut) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "from_selvo", work = tmp.path() / "work";
    fs::create_directories(dir);
    fs::create_directories(work);
    const EarlierLocks other(dir);
    CopyLocks copy = impatient(work);
    EXPECT_NO_THROW(EXPECT_TRUE(copy.take(dir.string())));
    EXPECT_TRUE(held(dir, work));
}

// The lock file's name in the working folder cannot be taken over: it is made for this account
// alone (mode 0600 on POSIX), and whatever else stands under its name (a symbolic link that would
// lead the open elsewhere, a directory) is refused as an error, not taken for a copy, and left as
// it is.
TEST(OneCopy, TheLockFileIsThisAccountsAndNothingElseStandsInForIt) {
    struct Squat {
        const char* name;
        std::function<void(const fs::path& lock_file, const fs::path& tmp)> make;
        bool posix_only;
    };
    const Squat squats[] = {
        {"a directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
        {"a symbolic link to a file that is not there",
         [](const fs::path& f, const fs::path& tmp) { fs::create_symlink(tmp / "target", f); },
         true},
        {"a symbolic link to another file",
         [](const fs::path& f, const fs::path& tmp) {
             write_file(tmp / "target", "not a lock\n");
             fs::create_symlink(tmp / "target", f);
         },
         true},
    };
    for (const Squat& sq : squats) {
        if (sq.posix_only && kyrlib::os::is_windows()) continue;
        SCOPED_TRACE(sq.name);
        TempDir tmp;
        const fs::path dir = tmp.path() / "from_selvo", work = tmp.path() / "work";
        fs::create_directories(dir);
        fs::create_directories(work);
        std::error_code ec;
        const fs::path lock_file = kyrlib::os::lock_file_of(
            dir, selvo_bridge::lock_request(dir.string(), work.string()), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(lock_file.parent_path(), work);
        sq.make(lock_file, tmp.path());
        const bool target_there = fs::exists(tmp.path() / "target");
        CopyLocks copy = impatient(work);
        try {
            copy.take(dir.string());
            ADD_FAILURE() << "taken through " << sq.name;
        } catch (const AlreadyServed& e) {
            ADD_FAILURE() << "taken for a copy: " << e.what();
        } catch (const kyrlib::FileError& e) {
            EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(fs::exists(tmp.path() / "target"), target_there);
        if (target_there) {
            EXPECT_EQ(read_file(tmp.path() / "target"), "not a lock\n");
        }
    }
#ifndef _WIN32
    // Made for this account alone.
    TempDir tmp;
    CopyLocks copy = impatient(tmp.path());
    ASSERT_TRUE(copy.take(tmp.path().string()));
    std::error_code ec;
    const fs::path lock_file = kyrlib::os::lock_file_of(
        tmp.path(), selvo_bridge::lock_request(tmp.path().string(), tmp.path().string()), ec);
    struct stat sb {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &sb), 0) << lock_file;
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_uid, ::geteuid());
#endif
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
            ASSERT_TRUE(held(p.from_selvo, p.work));
            fs::remove_all(p.from_selvo);
        }
        fs::create_directories(p.from_selvo);
        ASSERT_TRUE(eventually([&] { return held(p.from_selvo, p.work); }, 60s, first.get()))
            << first->err_so_far();

        // The locks are kept in the working folder: a second copy in it is refused at its first
        // lock, the working folder's.
        const ProcessResult second = second_copy(p);
        EXPECT_EQ(second.exit_code, 1) << second.err;
        const auto e = log_messages(second.err);
        ASSERT_FALSE(e.empty());
        EXPECT_TRUE(e.back().starts_with("CRITICAL: ")) << second.err;
        EXPECT_NE(e.back().find("work is already served by another selvo_bridge"),
                  std::string::npos)
            << second.err;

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
// (Windows, a share) or a copy on Windows left it on a share this one serves.
TEST(OneCopyService, NoPassTakesUpALockFile) {
    PlantOptions o;
    o.table_items = kWorkedTable;
    Plant p(o);
    p.write_conf(p.conf());
    const fs::path inputs[] = {p.from_selvo, p.from_manager};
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
    // The copy's own lock files are in its working folder: on Windows they are gone with it.
    if (kyrlib::os::is_windows()) {
        for (const std::string& name : Plant::names(p.work))
            EXPECT_FALSE(name.ends_with(".lock_")) << name;
    }
}

// Another program holds the locks of before on every directory the service locks, as any account
// that may read them could: the service starts all the same and hands the plant's files over.
TEST(OneCopyService, LocksHeldByAnotherAccountNeverStopTheService) {
    PlantOptions o;
    o.table_items = kWorkedTable;
    Plant p(o);
    p.write_conf(p.conf());
    const EarlierLocks work(p.work), from_selvo(p.from_selvo), from_manager(p.from_manager);
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    auto service = p.start_service();
    ASSERT_TRUE(started(p, *service)) << service->err_so_far();
    EXPECT_TRUE(eventually(
        [&] {
            return Plant::count(p.from_selvo / "archive") == 1 &&
                   Plant::count(p.from_manager / "archive") == 1;
        },
        60s, service.get()))
        << service->err_so_far();
    EXPECT_EQ(Plant::files(p.to_manager), std::vector<std::string>{"P1ZAKB4711.ord"});
    EXPECT_EQ(Plant::files(p.to_selvo), std::vector<std::string>{"P1ZAKQ4711.xml"});
    write_file(p.work / "quit", "");
    const ProcessResult r = service->wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("already served"), std::string::npos) << r.err;
}
