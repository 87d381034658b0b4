// selvo_bridge/one_copy.cpp
#include "selvo_bridge/one_copy.hpp"

#include <algorithm>
#include <thread>

#include "kyrlib/logging.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;

// Compares the path text exactly as it was given to take, so two spellings of one directory are
// two entries here; take matches them by directory identity instead.
bool CopyLocks::holds(const std::string& dir) const {
    return std::find(taken_.begin(), taken_.end(), dir) != taken_.end();
}

// Returns false only when the directory does not exist, and true once this object holds the
// directory's lock. Any other lookup or locking error throws. While another process holds the lock
// it retries every 100 ms until patience_ runs out, then throws AlreadyServed.
bool CopyLocks::take(const std::string& dir) {
    if (holds(dir)) return true;
    std::error_code ec;
    const std::string identity = os::directory_identity(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    if (ec) kyrlib::throw_file_error("cannot lock directory", dir, ec);
    // Another path already taken names the same directory. The lock kept under that identity
    // covers this path too, so only the path is recorded.
    if (locks_.count(identity)) {
        taken_.push_back(dir);
        return true;
    }
    // The deadline is fixed before the first attempt, so even a zero patience_ makes one attempt
    // before giving up.
    const auto give_up = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        os::DirectoryLock lock = os::lock_directory(dir, ec);
        if (ec) kyrlib::throw_file_error("cannot lock directory", dir, ec);
        if (lock.outcome() == os::DirectoryLock::Outcome::unsupported)
            kyrlib::log::warning("the file system of " + dir +
                                 " offers no locks: nothing keeps a second selvo_bridge from "
                                 "serving it as well");
        // Both taken and unsupported land here, so a file system without locks still counts as
        // taken. The lock object is moved into locks_ and stays held as long as this CopyLocks
        // keeps it.
        if (lock.outcome() != os::DirectoryLock::Outcome::held) {
            locks_.emplace(identity, std::move(lock));
            taken_.push_back(dir);
            return true;
        }
        // Reached only while another process holds the lock. The holder's process id is added to
        // the message when the lock reports one.
        if (std::chrono::steady_clock::now() >= give_up) {
            std::string msg = dir + " is already served by another selvo_bridge";
            if (lock.holder()) msg += " (process id " + std::to_string(*lock.holder()) + ")";
            throw AlreadyServed(msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Takes the lock and lets it go again in one call, only to learn its state. A path that is not a
// directory counts as missing. Any other error leaves found at its default and fills in reason
// instead.
LockProbe probe_lock(const std::string& dir) {
    LockProbe probe;
    std::error_code ec;
    const os::DirectoryLock lock = os::lock_directory(dir, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        probe.found = LockProbe::Found::missing;
    } else if (ec) {
        probe.reason = os::error_message(ec);
    } else if (lock.outcome() == os::DirectoryLock::Outcome::held) {
        probe.found = LockProbe::Found::held;
        probe.holder = lock.holder();
    } else if (lock.outcome() == os::DirectoryLock::Outcome::taken) {
        probe.found = LockProbe::Found::free;
    } else {
        probe.found = LockProbe::Found::unsupported;
    }
    return probe;  // a lock taken is released here
}

}  // namespace selvo_bridge
