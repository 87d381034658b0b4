// tests/support/plant_os_posix.cpp
//
// The plant fixture's part that needs the operating system on Linux: a tmpfs of a test's own.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plant_fixture.hpp"

namespace testsupport {

// ---- A file system of its own ---------------------------------------------------------------

bool TmpfsMount::available() {
    // available() probes by mounting a 64k tmpfs on a fresh temporary directory; a refused mount
    // means this process may not mount, and a successful probe is detached at once so the TempDir
    // can be removed.
    TempDir probe;
    if (::mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    ::umount2(probe.path().c_str(), MNT_DETACH);
    return true;
}

TmpfsMount::TmpfsMount(const fs::path& at, const std::string& size) : at_(at), size_(size) {
    fs::create_directories(at);
    // The size string goes straight into tmpfs's size= option, e.g. "256k" from PlantOptions; a
    // refused mount throws with errno's text.
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        throw std::runtime_error("cannot mount a tmpfs at " + at.string() + ": " +
                                 std::strerror(errno));
}

TmpfsMount::~TmpfsMount() {
    ::umount2(at_.c_str(), MNT_DETACH);
}

void TmpfsMount::read_only(bool on) {
    // MS_REMOUNT changes only the flags of the existing mount, so the filler and other files stay;
    // on=false leaves MS_RDONLY out and makes it writable again, and the size option is given
    // again.
    unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", flags, ("size=" + size_).c_str()) != 0)
        throw std::runtime_error("cannot remount " + at_.string() + ": " + std::strerror(errno));
}

void TmpfsMount::fill() {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the filler");
    std::string block(4096, 'x');
    // Writes 4096-byte blocks until a write no longer succeeds; errno is saved before close can
    // change it, and anything but ENOSPC, the full file system, throws.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    int e = errno;
    ::close(fd);
    if (e != ENOSPC) throw std::runtime_error(std::string("filler: ") + std::strerror(e));
}

void TmpfsMount::free_space() {
    // fs::remove returns false without an error when no filler exists, so freeing twice is
    // harmless.
    fs::remove(at_ / "filler");
}

}  // namespace testsupport
