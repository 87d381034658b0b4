// One copy per plant: the locks a copy holds on the directories it takes files from and on its
// working directory, keyed on the directory itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "kyrlib/os.hpp"
#include "selvo_bridge/one_copy.hpp"
#include "test_support.hpp"

using namespace testsupport;
using selvo_bridge::AlreadyServed;
using selvo_bridge::CopyLocks;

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
