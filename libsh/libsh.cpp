// libsh/libsh.cpp
//
// The table lives in a POSIX shared-memory object; every process that opens it maps the same
// pages, so a value stored by one is seen by all at once. There is no lock: an item's value is
// at most 64 bytes and the plant's processes have always written items without one.
#include "libsh.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct Mapping {
    void* base = nullptr;
    size_t size = 0;
    libsh_item* items = nullptr;
    long count = 0;
};

struct State {
    std::mutex m;
    long refs = 0;
    // Size checks not yet followed by an open: a caller that finds the record size wrong closes
    // without having opened, and that close must not end another table's mapping.
    long unopened_checks = 0;
    Mapping map;
    long opens = 0;
    long closes = 0;
};

State& state() {
    static State s;
    return s;
}

// Handed out for an empty table, so that the pointer is never null.
libsh_item g_no_items[1];

// Maps the object; an object that does not exist is an empty table, one that is not a table is
// an empty table and an error.
int map_table(Mapping& out) {
    out = Mapping{};
    int fd = shm_open(LibShObjectName(), O_RDWR, 0);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(libsh_header)) {
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) return -1;
    auto* hdr = static_cast<libsh_header*>(base);
    // The creator writes the magic last, so a table still being filled is not taken for one.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t room = (size - sizeof(libsh_header)) / sizeof(libsh_item);
    if (hdr->magic != LIBSH_MAGIC || hdr->version != LIBSH_VERSION || hdr->count > room) {
        munmap(base, size);
        return -1;
    }
    out.base = base;
    out.size = size;
    out.items = reinterpret_cast<libsh_item*>(static_cast<char*>(base) + sizeof(libsh_header));
    out.count = static_cast<long>(hdr->count);
    return 0;
}

size_t name_length(const libsh_item& it) {
    return strnlen(it.name, LIBSH_NAME_SIZE);
}

// The last record of that name, as the table binds a repeated name to its later record.
libsh_item* find_item(const char* name) {
    if (!name) return nullptr;
    State& s = state();
    std::lock_guard lock(s.m);
    size_t n = strlen(name);
    for (long i = s.map.count - 1; i >= 0; --i) {
        libsh_item& it = s.map.items[i];
        if (name_length(it) == n && std::memcmp(it.name, name, n) == 0) return &it;
    }
    return nullptr;
}

bool is_byte_type(char t) {
    return t == 'B' || t == 'O' || t == 'H';
}

libsh_item* find_typed(const char* name, bool (*accepts)(char)) {
    libsh_item* it = find_item(name);
    return it && accepts(it->type) ? it : nullptr;
}

}  // namespace

extern "C" {

long LibShGetItemSize(void) {
    {
        State& s = state();
        std::lock_guard lock(s.m);
        ++s.unopened_checks;
    }
    // Lets tests present a library that disagrees about the record layout.
    if (const char* s = std::getenv("LIBSH_TEST_ITEM_SIZE"); s && *s) return std::atol(s);
    return static_cast<long>(sizeof(libsh_item));
}

int LibShOpen(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    ++s.opens;
    if (s.unopened_checks > 0) --s.unopened_checks;
    if (s.refs++ > 0) return 0;
    return map_table(s.map);
}

libsh_item* LibShGetPointer(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.map.items ? s.map.items : g_no_items;
}

long LibShGetNumberOfItems(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.map.count;
}

int LibShClose(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    ++s.closes;
    if (s.unopened_checks > 0) {
        --s.unopened_checks;
        return 0;
    }
    if (s.refs == 0) return 0;
    if (--s.refs == 0 && s.map.base) {
        munmap(s.map.base, s.map.size);
        s.map = Mapping{};
    }
    return 0;
}

char LibShGetTypeVarName(const char* name) {
    libsh_item* it = find_item(name);
    return it ? it->type : '?';
}

unsigned char LibShReadByte(const char* name) {
    libsh_item* it = find_typed(name, is_byte_type);
    return it ? it->data[0] : 0;
}

long LibShReadInt32(const char* name) {
    long v = 0;
    if (libsh_item* it = find_typed(name, [](char t) { return t == 'L'; }))
        std::memcpy(&v, it->data, sizeof v);
    return v;
}

double LibShReadDouble(const char* name) {
    double v = 0;
    if (libsh_item* it = find_typed(name, [](char t) { return t == 'D'; }))
        std::memcpy(&v, it->data, sizeof v);
    return v;
}

int LibShReadString(const char* name, char* buf1024) {
    libsh_item* it = find_typed(name, [](char t) { return t == '$'; });
    if (!it || !buf1024) return -1;
    size_t n = strnlen(reinterpret_cast<const char*>(it->data), LIBSH_DATA_SIZE);
    std::memcpy(buf1024, it->data, n);
    buf1024[n] = '\0';
    return 0;
}

int LibShWriteByte(const char* name, unsigned char v) {
    libsh_item* it = find_typed(name, is_byte_type);
    if (!it) return -1;
    it->data[0] = v;
    return 0;
}

int LibShWriteInt32(const char* name, long v) {
    libsh_item* it = find_typed(name, [](char t) { return t == 'L'; });
    if (!it) return -1;
    std::memcpy(it->data, &v, sizeof v);
    return 0;
}

int LibShWriteDouble(const char* name, double v) {
    libsh_item* it = find_typed(name, [](char t) { return t == 'D'; });
    if (!it) return -1;
    std::memcpy(it->data, &v, sizeof v);
    return 0;
}

int LibShWriteString(const char* name, const char* text) {
    libsh_item* it = find_typed(name, [](char t) { return t == '$'; });
    if (!it || !text) return -1;
    size_t n = strnlen(text, LIBSH_DATA_SIZE + 1);
    if (n > LIBSH_DATA_SIZE) return -1;
    std::memcpy(it->data, text, n);
    if (n < LIBSH_DATA_SIZE) it->data[n] = 0;
    return 0;
}

int LibShCreateTable(const libsh_item* items, long count) {
    if (count < 0 || (count > 0 && !items)) {
        errno = EINVAL;
        return -1;
    }
    const char* name = LibShObjectName();
    // A new object rather than a resized old one: processes that still map the old table keep
    // valid memory instead of faulting on pages that went away.
    if (shm_unlink(name) != 0 && errno != ENOENT) return -1;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0) return -1;
    size_t size = sizeof(libsh_header) + static_cast<size_t>(count) * sizeof(libsh_item);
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
    auto* hdr = static_cast<libsh_header*>(base);
    if (count > 0)
        std::memcpy(static_cast<char*>(base) + sizeof(libsh_header), items,
                    static_cast<size_t>(count) * sizeof(libsh_item));
    hdr->version = LIBSH_VERSION;
    hdr->count = static_cast<uint64_t>(count);
    std::atomic_thread_fence(std::memory_order_release);
    hdr->magic = LIBSH_MAGIC;
    munmap(base, size);
    return 0;
}

int LibShRemoveTable(void) {
    return shm_unlink(LibShObjectName());
}

const char* LibShObjectName(void) {
    const char* s = std::getenv(LIBSH_SHM_ENV);
    return s && *s ? s : LIBSH_SHM_DEFAULT;
}

void LibShCallCounts(long* opens, long* closes) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (opens) *opens = s.opens;
    if (closes) *closes = s.closes;
}

}  // extern "C"
