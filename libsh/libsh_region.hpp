// libsh/libsh_region.hpp
//
// The shared object that holds the table, one source per platform: a POSIX shared-memory object
// on Linux (libsh_posix.cpp), a named file mapping over a file on Windows (libsh_windows.cpp).
// Each process maps the whole object read-write; the entry points in libsh.cpp do the rest.
#pragma once

#include <stddef.h>

namespace libsh {

struct Region {
    void* base = nullptr;
    size_t size = 0;
    void* handle = nullptr;  // what the platform keeps open beside the view, if anything
};

// Maps the existing object: 1 when mapped, 0 (and nothing mapped) when there is no such object,
// -1 when it cannot be mapped.
int open_region(const char* name, Region& out);
// Replaces the object by a new one of `size` zero bytes and maps it: 0, or -1 with errno set.
// Processes that map the old object keep it until they map again.
int create_region(const char* name, size_t size, Region& out);
void close_region(Region& r);
// Removes the object: 0, or -1 with errno set (ENOENT when there is none).
int remove_region(const char* name);

}  // namespace libsh
