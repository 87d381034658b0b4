// selvo_bridge/road/one_copy.cpp
#include "selvo_bridge/road/one_copy.hpp"

#include <algorithm>
#include <thread>

#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/logging.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;

os::LockRequest lock_request(const std::string& dir, const std::string& work_folder, bool look) {
    // The lock file in the directory itself only where another computer may reach it: on a local
    // volume any account of this computer could hold it open, and would be taken for a copy.
    return {.lock_folder = work_folder,
            .file_prefix = LOCK_FILE_PREFIX,
            .share_file_name = os::on_network_volume(dir) ? LOCK_FILE_NAME : "",
            .look = look};
}

CopyLocks::CopyLocks(std::chrono::milliseconds patience)
    : CopyLocks(os::working_directory(), patience) {}

bool CopyLocks::holds(const std::string& dir) const {
    return taken_.count(dir) != 0;
}

// Lets go of the spelling `dir`, and of its directory's lock once no spelling names it.
void CopyLocks::forget(const std::string& dir) {
    const auto it = taken_.find(dir);
    if (it == taken_.end()) return;
    const std::string identity = it->second;
    taken_.erase(it);
    const bool named = std::any_of(taken_.begin(), taken_.end(), [&](const auto& spelling) {
        return spelling.second == identity;
    });
    if (!named) locks_.erase(identity);
}

// The lock of `dir`, taken or found unsupported; tried again while another program holds it, for
// the patience. AlreadyServed once the patience is spent.
os::DirectoryLock CopyLocks::lock_patiently(const std::string& dir) const {
    const auto give_up = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        std::error_code ec;
        os::DirectoryLock lock = os::lock_directory(dir, ec, lock_request(dir, work_));
        if (ec) kyrlib::throw_file_error("cannot lock directory", dir, ec);
        if (lock.outcome() != os::DirectoryLock::Outcome::held) return lock;
        if (std::chrono::steady_clock::now() >= give_up) {
            std::string msg = dir + " is already served by another selvo_bridge";
            if (lock.holder()) msg += " (process id " + std::to_string(*lock.holder()) + ")";
            throw AlreadyServed(msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool CopyLocks::take(const std::string& dir) {
    std::error_code ec;
    const std::string identity = os::directory_identity(dir, ec);
    const auto known = taken_.find(dir);
    // A directory that cannot be looked at now keeps what it holds: nothing tells it has changed.
    if (ec && ec != std::errc::no_such_file_or_directory)
        kyrlib::throw_file_error("cannot lock directory", dir, ec);
    if (!ec && known != taken_.end() && known->second == identity) return true;
    // Gone, or another directory under this spelling: the lock taken before serves no more.
    forget(dir);
    if (ec) return false;
    if (!locks_.count(identity)) {
        os::DirectoryLock lock = lock_patiently(dir);
        if (lock.outcome() == os::DirectoryLock::Outcome::unsupported)
            kyrlib::log::warning("the file system of " + work_ +
                                 " offers no locks: nothing keeps a second selvo_bridge from "
                                 "serving " +
                                 dir + " as well");
        locks_.emplace(identity, std::move(lock));
    }
    taken_.emplace(dir, identity);
    return true;
}

LockProbe probe_lock(const std::string& dir, const std::string& work_folder) {
    LockProbe probe;
    std::error_code ec;
    const os::DirectoryLock lock =
        os::lock_directory(dir, ec, lock_request(dir, work_folder, true));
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
