// selvo_bridge/road/one_copy.hpp
//
// One copy of the service per plant. Two copies on the same directories would each take up the
// same order and hand it over twice, so a copy holds a lock on every directory it takes files
// from and on its working directory, keyed on the directory itself (not on the spelling of its
// path), for as long as it runs. The locks are files in the working folder, which only the
// service's account may write: an account that may only read a served directory cannot take its
// lock first and keep the service from starting.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"

namespace selvo_bridge {

// Another copy serves a directory this one needs. The message names the directory and, where
// the platform can tell, that copy's process id.
class AlreadyServed : public kyrlib::Error {
public:
    using Error::Error;
};

// The lock file in a locked directory that lies on a network volume (Windows), where another
// computer serving the same share meets this copy (see kyrlib::os::lock_directory); its name
// ends in '_', so no pass takes it up. On a local volume no other computer reaches the directory,
// and no file there is taken for a copy.
inline constexpr const char* LOCK_FILE_NAME = "selvo_bridge.lock_";
// The lock files in the working folder are named this, the locked directory's identity and
// ".lock_".
inline constexpr const char* LOCK_FILE_PREFIX = "selvo_bridge.";

// How a copy working in `work_folder` asks for the lock of `dir`; `look` only looks.
kyrlib::os::LockRequest lock_request(const std::string& dir, const std::string& work_folder,
                                     bool look = false);

// How long a copy tries again for a lock that is held: a look at the lock by another program
// (a check of the plant while it starts) is never taken for a copy that runs.
inline constexpr std::chrono::milliseconds LOCK_PATIENCE{2000};

// The locks one copy holds.
class CopyLocks {
public:
    // Keeping its lock files in the working folder as it is now.
    explicit CopyLocks(std::chrono::milliseconds patience = LOCK_PATIENCE);
    // Keeping its lock files in `work_folder`.
    explicit CopyLocks(std::string work_folder, std::chrono::milliseconds patience = LOCK_PATIENCE)
        : work_(std::move(work_folder)), patience_(patience) {}

    // Takes the lock of `dir` unless this copy holds it already under any spelling. The
    // directory is looked at anew on every call: one recreated since it was locked, or a share
    // mounted over it, is another directory and is locked anew (the lock of the one before is
    // released once no spelling names it). A directory that is not there (yet, or any more) is
    // left for a later call (false); a file system without locks gives one WARNING and counts as
    // taken. AlreadyServed when another copy holds it; FileError when the directory or its lock
    // file cannot be opened.
    bool take(const std::string& dir);

    // Whether `dir` was taken when it was last asked for (or could not be locked on its file
    // system).
    bool holds(const std::string& dir) const;

private:
    void forget(const std::string& dir);
    kyrlib::os::DirectoryLock lock_patiently(const std::string& dir) const;

    std::string work_;
    std::chrono::milliseconds patience_;
    std::map<std::string, kyrlib::os::DirectoryLock> locks_;  // by the directory's identity
    std::map<std::string, std::string> taken_;  // each spelling taken, to its identity then
};

// What a look at the lock of a directory found, for a program that only asks whether a copy
// working in `work_folder` serves it (a check, a monitoring system). The look takes the lock and
// releases it at once: a copy starting in that instant tries again for LOCK_PATIENCE, so the look
// never makes it fail. It makes no lock file: one that is not there is held by nobody.
struct LockProbe {
    enum class Found {
        free,         // no copy serves it
        held,         // a copy serves it; `holder` where the platform can tell
        unsupported,  // its file system offers no locks: whether a copy runs cannot be told
        missing,      // the directory is not there
        error,        // it or its lock file cannot be opened; `reason` says why
    };
    Found found = Found::error;
    std::optional<long> holder;
    std::string reason;
};
LockProbe probe_lock(const std::string& dir, const std::string& work_folder = ".");

}  // namespace selvo_bridge
