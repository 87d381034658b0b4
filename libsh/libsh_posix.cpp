// libsh/libsh_posix.cpp
//
// The table's object on Linux: a POSIX shared-memory object. It stays until it is removed, also
// when no process has it open.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsh_region.hpp"

namespace libsh {

int open_region(const char* name, Region& out) {
    out = Region{};
    int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
        // Nothing to map: an object this small is no table, which the caller tells by the size.
        close(fd);
        return -1;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) return -1;
    out.base = base;
    out.size = size;
    return 1;
}

int create_region(const char* name, size_t size, Region& out) {
    out = Region{};
    // A new object rather than a resized old one: processes that still map the old table keep
    // valid memory instead of faulting on pages that went away.
    if (shm_unlink(name) != 0 && errno != ENOENT) return -1;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        close(fd);
        shm_unlink(name);
        errno = e;
        return -1;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    close(fd);
    if (base == MAP_FAILED) {
        shm_unlink(name);
        errno = e;
        return -1;
    }
    out.base = base;
    out.size = size;
    return 0;
}

void close_region(Region& r) {
    if (r.base) munmap(r.base, r.size);
    r = Region{};
}

int remove_region(const char* name) {
    return shm_unlink(name);
}

}  // namespace libsh
